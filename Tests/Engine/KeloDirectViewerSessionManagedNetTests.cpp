/*
 * Runs real viewer and host engines against a test gateway with the managed relay switched on, and
 * checks the states, frames and refusals they report. The fixtures bring the gateway up first;
 * their start helpers then pin a device's code there, build the engine and register it. Engine
 * callbacks write into shared recorders, and the test thread waits on those before each next step.
 * One fixture confirms registrations by hand and covers readiness, aliases, wakes and a refused
 * plain relay. The other adds a fake relay node and takes sessions from the connect request
 * through the host's approval to their end.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/Gate.hpp"
#include "Support/RelayRoomHostResource.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;
using States = testing::EngineRecorder;
using testing::AliasResult;
using testing::change;
using testing::resolve;
using testing::wake;
using test::eventually;

// Engines registered with the managed relay switched on, on the protected port of the default
// gateway: a loopback address of the test's own made the default gateway host, served over TLS
// with a certificate from a test authority that SSL_CERT_FILE trusts. The managed relay is then
// mandatory: an engine is ready only once the gateway confirmed its managed registration.
class ManagedEngineTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override {
    TestGateway::Registry registry;
    registry.protectedPort = true;
    // With false as the last value, the tests of this fixture confirm registrations themselves;
    // the session fixture below passes true and waits for ready without doing so. Names under
    // .invalid are reserved and never resolve, so no real node can be reached by this one.
    registry.managed = TestGateway::ManagedRelay{"relay-78", "relay-78.velmora.invalid", 20, false};
    listenAsDefaultGateway(KeloDirectViewerSession::protectedRegistrationPort, registry);
  }

  std::shared_ptr<KeloDirectViewerSession> start(const std::string& deviceID, const std::string& code,
                                                 std::shared_ptr<States> states) {
    // The gateway has to know the code before the engine registers, so that the tests can address
    // the device by a code they chose.
    gateway->pinCode(deviceID, code);
    auto config = testing::engineConfiguration(deviceID, std::move(states));
    config.enableManagedRelay = true;
    // One test wakes the same code several times in a row; with a cooldown, a later wake could be
    // held back by the engine instead of showing the state of the registration.
    config.timing.wakeCooldown = 0ms;
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns the engine.
    EXPECT_TRUE(engine->startGateway(address, KeloDirectViewerSession::protectedRegistrationPort, code));
    return engine;
  }
};

TEST_F(ManagedEngineTest, ReadyOnceConfirmedThenAliasesAndWakeWork) {
  auto recorded = std::make_shared<States>();
  auto proxyRecorded = std::make_shared<States>();
  States& states = *recorded;
  auto engine = start("managed-viewer", "345345345", recorded);
  auto proxy = start("managed-proxy", "456456456", proxyRecorded);

  ASSERT_TRUE(gateway->waitForDevice("345345345"))
      << states.trace() << " handshakes failed: " << gateway->failedHandshakes() << " received: " << gateway->received().size()
      << " sessions: " << gateway->sessionCount();
  ASSERT_TRUE(states.waitFor(Case::registering));
  // A zero wait looks only at what is recorded by now. Having seen the device at the gateway and
  // the registering state first, the check runs when only the confirmation is outstanding.
  EXPECT_FALSE(states.waitFor(Case::ready, 0ms)) << "not ready before the managed registration is confirmed";
  // The second argument is the epoch. This device gets 7 here and 9 for the renewal below, so the
  // renewal differs from the registration it replaces.
  ASSERT_TRUE(gateway->confirmManagedRegistration("345345345", 7));
  const auto ready = states.waitFor(Case::ready);
  ASSERT_TRUE(ready) << states.trace();
  EXPECT_EQ(ready->text, "345345345");
  ASSERT_TRUE(gateway->waitForDevice("456456456"));
  ASSERT_TRUE(gateway->confirmManagedRegistration("456456456", 8));
  ASSERT_TRUE(proxyRecorded->waitFor(Case::ready));

  EXPECT_EQ(change(*engine, "Managed"), AliasResult("Managed"));
  // Asked in lower case for an alias set with a capital: the lookup has to ignore case and give
  // back the device's code.
  EXPECT_EQ(resolve(*engine, "managed"), AliasResult("345345345"));
  EXPECT_EQ(wake(*engine, "444555666"), GatewayWakeResult(1));

  // The gateway says the managed session is not ready: the registration needs renewing, and wake
  // requests wait for it.
  auto session = gateway->waitForDevice("345345345");
  ASSERT_TRUE(session);
  session->send({"managedRelay.error", JSONValue::Object{{"error", "managed_session_not_ready"}}});
  ASSERT_TRUE(states.failed("managed_session_unavailable_reconnect")) << states.trace();
  EXPECT_EQ(wake(*engine, "444555666"), std::unexpected(GatewayWakeError::unavailable));

  // A new epoch renews it.
  states.clear();
  ASSERT_TRUE(gateway->confirmManagedRegistration("345345345", 9));
  // The recorder was cleared before the new confirmation, so the first ready cannot satisfy this
  // wait.
  ASSERT_TRUE(states.waitFor(Case::ready)) << states.trace();
  EXPECT_EQ(wake(*engine, "444555666"), GatewayWakeResult(1));
  engine->stop();
  proxy->stop();
}

// On the protected registration the managed relay is mandatory: a host's plain acknowledgement
// naming a line relay is never followed, even in a shape the plain negotiation would read (no
// viewer code, the body as JSON text). The viewer dials nothing, and the host's refusal in the
// managed form still ends the request.
TEST_F(ManagedEngineTest, APlainRelayAssignmentNeverReplacesTheMandatoryManagedRelay) {
  using Object = JSONValue::Object;
  // A plain relay that really listens. Were the viewer to follow the acknowledgement, its join
  // would be recorded here instead of failing unnoticed.
  testing::FakeRelay relay(testing::FakeRelay::Options{});
  // The requests reach no host: the test answers as the host.
  gateway->on("relay", [](TestGateway::Session&, const GatewayEvent&) {});
  gateway->on("managedRelay.begin", [](TestGateway::Session&, const GatewayEvent&) {});
  auto recorded = std::make_shared<States>();
  States& states = *recorded;
  auto engine = start("managed-viewer", "345345345", recorded);
  auto device = gateway->waitForDevice("345345345");
  ASSERT_TRUE(device);
  ASSERT_TRUE(gateway->confirmManagedRegistration("345345345", 7));
  ASSERT_TRUE(states.waitFor(Case::ready)) << states.trace();

  struct Row {
    const char* name;
    std::function<void(JSONValue&)> edit;  // after the end-to-end answer was added
  };
  // An empty edit sends the acknowledgement as built. The last row replaces the object by a string
  // holding its JSON; the text is produced before the assignment, while the object is still
  // intact.
  const std::vector<Row> rows{
      {"the codes as integers", {}},
      {"without the viewer's code", [](JSONValue& ack) { ack.asObject()->erase("destUniqueId"); }},
      {"as JSON text", [](JSONValue& ack) { ack = JSONValue(*ack.serialize()); }},
  };
  // The host's half of the key agreement, in a store of the test's own that lives across the rows.
  // Each row therefore uses a new session number: 0x7c001, then 0x7c002 and 0x7c003.
  SessionE2EStore hostE2E;
  // Must be derived from the same password that connect gets below, here the empty one, or the
  // host's half would not accept the request.
  const std::vector<std::string> passwords{KeloPasswordProof::pskHex("")};
  std::uint32_t sid = 0x7c000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++sid;
    states.clear();
    // The result is the error code handed to the completion, so false means that connect was
    // accepted. How the session fares is told by the recorded states.
    EXPECT_FALSE(testing::callEngine([&](KeloDirectViewerSession::Completion done) {
      engine->connect("444555666", "", sid, std::nullopt, SessionRouteMode::relay, false, *UUID::random(),
                      std::nullopt, std::move(done));
    }));
    std::optional<Object> request;
    // The gateway's list also holds other events and the requests of earlier rows, so both the
    // kind and this row's session number have to match. The fields are copied out because the
    // pointer is good only inside the loop.
    ASSERT_TRUE(gateway->waitUntil([&] {
      for (const auto& event : gateway->received()) {
        const auto* fields = event.data.asObject();
        if (event.event == "relay" && fields && event.data.findString("kind") &&
            *event.data.findString("kind") == "session.init" && event.data.findInteger("sessionId") == sid)
          request = *fields;
      }
      return request.has_value();
    }));
    ASSERT_TRUE(hostE2E.accept(*request, 444555666, passwords));
    Object ack{{"kind", "session.init.ack"},
               {"srcUniqueId", 444555666},
               {"destUniqueId", 345345345},
               {"sessionId", sid},
               {"route", "relay"},
               {"transport", "tcp"},
               {"host_endpoint", Object{{"port", relay.port()}, {"inside_ip", ""}, {"public_ip", ""}}},
               {"relayRoomId", "room-" + std::to_string(sid)},
               {"relayIP", "127.0.0.1"},
               {"relayPort", relay.port()}};
    // Adds the end-to-end answer to the object in place, which needs the request accepted above.
    // It has to come before the move into body, so that a row's edit is the only thing that sets
    // its message apart.
    ASSERT_TRUE(hostE2E.ack(ack));
    JSONValue body(std::move(ack));
    // Calling an empty std::function throws, hence the test for the row without an edit.
    if (row.edit) row.edit(body);
    device->send({"relay", body});
    // Sent after the acknowledgement on the same connection. Once the viewer reports this refusal,
    // it has had its chance to follow the acknowledgement, which is what gives the two negative
    // checks below their meaning.
    device->send({"relay", Object{{"kind", "session.init.nack"},
                                  {"srcUniqueId", 444555666},
                                  {"destUniqueId", 345345345},
                                  {"sessionId", sid},
                                  {"reason", "busy"}}});
    ASSERT_TRUE(states.failed("peer_rejected: busy")) << states.trace();
    EXPECT_FALSE(states.waitFor(Case::connecting, 0ms)) << states.trace();
    EXPECT_TRUE(relay.joins().empty()) << "the viewer joined the plain relay";
    engine->stopViewer();
    // Lets the engine's queued work run out before the next row clears the recorder; a late state
    // of this session could otherwise be taken for one of the next.
    testing::settle(*engine);
  }
  engine->stop();
}

// Two engines on the managed relay: the gateway brokers the session and grants both sides a room on
// a unified node (a fake node on this machine, its certificate from the trusted test authority),
// the host's transport joins the room, and the whole session runs through it.
class ManagedRelaySessionTest : public testing::DefaultGatewayTest {
 protected:
  void SetUp() override {
    // The node comes first because managed() reads its port.
    node({});
    TestGateway::Registry registry;
    registry.protectedPort = true;
    registry.managed = TestGateway::ManagedRelay{"relay-78", "localhost", 20, true};
    listenAsDefaultGateway(KeloDirectViewerSession::protectedRegistrationPort, registry);
  }

  // A unified node on this machine with a certificate from the trusted authority.
  void node(testing::FakeRelay::Options options) {
    // Protocol and certificate are set here whatever the caller passed; the other options, such as
    // the pairing, are kept. An earlier node is replaced, so configurations made for it hold a
    // port that is no longer served.
    options.protocol = RelayJoinProtocol::unifiedKeloTLS;
    options.tls = authority.issue({"localhost"});
    relay = std::make_unique<testing::FakeRelay>(std::move(options));
  }

  KeloDirectViewerSession::Configuration managed(const std::string& deviceID, std::shared_ptr<States> states) {
    auto config = testing::engineConfiguration(deviceID, std::move(states));
    config.enableManagedRelay = true;
    InstallationSettings nodes;
    // The same name as in the gateway's registry and in the node's certificate. All three have to
    // agree for the TLS connection to the node to succeed.
    nodes.relay78Host = "localhost";
    config.relayNodes = nodes;
    config.relayNodePort = relay->port();
    return config;
  }

  std::shared_ptr<KeloDirectViewerSession> start(KeloDirectViewerSession::Configuration config,
                                                 const std::string& code) {
    // Reads the device ID before the configuration is moved into the engine on the next line.
    gateway->pinCode(config.registration.deviceID, code);
    auto engine = KeloDirectViewerSession::make(std::move(config));
    started.push_back(engine);
    EXPECT_TRUE(engine->startGateway(address, KeloDirectViewerSession::protectedRegistrationPort, code));
    return engine;
  }

  std::unique_ptr<testing::FakeRelay> relay;
};

TEST_F(ManagedRelaySessionTest, AManagedRoomCarriesAWholeSessionWithAPasswordAndWithApproval) {
  using Incoming = KeloIncomingState::Case;
  struct Row {
    const char* name;
    std::optional<std::string> hostPassword;
    std::string viewerPassword;
  };
  const Row cases[] = {{"password", "correct horse 7", "correct horse 7"}, {"approval", std::nullopt, ""}};
  std::uint32_t sessionID = 0x7a100;
  int round = 0;
  for (const Row& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // Gives nine digits like the other codes: 717171711 in the first round, 717171712 in the
    // second.
    const std::string hostCode = "71717171" + std::to_string(round);
    const std::string viewerCode = "82828282" + std::to_string(round);
    auto hostStates = std::make_shared<States>();
    auto incoming = std::make_shared<testing::IncomingStates>();
    auto counters = std::make_shared<test::RelayRoomHostCounters>();
    auto hostConfig = managed("managed-host-" + std::to_string(round), hostStates);
    KeloIncomingPolicy policy;
    // Without a password the default policy stays. With one, the policy gets a function that
    // returns the derived key, computed once when the lambda is made.
    if (c.hostPassword) {
      policy = KeloIncomingPolicy::requiredPasswords(
          [psk = KeloPasswordProof::pskHex(*c.hostPassword)] { return std::vector<std::string>{psk}; });
    }
    hostConfig.incomingHost = KeloIncomingHostOptions{std::move(policy), {}, {}};
    hostConfig.incomingHost->prepareManaged = test::relayRoomHostResources(relay->port(), counters);
    // The recorder is captured by shared pointer, so a callback that comes after this round's
    // locals are gone still has something valid to write to.
    hostConfig.callbacks.onIncomingState = [incoming](const KeloIncomingState& state) { incoming->add(state); };
    auto host = start(std::move(hostConfig), hostCode);

    auto viewerStates = std::make_shared<States>();
    auto frames = std::make_shared<std::atomic<int>>(0);
    auto viewerConfig = managed("managed-viewer-" + std::to_string(round), viewerStates);
    viewerConfig.callbacks.onFrame = [frames](const AppleDecodedVideoFrame&) { ++*frames; };
    auto viewer = start(std::move(viewerConfig), viewerCode);
    ASSERT_TRUE(hostStates->waitFor(Case::ready)) << hostStates->trace();
    ASSERT_TRUE(viewerStates->waitFor(Case::ready)) << viewerStates->trace();

    ++sessionID;
    EXPECT_FALSE(testing::callEngine([&](KeloDirectViewerSession::Completion done) {
      viewer->connect(hostCode, c.viewerPassword, sessionID, std::nullopt, SessionRouteMode::relay, false,
                      *UUID::random(), std::nullopt, std::move(done));
    }));
    // The local user approves the prompt, remote input included.
    const auto prompt = incoming->waitFor(Incoming::awaitingApproval);
    // Awaited in both rounds: a correct password does not spare the viewer the host's approval.
    ASSERT_TRUE(prompt && prompt->promptValue) << viewerStates->trace();
    EXPECT_EQ(prompt->promptValue->route, SessionRouteMode::relay);
    host->approveIncoming(prompt->promptValue->id, true, std::nullopt, std::nullopt);

    ASSERT_TRUE(viewerStates->waitFor(Case::streaming)) << viewerStates->trace();
    EXPECT_TRUE(eventually([&] { return frames->load() >= 5; }))
        << "frames: " << frames->load() << " of " << counters->framesSent.load() << " sent";
    ASSERT_TRUE(incoming->waitFor(Incoming::active));
    EXPECT_FALSE(testing::callEngine(
        [&](KeloDirectViewerSession::Completion done) { viewer->sendInput(Bytes{5, 1, 2, 3}, std::move(done)); }));
    // The completion above answers on the viewer's side; only this counter shows that the input
    // arrived at the host.
    EXPECT_TRUE(eventually([&] { return counters->inputs.load() >= 1; }));

    // Both joined the one room the gateway granted, the host first.
    const auto joins = relay->joins();
    // The node serves both rounds and keeps its list of joins, so the current pair is the last two
    // entries: with two joins a round, entries 2 and 3 in the second.
    ASSERT_GE(joins.size(), 2u);
    EXPECT_EQ(joins[joins.size() - 2].role, "host");
    EXPECT_EQ(joins.back().role, "viewer");
    EXPECT_EQ(joins.back().room, joins[joins.size() - 2].room);
    EXPECT_EQ(joins.back().serverName, "localhost");

    // The viewer ends the session: the host's side ends too.
    viewer->stopViewer();
    EXPECT_TRUE(incoming->waitFor(Incoming::ended)) << hostStates->trace();
    host->stop();
    viewer->stop();
  }
}

// A node that pairs the wrong room or breaks the pairing ends the session on both sides: the host's
// failure reaches the viewer as the host's refusal; a broken pairing ends the host's session as a
// lost connection, or as the viewer's end when that message comes first.
TEST_F(ManagedRelaySessionTest, ANodeThatMisbehavesEndsTheSessionOnBothSides) {
  using Incoming = KeloIncomingState::Case;
  using Pairing = testing::FakeRelay::Options::Pairing;
  struct Row {
    const char* name;
    testing::FakeRelay::Options node;
    std::optional<std::string> viewerReason;  // none: any failure
    // Any one of these may be the host's end. An empty entry stands for an end without a failure,
    // as when the viewer's own end arrives first.
    std::vector<std::optional<KeloIncomingFailure>> hostEnds;
  };
  testing::FakeRelay::Options wrongRoom, drop, reset;
  // A well-formed success whose room is kelo- and 32 times the letter e, not the granted one. The
  // host has to compare the room and not rely on ok alone.
  wrongRoom.hostJoinReply = R"({"type":"joined","ok":true,"roomId":"kelo-)" + std::string(32, 'e') +
                            R"(","role":"host","channel":0})" + "\n";
  drop.pairing = Pairing::drop;
  reset.pairing = Pairing::reset;
  const std::vector<Row> rows{
      {"the wrong room", wrongRoom, "peer_rejected: transport_failed", {KeloIncomingFailure::transportFailed}},
      {"a dropped pairing", drop, std::nullopt, {KeloIncomingFailure::connectionLost, std::nullopt}},
      {"a reset pairing", reset, std::nullopt, {KeloIncomingFailure::connectionLost, std::nullopt}},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    // Before the configurations are made, since they and the host's resources take the port of the
    // current node.
    node(row.node);
    const std::string hostCode = "61616161" + std::to_string(round);
    const std::string viewerCode = "52525252" + std::to_string(round);
    auto hostStates = std::make_shared<States>();
    auto incoming = std::make_shared<testing::IncomingStates>();
    auto hostConfig = managed("misbehaving-host-" + std::to_string(round), hostStates);
    hostConfig.incomingHost = KeloIncomingHostOptions{KeloIncomingPolicy{}, {}, {}};
    hostConfig.incomingHost->prepareManaged =
        test::relayRoomHostResources(relay->port(), std::make_shared<test::RelayRoomHostCounters>());
    hostConfig.callbacks.onIncomingState = [incoming](const KeloIncomingState& state) { incoming->add(state); };
    auto host = start(std::move(hostConfig), hostCode);
    auto viewerStates = std::make_shared<States>();
    auto viewer = start(managed("misbehaving-viewer-" + std::to_string(round), viewerStates), viewerCode);
    ASSERT_TRUE(hostStates->waitFor(Case::ready)) << hostStates->trace();
    ASSERT_TRUE(viewerStates->waitFor(Case::ready)) << viewerStates->trace();

    EXPECT_FALSE(testing::callEngine([&](KeloDirectViewerSession::Completion done) {
      viewer->connect(hostCode, "", 0x7b000 + round, std::nullopt, SessionRouteMode::relay, false, *UUID::random(),
                      std::nullopt, std::move(done));
    }));
    const auto prompt = incoming->waitFor(Incoming::awaitingApproval);
    ASSERT_TRUE(prompt && prompt->promptValue);
    host->approveIncoming(prompt->promptValue->id, false, std::nullopt, std::nullopt);

    const auto ended = incoming->waitFor(Incoming::ended);
    ASSERT_TRUE(ended) << viewerStates->trace() << " host incoming states: " << incoming->count(Incoming::preparing)
                       << " preparing, " << incoming->count(Incoming::listening) << " listening";
    EXPECT_NE(std::find(row.hostEnds.begin(), row.hostEnds.end(), ended->failure), row.hostEnds.end())
        << (ended->failure ? rawValue(*ended->failure) : "none");
    const auto failed = viewerStates->waitFor(Case::failed);
    ASSERT_TRUE(failed) << viewerStates->trace();
    if (row.viewerReason) {
      EXPECT_EQ(failed->text, *row.viewerReason);
    }
    // A zero wait is enough, as the viewer has already failed: a stream before that would be on
    // record.
    EXPECT_FALSE(viewerStates->waitFor(Case::streaming, 0ms));
    host->stop();
    viewer->stop();
  }
}

}  // namespace
}  // namespace velmora
