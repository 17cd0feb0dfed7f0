// velmora-exit-probe: runs a viewer engine against a gateway, a host device and its media or punch
// side, all in this process, and ends the process in the middle of a session, as an application
// quits. Exit status 0 when the phase was reached and the process ended cleanly; 1 when the phase
// never came or the engine did not go quiet; an abort or a crash shows as a signal.
//
//   velmora-exit-probe negotiation|streaming|punching drain|abandon|halt
//     drain    the engine's shutdown, waited for, then main returns
//     abandon  main returns at once; everything still runs when its owners go away
//     halt     the dispatch runtime stops first; the owners go away after it

#include <gtest/gtest.h>  // the engine test support header checks with it

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/PunchNATs.hpp"
#include "Support/ScriptedHostVideo.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedPunchHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPSCHost;
using testing::ScriptedSessionPeer;
using Case = KeloDirectViewerState::Case;
using Object = JSONValue::Object;

enum class Phase { negotiation, streaming, punching };
enum class Ending { drain, abandon, halt };

constexpr std::uint32_t kSession = 0x5E55'0001;
const std::string kPassword = "exit-probe-password";

int fail(const std::string& what) {
  std::fprintf(stderr, "velmora-exit-probe: %s\n", what.c_str());
  return 1;
}


// Everything the session needs lives in here, so that it goes away before main's runtime stops
// (unless the runtime is halted first).
int run(Phase phase, Ending ending, DispatchRuntime& runtime) {
  testing::TestGateway gateway(testing::registryOptions());
  std::optional<testing::PunchNATs> nats;
  std::optional<testing::ScriptedPunchHost> punchHost;
  if (phase == Phase::punching) {
    nats.emplace();
    punchHost.emplace(nats->host.endpoint(), kPassword);
  }
  ScriptedSessionPeer* self = nullptr;
  ScriptedSessionPeer::Script script = testing::silentScript();
  if (phase == Phase::punching) {
    script.answer = ScriptedSessionPeer::Answer::ack;
    script.password = kPassword;
    script.hostEndpoint = {{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    script.editAck = [&](Object& ack) { (void)punchHost->prepare(self->received("session.init").back(), ack); };
  }
  ScriptedSessionPeer peer(gateway.port(), script, "exit-probe-host");
  self = &peer;
  const std::string hostCode = peer.waitForCode();
  if (hostCode.empty()) return fail("the host never registered");

  auto recorder = std::make_shared<testing::EngineRecorder>();
  auto frames = std::make_shared<std::promise<void>>();
  auto configuration = testing::engineConfiguration("exit-probe-viewer", recorder);
  configuration.callbacks.onFrame = [frames, first = std::make_shared<std::once_flag>()](const AppleDecodedVideoFrame&) {
    std::call_once(*first, [&] { frames->set_value(); });
  };
  if (nats) configuration.punchObserver = nats->viewer.candidate();
  auto engine = KeloDirectViewerSession::make(std::move(configuration));
  if (!engine->startGateway("127.0.0.1", gateway.port())) return fail("the gateway did not start");
  const auto ready = recorder->waitFor(Case::ready);
  if (!ready) return fail("the viewer never registered: " + recorder->trace());

  std::optional<ScriptedPSCHost> media;
  if (phase == Phase::streaming) {
    ScriptedPSCHost::Script hostScript;
    hostScript.sessionID = kSession;
    hostScript.viewer = static_cast<std::uint32_t>(std::stoul(ready->text));
    hostScript.host = static_cast<std::uint32_t>(std::stoul(hostCode));
    hostScript.rootFrom = [] { return std::string(asText(SessionE2EStore::shared().secret(kSession, true))); };
    hostScript.width = 320;
    hostScript.height = 240;
    media.emplace(std::move(hostScript));
    ScriptedSessionPeer::Script ack;
    ack.password = kPassword;
    ack.hostEndpoint = {{"port", media->port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    ack.extra = {{"tcp_auth", media->tcpAuth()}};
    peer.setScript(std::move(ack));
  }

  const SessionRouteMode mode = phase == Phase::punching ? SessionRouteMode::tcpPunch : SessionRouteMode::direct;
  const auto refused = testing::callEngine([&](KeloDirectViewerSession::Completion done) {
    engine->connect(hostCode, kPassword, kSession, std::nullopt, mode, false, *UUID::random(), std::nullopt,
                    std::move(done));
  });
  if (refused) return fail("connect refused: " + refused.message());

  switch (phase) {
    case Phase::negotiation:
      if (!peer.waitFor("session.init", 1)) return fail("the request never reached the host");
      break;
    case Phase::streaming: {
      if (!recorder->waitFor(Case::streaming)) return fail("never streamed: " + recorder->trace());
      if (!testing::sendSyntheticVideo(*media, 8)) return fail("the host could not send video");
      if (frames->get_future().wait_for(testing::kEngineWait) != std::future_status::ready)
        return fail("no frame was decoded: " + recorder->trace());
      break;
    }
    case Phase::punching:
      if (!peer.waitFor("session.tcp_candidates", 1)) return fail("the punch never began: " + recorder->trace());
      break;
  }

  switch (ending) {
    case Ending::drain: {
      auto result = std::make_shared<std::promise<GatewayQuiescenceResult>>();
      auto outcome = result->get_future();
      engine->shutdown(2.0, [result](GatewayQuiescenceResult r) { result->set_value(r); });
      if (outcome.wait_for(testing::kEngineWait) != std::future_status::ready) return fail("shutdown never completed");
      if (const auto r = outcome.get(); r != GatewayQuiescenceResult::quiesced)
        return fail("shutdown ended " + std::string(rawValue(r)));
      break;
    }
    case Ending::abandon:
      break;
    case Ending::halt:
      runtime.stop();
      break;
  }
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  using namespace velmora;
  const std::string_view phaseName = argc > 1 ? argv[1] : "";
  const std::string_view endingName = argc > 2 ? argv[2] : "";
  std::optional<Phase> phase;
  if (phaseName == "negotiation") phase = Phase::negotiation;
  if (phaseName == "streaming") phase = Phase::streaming;
  if (phaseName == "punching") phase = Phase::punching;
  std::optional<Ending> ending;
  if (endingName == "drain") ending = Ending::drain;
  if (endingName == "abandon") ending = Ending::abandon;
  if (endingName == "halt") ending = Ending::halt;
  if (!phase || !ending) {
    std::fputs("usage: velmora-exit-probe negotiation|streaming|punching drain|abandon|halt\n", stderr);
    return 2;
  }
  DispatchRuntime runtime;
  return run(*phase, *ending, runtime);
}
