#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/ScriptedHostResource.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/PunchNATs.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedPunchHost.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::registryOptions;
using testing::ScriptedSessionPeer;
using testing::TestCertificateAuthority;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;
using Object = JSONValue::Object;
using testing::AliasResult;
using testing::change;
using testing::resolve;
using testing::wake;
using testing::IncomingStates;

constexpr auto kWait = testing::kEngineWait;
constexpr const char* kDefaultApprovalPassword = "velmora-default-approval";

using States = testing::EngineRecorder;

// A connection the host dropped: the viewer reads the close, or meets it while writing.
bool lostConnection(const KeloDirectViewerState& s) {
  return s.kind == Case::failed && (s.text == "media: peer_closed" || s.text.starts_with("media: send: ") ||
                                    s.text.starts_with("media: receive: "));
}

// The host's media end: accepts the viewer's connection and, unless told to stream, says nothing;
// the test ends the connection as a lost host would.
class MediaHost {
 public:
  explicit MediaHost(bool stream = false, std::uint32_t sid = 0) {
    testing::ScriptedPSCHost::Script script;
    script.authenticate = false;
    script.silent = !stream;
    script.sessionID = sid;
    script.rootFrom = [sid] { return std::string(asText(SessionE2EStore::shared().secret(sid, true))); };
    host_ = std::make_unique<testing::ScriptedPSCHost>(std::move(script));
  }
  std::uint16_t port() const { return host_->port(); }
  Object endpoint() const { return Object{{"port", port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}}; }
  // Closes the viewer's connection once it arrived, as a lost host would.
  bool lose() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (host_->connections() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    host_->closeConnection();
    return true;
  }

 private:
  std::unique_ptr<testing::ScriptedPSCHost> host_;
};

// A host whose public address is none of its own: it sits behind a NAT other than the viewer's.
Object behindAnotherNAT() {
  return Object{{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.2"}, {"public_ip", "127.0.0.3"}};
}

// A host address nothing answers on: the attempt lasts until its startup deadline.
Object unanswered() {
  return Object{{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
}

// An acknowledgement that hands out this approval-resume token.
std::function<void(Object&)> issuingResume(std::string token) {
  return [token = std::move(token)](Object& ack) {
    ack["approval_resume"] =
        Object{{"version", 2}, {"previousSessionId", ack.at("sessionId")}, {"token", token}, {"ttlMs", 45000}};
  };
}

std::error_code connect(KeloDirectViewerSession& engine, const std::string& host, std::uint32_t sid, bool automatic,
                        SessionRouteMode mode = SessionRouteMode::direct, const std::string& password = "pw") {
  return testing::callEngine([&](KeloDirectViewerSession::Completion done) {
    engine.connect(host, password, sid, std::nullopt, mode, automatic, *UUID::random(), std::nullopt, std::move(done));
  });
}

void quiesce(KeloDirectViewerSession& engine) { EXPECT_TRUE(testing::quiesce(engine)); }

class ContinuityTest : public ::testing::Test {
 protected:
  TestGateway gateway{registryOptions()};
  // Shared with the engine's callbacks, which may still run while an engine goes away.
  struct Recoveries {
    std::mutex lock;
    std::vector<std::pair<KeloViewerRecovery, std::function<void(bool)>>> asked;
  };
  std::shared_ptr<States> recorded = std::make_shared<States>();
  States& states = *recorded;
  std::shared_ptr<Recoveries> recoveries = std::make_shared<Recoveries>();
  // Drives the media connections' startup deadlines.
  ManualClock mediaClock;
  std::optional<bool> recoveryAnswer = true;
  std::chrono::milliseconds recoveryReply = 5s;
  std::chrono::milliseconds negotiation = 500ms;
  std::string code;
  // The observation service route DP learns its mappings from; none: one that never answers.
  std::optional<TCPPunchCandidate> observer;
  // The gateway clients' send budget, when the test watches it.
  std::shared_ptr<OutboundQueueBudget> gatewaySends;
  std::vector<std::shared_ptr<KeloDirectViewerSession>> started;

  // Every engine stops before the clock and the gateway its connections use go away.
  void TearDown() override {
    for (const auto& engine : started) quiesce(*engine);
  }

  std::function<void(bool)> heldReply() {
    std::lock_guard guard(recoveries->lock);
    return recoveries->asked.empty() ? nullptr : recoveries->asked.back().second;
  }

  std::shared_ptr<KeloDirectViewerSession> start() {
    auto config = testing::engineConfiguration("continuity-viewer", recorded);
    config.callbacks.onRecovery = [recoveries = recoveries, answer = recoveryAnswer](
                                      const KeloViewerRecovery& recovery, std::function<void(bool)> reply) {
      {
        std::lock_guard guard(recoveries->lock);
        recoveries->asked.emplace_back(recovery, reply);
      }
      if (answer) reply(*answer);
    };
    config.mediaTiming = testing::mediaTimingOn(mediaClock);
    config.punchObserver = observer.value_or(TCPPunchCandidate{"127.0.0.1", 3478});
    config.timing.negotiationWithPassword = negotiation;
    config.timing.negotiationWithoutPassword = negotiation;
    config.timing.aliasReply = 300ms;
    config.timing.recoveryReply = recoveryReply;
    config.gatewaySends = gatewaySends;
    config.defaultApprovalPassword = kDefaultApprovalPassword;
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    EXPECT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    auto ready = states.waitFor(Case::ready);
    EXPECT_TRUE(ready);
    if (ready) code = ready->text;
    return engine;
  }

  // Moves the media clock past the startup deadline of the current attempt, whose target never
  // answers, until the engine leaves it; the attempt may arm its deadline just after its state.
  void timeOutAttempt() {
    const auto count = [&] {
      const auto all = states.states();
      return std::count_if(all.begin(), all.end(), [](const KeloDirectViewerState& s) {
        return s.kind == Case::connecting || s.kind == Case::failed || s.kind == Case::recovering;
      });
    };
    const auto before = count();
    for (int step = 0; step < 50; ++step) {
      mediaClock.advance(9s);
      for (int poll = 0; poll < 20; ++poll) {
        if (count() > before) return;
        std::this_thread::sleep_for(5ms);
      }
    }
    ADD_FAILURE() << "the attempt never timed out";
  }

  // The peer's answer to the request's startup route, for an acknowledgement.
  static std::function<void(Object&)> grantStartupRoute(ScriptedSessionPeer*& peer, const char* route = "D") {
    return [&peer, route](Object& ack) {
      const auto inits = peer->received("session.init");
      if (inits.empty() || !inits.back().contains("startupRoute")) return;
      const JSONValue& asked = inits.back().at("startupRoute");
      ack["startupRoute"] = Object{{"version", 1},
                                   {"ttlMs", 10000},
                                   {"requestId", *asked.findString("requestId")},
                                   {"deviceId", *asked.findString("deviceId")},
                                   {"route", route}};
    };
  }
};

TEST_F(ContinuityTest, AnAutomaticSessionBehindAnotherNATMovesToTheRelay) {
  ScriptedSessionPeer* self = nullptr;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  // The host's public address is none of its own: it sits behind a NAT other than the viewer's.
  script.hostEndpoint = behindAnotherNAT();
  script.editAck = grantStartupRoute(self);
  ScriptedSessionPeer peer(gateway.port(), script);
  self = &peer;
  const std::string host = peer.waitForCode();
  auto engine = start();

  ASSERT_FALSE(connect(*engine, host, 0x5150, true));
  ASSERT_TRUE(peer.waitFor("session.route", 1));
  const Object asked = peer.received("session.init").front();
  const Object route = peer.received("session.route").front();
  EXPECT_EQ(route.at("sessionId"), JSONValue(0x5150));
  EXPECT_EQ(route.at("nextRoute"), JSONValue("R"));
  EXPECT_EQ(route.at("startupRoute"), asked.at("startupRoute"));
  EXPECT_EQ(route.at("startupRoute"),
            JSONValue(Object{{"requestId", *asked.at("startupRoute").findString("requestId")},
                             {"deviceId", "continuity-viewer"}}));
  // This peer never answers the promotion: the relay's acknowledgement is waited for, then not.
  EXPECT_TRUE(states.failed("session_init_timeout"));
  EXPECT_EQ(states.attempts(), 0u) << "no direct dial after a promotion";
  EXPECT_EQ(peer.received("session.route").size(), 1u);
}

TEST_F(ContinuityTest, NoPromotionWithoutAGrantedWindow) {
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = behindAnotherNAT();
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();
  ASSERT_FALSE(connect(*engine, host, 0x5151, true));
  // It dials instead.
  EXPECT_TRUE(states.waitForAttempts(1));
  EXPECT_TRUE(peer.received("session.route").empty());
}

TEST_F(ContinuityTest, ALostSessionReconnectsOnTheNextRouteWithTheResumeProof) {
  MediaHost media;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = media.endpoint();
  const std::string token(64, 'c');
  script.editAck = issuingResume(token);
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();

  ASSERT_FALSE(connect(*engine, host, 0x6160, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  peer.setScript(testing::silentScript());
  ASSERT_TRUE(media.lose());

  auto recovering = states.waitFor(Case::recovering);
  ASSERT_TRUE(recovering);
  const KeloViewerRecovery announced = *recovering->recovery;
  EXPECT_EQ(announced.previousSessionID, 0x6160u);
  EXPECT_NE(announced.sessionID, 0x6160u);
  EXPECT_NE(announced.sessionID, 0u);
  EXPECT_EQ(announced.mode, SessionRouteMode::tcpPunch);

  ASSERT_TRUE(peer.waitFor("session.init", 2));
  const auto ends = peer.received("session.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("sessionId"), JSONValue(0x6160));
  EXPECT_EQ(ends[0].at("reason"), JSONValue("viewer_reconnecting"));
  const Object again = peer.received("session.init").back();
  EXPECT_EQ(again.at("sessionId"), JSONValue(static_cast<std::int64_t>(announced.sessionID)));
  EXPECT_EQ(again.at("transport"), JSONValue("dt"));
  const JSONValue& proof = again.at("approval_resume");
  EXPECT_EQ(proof.findInteger("version"), 2);
  EXPECT_EQ(proof.findInteger("previousSessionId"), 0x6160);
  EXPECT_EQ(proof.asObject()->size(), 3u);
  EXPECT_TRUE(states.waitFor([&](const KeloDirectViewerState& s) {
    return s.kind == Case::negotiating && s.sessionID == announced.sessionID;
  }));
}

TEST_F(ContinuityTest, TheApplicationMayDeclineARecovery) {
  recoveryAnswer = false;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = unanswered();
  script.editAck = issuingResume(std::string(64, 'd'));
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();
  ASSERT_FALSE(connect(*engine, host, 0x7170, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  timeOutAttempt();
  EXPECT_TRUE(states.failed("viewer_recovery_cancelled"));
  EXPECT_EQ(peer.received("session.init").size(), 1u);
  // The lost session ended quietly when the recovery began; a refusal adds nothing.
  EXPECT_TRUE(peer.received("session.end").empty());
}

TEST_F(ContinuityTest, WithoutAResumeTokenALostSessionFails) {
  MediaHost media;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = media.endpoint();
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();
  ASSERT_FALSE(connect(*engine, host, 0x8180, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  ASSERT_TRUE(media.lose());
  EXPECT_TRUE(states.waitFor(lostConnection)) << states.trace();
  std::lock_guard guard(recoveries->lock);
  EXPECT_TRUE(recoveries->asked.empty());
}

TEST_F(ContinuityTest, AliasesAndWakeThroughTheEngine) {
  gateway.on("alias.resolve", [](TestGateway::Session& session, const GatewayEvent& event) {
    Object reply{{"alias", *event.data.findString("alias")}, {"requestId", *event.data.findString("requestId")}};
    if (*event.data.findString("alias") == "Office") {
      reply["ok"] = true;
      reply["online"] = true;
      reply["accessCode"] = 444555666;
      reply["accessCodeText"] = "444555666";
    } else if (*event.data.findString("alias") == "Silent") {
      return;
    } else {
      reply["ok"] = false;
      reply["reason"] = "alias-not-found";
    }
    session.send({"alias.resolve", JSONValue(reply)});
  });
  auto engine = start();

  EXPECT_EQ(resolve(*engine, " Office "), AliasResult("444555666"));
  EXPECT_EQ(resolve(*engine, "Nobody"), std::unexpected(GatewayAliasError::notFound));
  EXPECT_EQ(resolve(*engine, "123456789"), std::unexpected(GatewayAliasError::invalidAlias));
  EXPECT_EQ(resolve(*engine, "Silent"), std::unexpected(GatewayAliasError::timeout));
  for (const auto& event : gateway.received()) {
    if (event.event != "alias.resolve") continue;
    EXPECT_TRUE(event.data.findString("requestId")->starts_with("apple-alias-"));
  }
  // A development gateway on plain TCP: alias management and wake requests need verified TLS.
  EXPECT_EQ(change(*engine, "Mine"), std::unexpected(GatewayAliasError::unprotectedConnection));
  EXPECT_EQ(wake(*engine, "444555666"), std::unexpected(GatewayWakeError::unprotectedConnection));
  std::size_t sent = 0;
  for (const auto& event : gateway.received()) sent += event.event == "alias.set" || event.event == "wakeOnLan";
  EXPECT_EQ(sent, 0u);
}

TEST_F(ContinuityTest, AliasLookupsWaitForTheViewerSession) {
  negotiation = 60s;  // still negotiating when the lookup comes
  ScriptedSessionPeer::Script script;
  script.answer = ScriptedSessionPeer::Answer::silence;
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();
  ASSERT_FALSE(connect(*engine, host, 0x9190, false));
  EXPECT_EQ(resolve(*engine, "Office"), std::unexpected(GatewayAliasError::busy));
  // Settle before the process ends: the request's key agreement runs on the gateway's queue.
  EXPECT_TRUE(peer.waitFor("session.init", 1));
  engine->stop();
  EXPECT_TRUE(states.waitFor(Case::stopped));
}

// ---------------------------------------------------------------- a second engine as the host


// A host engine whose resources are scripted: direct routes announce `direct`, relay routes a
// relay room on `relay`.
class HostEngine {
 public:
  HostEngine(TestGateway& gateway, KeloIncomingEndpoint direct, KeloIncomingEndpoint relay) {
    auto config = testing::engineConfiguration("continuity-host", recorded_, 'e');
    config.callbacks.onIncomingState = [recorded = incoming_](const KeloIncomingState& state) { recorded->add(state); };
    // The viewer's password admits at once; input stays off, as the resources report it.
    KeloIncomingPolicy policy([] { return std::vector<std::string>{KeloPasswordProof::pskHex("pw")}; },
                              [] { return false; }, [] { return std::optional<std::string>(); });
    config.incomingHost = KeloIncomingHostOptions{
        std::move(policy),
        [prepared = prepared_, direct = std::move(direct), relay = std::move(relay)](
            std::shared_ptr<KeloIncomingAuthorization> permit,
            std::function<void(KeloIncomingHostOptions::PrepareResult)> completion) {
          auto resource = std::make_shared<test::ScriptedHostResource>(
              permit->route() == SessionRouteMode::relay ? relay : direct);
          {
            std::lock_guard guard(prepared->lock);
            prepared->resources.push_back(resource);
          }
          completion(resource);
        },
        {}};
    config.defaultApprovalPassword = kDefaultApprovalPassword;
    engine = KeloDirectViewerSession::make(std::move(config));
    EXPECT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    if (auto ready = states.waitFor(Case::ready)) code = ready->text;
  }
  ~HostEngine() { quiesce(*engine); }

  std::shared_ptr<test::ScriptedHostResource> resource(std::size_t index) {
    std::lock_guard guard(prepared_->lock);
    return index < prepared_->resources.size() ? prepared_->resources[index] : nullptr;
  }

 private:
  struct Prepared {
    std::mutex lock;
    std::vector<std::shared_ptr<test::ScriptedHostResource>> resources;
  };
  // Shared with the engine's callbacks, which may outlive this object by a queued call.
  std::shared_ptr<States> recorded_ = std::make_shared<States>();
  std::shared_ptr<IncomingStates> incoming_ = std::make_shared<IncomingStates>();
  std::shared_ptr<Prepared> prepared_ = std::make_shared<Prepared>();

 public:
  States& states = *recorded_;
  IncomingStates& incoming = *incoming_;
  std::shared_ptr<KeloDirectViewerSession> engine;
  std::string code;
};

KeloIncomingEndpoint relayEndpoint(std::uint16_t port = testing::unusedLoopbackPort()) {
  return *KeloIncomingEndpoint::relay("4711", "127.0.0.1", port, "127.0.0.2", false);
}

// Both ends are engines: the host grants a promotion window, the viewer sees the host behind
// another NAT and moves the same session to the relay, which the host prepares without asking
// its user again.
TEST_F(ContinuityTest, TwoEnginesPromoteAStartingSessionToTheRelay) {
  const std::uint16_t relayPort = testing::unusedLoopbackPort();
  HostEngine host(gateway,
                  *KeloIncomingEndpoint::direct("127.0.0.2", "127.0.0.3", testing::unusedLoopbackPort(), false),
                  relayEndpoint(relayPort));
  ASSERT_FALSE(host.code.empty());
  auto engine = start();

  ASSERT_FALSE(connect(*engine, host.code, 0x2A2A, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  EXPECT_TRUE(host.incoming.waitFor(KeloIncomingState::Case::listening, 2));
  EXPECT_EQ(host.incoming.count(KeloIncomingState::Case::awaitingApproval), 0u);
  const auto connecting = states.waitFor(Case::connecting);
  ASSERT_TRUE(connecting);
  EXPECT_EQ(connecting->text, "127.0.0.1");
  EXPECT_EQ(connecting->port, relayPort);
  ASSERT_TRUE(host.resource(1));
  EXPECT_TRUE(host.resource(0)->stopped) << "the direct listener goes with the promotion";

  std::vector<GatewayEvent> routes;
  for (const auto& event : gateway.received())
    if (const std::string* kind = event.data.findString("kind"); kind && *kind == "session.route") routes.push_back(event);
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].data.findInteger("sessionId"), 0x2A2A);
}

// The host's answer to a session, as the gateway received it.
std::optional<Object> answerTo(TestGateway& gateway, std::uint32_t sid) {
  std::optional<Object> found;
  gateway.waitUntil([&] {
    for (const auto& event : gateway.received()) {
      const std::string* kind = event.data.findString("kind");
      if (event.event == "relay" && kind && kind->starts_with("session.init.") &&
          event.data.findInteger("sessionId") == sid)
        return (found = *event.data.asObject()), true;
    }
    return false;
  });
  return found;
}

JSONValue resumeProof(std::uint32_t previous, const std::string& token) {
  return Object{{"version", 2}, {"previousSessionId", previous}, {"token", token}};
}

// The host engine keeps the approval of a session lost after its first frame: the viewer comes
// back on a later route with the token and is admitted without a prompt, once per token.
TEST_F(ContinuityTest, AHostEngineResumesALostApprovedSessionWithoutAPrompt) {
  using Incoming = KeloIncomingState::Case;
  HostEngine host(gateway, *KeloIncomingEndpoint::direct("127.0.0.1", "", 40000, false), relayEndpoint());
  ASSERT_FALSE(host.code.empty());
  auto device = gateway.waitForDevice(host.code);
  ASSERT_TRUE(device);
  test::ScriptedIncomingViewer viewer(111222333, static_cast<std::uint32_t>(std::stoul(host.code)),
                                      SystemClock::shared());

  device->send(viewer.init(0x31, ""));
  const auto prompt = host.incoming.waitFor(Incoming::awaitingApproval);
  ASSERT_TRUE(prompt && prompt->promptValue);
  host.engine->approveIncoming(prompt->promptValue->id, false, std::nullopt, std::nullopt);
  const auto first = answerTo(gateway, 0x31);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at("kind"), JSONValue("session.init.ack"));
  const JSONValue& issued = first->at("approval_resume");
  ASSERT_TRUE(issued.isObject());
  EXPECT_EQ(issued.asObject()->size(), 4u);
  EXPECT_EQ(issued.findInteger("version"), 2);
  EXPECT_EQ(issued.findInteger("previousSessionId"), 0x31);
  EXPECT_GE(issued.findInteger("ttlMs").value_or(0), 1);
  EXPECT_LE(issued.findInteger("ttlMs").value_or(0), 45000);
  ASSERT_TRUE(issued.findString("token"));
  const std::string token = *issued.findString("token");
  EXPECT_EQ(token.size(), 64u);

  ASSERT_TRUE(host.incoming.waitFor(Incoming::listening));
  host.resource(0)->fireActivity(KeloIncomingActivity::sending({1280, 720, 0, 1, false, false}));
  host.resource(0)->fireEnd(KeloIncomingFailure::connectionLost);
  device->send(viewer.message("session.end", 0x31, {{"reason", "viewer_reconnecting"}}));

  struct Row {
    const char* name;
    std::uint32_t sid;
    const char* route;
    bool admitted;
  };
  // Not a later route than the lost one; then the relay; then the same token once more.
  const std::vector<Row> rows{{"same route", 0x32, "direct", false},
                              {"relay", 0x33, "relay", true},
                              {"token used", 0x34, "relay", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device->send(viewer.init(row.sid, "", {{"approval_resume", resumeProof(0x31, token)}}, row.route));
    const auto answer = answerTo(gateway, row.sid);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("kind"), JSONValue(row.admitted ? "session.init.ack" : "session.init.nack"));
    if (!row.admitted) continue;
    const JSONValue& next = answer->at("approval_resume");
    EXPECT_EQ(next.findInteger("previousSessionId"), row.sid);
    EXPECT_NE(*next.findString("token"), token);
    ASSERT_TRUE(host.incoming.waitFor(Incoming::listening, 2));
    ASSERT_TRUE(host.resource(1));
    host.resource(1)->fireEnd(KeloIncomingFailure::connectionLost);
  }
  EXPECT_EQ(host.incoming.count(Incoming::awaitingApproval), 1u) << "no second prompt";
}

// The host ending a streaming session closes its socket and sends "session.end" through the
// gateway; the close usually comes first. In either order each of 50 automatic sessions reads as
// ended: no failure, no recovery, no new request, no media failure in the control log.
TEST_F(ContinuityTest, EverySessionTheHostEndsReadsAsEndedAndNeverRecovers) {
  ScriptedSessionPeer peer(gateway.port(), testing::silentScript());
  const std::string host = peer.waitForCode();
  auto viewerEngine = start();
  auto& engine = *viewerEngine;
  const std::string viewerCode = code;
  constexpr std::size_t kSessions = 50;
  for (std::size_t i = 1; i <= kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::uint32_t sid = 0x9000 + static_cast<std::uint32_t>(i);
    MediaHost media(true, sid);
    ScriptedSessionPeer::Script script;
    script.password = "pw";
    script.hostEndpoint = media.endpoint();
    script.editAck = issuingResume(std::string(64, 'e'));
    peer.setScript(script);
    ASSERT_FALSE(connect(engine, host, sid, true));
    ASSERT_EQ(states.waitForCount(Case::streaming, i).size(), i) << states.trace();
    const Object end{{"kind", "session.end"},
                     {"srcUniqueId", std::stoll(host)},
                     {"destUniqueId", std::stoll(viewerCode)},
                     {"sessionId", sid},
                     {"reason", "host_session_closed"}};
    if (i % 2 == 1) {
      ASSERT_TRUE(media.lose());
      peer.sendRelay(end);
    } else {
      peer.sendRelay(end);
      ASSERT_TRUE(media.lose());
    }
    const auto ended = states.waitForCount(Case::ended, i);
    ASSERT_EQ(ended.size(), i) << states.trace();
    EXPECT_EQ(ended.back().text, "host_session_closed");
    // Both ends share the process's key store, which holds only so many sessions.
    SessionE2EStore::shared().forget(sid, false);
    SessionE2EStore::shared().forget(sid, true);
  }
  testing::settle(engine);
  for (const auto& state : states.states()) {
    EXPECT_NE(state.kind, Case::failed) << state.text;
    EXPECT_NE(state.kind, Case::recovering);
  }
  EXPECT_EQ(peer.received("session.init").size(), kSessions) << "no request after an end";
  for (const auto& record : states.diagnostics())
    EXPECT_NE(record.phase, KeloControlDiagnostic::Phase::mediaFailed);
  std::lock_guard guard(recoveries->lock);
  EXPECT_TRUE(recoveries->asked.empty());
}

// The viewer ending a session closes its socket and sends "session.end" through the gateway; the
// close usually reaches the host first, as a lost connection. In either order each of 50 sessions
// ends on the host without a failure and without telling the viewer the connection was lost, and
// the host side is idle again after each.
TEST_F(ContinuityTest, EverySessionTheViewerEndsReadsAsEndedOnTheHost) {
  using Incoming = KeloIncomingState::Case;
  HostEngine host(gateway, *KeloIncomingEndpoint::direct("127.0.0.1", "", 40000, false), relayEndpoint());
  ASSERT_FALSE(host.code.empty());
  auto device = gateway.waitForDevice(host.code);
  ASSERT_TRUE(device);
  test::ScriptedIncomingViewer viewer(111222333, static_cast<std::uint32_t>(std::stoul(host.code)),
                                      SystemClock::shared());
  constexpr std::size_t kSessions = 50;
  for (std::size_t i = 1; i <= kSessions; ++i) {
    SCOPED_TRACE("session " + std::to_string(i));
    const std::uint32_t sid = 0xA000 + static_cast<std::uint32_t>(i);
    device->send(viewer.init(sid, "pw"));
    ASSERT_TRUE(host.incoming.waitFor(Incoming::listening, i));
    auto resource = host.resource(i - 1);
    ASSERT_TRUE(resource);
    resource->fireActivity(KeloIncomingActivity::sending({1280, 720, 0, 1, false, false}));
    const GatewayEvent end = viewer.message("session.end", sid, {{"reason", "viewer_closed"}});
    if (i % 2 == 1) {
      resource->fireEnd(KeloIncomingFailure::connectionLost);
      device->send(end);
    } else {
      device->send(end);
      resource->fireEnd(KeloIncomingFailure::connectionLost);
    }
    const auto ended = host.incoming.waitFor(Incoming::ended, i);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->failure, std::nullopt) << "an end the viewer meant is no lost connection";
    // Nothing to tell about it: the host side waits for the next request again.
    ASSERT_TRUE(host.incoming.waitFor(Incoming::idle, i)) << "no idle after the viewer's end";
    SessionE2EStore::shared().forget(sid, true);
  }
  for (const auto& event : gateway.received()) {
    const std::string* kind = event.data.findString("kind");
    const std::string* reason = event.data.findString("reason");
    if (kind && *kind == "session.end") {
      EXPECT_NE(reason ? *reason : "", "connection_lost");
    }
  }
}

// A direct attempt that fails before streaming moves to the relay while the host's window is
// open; once the session streamed, a loss is never a promotion.
TEST_F(ContinuityTest, AFailedDirectAttemptPromotesOnlyBeforeStreaming) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "after streaming" : "before streaming");
    const std::uint32_t sid = streamed ? 0x4B4B : 0x4A4A;
    MediaHost media(streamed, sid);
    ScriptedSessionPeer* self = nullptr;
    ScriptedSessionPeer::Script script;
    script.password = "pw";
    script.hostEndpoint = media.endpoint();
    script.editAck = grantStartupRoute(self);
    ScriptedSessionPeer peer(gateway.port(), script, streamed ? "peer-b" : "peer-a");
    self = &peer;
    const std::string host = peer.waitForCode();
    auto engine = start();

    ASSERT_FALSE(connect(*engine, host, sid, true));
    ASSERT_TRUE(states.waitForAttempts(1));
    if (streamed) {
      ASSERT_TRUE(states.waitFor(Case::streaming));
    }
    ASSERT_TRUE(media.lose());
    if (streamed) {
      EXPECT_TRUE(states.waitFor(lostConnection)) << states.trace();
      EXPECT_TRUE(peer.received("session.route").empty());
    } else {
      ASSERT_TRUE(peer.waitFor("session.route", 1));
      EXPECT_EQ(peer.received("session.route").front().at("sessionId"), JSONValue(sid));
      EXPECT_TRUE(states.waitFor([&](const KeloDirectViewerState& s) {
        return s.kind == Case::negotiating && s.sessionID == sid;
      }));
    }
    engine->stop();
    ASSERT_TRUE(states.waitFor(Case::stopped));
    states.clear();
  }
}

// A promotion that cannot be queued ends the session rather than leaving it waiting for a relay
// room the host was never asked for.
TEST_F(ContinuityTest, AFullGatewaySendBudgetFailsThePromotion) {
  gatewaySends = OutboundQueueBudget::make(RegisteredGatewayClient::sendCountLimit,
                                           RegisteredGatewayClient::sendByteLimit);
  MediaHost media;
  ScriptedSessionPeer* self = nullptr;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = media.endpoint();
  script.editAck = grantStartupRoute(self);
  ScriptedSessionPeer peer(gateway.port(), script);
  self = &peer;
  const std::string host = peer.waitForCode();
  auto engine = start();

  ASSERT_FALSE(connect(*engine, host, 0x5A5A, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  // Everything sent so far has gone out; then other sends take every place in the queue.
  ASSERT_TRUE(test::eventually([&] { return gatewaySends->usage().count == 0; }));
  std::vector<std::shared_ptr<OutboundQueueBudget::Ticket>> held;
  while (auto ticket = gatewaySends->reserve(0, {}, nullptr)) held.push_back(std::move(ticket));
  ASSERT_EQ(held.size(), static_cast<std::size_t>(RegisteredGatewayClient::sendCountLimit));

  ASSERT_TRUE(media.lose());
  EXPECT_TRUE(states.failed("startup_route_send_failed")) << states.trace();
  held.clear();
  EXPECT_TRUE(peer.received("session.route").empty());
}

// Route DP end to end on loopback: both sides learn their mappings from an observation service,
// trade candidates through the gateway and race; the viewer's media connection runs on the stream
// the race nominated, so the host closing it ends the session.
TEST_F(ContinuityTest, APunchedSessionRunsOnTheNominatedStream) {
  struct Row {
    const char* name;
    const char* password;   // the viewer's and the host's connection password
    const char* tokenFrom;  // what the host derives the punch token from
    std::uint32_t sid;
  };
  // Without a password both sides fall back to the installation's shared approval password.
  const std::vector<Row> rows{{"password", "pw", "pw", 0x9D9D},
                              {"approved without a password", "", kDefaultApprovalPassword, 0x9E9E}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::PunchNATs nats;
    observer = nats.viewer.candidate();
    testing::ScriptedPunchHost punchHost(nats.host.endpoint(), row.tokenFrom);
    ScriptedSessionPeer* self = nullptr;
    ScriptedSessionPeer::Script script;
    script.password = row.password;
    script.hostEndpoint = unanswered();
    script.editAck = [&](Object& ack) { EXPECT_TRUE(punchHost.prepare(self->received("session.init").back(), ack)); };
    ScriptedSessionPeer peer(gateway.port(), script, std::string("punch-peer-") + row.password);
    self = &peer;
    const std::string host = peer.waitForCode();
    auto engine = start();

    ASSERT_FALSE(connect(*engine, host, row.sid, false, SessionRouteMode::tcpPunch, row.password));
    auto stream = punchHost.punch(peer);
    ASSERT_TRUE(stream) << states.trace();
    const Object candidates = peer.received("session.tcp_candidates").front();
    EXPECT_EQ(candidates.at("sessionId"), JSONValue(row.sid));
    EXPECT_EQ(candidates.at("destUniqueId"), JSONValue(std::stoll(host)));
    // The route's state, then the media connection on the punched stream; both show the host's
    // first candidate.
    ASSERT_TRUE(states.waitForAttempts(2)) << states.trace();
    const auto connecting = states.waitForCount(Case::connecting, 2);
    EXPECT_EQ(connecting[0], connecting[1]);
    EXPECT_EQ(connecting[0].text, "127.0.0.1");

    // A punched socket closed by its peer reads as cancelled, which is no loss to recover from.
    stream->cancel();
    EXPECT_TRUE(states.failed("media: tcp_cancelled")) << states.trace();
    EXPECT_EQ(peer.received("session.init").size(), 1u);
    engine->stop();
    ASSERT_TRUE(states.waitFor(Case::stopped));
    states.clear();
  }
}

// An automatic session survives two losses, each time on a later route with the host's resume
// proof (D, then DP, then R); the third loss ends it without another attempt.
TEST_F(ContinuityTest, AThirdLossMakesNoAttempt) {
  testing::PunchNATs nats;
  observer = nats.viewer.candidate();
  testing::ScriptedPunchHost punchHost(nats.host.endpoint(), "pw");
  MediaHost direct;
  MediaHost relay;
  ScriptedSessionPeer* self = nullptr;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = direct.endpoint();
  script.editAck = [&](Object& ack) {
    // A fresh token with every acknowledgement, as a host issues them.
    issuingResume(std::string(53, 'e') + std::to_string(10'000'000'000 + *ack.at("sessionId").asInteger()))(ack);
    const Object request = self->received("session.init").back();
    if (request.at("route") == JSONValue("relay")) {
      ack["relayRoomId"] = "room-9";
      ack["relayIP"] = "127.0.0.1";
      ack["relayPort"] = relay.port();
    } else {
      (void)punchHost.prepare(request, ack);
    }
  };
  ScriptedSessionPeer peer(gateway.port(), script);
  self = &peer;
  const std::string host = peer.waitForCode();
  auto engine = start();

  ASSERT_FALSE(connect(*engine, host, 0xA1A1, true));
  ASSERT_TRUE(states.waitForAttempts(1));
  ASSERT_TRUE(direct.lose());  // first loss: on to DP

  auto stream = punchHost.punch(peer);
  ASSERT_TRUE(stream) << states.trace();
  ASSERT_TRUE(states.waitForAttempts(3)) << states.trace();
  timeOutAttempt();  // second loss: the punched stream stays silent; on to the relay

  ASSERT_TRUE(peer.waitFor("session.init", 3)) << states.trace();
  ASSERT_TRUE(states.waitForAttempts(4)) << states.trace();
  ASSERT_TRUE(relay.lose());  // third loss
  EXPECT_TRUE(states.waitFor(lostConnection)) << states.trace();

  const auto requests = peer.received("session.init");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].at("transport"), JSONValue("dt"));
  EXPECT_EQ(requests[2].at("route"), JSONValue("relay"));
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].at("approval_resume").findInteger("previousSessionId"),
              requests[i - 1].at("sessionId").asInteger());
  }
  EXPECT_EQ(states.waitForCount(Case::recovering, 2, 0ms).size(), 2u);
  std::lock_guard guard(recoveries->lock);
  EXPECT_EQ(recoveries->asked.size(), 2u);
}

TEST_F(ContinuityTest, WakeRefusalsComeBeforeAnythingIsSent) {
  // Not registered yet.
  KeloDirectViewerSession::Configuration config;
  config.registration = {"continuity-idle", std::string(64, 'b'), "", "apple-1.2.3", KeloAppleDeviceKind::macOS,
                         "", 0, ""};
  auto idle = KeloDirectViewerSession::make(std::move(config));
  EXPECT_EQ(wake(*idle, "444555666"), std::unexpected(GatewayWakeError::unavailable));

  auto engine = start();
  EXPECT_EQ(wake(*engine, code), std::unexpected(GatewayWakeError::invalidTarget));
  EXPECT_EQ(wake(*engine, "444555666"), std::unexpected(GatewayWakeError::unprotectedConnection));
  for (const auto& event : gateway.received()) EXPECT_NE(event.event, "wakeOnLan");
}

// The application's answer counts only while the recovery it was asked about is still current.
TEST_F(ContinuityTest, ALateOrStaleRecoveryAnswerChangesNothing) {
  recoveryAnswer.reset();
  recoveryReply = 150ms;
  ScriptedSessionPeer::Script script;
  script.password = "pw";
  script.hostEndpoint = unanswered();
  script.editAck = issuingResume(std::string(64, 'e'));
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = start();

  for (const bool timedOut : {true, false}) {
    SCOPED_TRACE(timedOut ? "after the time limit" : "after the viewer stopped");
    states.clear();
    const auto before = peer.received("session.init").size();
    ASSERT_FALSE(connect(*engine, host, timedOut ? 0x1010 : 0x2020, true));
    ASSERT_TRUE(states.waitForAttempts(1));
    timeOutAttempt();
    ASSERT_TRUE(states.waitFor(Case::recovering));
    if (timedOut) {
      ASSERT_TRUE(states.failed("viewer_recovery_timeout"));
    } else {
      engine->stopViewer();
      ASSERT_TRUE(states.waitFor(Case::ready));
    }
    auto reply = heldReply();
    ASSERT_TRUE(reply);
    reply(true);
    reply(true);
    // A reconnect would have gone out before the next request does.
    const std::uint32_t next = timedOut ? 0x1011 : 0x2021;
    ASSERT_FALSE(connect(*engine, host, next, true));
    ASSERT_TRUE(test::eventually([&] {
      const auto inits = peer.received("session.init");
      return !inits.empty() && inits.back().at("sessionId") == JSONValue(static_cast<std::int64_t>(next));
    }, kWait));
    EXPECT_EQ(peer.received("session.init").size(), before + 2);
    for (const auto& end : peer.received("session.end")) EXPECT_NE(end.at("reason"), JSONValue("viewer_reconnecting"));
    states.clear();
    engine->stopViewer();
    testing::settle(*engine);
    ASSERT_TRUE(states.waitFor(Case::ready));
  }
}

// Alias changes and wake requests go out only over a certificate-verified gateway connection,
// which only the default gateway gets: the test makes a loopback address of its own the default
// gateway host, serves TLS there on the main port with a certificate from a test authority and
// trusts that authority through SSL_CERT_FILE.
class VerifiedGatewayTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override { listenAsDefaultGateway(KeloGatewayEndpoint::port, TestGateway::Registry{}); }

  std::shared_ptr<KeloDirectViewerSession> start(const std::string& deviceID, std::shared_ptr<States> states,
                                                 DispatchDuration wakeCooldown) {
    auto config = testing::engineConfiguration(deviceID, std::move(states));
    config.timing.wakeCooldown = wakeCooldown;
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    EXPECT_TRUE(engine->startGateway(address, KeloGatewayEndpoint::port));
    return engine;
  }

  std::vector<GatewayEvent> sent(const std::string& name) const {
    std::vector<GatewayEvent> found;
    for (const auto& event : gateway->received())
      if (event.event == name) found.push_back(event);
    return found;
  }
};

TEST_F(VerifiedGatewayTest, AliasChangesAndWakeRequestsReachTheGateway) {
  auto viewerStates = std::make_shared<States>();
  auto proxyRecorded = std::make_shared<States>();
  States& states = *viewerStates;
  States& proxyStates = *proxyRecorded;
  auto engine = start("verified-viewer", viewerStates, 300ms);
  // Stands in for a device on the target's LAN; it sends its own wake requests back to back.
  auto proxy = start("verified-proxy", proxyRecorded, 0ms);
  const auto ready = states.waitFor(Case::ready);
  ASSERT_TRUE(ready) << "no registration over TLS";
  ASSERT_TRUE(proxyStates.waitFor(Case::ready));
  const std::string code = ready->text;

  EXPECT_EQ(change(*engine, "Mine"), AliasResult("Mine"));
  EXPECT_EQ(gateway->aliasOwner("mine"), code);
  EXPECT_EQ(gateway->aliasOperatorKeyHash("Mine"),
            "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  EXPECT_EQ(resolve(*engine, "MINE"), AliasResult(code));
  // The same change in another letter case is never sent twice: its outcome would be unknown.
  EXPECT_EQ(change(*engine, "mINE"), std::unexpected(GatewayAliasError::uncertain));
  EXPECT_EQ(change(*engine, "Mine", GatewayAliasMutation::delete_), AliasResult(""));
  EXPECT_FALSE(gateway->aliasOwner("mine"));
  ASSERT_EQ(sent("alias.set").size(), 1u);
  ASSERT_EQ(sent("alias.delete").size(), 1u);
  EXPECT_TRUE(sent("alias.set")[0].data.findString("requestId")->starts_with("apple-alias-manage-"));

  EXPECT_EQ(wake(*engine, "444 555 666"), GatewayWakeResult(1));
  // Too soon after the last one.
  EXPECT_EQ(wake(*engine, "444555666"), std::unexpected(GatewayWakeError::limit));
  const auto wakes = sent("wakeOnLan");
  ASSERT_EQ(wakes.size(), 1u);
  EXPECT_TRUE(wakes[0].data.findString("requestId")->starts_with("apple-wol-"));
  ASSERT_TRUE(wakes[0].data.findString("targetUniqueId"));
  EXPECT_EQ(*wakes[0].data.findString("targetUniqueId"), "444555666");

  // Sixteen requests per gateway connection.
  for (int n = 1; n <= 16; ++n) ASSERT_EQ(wake(*proxy, "444555666"), GatewayWakeResult(1)) << n;
  EXPECT_EQ(wake(*proxy, "444555666"), std::unexpected(GatewayWakeError::limit));
  EXPECT_EQ(sent("wakeOnLan").size(), 17u);

  engine->stop();
  proxy->stop();
  ASSERT_TRUE(states.waitFor(Case::stopped));
  ASSERT_TRUE(proxyStates.waitFor(Case::stopped));
}

// A host registered over verified TLS with the default gateway on one of its own ports learns its
// punch mappings from the installation's observation service; without that setting it has none
// and refuses route DP.
TEST_F(VerifiedGatewayTest, APunchRequestPreparesWithTheOfficialObservationService) {
  struct Row {
    const char* name;
    std::optional<std::string> service;
  };
  const std::vector<Row> rows{{"service configured", "observe.velmora.test"}, {"no service", std::nullopt}};
  std::uint32_t sid = 0x71;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto states = std::make_shared<States>();
    struct Observers {
      std::mutex lock;
      std::vector<TCPPunchObservationEndpoint> seen;
    };
    auto observers = std::make_shared<Observers>();
    auto config = testing::engineConfiguration(std::string("verified-host-") + row.name, states, 'f');
    config.natObservationHost = row.service;
    KeloIncomingPolicy policy([] { return std::vector<std::string>{KeloPasswordProof::pskHex("pw")}; },
                              [] { return false; }, [] { return std::optional<std::string>(); });
    config.incomingHost = KeloIncomingHostOptions{
        std::move(policy), {},
        [observers](std::shared_ptr<KeloIncomingAuthorization>, TCPPunchObservationEndpoint observer,
                    std::function<void(KeloIncomingHostOptions::PunchResult)> completion) {
          {
            std::lock_guard guard(observers->lock);
            observers->seen.push_back(observer);
          }
          completion(std::unexpected(KeloIncomingFailure::listenerFailed));
        }};
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    ASSERT_TRUE(engine->startGateway(address, KeloGatewayEndpoint::port));
    const auto ready = states->waitFor(Case::ready);
    ASSERT_TRUE(ready) << "no registration over TLS";
    auto device = gateway->waitForDevice(ready->text);
    ASSERT_TRUE(device);

    test::ScriptedIncomingViewer viewer(111222333, static_cast<std::uint32_t>(std::stoul(ready->text)),
                                           SystemClock::shared());
    device->send(viewer.init(++sid, "pw", {}, "direct", "dt"));
    std::optional<Object> answer;
    ASSERT_TRUE(gateway->waitUntil([&] {
      for (const auto& event : gateway->received()) {
        const std::string* kind = event.data.findString("kind");
        if (event.event == "relay" && kind && *kind == "session.init.nack" && event.data.findInteger("sessionId") == sid)
          return (answer = *event.data.asObject()), true;
      }
      return false;
    }));
    std::lock_guard guard(observers->lock);
    if (row.service) {
      EXPECT_EQ(answer->at("reason"), JSONValue("listener_failed"));
      ASSERT_EQ(observers->seen.size(), 1u);
      EXPECT_EQ(observers->seen.front(),
                (TCPPunchObservationEndpoint{*row.service, TCPPunchObservationEndpoint::officialPort}));
    } else {
      EXPECT_EQ(answer->at("reason"), JSONValue("unsupported_transport"));
      EXPECT_TRUE(observers->seen.empty());
    }
  }
}

}  // namespace
}  // namespace velmora
