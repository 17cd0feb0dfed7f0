#pragma once

// What the application's end-to-end tests share: the application on the process's private Xvfb,
// and an engine that hosts an X display on loopback.
#include <QApplication>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacCore/Devices/PeerPasswordStore.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora::testing {

// Preferences go to the test's own folder, never the user's, and closing every window quits
// nothing.
class ApplicationOnXvfbTest : public XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("XDG_CONFIG_HOME", (config_.path() / "config").c_str(), 1);
    QApplication::setQuitOnLastWindowClosed(false);
  }

  test::TempDirectory config_;
};

// The engine hosts `display`, listening on loopback: a viewer proving one of `passwords` is
// admitted with input and no folder, any other is asked about.
inline void hostDisplay(KeloDirectViewerSession::Configuration& c, const std::string& display,
                        TestHostPasswords& passwords) {
  MacIncomingScreenResource::Options screen;
  screen.display = display;
  screen.listenAddress = "127.0.0.1";
  KeloIncomingPolicy policy([&passwords] { return passwords.passwords.pskList(); }, [] { return true; },
                            [] { return std::optional<std::string>(); });
  c.incomingHost = KeloIncomingHostOptions{std::move(policy), MacIncomingScreenResource::prepareHook(screen),
                                           MacIncomingScreenResource::preparePunchHook(screen)};
}

// An application instance of this process that registers at once with the test gateway on
// loopback, its engine shaped by `customize`; it holds the test's host passwords and no tray. Its
// saved peer passwords go to `peerPasswords`, else to a store of its own in memory, never to the
// user's keyring.
inline std::unique_ptr<KeloMacApp> makeLoopbackApp(AppleDeviceIdentity identity,
                                                   std::function<void(KeloDirectViewerSession::Configuration&)> customize,
                                                   std::uint16_t gatewayPort, TestHostPasswords& hostPasswords,
                                                   std::shared_ptr<PeerPasswordStore> peerPasswords = nullptr) {
  KeloMacApp::Options options;
  options.peerPasswordStore = peerPasswords ? std::move(peerPasswords) : std::make_shared<MemoryPeerPasswordStore>();
  options.identities = std::make_shared<FixedIdentityStore>(std::move(identity));
  options.engines = makeDirectEngineFactory(std::move(customize));
  options.launch.defaultGatewayHost = "127.0.0.1";
  options.launch.defaultGatewayPort = gatewayPort;
  options.launch.autoRegister = true;
  options.hostPasswords = &hostPasswords.passwords;
  options.tray = false;
  return std::make_unique<KeloMacApp>(std::move(options));
}

// Waits until both instances are registered with the gateway: the host's access code, or empty when
// they were not within 30 s.
inline std::string waitUntilRegistered(KeloMacApp& host, KeloMacApp& viewer) {
  const bool ready = pumpUntil(
      [&] {
        return host.model().registration().state().gatewayReady &&
               viewer.model().registration().state().gatewayReady;
      },
      std::chrono::seconds(30));
  return ready ? host.model().registration().state().accessCode.toStdString() : std::string();
}

// Ends each instance's registration as quitting does, then destroys the instances in that order.
inline void shutDownApps(std::initializer_list<std::unique_ptr<KeloMacApp>*> apps) {
  for (auto* app : apps) {
    if (!*app) continue;
    bool done = false;
    (*app)->model().registration().shutdown(2.0, [&](bool) { done = true; });
    pumpUntil([&] { return done; });
  }
  for (auto* app : apps) app->reset();
}

}  // namespace velmora::testing
