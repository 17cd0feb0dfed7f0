#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Gateway/SessionEndpoint.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "Support/ManualClock.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/SanitizerSlowdown.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::registryOptions;
using testing::ScriptedSessionPeer;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;
using Recorder = testing::EngineRecorder;

constexpr auto kWait = testing::kEngineWait;

JSONValue ticketFor(const JSONValue::Object& reply) {
  return JSONValue(JSONValue::Object{{"version", 1},
                                     {"sid", reply.at("sessionId")},
                                     {"viewer", reply.at("destUniqueId")},
                                     {"host", reply.at("srcUniqueId")},
                                     {"keyHex", std::string(64, 'a')}});
}

class SessionEngineTest : public ::testing::Test {
 protected:
  TestGateway gateway{registryOptions()};
  // Shared with the engine's callbacks, which may still run while an engine goes away.
  std::shared_ptr<Recorder> recorded = std::make_shared<Recorder>();
  Recorder& recorder = *recorded;
  // Drives the media connections' startup deadlines.
  ManualClock mediaClock;

  KeloDirectViewerSession::Configuration configuration(std::string deviceID = "engine-viewer") {
    return configuration(std::move(deviceID), recorded);
  }
  KeloDirectViewerSession::Configuration configuration(std::string deviceID, std::shared_ptr<Recorder> recorder) {
    auto config = testing::engineConfiguration(std::move(deviceID), std::move(recorder));
    config.mediaTiming = testing::mediaTimingOn(mediaClock);
    config.punchObserver = TCPPunchCandidate{"127.0.0.1", 3478};  // nothing answers there
    config.punchTiming.gatherTimeout = testing::slowed(100ms);
    config.timing.negotiationWithPassword = testing::slowed(400ms);
    config.timing.negotiationWithoutPassword = testing::slowed(400ms);
    return config;
  }

  std::shared_ptr<KeloDirectViewerSession> startEngine(KeloDirectViewerSession::Configuration config) {
    return startEngine(std::move(config), recorder);
  }
  std::shared_ptr<KeloDirectViewerSession> startEngine(KeloDirectViewerSession::Configuration config,
                                                       Recorder& recorder) {
    auto engine = KeloDirectViewerSession::make(std::move(config));
    EXPECT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    auto ready = recorder.waitFor(Case::ready);
    EXPECT_TRUE(ready);
    if (ready) code = ready->text;
    return engine;
  }

  std::error_code connect(KeloDirectViewerSession& engine, const std::string& host, std::uint32_t sid,
                          SessionRouteMode mode = SessionRouteMode::direct, std::string password = "") {
    return testing::callEngine([&](KeloDirectViewerSession::Completion done) {
      engine.connect(host, password, sid, std::nullopt, mode, false, UUID{}, std::nullopt, std::move(done));
    });
  }

  // Moves the media clock past the startup deadline of the attempt that published the `n`th
  // connecting state, until the engine moves on. The attempt arms its deadline just after the
  // state is out, so one step may come too early: step again until something happens.
  void expireAttempt(std::size_t n) {
    for (int step = 0; step < 50; ++step) {
      mediaClock.advance(9s);
      if (recorder.waitForCount(Case::connecting, n + 1, 100ms).size() > n || recorder.waitFor(Case::failed, 0ms)) {
        return;
      }
    }
    ADD_FAILURE() << "attempt " << n << " never ended: " << trace();
  }

  std::string trace() const { return recorder.trace(); }

  std::string code;
};

// Nothing listens on the host's addresses: each attempt waits out its startup deadline (a refused
// connect is no immediate error) and the next address is dialled; after the last one the session
// fails with the transport's reason.
TEST_F(SessionEngineTest, RequestReachesThePeerAndAnAckDialsTheDirectEndpointsInTurn) {
  const std::uint16_t port = testing::unusedLoopbackPort();
  ScriptedSessionPeer::Script script;
  script.password = "secret";
  script.hostEndpoint = {{"port", port}, {"inside_ip", " 127.0.0.2 , 127.0.0.3,, "}, {"public_ip", "127.0.0.4"}};
  script.editAck = [](JSONValue::Object& reply) { reply["tcp_auth"] = ticketFor(reply); };
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());

  ASSERT_FALSE(connect(*engine, host, 4711, SessionRouteMode::direct, "secret"));
  ASSERT_TRUE(recorder.waitFor(Case::connecting));

  const auto requests = peer.received("session.init");
  ASSERT_EQ(requests.size(), 1u);
  const JSONValue body(requests[0]);
  EXPECT_EQ(body.findInteger("destUniqueId"), std::stoll(host));
  EXPECT_EQ(body.findInteger("srcUniqueId"), std::stoll(code));
  EXPECT_EQ(body.findInteger("sessionId"), 4711);
  EXPECT_EQ(*body.findString("pskHex"), "");  // the secret never crosses the gateway
  EXPECT_EQ(*body.findString("viewer_public_ip"), "");
  EXPECT_EQ(*body.findString("route"), "direct");
  EXPECT_EQ(*body.findString("transport"), "tcp");
  ASSERT_NE(body.find("strictManual"), nullptr);
  EXPECT_EQ(body.find("strictManual")->asBool(), false);
  ASSERT_NE(body.find("e2e"), nullptr);
  EXPECT_TRUE(body.find("e2e")->isObject());
  EXPECT_FALSE(SessionE2EStore::shared().secret(4711, false).empty());

  const auto states = recorder.states();
  EXPECT_NE(std::find(states.begin(), states.end(), KeloDirectViewerState::negotiating(host, 4711)), states.end());

  // Every inside address in the host's order, trimmed, then the public one; one state per attempt.
  expireAttempt(1);
  expireAttempt(2);
  expireAttempt(3);
  const auto failed = recorder.waitFor(Case::failed);
  ASSERT_TRUE(failed) << trace();
  EXPECT_EQ(failed->text, "media: media_timeout");
  EXPECT_EQ(recorder.waitForCount(Case::connecting, 3),
            (std::vector<KeloDirectViewerState>{KeloDirectViewerState::connecting("127.0.0.2", port),
                                                KeloDirectViewerState::connecting("127.0.0.3", port),
                                                KeloDirectViewerState::connecting("127.0.0.4", port)}));
  ASSERT_TRUE(peer.waitFor("session.end", 1));
}

// A hostile answer: host names are never dialed (nor looked up), and of many addresses only the
// first few are.
TEST_F(SessionEngineTest, AHostileAnswerDialsOnlyAFewAddressLiterals) {
  const std::uint16_t port = testing::unusedLoopbackPort();
  std::string many = "localhost";
  std::vector<KeloDirectViewerState> firstFew;
  for (int i = 2; i < 22; ++i) {
    const std::string address = "127.0.0." + std::to_string(i);
    many += "," + address;
    if (firstFew.size() < SessionEndpoint::maxDialCandidates)
      firstFew.push_back(KeloDirectViewerState::connecting(address, port));
  }
  struct Row {
    const char* name;
    std::string inside;
    std::string outside;
    std::vector<KeloDirectViewerState> dialed;
    std::string reason;
  };
  const std::vector<Row> rows{
      {"names and the unspecified address", "localhost, 0.0.0.0", "gateway.invalid", {}, "route_endpoints_exhausted"},
      {"twenty addresses", many, "127.0.0.1", firstFew, "media: media_timeout"},
  };
  ScriptedSessionPeer peer(gateway.port(), {});
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());
  std::uint32_t sid = 700;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSessionPeer::Script script;
    script.hostEndpoint = {{"port", port}, {"inside_ip", row.inside}, {"public_ip", row.outside}};
    script.editAck = [](JSONValue::Object& reply) { reply["tcp_auth"] = ticketFor(reply); };
    peer.setScript(script);
    recorder.clear();
    ASSERT_FALSE(connect(*engine, host, ++sid, SessionRouteMode::direct));
    for (std::size_t n = 1; n <= row.dialed.size(); ++n) expireAttempt(n);
    const auto failed = recorder.waitFor(Case::failed);
    ASSERT_TRUE(failed) << trace();
    EXPECT_EQ(failed->text, row.reason);
    EXPECT_EQ(recorder.waitForCount(Case::connecting, row.dialed.size(), 0ms), row.dialed) << trace();
    engine->stopViewer();
    testing::settle(*engine);
    ASSERT_TRUE(recorder.waitFor(Case::ready));
  }
  ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
}

// An engine with its own key store negotiates through it end to end: the gateway client's offer
// and the engine's reading of the answer meet in the same store.
TEST_F(SessionEngineTest, AnEngineWithItsOwnKeyStoreNegotiatesThroughIt) {
  ScriptedSessionPeer::Script script;
  script.password = "secret";
  script.hostEndpoint = {{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.2"}, {"public_ip", ""}};
  script.editAck = [](JSONValue::Object& reply) { reply["tcp_auth"] = ticketFor(reply); };
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  SessionE2EStore own;
  auto config = configuration();
  config.e2e = &own;
  auto engine = startEngine(std::move(config));

  ASSERT_FALSE(connect(*engine, host, 4811, SessionRouteMode::direct, "secret"));
  ASSERT_TRUE(recorder.waitFor(Case::connecting)) << trace();
  EXPECT_FALSE(own.secret(4811, false).empty());
  EXPECT_TRUE(SessionE2EStore::shared().secret(4811, false).empty());
  ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
}

TEST_F(SessionEngineTest, RelayAckConnectsToTheRelayAndAPunchWithoutObserverFails) {
  ScriptedSessionPeer::Script script;
  script.hostEndpoint = {{"port", 40123}, {"inside_ip", ""}, {"public_ip", ""}};
  const std::uint16_t relayPort = testing::unusedLoopbackPort();
  script.extra = {{"relayRoomId", "room-7"}, {"relayIP", "127.0.0.1"}, {"relayPort", relayPort}};
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());

  // The relay alone is dialled.
  ASSERT_FALSE(connect(*engine, host, 21, SessionRouteMode::relay));
  EXPECT_EQ(recorder.waitFor(Case::connecting), KeloDirectViewerState::connecting("127.0.0.1", relayPort));
  expireAttempt(1);
  EXPECT_EQ(recorder.textOf(Case::failed), "media: media_timeout") << trace();
  EXPECT_EQ(recorder.waitForCount(Case::connecting, 1, 0ms).size(), 1u);
  ASSERT_TRUE(peer.waitFor("session.end", 1));

  // A new request once the engine has settled.
  recorder.clear();
  engine->stopViewer();
  ASSERT_TRUE(recorder.waitFor(Case::ready));
  recorder.clear();
  script.hostEndpoint = {{"port", 40123},
                         {"inside_ip", "127.0.0.1"},
                         {"public_ip", ""},
                         {"host_tcp_cands", JSONValue::Array{JSONValue(JSONValue::Object{{"ip", "127.0.0.1"}, {"port", 40124}})}}};
  script.extra = {};
  peer.setScript(script);
  ASSERT_FALSE(connect(*engine, host, 22, SessionRouteMode::tcpPunch));
  // No mapping learnt in time: a plain request does not recover.
  EXPECT_EQ(recorder.textOf(Case::failed), "punch: timeout") << trace();
  const auto diagnostics = recorder.diagnostics();
  EXPECT_TRUE(std::any_of(diagnostics.begin(), diagnostics.end(), [](const KeloControlDiagnostic& record) {
    return record.phase == KeloControlDiagnostic::Phase::sessionAccepted && record.route == SessionRouteMode::tcpPunch;
  }));
}

TEST_F(SessionEngineTest, UnansweredAndRefusedRequestsFailWithTheirReasons) {
  struct Row {
    const char* name;
    ScriptedSessionPeer::Answer answer;
    std::string password;
    bool unregisteredHost;
    std::function<void(JSONValue::Object&)> editAck;
    std::string reason;
  };
  const std::vector<Row> rows{
      {"silence with password", ScriptedSessionPeer::Answer::silence, "pw", false, {}, "session_init_timeout"},
      {"silence without password", ScriptedSessionPeer::Answer::silence, "", false, {}, "session_init_timeout"},
      {"refusal", ScriptedSessionPeer::Answer::nack, "", false, {}, "peer_rejected: busy"},
      {"session id as text", ScriptedSessionPeer::Answer::ack, "", false,
       [](JSONValue::Object& reply) { reply["sessionId"] = "42"; }, "session_init_timeout"},
      // Last: the gateway's "error" carries no session, so its answer to this request's end
      // would reach whatever request came next.
      {"unregistered host", ScriptedSessionPeer::Answer::silence, "", true, {}, "peer_offline"},
  };
  ScriptedSessionPeer peer(gateway.port(), {});
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSessionPeer::Script script;
    script.answer = row.answer;
    script.password = row.password;
    script.editAck = row.editAck;
    peer.setScript(script);
    recorder.clear();
    const auto error = connect(*engine, row.unregisteredHost ? "987654321" : host, 42, SessionRouteMode::direct,
                               row.password);
    ASSERT_FALSE(error) << error.message() << "; " << trace();
    const auto failed = recorder.waitFor(Case::failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, row.reason);
    EXPECT_FALSE(recorder.waitFor(Case::connecting, 0ms));
    // The stop's teardown advances the fence again on the engine queue; a request read against the
    // fence before that would be refused. A `ready` alone proves nothing: the registration's own
    // second `ready` (the public address) may come after the clear above.
    engine->stopViewer();
    testing::settle(*engine);
    ASSERT_TRUE(recorder.waitFor(Case::ready));
  }
}

// The host's reason, in a refusal or in the end of an accepted session, reaches the published
// state escaped and cut, whatever it holds.
TEST_F(SessionEngineTest, PeerReasonsArePublishedEscapedAndCut) {
  struct Row {
    const char* name;
    std::string reason;
    std::string shown;
  };
  const std::vector<Row> rows{
      {"plain", "busy", "busy"},
      {"line break", "busy\nready: 123456789", "busy\\x0aready: 123456789"},
      {"terminal control", "\x1b[2Jdenied", "\\x1b[2Jdenied"},
      {"backslash", "a\\x41", "a\\x5cx41"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"non-ASCII", "거절", "\\xea\\xb1\\xb0\\xec\\xa0\\x88"},
      {"long", std::string(5000, 'r'), std::string(64, 'r') + "..."},
  };
  ScriptedSessionPeer peer(gateway.port(), {});
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());
  std::uint32_t sid = 600;
  auto settleToReady = [&] {
    engine->stopViewer();
    testing::settle(*engine);
    return recorder.waitFor(Case::ready).has_value();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedSessionPeer::Script script;
    script.answer = ScriptedSessionPeer::Answer::nack;
    script.nackReason = row.reason;
    peer.setScript(script);
    recorder.clear();
    ASSERT_FALSE(connect(*engine, host, ++sid, SessionRouteMode::direct));
    const auto failed = recorder.waitFor(Case::failed);
    ASSERT_TRUE(failed) << trace();
    EXPECT_EQ(failed->text, "peer_rejected: " + row.shown);
    ASSERT_TRUE(settleToReady());

    script.answer = ScriptedSessionPeer::Answer::ack;
    script.hostEndpoint = {{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    script.editAck = [](JSONValue::Object& reply) { reply["tcp_auth"] = ticketFor(reply); };
    peer.setScript(script);
    recorder.clear();
    ASSERT_FALSE(connect(*engine, host, ++sid, SessionRouteMode::direct));
    ASSERT_TRUE(recorder.waitFor(Case::connecting)) << trace();
    peer.sendRelay({{"kind", "session.end"},
                    {"srcUniqueId", std::stoll(host)},
                    {"destUniqueId", std::stoll(code)},
                    {"sessionId", sid},
                    {"reason", row.reason}});
    const auto ended = recorder.waitFor(Case::ended);
    ASSERT_TRUE(ended) << trace();
    EXPECT_EQ(ended->text, row.shown);
    ASSERT_TRUE(settleToReady());
  }
  ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
}

// Each limit applies to its own kind of request: the other one is long enough never to fire.
TEST_F(SessionEngineTest, NegotiationLimitDependsOnThePassword) {
  ScriptedSessionPeer peer(gateway.port(), testing::silentScript());
  const std::string host = peer.waitForCode();
  for (const bool withPassword : {true, false}) {
    SCOPED_TRACE(withPassword);
    auto config = configuration(withPassword ? "engine-a" : "engine-b");
    config.timing.negotiationWithPassword = withPassword ? 200ms : 60s;
    config.timing.negotiationWithoutPassword = withPassword ? 60s : 200ms;
    recorder.clear();
    auto engine = startEngine(std::move(config));
    ASSERT_FALSE(connect(*engine, host, 5, SessionRouteMode::direct, withPassword ? "pw" : ""));
    EXPECT_EQ(recorder.textOf(Case::failed), "session_init_timeout");
    engine->stop();
    ASSERT_TRUE(recorder.waitFor(Case::stopped));
  }
}

TEST_F(SessionEngineTest, ConnectRefusalsComeBeforeAnythingIsSent) {
  auto engine = KeloDirectViewerSession::make(configuration());
  EXPECT_EQ(connect(*engine, "123456789", 1), KeloDirectViewerError::notRegistered);

  ScriptedSessionPeer peer(gateway.port(), testing::silentScript());
  const std::string host = peer.waitForCode();
  auto registered = startEngine(configuration("engine-2"));
  EXPECT_EQ(connect(*registered, code, 1), SessionNegotiationError::invalidAccessCode);
  EXPECT_EQ(connect(*registered, host, 0), SessionNegotiationError::invalidSessionID);
  auto other = std::make_shared<Recorder>();
  auto config = configuration("engine-3", other);
  config.punchObserver.reset();
  auto withoutObserver = startEngine(std::move(config), *other);
  EXPECT_EQ(connect(*withoutObserver, host, 3, SessionRouteMode::tcpPunch), KeloDirectViewerError::unsupportedRoute);
  ASSERT_FALSE(connect(*registered, host, 9));
  EXPECT_EQ(connect(*registered, host, 10), KeloDirectViewerError::busy);
  ASSERT_TRUE(peer.waitFor("session.init", 1));
  // The stop's end goes out after anything the refused request might have sent.
  registered->stopViewer();
  ASSERT_TRUE(peer.waitFor("session.end", 1));
  EXPECT_EQ(peer.received("session.init").size(), 1u);
}

// A device that does not host answers a request addressed to it, reading the requester's numbers
// strictly: a JSON integer or a string of digits only.
TEST_F(SessionEngineTest, NotHostingEngineRefusesRequests) {
  ScriptedSessionPeer peer(gateway.port(), {});
  const std::string peerCode = peer.waitForCode();
  auto engine = startEngine(configuration());
  const auto self = std::stoll(code);
  const auto requester = std::stoll(peerCode);
  auto device = gateway.waitForDevice(code);
  ASSERT_TRUE(device);

  struct Row {
    JSONValue src;
    JSONValue sid;
    JSONValue dest;
  };
  // Refused without an answer: a lax reading would have answered each of these.
  const std::vector<Row> unanswered{
      {JSONValue(std::string("9x99999999")), JSONValue(1), JSONValue(self)},
      {JSONValue(requester), JSONValue(std::string("7x9")), JSONValue(self)},
      {JSONValue(requester), JSONValue(std::string(" 79")), JSONValue(self)},
      {JSONValue(requester), JSONValue(80), JSONValue(self + 1)},
  };
  for (const auto& row : unanswered)
    device->send({"relay", JSONValue::Object{{"kind", "session.init"}, {"srcUniqueId", row.src},
                                              {"destUniqueId", row.dest}, {"sessionId", row.sid}}});
  // Answered, as integers or as digit strings; the last one proves the ones before were read.
  device->send({"relay", JSONValue::Object{{"kind", "session.init"}, {"srcUniqueId", peerCode},
                                            {"destUniqueId", std::to_string(self)}, {"sessionId", "78"}}});
  device->send({"relay", JSONValue::Object{{"kind", "session.init"}, {"srcUniqueId", requester},
                                            {"destUniqueId", self}, {"sessionId", 77}}});
  // Requests are answered in order: an answer to a refused one would have come before these.
  ASSERT_TRUE(peer.waitFor("session.init.nack", 2));
  const auto nacks = peer.received("session.init.nack");
  std::string answered;
  for (const auto& body : nacks) answered += std::to_string(JSONValue(body).findInteger("sessionId").value_or(0)) + " ";
  ASSERT_EQ(nacks.size(), 2u) << answered;
  for (const auto& body : nacks) {
    const JSONValue nack(body);
    EXPECT_EQ(*nack.findString("reason"), "screen_share_not_started");
    EXPECT_EQ(nack.findInteger("destUniqueId"), requester);
    EXPECT_EQ(nack.findInteger("srcUniqueId"), self);
  }
  EXPECT_EQ(JSONValue(nacks[0]).findInteger("sessionId"), 78);
  EXPECT_EQ(JSONValue(nacks[1]).findInteger("sessionId"), 77);
  const auto sent = gateway.received();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                          [](const GatewayEvent& event) {
                            const std::string* kind = event.data.findString("kind");
                            return kind && *kind == "session.init.nack";
                          }),
            2);
}

TEST_F(SessionEngineTest, EndingASessionTellsThePeerOnce) {
  ScriptedSessionPeer::Script script;
  script.hostEndpoint = {{"port", testing::unusedLoopbackPort()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
  ScriptedSessionPeer peer(gateway.port(), script);
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());
  ASSERT_FALSE(connect(*engine, host, 31));
  ASSERT_TRUE(recorder.waitFor(Case::connecting));
  recorder.clear();
  engine->stopViewer();
  engine->stopViewer();
  ASSERT_TRUE(peer.waitFor("session.end", 1));
  EXPECT_EQ(recorder.waitFor(Case::ready), KeloDirectViewerState::ready(code));
  // A second end would have gone out before the next request, made once the stop's teardown ran.
  testing::settle(*engine);
  const auto refused = connect(*engine, host, 32);
  ASSERT_FALSE(refused) << refused.message();
  ASSERT_TRUE(peer.waitFor("session.init", 2));
  const auto ends = peer.received("session.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(*JSONValue(ends[0]).findString("reason"), "viewer_closed");
  EXPECT_EQ(JSONValue(ends[0]).findInteger("sessionId"), 31);
}

TEST_F(SessionEngineTest, DroppingTheEngineIsSilent) {
  ScriptedSessionPeer peer(gateway.port(), testing::silentScript());
  const std::string host = peer.waitForCode();
  auto engine = startEngine(configuration());
  ASSERT_FALSE(connect(*engine, host, 33));
  ASSERT_TRUE(peer.waitFor("session.init", 1));
  const auto published = recorder.states().size();
  engine.reset();
  // Another engine's request, made later with the same limit, times out after the dropped one would have.
  auto other = std::make_shared<Recorder>();
  auto later = startEngine(configuration("engine-later", other), *other);
  ASSERT_FALSE(connect(*later, host, 34));
  ASSERT_TRUE(other->failed("session_init_timeout")) << other->trace();
  EXPECT_EQ(recorder.states().size(), published);
  for (const auto& end : peer.received("session.end")) EXPECT_NE(JSONValue(end).findInteger("sessionId"), 33);
}

// Each report of the gateway client is published: connecting and registering both as
// `registering`, and a public address that arrives after the code as a second `ready`.
TEST_F(SessionEngineTest, RegistrationPublishesEveryClientReport) {
  for (const bool publicIPFirst : {false, true}) {
    SCOPED_TRACE(publicIPFirst ? "address before the code" : "address after the code");
    auto options = registryOptions();
    options.registry->publicIPFirst = publicIPFirst;
    TestGateway own(options);
    auto states = std::make_shared<Recorder>();
    auto engine = KeloDirectViewerSession::make(configuration("engine-reports", states));
    ASSERT_TRUE(engine->startGateway("127.0.0.1", own.port()));
    const auto readies = states->waitForCount(Case::ready, publicIPFirst ? 1 : 2);
    ASSERT_FALSE(readies.empty());
    ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
    std::vector<KeloDirectViewerState> expected{KeloDirectViewerState::registering(),
                                                KeloDirectViewerState::registering(), readies[0]};
    if (!publicIPFirst) expected.push_back(readies[0]);
    expected.push_back(KeloDirectViewerState::stopped());
    EXPECT_EQ(states->states(), expected);
  }
}

// Two starts in a row: the first client is replaced before it registers; only the second one's
// states reach the owner.
TEST_F(SessionEngineTest, ARestartIgnoresTheReplacedClient) {
  auto engine = KeloDirectViewerSession::make(configuration());
  ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
  ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
  ASSERT_TRUE(recorder.waitFor(Case::ready));
  // Once the clients went quiet, the replaced one has nothing left to report.
  ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
  const auto states = recorder.states();
  // Nothing of the replaced client: no failure, and only the code the second one registered.
  const std::string registered = recorder.textOf(Case::ready);
  for (const auto& state : states) {
    EXPECT_NE(state.kind, Case::failed) << describe(state);
    if (state.kind == Case::ready) {
      EXPECT_EQ(state.text, registered);
    }
  }
  EXPECT_GE(gateway.sessionCount(), 1u);
}

// Without randomness a request that needs it is refused before anything leaves, while restarts and
// overlapping quiescence waits, which need none, keep every replaced client and every wait apart.
TEST_F(SessionEngineTest, AFailingRandomSourceRefusesWhatNeedsItAndNothingElse) {
  ScriptedSessionPeer peer(gateway.port(), testing::silentScript());
  const std::string host = peer.waitForCode();
  auto config = configuration();
  config.uuids = [] { return std::expected<UUID, CryptoError>(std::unexpected(CryptoError::randomUnavailable)); };
  auto engine = startEngine(std::move(config));

  auto automatic = testing::callEngine([&](KeloDirectViewerSession::Completion done) {
    engine->connect(host, "", 31, std::nullopt, SessionRouteMode::direct, true, UUID{}, std::nullopt, std::move(done));
  });
  EXPECT_EQ(automatic, KeloDirectViewerError::randomUnavailable);
  // A plain request needs no randomness of the engine's; the refused one never reached the host.
  ASSERT_FALSE(connect(*engine, host, 32, SessionRouteMode::direct));
  ASSERT_TRUE(peer.waitFor("session.init", 1));
  const auto requests = peer.received("session.init");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(JSONValue(requests[0]).findInteger("sessionId"), 32);
  engine->stopViewer();

  for (int restart = 0; restart < 2; ++restart) {
    recorder.clear();
    ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    ASSERT_TRUE(recorder.waitFor(Case::ready)) << trace();
  }
  auto first = std::make_shared<std::promise<GatewayQuiescenceResult>>();
  auto second = std::make_shared<std::promise<GatewayQuiescenceResult>>();
  engine->stopGatewayAndQuiesce(4.0, [first](GatewayQuiescenceResult r) { first->set_value(r); });
  engine->stopGatewayAndQuiesce(4.0, [second](GatewayQuiescenceResult r) { second->set_value(r); });
  for (auto* wait : {first.get(), second.get()}) {
    auto future = wait->get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(future.get(), GatewayQuiescenceResult::quiesced);
  }
}

TEST_F(SessionEngineTest, QuiesceChecksItsTimeoutAndStopsTheEngine) {
  auto engine = startEngine(configuration());
  auto quiesce = [&](double timeout) {
    testing::Waiter<GatewayQuiescenceResult> result;
    engine->stopGatewayAndQuiesce(timeout, result.callback());
    return result.get();
  };
  EXPECT_EQ(quiesce(0.04), GatewayQuiescenceResult::invalidTimeout);
  EXPECT_EQ(quiesce(8.5), GatewayQuiescenceResult::invalidTimeout);
  testing::settle(*engine);  // a stop the refused waits began would have published by now
  EXPECT_FALSE(recorder.waitFor(Case::stopped, 0ms)) << "a refused wait stopped the engine";
  EXPECT_EQ(quiesce(2.0), GatewayQuiescenceResult::quiesced);
  EXPECT_TRUE(recorder.waitFor(Case::stopped));
  EXPECT_EQ(quiesce(0.05), GatewayQuiescenceResult::quiesced);  // nothing left to wait for
}

// With no room for a retiring client, a restart refuses until the replaced client went quiet,
// and then registers again.
TEST_F(SessionEngineTest, TooManyRetiringClientsBlockAStartUntilTheyQuiesce) {
  auto config = configuration();
  config.timing.maxRetiringGateways = 0;
  config.timing.retireRetryDelay = 50ms;
  auto engine = startEngine(std::move(config));
  recorder.clear();
  ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
  EXPECT_EQ(recorder.textOf(Case::failed), "gateway_quiescence_limit");

  // The replaced client goes quiet; then a start registers at once.
  ASSERT_EQ(testing::quiesce(*engine), GatewayQuiescenceResult::quiesced);
  recorder.clear();
  ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
  const auto outcome = recorder.waitFor([](const auto& s) { return s.kind == Case::ready || s.kind == Case::failed; });
  ASSERT_TRUE(outcome) << trace();
  EXPECT_EQ(outcome->kind, Case::ready) << trace();
}

}  // namespace
}  // namespace velmora
