// velmora-model-quit-probe: the application model registers its real engine with a gateway in this
// process, the engine streams from a scripted host, and the process then quits the way the
// application does. Exit status 0 when the session was reached and everything went quiet before
// main returned; 1 otherwise; an abort or a crash shows as a signal.

#include <gtest/gtest.h>  // the engine test support header checks with it

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloAppleModels/ApplicationQuit.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "Support/ScriptedHostVideo.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

// The scripted host and the connect call must use the same session number, so it is fixed here and
// not drawn by the model.
constexpr std::uint32_t kSession = 0x5E55'0002;
const std::string kPassword = "quit-probe-password";

// Returns the failing exit status, so a step can report and leave run() in one statement.
int fail(const std::string& what) {
  std::fprintf(stderr, "velmora-model-quit-probe: %s\n", what.c_str());
  return 1;
}


// The order of the locals matters on return: the factory given to the model refers to engine and
// real by reference, so both are declared before the model and outlive it.
int run() {
  testing::TestGateway gateway(testing::registryOptions());
  testing::ScriptedSessionPeer peer(gateway.port(), testing::silentScript(), "quit-probe-host");
  const std::string hostCode = peer.waitForCode();
  if (hostCode.empty()) return fail("the host never registered");

  auto frames = std::make_shared<std::promise<void>>();
  auto framed = frames->get_future();
  // Atomic because the engine's side sets it while the main thread polls it.
  auto streaming = std::make_shared<std::atomic<bool>>(false);
  auto real = makeDirectEngineFactory([frames, streaming](KeloDirectViewerSession::Configuration& configuration) {
    // The model's own handler is moved into the capture before the new one is assigned, and is
    // called after the flag is set. Without that call the model would no longer see any state of
    // the session.
    configuration.callbacks.onState = [streaming, model = std::move(configuration.callbacks.onState)](
                                          const KeloDirectViewerState& state) {
      if (state.kind == KeloDirectViewerState::Case::streaming) *streaming = true;
      model(state);
    };
    // Several frames are sent, but a promise may be fulfilled only once and throws on a second
    // try, hence call_once. The flag sits behind a shared pointer because a once_flag can be
    // neither copied nor moved.
    configuration.callbacks.onFrame = [frames, once = std::make_shared<std::once_flag>()](const AppleDecodedVideoFrame&) {
      std::call_once(*once, [&] { frames->set_value(); });
    };
  });
  std::shared_ptr<KeloEngineFacade> engine;
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
  // Keeps a second handle on the engine the model receives. It is null until the model asks for an
  // engine; waiting for gatewayReady below ensures that this has happened before engine is used.
  dependencies.engines = [&](KeloEngineFacade::Setup setup) { return engine = real(std::move(setup)); };
  dependencies.launch.defaultGatewayHost = "127.0.0.1";
  dependencies.launch.defaultGatewayPort = gateway.port();
  dependencies.launch.autoRegister = true;
  ViewerSessionModel model(std::move(dependencies));
  model.registration().registerDefaultGatewayIfNeeded();
  if (!testing::pumpUntil([&] { return model.registration().state().gatewayReady; })) return fail("never registered");

  // Can only be built now: the host needs the viewer's access code, which the model has once it is
  // registered. Both codes are digit strings and are passed on as numbers.
  testing::ScriptedPSCHost media(testing::ScriptedPSCHost::forSession(
      kSession, static_cast<std::uint32_t>(model.registration().state().accessCode.toULong()),
      static_cast<std::uint32_t>(std::stoul(hostCode))));
  // Replaces the silent script before connecting, so that the session request finds a host that
  // answers it.
  peer.setScript(testing::ScriptedSessionPeer::acknowledgingWith(media, kPassword));

  // The engine answers on its own queue.
  auto answer = std::make_shared<std::promise<KeloCommandResult>>();
  auto started = answer->get_future();
  engine->connect(hostCode, kPassword, kSession, std::nullopt, SessionRouteMode::direct, false, *UUID::random(),
                  std::nullopt, [answer](KeloCommandResult result) { answer->set_value(result); });
  // Polls with a zero wait instead of blocking on the future, because the main thread has to keep
  // running the event loop that the model's reports pass through.
  if (!testing::pumpUntil([&] { return started.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }))
    return fail("connect never answered");
  if (started.get() != KeloCommandResult::done) return fail("connect refused");
  if (!testing::pumpUntil([&] { return streaming->load(); })) return fail("never streamed");
  if (!testing::sendSyntheticVideo(media, 8)) return fail("the host could not send video");
  if (!testing::pumpUntil([&] { return framed.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }))
    return fail("no frame was decoded");

  // Three outcomes are told apart: empty when the completion never ran, false when the engines did
  // not go quiet, true when they did.
  std::optional<bool> quiesced;
  quitAfterShutdown(model, 2.0, [&quiesced](bool all) { quiesced = all; });
  // The completion only stores its result, so leaving this loop is up to the quit itself; a quit
  // that never ends the loop would hang here.
  QCoreApplication::exec();
  if (!quiesced) return fail("the quit never finished");
  if (!*quiesced) return fail("the engines did not go quiet");
  return 0;
}

}  // namespace
}  // namespace velmora

// The dispatch runtime is created first and so destroyed last, after the Qt application and after
// everything run() owned.
int main(int argc, char** argv) {
  velmora::DispatchRuntime runtime;
  QCoreApplication application(argc, argv);
  return velmora::run();
}
