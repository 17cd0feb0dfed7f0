#pragma once

// An application instance over scripted engines, for the shell's and the windows' tests.
#include <memory>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"

namespace velmora::testing {

// It registers at once with a gateway on loopback; each engine it makes is kept in `engines`, its
// timers run on `time` and it holds the test's host passwords.
inline KeloMacApp::Options fakeEngineAppOptions(std::vector<std::shared_ptr<FakeEngine>>& engines,
                                                std::shared_ptr<ManualModelTimers::Shared> time,
                                                TestHostPasswords& host) {
  KeloMacApp::Options options;
  options.identities = std::make_shared<FixedIdentityStore>(testIdentity());
  options.engines = [&engines](KeloEngineFacade::Setup setup) {
    auto engine = std::make_shared<FakeEngine>(std::move(setup));
    engines.push_back(engine);
    return engine;
  };
  options.timers = std::make_unique<ManualModelTimers>(std::move(time));
  options.launch.defaultGatewayHost = "127.0.0.1";
  options.launch.autoRegister = true;
  options.hostPasswords = &host.passwords;
  return options;
}

}  // namespace velmora::testing
