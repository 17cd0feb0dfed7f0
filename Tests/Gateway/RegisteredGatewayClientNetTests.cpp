/*
 * Runs registered gateway clients against a test gateway on the loopback address and checks what
 * they report and what they send. A ClientRecorder collects states, events and diagnostics from a
 * client's callbacks, and the tests wait on it instead of sleeping. The fixtures build on this:
 * one client over plain TCP, two clients that relay messages to each other, and clients over
 * verified TLS that also need a managed registration. In each, recorders and the gateway are
 * declared so that they outlive the clients that use them. Sends report through a Waiter, which
 * turns a completion into a value the test can compare.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Routes/ManagedRelayControl.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayHostOperations.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/Gate.hpp"
#include "Support/LogCapture.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/SanitizerSlowdown.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::TestCertificateAuthority;
using velmora::testing::TestGateway;
using velmora::testing::Waiter;
using velmora::testing::drained;
using State = RegisteredGatewayClientState;
using Phase = KeloControlDiagnostic::Phase;

// The fields are set by position, so their order must match the struct. Clients differ by id alone
// here, which is also the name under which the gateway is asked for a device's code.
LegacyDeviceRegistration device(std::string id) {
  return {std::move(id), std::string(64, 'b'), "", "apple-1.2.3", KeloAppleDeviceKind::macOS, "", 0, ""};
}

// No protection and no server name, for the gateway that runs without TLS. The TLS fixture has a
// plan() of its own.
GatewayDialPlan plainPlan(std::uint16_t port) {
  return GatewayDialPlan{"127.0.0.1", port, GatewayConnectionProtection::legacyTCP, 8.0, std::nullopt, std::nullopt};
}

// Lets the timeout tests end in a fraction of a second. The two registration deadlines are
// stretched with slowed(), while the heartbeat stays at 50 ms with 150 ms of grace, so tests that
// need more patience replace the heartbeat policy.
RegisteredGatewayClient::Timing shortTiming() {
  RegisteredGatewayClient::Timing timing;
  timing.registrationTimeout = velmora::testing::slowed(0.3);
  timing.managedReadyTimeout = velmora::testing::slowed(0.3);
  timing.heartbeat = *GatewayHeartbeatPolicy::make(0.05, 0.15);
  timing.retireTimeout = 0.5;
  timing.retireRetryDelay = 20ms;
  return timing;
}

// Everything a client reports, in order.
class ClientRecorder {
 public:
  // The callbacks hold a pointer to this recorder and run on the client's side, so the recorder
  // must be declared before the client. Connection evidence is accepted and ignored.
  RegisteredGatewayClient::Callbacks callbacks() {
    RegisteredGatewayClient::Callbacks result;
    result.onState = [this](const State& state) { add([&] { states_.push_back(state); }); };
    result.onEvent = [this](const GatewayEvent& event) { add([&] { events_.push_back(event); }); };
    result.onDiagnostic = [this](const KeloControlDiagnostic& record) { add([&] { diagnostics_.push_back(record); }); };
    result.onConnection = [](std::shared_ptr<GatewayConnectionEvidence>) {};
    result.onManaged = [this](const ManagedRelayUpdate& update) { add([&] { managed_.push_back(update); }); };
    return result;
  }
  std::vector<State> states() const { return read(states_); }
  std::vector<GatewayEvent> events() const { return read(events_); }
  std::vector<KeloControlDiagnostic> diagnostics() const { return read(diagnostics_); }
  std::vector<ManagedRelayUpdate> managed() const { return read(managed_); }
  std::vector<std::string> stateNames() const {
    std::vector<std::string> names;
    for (const auto& state : states()) names.push_back(state.description());
    return names;
  }
  // The condition runs with the lock released because it calls states(), events() and the like,
  // which take the same mutex; holding it here would deadlock. The lock is taken again before
  // returning to wait_for, which expects to own it. Returns false when the time runs out first.
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait = 10s) const {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, wait, [&] {
      guard.unlock();
      bool done = condition();
      guard.lock();
      return done;
    });
  }
  // The last state, once it satisfies the predicate.
  std::optional<State> waitForState(const std::function<bool(const State&)>& predicate) const {
    // Keeps the very state that passed the test, since the client may have moved on by the time
    // the caller looks. Only the latest state is examined, so one that is quickly replaced can be
    // missed.
    std::optional<State> found;
    waitFor([&] {
      auto all = states();
      if (all.empty() || !predicate(all.back())) return false;
      found = all.back();
      return true;
    });
    return found;
  }
  std::optional<State> waitOnline() const {
    return waitForState([](const State& state) { return state.isOnline() != nullptr; });
  }
  // Gives the failure's reason, or nullopt when no failure came in time. Comparing the result with
  // a string therefore also fails on a timeout.
  std::optional<std::string> waitFailed() const {
    auto state = waitForState([](const State& s) { return s.isFailed() != nullptr; });
    return state ? std::optional<std::string>(state->isFailed()->reason) : std::nullopt;
  }
  std::size_t countEvents(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& event : events()) count += event.event == name ? 1 : 0;
    return count;
  }

 private:
  // Returns a copy made under the lock, so callers can walk through it while the client goes on
  // reporting.
  template <typename T>
  T read(const T& value) const {
    std::lock_guard guard(lock_);
    return value;
  }
  // The notification follows the release of the lock, so a woken waiter can take it at once.
  void add(const std::function<void()>& change) {
    {
      std::lock_guard guard(lock_);
      change();
    }
    changed_.notify_all();
  }
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<State> states_;
  std::vector<GatewayEvent> events_;
  std::vector<KeloControlDiagnostic> diagnostics_;
  std::vector<ManagedRelayUpdate> managed_;
};

// Counts what the gateway received, as opposed to countEvents(), which counts what reached the
// client's owner.
std::size_t countSent(const TestGateway& gateway, std::string_view name) {
  std::size_t count = 0;
  for (const auto& event : gateway.received()) count += event.event == name ? 1 : 0;
  return count;
}

// The gateway is a member, so it outlives the clients that the tests create as local variables. It
// runs without TLS and keeps a registry that hands out access codes.
class RegisteredClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<RegisteredGatewayClient> makeClient(ClientRecorder& recorder, std::string id = "apple-viewer") {
    RegisteredGatewayClient::Options options;
    options.timing = shortTiming();
    return std::make_unique<RegisteredGatewayClient>(device(std::move(id)), recorder.callbacks(), options);
  }

  TestGateway gateway{TestGateway::Options{std::nullopt, TestGateway::Registry{}}};
};

TEST_F(RegisteredClientTest, RegistersAndComesOnlineWithCodeAndAddress) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  auto online = recorder.waitOnline();
  ASSERT_TRUE(online);
  auto code = gateway.codeOf("apple-viewer");
  ASSERT_TRUE(code);
  EXPECT_TRUE(isValidAccessCode(*code));
  // The address arrives after the code: first online without it, then with it.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.states().back() == State::online(*code, "127.0.0.1"); }));
  // Four states in all: the address does not replace the first online report but adds a second
  // one.
  EXPECT_EQ(recorder.stateNames(),
            (std::vector<std::string>{"connecting", "registering", "online:" + *code, "online:" + *code + "@127.0.0.1"}));

  auto sent = gateway.received();
  ASSERT_FALSE(sent.empty());
  // The registration must be the first message on the connection, and it must equal what the
  // registration object itself produces.
  EXPECT_EQ(sent.front(), device("apple-viewer").event().value());
  EXPECT_EQ(sent.front().data.asObject()->size(), 9u);

  // Other diagnostics may come in between, so only the two registration phases are picked out and
  // their order compared. The accepted record carries the code as a number.
  std::vector<Phase> phases;
  for (const auto& record : recorder.diagnostics()) {
    if (record.phase == Phase::registrationSent || record.phase == Phase::registrationAccepted) {
      phases.push_back(record.phase);
      if (record.phase == Phase::registrationAccepted) {
        EXPECT_EQ(record.localCode, accessCodeNumber(*code));
      }
    }
  }
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::registrationSent, Phase::registrationAccepted}));
  // The code and the address reach the owner too.
  EXPECT_TRUE(recorder.waitFor([&] { return recorder.countEvents("publicip") == 1; }));
  EXPECT_EQ(recorder.countEvents("uniqueId"), 1u);
}

TEST_F(RegisteredClientTest, AddressBeforeTheCodeIsReportedWithIt) {
  // This registry sends the address ahead of the code, unlike the fixture's gateway.
  TestGateway early{TestGateway::Options{std::nullopt, TestGateway::Registry{false, true}}};
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(early.port())));
  auto online = recorder.waitOnline();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->isOnline()->publicIP, "127.0.0.1");
  // Connecting, registering and a single online state. An early address is kept back and creates
  // no state of its own.
  EXPECT_EQ(recorder.stateNames().size(), 3u);
}

TEST_F(RegisteredClientTest, RegistrationFailuresAreClassified) {
  struct Case {
    const char* what;
    std::function<void(TestGateway&)> script;
    std::string reason;
  };
  // Silence, a code of the wrong form, a refusal and a line that is no JSON map to three reasons.
  // The second code has nine digits but begins with 0, which is enough to reject it.
  const Case cases[] = {
      {"no answer", [](TestGateway& g) { g.on("uniqueId", [](auto&, const auto&) {}); }, "registration_timeout"},
      {"code with a leading zero",
       [](TestGateway& g) { g.on("uniqueId", [](auto& s, const auto&) { s.send({"uniqueId", "012345678"}); }); },
       "registration_rejected"},
      {"gateway refuses", [](TestGateway& g) { g.failRegistrations(JSONValue("busy")); }, "registration_rejected"},
      {"malformed line", [](TestGateway& g) { g.on("uniqueId", [](auto& s, const auto&) { s.sendRaw("{oops\n"); }); },
       "transport_failed"},
  };
  for (const auto& c : cases) {
    TestGateway scripted{TestGateway::Options{std::nullopt, TestGateway::Registry{}}};
    // The script must be in place before the client starts, because the registration is the first
    // message sent.
    c.script(scripted);
    ClientRecorder recorder;
    auto client = makeClient(recorder);
    ASSERT_TRUE(client->start(plainPlan(scripted.port())));
    EXPECT_EQ(recorder.waitFailed(), c.reason) << c.what;
    auto records = recorder.diagnostics();
    auto failed = std::find_if(records.begin(), records.end(),
                               [](const auto& r) { return r.phase == Phase::registrationFailed; });
    ASSERT_NE(failed, records.end()) << c.what;
    // The diagnostic carries the reason as an enumeration value, so the expected text goes through
    // the same mapping before the comparison.
    EXPECT_EQ(failed->reason, KeloControlDiagnostic::reasonOrOther(c.reason)) << c.what;
  }
}

// An orderly close by the gateway is a stop, not a failure; the owner decides what follows.
TEST_F(RegisteredClientTest, GatewayClosingStopsTheClient) {
  gateway.on("uniqueId", [](auto& s, const auto&) { s.close(); });
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  EXPECT_TRUE(recorder.waitForState([](const State& s) { return s == State::stopped(); }));
}

TEST_F(RegisteredClientTest, GatewayErrorIsLoggedShortAndDeliveredWhileOnline) {
  // Set up before the client so that the capture covers everything the client logs.
  LogCapture log;
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitOnline());
  auto code = *gateway.codeOf("apple-viewer");
  // The event text is 204 characters long. The log keeps the first 200 and loses the tail, and the
  // client stays online, since an error event is not a connection failure.
  gateway.waitForDevice(code)->send({"error", std::string(200, 'x') + "TAIL"});
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.countEvents("error") == 1; }));
  EXPECT_TRUE(log.contains("Velmora gateway error event: " + std::string(200, 'x')));
  EXPECT_FALSE(log.contains("TAIL"));
  EXPECT_TRUE(recorder.states().back().isOnline());
}

TEST_F(RegisteredClientTest, HeartbeatPingsAndNeverAnswersTheGatewaysPing) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitOnline());
  // Three pongs show that the heartbeat repeats and that each answer was good enough to keep the
  // connection alive.
  ASSERT_TRUE(gateway.waitUntil([&] { return gateway.pongsSent() >= 3; }));
  EXPECT_TRUE(recorder.waitFor([&] {
    // An accepted pong must leave a record with both the local code and the time of the response.
    for (const auto& r : recorder.diagnostics()) {
      if (r.phase == Phase::gatewayHeartbeatAccepted && r.localCode && r.heartbeatResponseUptimeMillis) return true;
    }
    return false;
  }));
  EXPECT_TRUE(recorder.states().back().isOnline());

  // A ping from the gateway is passed to the owner like another event. By the time it shows up
  // there the client has handled it, and no pong of the client's own may have reached the gateway.
  gateway.waitForDevice(*gateway.codeOf("apple-viewer"))->send({"ping", JSONValue::Object{}});
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.countEvents("ping") == 1; }));
  EXPECT_EQ(countSent(gateway, "pong"), 0u);
}

// The client may go online and fail again before the test looks: it waits for online anywhere in
// the client's history, not as its latest state.
TEST_F(RegisteredClientTest, UnansweredPingsEndInHeartbeatTimeout) {
  // An empty handler takes the place of the gateway's answer, so pings arrive and stay unanswered.
  gateway.on("ping", [](auto&, const auto&) {});
  ClientRecorder recorder;
  RegisteredGatewayClient::Options options;
  // The registration keeps its own deadline; pings go every 50 ms, and the second one must go out
  // within the grace however late a tick runs on a busy machine.
  options.timing.heartbeat = *GatewayHeartbeatPolicy::make(0.05, velmora::testing::slowed(1.0));
  RegisteredGatewayClient client(device("apple-viewer"), recorder.callbacks(), options);
  ASSERT_TRUE(client.start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitFor([&] {
    const auto states = recorder.states();
    return std::ranges::any_of(states, [](const State& state) { return state.isOnline() != nullptr; });
  }));
  EXPECT_TRUE(gateway.waitUntil([&] { return countSent(gateway, "ping") >= 2; }));  // pinged again while unanswered
  // Waits for the failure before reading the diagnostics below, as the timing record belongs to
  // it.
  EXPECT_EQ(recorder.waitFailed(), "heartbeat_timeout");
  bool timing = false;
  for (const auto& r : recorder.diagnostics()) {
    if (r.phase == Phase::gatewayHeartbeatTiming && r.reason == KeloControlDiagnostic::Reason::heartbeat_timeout) {
      // The record must say that a ping was open and that no pong had ever been accepted, which
      // tells this case from a connection that went quiet later.
      timing = r.heartbeatOutstanding == true && r.heartbeatHasAcceptedPong == false;
    }
  }
  EXPECT_TRUE(timing);
}

TEST_F(RegisteredClientTest, InvalidPongIsDroppedValidOneDelivered) {
  // Both answers go out in order, the one with content first. Once the null pong is counted, the
  // other one would already be in the list had it been let through.
  gateway.on("ping", [](auto& s, const auto&) {
    s.send({"pong", JSONValue::Object{{"x", 1}}});
    s.send({"pong", nullptr});
  });
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.countEvents("pong") >= 1; }));
  for (const auto& event : recorder.events()) {
    if (event.event == "pong") {
      EXPECT_TRUE(event.data.isNull());
    }
  }
}

TEST_F(RegisteredClientTest, StopPublishesStoppedOnceAndRestartRegistersAgain) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitOnline());
  client->stop();
  client->stop();
  ASSERT_TRUE(recorder.waitForState([](const State& s) { return s == State::stopped(); }));
  // Running the queue dry first matters: a second "stopped" still waiting there would otherwise
  // escape the count.
  EXPECT_TRUE(drained(client->queue()));
  auto names = recorder.stateNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "stopped"), 1);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  // The first run leaves at most five states: connecting, registering, online twice and stopped.
  // More than five with an online state last can only come from the second run.
  EXPECT_TRUE(recorder.waitForState([&](const State& s) { return s.isOnline() && recorder.states().size() > 5; }));
  EXPECT_EQ(gateway.sessionCount(), 2u);
}

// These starts fail in the return value, before a connection is tried. The last two lines check
// that nothing is published for them either: a caller that got the error is not told a second time
// through onState.
TEST_F(RegisteredClientTest, SynchronousStartRefusals) {
  ClientRecorder recorder;
  RegisteredGatewayClient::Options managed;
  managed.enableManagedRelay = true;
  RegisteredGatewayClient client(device("apple-a"), recorder.callbacks(), managed);
  // A client with the managed relay enabled refuses a plain TCP plan, since the relay needs a
  // verified channel.
  EXPECT_EQ(client.start(plainPlan(gateway.port())).error(), ManagedRelayControlError::untrustedChannel);
  GatewayDialPlan tls{"gateway.test", 17984, GatewayConnectionProtection::systemTLS, 8.0, "gateway.test", std::nullopt};
  // A leading zero, eight digits and ten digits. The code is checked before the channel: with a
  // well-formed code the same plan fails on the channel instead.
  for (const char* bad : {"012345678", "12345678", "1234567890"}) {
    EXPECT_EQ(client.startProtected(tls, bad).error(), GatewayRegistrationError::Kind::invalidAccessCode) << bad;
  }
  EXPECT_EQ(client.startProtected(tls, "123456789").error(), ManagedRelayControlError::untrustedChannel);
  RegisteredGatewayClient plain(device("apple-b"), recorder.callbacks());
  // On this port the protected start is refused even for a client that did not enable the managed
  // relay.
  tls.port = 17985;
  EXPECT_EQ(plain.startProtected(tls, "123456789").error(), ManagedRelayControlError::untrustedChannel);
  EXPECT_EQ(plain.start("example.com", 17984).error(), GatewayTransportError::invalidEndpoint);
  EXPECT_TRUE(drained(client.queue()));
  EXPECT_TRUE(recorder.states().empty());
}

TEST_F(RegisteredClientTest, QuiesceOfANeverStartedClientAndTimeoutBounds) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  Waiter<GatewayQuiescenceResult> result;
  // There is nothing to wind down, yet the caller still gets its answer and the owner still sees
  // "stopped".
  client->stopAndQuiesce(1.0, result.callback());
  EXPECT_EQ(result.get(), GatewayQuiescenceResult::quiesced);
  EXPECT_EQ(recorder.stateNames(), std::vector<std::string>{"stopped"});

  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitOnline());
  // One value just below and one just above the accepted range. A refused call must have no
  // effect, so the client is expected to be online afterwards.
  for (double bad : {0.04, 8.01}) {
    Waiter<GatewayQuiescenceResult> refused;
    client->stopAndQuiesce(bad, refused.callback());
    EXPECT_EQ(refused.get(), GatewayQuiescenceResult::invalidTimeout) << bad;
  }
  EXPECT_TRUE(recorder.states().back().isOnline());
  Waiter<GatewayQuiescenceResult> quiet;
  client->stopAndQuiesce(2.0, quiet.callback());
  EXPECT_EQ(quiet.get(), GatewayQuiescenceResult::quiesced);
}

// Two registered devices: relayed session messages go through the authorized send.
class RelayedSendTest : public RegisteredClientTest {
 protected:
  // Both clients must be online before their codes are read, as the gateway assigns a code during
  // registration. The codes are kept as numbers because the messages carry them in that form.
  void SetUp() override {
    viewer = makeClient(viewerLog, "apple-viewer");
    host = makeClient(hostLog, "apple-host");
    ASSERT_TRUE(viewer->start(plainPlan(gateway.port())));
    ASSERT_TRUE(host->start(plainPlan(gateway.port())));
    ASSERT_TRUE(viewerLog.waitOnline());
    ASSERT_TRUE(hostLog.waitOnline());
    viewerCode = *accessCodeNumber(*gateway.codeOf("apple-viewer"));
    hostCode = *accessCodeNumber(*gateway.codeOf("apple-host"));
  }

  // The recorders stand before the clients and are therefore destroyed after them, since the
  // clients' callbacks point into them.
  ClientRecorder viewerLog, hostLog;
  std::unique_ptr<RegisteredGatewayClient> viewer, host;
  std::uint32_t viewerCode = 0, hostCode = 0;
};

TEST_F(RelayedSendTest, AuthorizedSendInsertsTheOfferAndRelaysToThePeer) {
  // The request is handed over with its key and password hash in clear. The send has to replace
  // them before the message leaves.
  JSONValue::Object init{{"kind", "session.init"},     {"srcUniqueId", viewerCode}, {"destUniqueId", hostCode},
                         {"sessionId", 4242},          {"route", "direct"},         {"transport", "tcp"},
                         {"pskHex", std::string(64, 'c')}, {"passwordHash", "secret-hash"}};
  Waiter<std::error_code> sent;
  viewer->send({"relay", init}, [] { return true; }, false, sent.callback());
  EXPECT_EQ(sent.get(), std::error_code());
  ASSERT_TRUE(hostLog.waitFor([&] { return hostLog.countEvents("relay") == 1; }));
  GatewayEvent relayed;
  for (const auto& event : hostLog.events()) {
    if (event.event == "relay") relayed = event;
  }
  // What the peer sees: an empty pskHex, no passwordHash, and an e2e object in their place.
  EXPECT_EQ(*relayed.data.findString("pskHex"), "");
  EXPECT_EQ(relayed.data.find("passwordHash"), nullptr);
  EXPECT_NE(relayed.data.findObject("e2e"), nullptr);

  // An unknown destination is answered with the gateway's "not registered" error.
  init["destUniqueId"] = 999999999;
  init["sessionId"] = 4243;
  Waiter<std::error_code> lost;
  viewer->send({"relay", init}, [] { return true; }, false, lost.callback());
  // The send itself succeeds, for the completion reports only that the message left. That the
  // destination is unknown comes back later as an event.
  EXPECT_EQ(lost.get(), std::error_code());
  ASSERT_TRUE(viewerLog.waitFor([&] { return viewerLog.countEvents("error") == 1; }));
  for (const auto& event : viewerLog.events()) {
    if (event.event == "error") {
      EXPECT_NE(event.data.asString()->find("not registered"), std::string::npos);
    }
  }

  // Other messages leave unchanged.
  Waiter<std::error_code> other;
  // A message with another event name gets no offer and must arrive with exactly the data given.
  viewer->send({"alias.resolve", JSONValue::Object{{"alias", "x"}}}, [] { return true; }, false,
               other.callback());
  EXPECT_EQ(other.get(), std::error_code());
  ASSERT_TRUE(gateway.waitUntil([&] { return countSent(gateway, "alias.resolve") == 1; }));
  for (const auto& event : gateway.received()) {
    if (event.event == "alias.resolve") {
      EXPECT_EQ(event.data, (JSONValue::Object{{"alias", "x"}}));
    }
  }
}

// A send still queued when its client is destroyed never reads the owner's key store (which may
// go with the client) and never completes: like every other callback it is dropped unrun.
TEST_F(RelayedSendTest, ASendQueuedWhenTheClientGoesIsDroppedUnrun) {
  // A session request is used on purpose, because this kind of send would need the key store if it
  // ran.
  JSONValue::Object init{{"kind", "session.init"},     {"srcUniqueId", viewerCode}, {"destUniqueId", hostCode},
                         {"sessionId", 4244},          {"route", "direct"},         {"transport", "tcp"},
                         {"pskHex", std::string(64, 'c')}};
  auto called = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(0);  // goes with the completion
  std::weak_ptr<int> completionAlive = held;
  // A copy of the queue handle, needed to drain the queue after the client is gone.
  const DispatchQueue queue = viewer->queue();
  {
    // Holds the queue until the end of the block, so the send is surely still waiting when the
    // client is destroyed.
    velmora::testing::QueueBlocker blocker(queue);
    // The completion becomes the sole owner of held, as it is moved in. When the weak pointer
    // expires, the completion has been destroyed, and called tells whether it ran before that.
    viewer->send({"relay", init}, [] { return true; }, false,
                 [called, held = std::move(held)](std::error_code) { *called = true; });
    viewer.reset();
  }
  ASSERT_TRUE(velmora::testing::drained(queue));
  ASSERT_TRUE(test::eventually([&] { return completionAlive.expired(); }, 10s));
  EXPECT_FALSE(*called);
}

// A relayed body may travel as JSON text; the PSK it holds must not leave in clear in any form.
// Each body that cannot carry the offer is refused and nothing of it reaches the gateway.
TEST_F(RelayedSendTest, RelayedBodiesLeaveWithTheOfferOrNotAtAll) {
  // Returns an empty optional when no completion arrives, which the loop below checks before
  // looking at the error.
  auto send = [&](JSONValue body) {
    Waiter<std::error_code> result;
    viewer->send({"relay", std::move(body)}, [] { return true; }, false, result.callback());
    return result.get();
  };
  std::uint32_t sid = 5100;
  // Each case's PSK is its own, so the gateway's log shows whose leaked.
  auto init = [&](char psk) {
    // Each request gets a session id of its own, starting at 5101, so the cases cannot be taken
    // for repeats of one another.
    return JSONValue::Object{{"kind", "session.init"},    {"srcUniqueId", viewerCode}, {"destUniqueId", hostCode},
                             {"sessionId", ++sid},        {"route", "direct"},         {"transport", "tcp"},
                             {"pskHex", std::string(64, psk)}, {"passwordHash", "secret-hash"}};
  };
  // Serializes the object and wraps the text in a JSON string, so the body arrives as a string
  // whose content is JSON.
  auto text = [](JSONValue::Object fields) { return JSONValue(*JSONValue(std::move(fields)).serialize()); };

  struct Case {
    const char* what;
    JSONValue body;
    std::optional<SessionE2EError> refusal;
  };
  // Keeps the right length of 64, so the characters alone are at fault: z is no hex digit.
  JSONValue::Object notHex = init('y');
  notHex["pskHex"] = std::string(64, 'z');
  // The offer is bound to both ends of the session, so a request without a destination cannot
  // carry one.
  JSONValue::Object noDestination = init('1');
  noDestination.erase("destUniqueId");
  // A session request placed where it cannot be rewritten: followed by stray text, or inside an
  // array.
  const std::string hidden = R"({"kind":"session.init","pskHex":")" + std::string(64, '2') + R"("})";
  // Text bodies that parse to an object may leave. An offer that fails refuses the send with its
  // own error, and a body that is neither an object nor the text of one is refused as a binding
  // error, even if it is just a number.
  const Case cases[] = {
      {"text", text(init('a')), std::nullopt},
      {"text of another kind", text({{"kind", "session.viewer.ping"}, {"n", 1}}), std::nullopt},
      {"offer failed: PSK not hex", notHex, SessionE2EError::encoding},
      {"offer failed in text form", text(notHex), SessionE2EError::encoding},
      {"offer failed: no destination", text(noDestination), SessionE2EError::binding},
      {"text that is no JSON", JSONValue(hidden + "x"), SessionE2EError::binding},
      {"text of an array", JSONValue("[" + hidden + "]"), SessionE2EError::binding},
      {"array", JSONValue(JSONValue::Array{*JSONValue::parse(hidden)}), SessionE2EError::binding},
      {"number", JSONValue(7), SessionE2EError::binding},
  };
  for (const auto& c : cases) {
    auto outcome = send(c.body);
    ASSERT_TRUE(outcome) << c.what;
    if (c.refusal) {
      EXPECT_EQ(sessionE2EError(*outcome), c.refusal) << c.what;
    } else {
      EXPECT_EQ(*outcome, std::error_code()) << c.what;
    }
  }
  // Sends leave in order: once this one arrived, every earlier one that left has arrived too.
  const JSONValue marker(JSONValue::Object{{"kind", "marker"}});
  ASSERT_EQ(send(marker), std::error_code());
  ASSERT_TRUE(gateway.waitUntil([&] {
    for (const auto& event : gateway.received())
      if (event.event == "relay" && event.data == marker) return true;
    return false;
  }));

  std::vector<JSONValue> relayed;
  for (const auto& event : gateway.received()) {
    if (event.event != "relay" || event.data == marker) continue;
    const std::string line = *event.data.serialize();
    // One character per key that must not show up: a from the good request, z from the one that is
    // not hex, 1 from the one without a destination, 2 from the hidden request. The search runs
    // over the serialized text, so it finds a key at whatever depth it sits.
    for (char psk : std::string("az12")) {
      EXPECT_EQ(line.find(std::string(64, psk)), std::string::npos) << "a PSK left in clear: " << line;
    }
    relayed.push_back(event.data);
  }
  // Only the two good text bodies left, still as text; the session request now carries the offer.
  ASSERT_EQ(relayed.size(), 2u);
  for (const auto& body : relayed) ASSERT_TRUE(body.isString());
  auto request = JSONValue::parse(*relayed[0].asString());
  ASSERT_TRUE(request);
  EXPECT_EQ(*request->findString("pskHex"), "");
  EXPECT_EQ(request->find("passwordHash"), nullptr);
  EXPECT_NE(request->findObject("e2e"), nullptr);
  // The text of another kind must arrive character for character, not parsed and written again in
  // some other form.
  EXPECT_EQ(*relayed[1].asString(), *text({{"kind", "session.viewer.ping"}, {"n", 1}}).asString());
}

TEST_F(RegisteredClientTest, SendRefusals) {
  gateway.on("uniqueId", [](auto&, const auto&) {});  // stays registering
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  // A completion that does not come turns into timed_out, so it shows as a wrong error rather than
  // as an empty optional.
  auto outcome = [&](GatewayEvent event, std::function<bool()> authorization = [] { return true; }) {
    Waiter<std::error_code> result;
    client->send(std::move(event), authorization, false, result.callback());
    return result.get().value_or(make_error_code(std::errc::timed_out));
  };
  // Both refusals come before the client is started. They concern the message itself and so take
  // precedence over the missing connection: managed relay messages may not go through the general
  // send, and a name may not be empty.
  EXPECT_EQ(outcome({"managedRelay.begin", JSONValue::Object{}}), ManagedRelayControlError::wrongScope);
  EXPECT_EQ(outcome({"", nullptr}), GatewayWireError::invalidEvent);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitForState([](const State& s) { return s == State::registering(); }));
  // A connection alone is not enough. Until the registration is through, a valid message is
  // refused as notReady.
  EXPECT_EQ(outcome({"alias.resolve", JSONValue::Object{}}), GatewayTransportError::notReady);
}

TEST_F(RegisteredClientTest, SendsRefusedOnceTheSenderGivesUpOrTheBudgetIsFull) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plainPlan(gateway.port())));
  ASSERT_TRUE(recorder.waitOnline());
  Waiter<std::error_code> withdrawn;
  // The callback stands for a sender that has changed its mind. It is asked even though the client
  // is online and could send.
  client->send({"alias.resolve", JSONValue::Object{}}, [] { return false; }, false,
               withdrawn.callback());
  EXPECT_EQ(withdrawn.get(), GatewayTransportError::notReady);

  // 128 sends held behind a blocked queue fill the budget; the 129th is refused at once.
  Waiter<std::error_code> refused;
  {
    velmora::testing::QueueBlocker blocker(client->queue());
    for (int i = 0; i < 128; ++i) {
      client->send({"alias.resolve", JSONValue::Object{}}, [] { return true; }, false, [](std::error_code) {});
    }
    client->send({"alias.resolve", JSONValue::Object{}}, [] { return true; }, false,
                 refused.callback());
    // The answer is awaited while the queue is still blocked, so the refusal cannot depend on the
    // queue. Otherwise a sender would wait for the very backlog that caused it.
    EXPECT_EQ(refused.get(), GatewayTransportError::queueLimit);
    client->stop();  // queued behind the sends: they go first
  }
  EXPECT_TRUE(drained(client->queue()));
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Stands in for the relay routes' control: confirms the registration on "managedRelay.registered".
class RegistrationOnlyControl final : public ManagedRelayControlling {
 public:
  // Takes over the whole context, because the evidence and the update callback are needed later,
  // when the confirmation arrives.
  explicit RegistrationOnlyControl(ManagedRelayControlContext context) : context_(std::move(context)) {}
  std::optional<std::uint64_t> epoch() const override { return epoch_; }
  // Ignores other events and a missing or non-positive epoch. For a valid one the epoch and the
  // lease are stored before the update goes out, so whoever reacts to the update finds both in
  // place. The lease holds its own reference to the evidence and lapses when that is no longer
  // valid.
  void receive(const GatewayEvent& event, std::uint64_t) override {
    auto epoch = event.data.findInteger("connectionEpoch");
    if (event.event != "managedRelay.registered" || !epoch || *epoch <= 0) return;
    epoch_ = static_cast<std::uint64_t>(*epoch);
    lease_ = std::make_shared<ManagedRegistrationLease>([evidence = context_.evidence] { return evidence->valid(); });
    context_.update(ManagedRelayUpdate{ManagedRelayUpdate::Ready{*epoch_}});
  }
  bool receiveSession(const GatewayEvent&, std::uint64_t) override { return false; }
  void tick() override {}
  // Without a confirmation there is no lease yet, so a stop during registration has nothing to do.
  void stop(bool) override {
    if (lease_) lease_->deactivate();
  }
  // A lease that no longer holds is reported as none, so callers need not check it again.
  std::shared_ptr<ManagedRegistrationLease> currentRegistrationLease() const override {
    return lease_ && lease_->holds() ? lease_ : nullptr;
  }

 private:
  ManagedRelayControlContext context_;
  std::optional<std::uint64_t> epoch_;
  std::shared_ptr<ManagedRegistrationLease> lease_;
};

class ManagedRegistrationTest : public ::testing::Test {
 protected:
  // The body runs after the members below are built, so the directory exists. The certificate has
  // to be written before a client connects, as the environment variable names just its path. The
  // pinned code lets the tests name the access code in advance.
  ManagedRegistrationTest() {
    authority.writeCertificatePEM(directory / "roots.pem");
    gateway.pinCode("apple-host", "555666777");
  }
  std::unique_ptr<RegisteredGatewayClient> makeClient(ClientRecorder& recorder) {
    RegisteredGatewayClient::Options options;
    options.timing = shortTiming();
    // A pong late under load must not end the session before the registration's own deadline.
    options.timing.heartbeat = *GatewayHeartbeatPolicy::make(0.5, 5.0);
    options.enableManagedRelay = true;
    // Runs with the context of a connection and refuses one without evidence or without a verified
    // certificate, so no control exists on an unverified channel.
    options.managedRelayControl = [](ManagedRelayControlContext context)
        -> std::expected<std::unique_ptr<ManagedRelayControlling>, ManagedRelayControlError> {
      if (!context.evidence || !context.evidence->certificateVerifiedTLS()) {
        return std::unexpected(ManagedRelayControlError::untrustedChannel);
      }
      return std::make_unique<RegistrationOnlyControl>(std::move(context));
    };
    return std::make_unique<RegisteredGatewayClient>(device("apple-host"), recorder.callbacks(), options);
  }
  // Certificate-verified TLS on a port other than the main one: the managed relay is mandatory.
  GatewayDialPlan plan() const {
    // Dials the loopback address but asks for the name gateway.test, the one the certificate is
    // issued for.
    return GatewayDialPlan{"127.0.0.1", gateway.port(), GatewayConnectionProtection::systemTLS, 8.0, "gateway.test",
                           std::nullopt};
  }
  // A harmless message used as a probe for whether the client accepts sends at the moment.
  std::error_code trySend(RegisteredGatewayClient& client) {
    Waiter<std::error_code> result;
    client.send({"alias.resolve", JSONValue::Object{}}, [] { return true; }, false, result.callback());
    return result.get().value_or(make_error_code(std::errc::timed_out));
  }

  TestCertificateAuthority authority;
  velmora::test::TempDirectory directory;
  // Points the TLS trust store at the test authority's certificate. It is declared after the
  // directory because its value is built from that path.
  velmora::test::ScopedEnvironment trust{"SSL_CERT_FILE", (directory / "roots.pem").string()};
  TestGateway gateway{TestGateway::Options{TestGateway::TLS{authority.issue({"gateway.test"}), false},
                                           TestGateway::Registry{true, false}}};
};

TEST_F(ManagedRegistrationTest, OnlineWaitsForTheManagedRegistration) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plan()));
  // The access code has arrived, which would be enough for a client without the managed relay.
  // Here the state must still be registering, and sends are refused with the relay control's
  // notReady.
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.countEvents("uniqueId") == 1; }));
  auto sent = gateway.received().front();
  EXPECT_EQ(*sent.data.findString("managedRelayProtocol"), "kelo-json-tls-v1");
  EXPECT_EQ(*sent.data.findString("managedRelayCatalog"), "approved-nodes-v2");
  EXPECT_EQ(recorder.states().back(), State::registering());
  EXPECT_EQ(trySend(*client), ManagedRelayControlError::notReady);

  // The 7 is the connection epoch, which must come back unchanged in the Ready update checked
  // below.
  ASSERT_TRUE(gateway.confirmManagedRegistration("555666777", 7));
  auto online = recorder.waitOnline();
  ASSERT_TRUE(online);
  EXPECT_EQ(online->isOnline()->accessCode, "555666777");
  EXPECT_EQ(trySend(*client), std::error_code());
  auto updates = recorder.managed();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], ManagedRelayUpdate{ManagedRelayUpdate::Ready{7}});
}

TEST_F(ManagedRegistrationTest, NoConfirmationTimesOut) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plan()));
  // The gateway has handed out the code but is not told to confirm, so the second deadline runs
  // out and not the registration's.
  EXPECT_EQ(recorder.waitFailed(), "managed_registration_timeout");
}

TEST_F(ManagedRegistrationTest, ExpectedCodeMustBeTheOneReceived) {
  // The gateway gives out 555666777 in both rounds. Expecting that code leads online; expecting
  // another well-formed one ends in a rejection.
  for (auto [expected, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"555666777", "online:555666777@127.0.0.1"}, {"123456789", "failed:registration_rejected"}}) {
    ClientRecorder recorder;
    auto client = makeClient(recorder);
    ASSERT_TRUE(client->start(plan(), expected));
    if (outcome.starts_with("online")) {
      ASSERT_TRUE(gateway.waitUntil([&] { return gateway.waitForDevice("555666777", 100ms) != nullptr; }));
      // The confirmation follows the client's receipt of its code, so the two cannot arrive in the
      // wrong order.
      recorder.waitFor([&] { return recorder.countEvents("uniqueId") == 1; });
      gateway.confirmManagedRegistration("555666777", 9);
    }
    EXPECT_TRUE(recorder.waitForState([&](const State& s) { return s.description() == outcome; }))
        << expected << ": " << ::testing::PrintToString(recorder.stateNames());
  }
}


// A protected registration that is later handed another code refuses it as it would have refused
// that code at first, rather than as a code change to retry.
TEST_F(ManagedRegistrationTest, AnotherCodeAfterAProtectedRegistrationIsARefusal) {
  ClientRecorder recorder;
  auto client = makeClient(recorder);
  ASSERT_TRUE(client->start(plan(), "555666777"));
  ASSERT_TRUE(recorder.waitFor([&] { return recorder.countEvents("uniqueId") == 1; }));
  ASSERT_TRUE(gateway.confirmManagedRegistration("555666777", 9));
  // The client has to be online first, so that the new code meets a finished registration and not
  // one still under way.
  ASSERT_TRUE(recorder.waitOnline());
  gateway.waitForDevice("555666777")->send({"uniqueId", "123456789"});
  EXPECT_EQ(recorder.waitFailed(), "registration_rejected");
}

// Two clients with the relay routes' own managed relay control, brokered by the test gateway over
// certificate-verified TLS: the viewer's request, the host's prompt and approval, both grants, the
// host's acknowledgement and the ends.
class ManagedRelaySessionTest : public ::testing::Test {
 protected:
  ManagedRelaySessionTest() {
    authority.writeCertificatePEM(directory / "roots.pem");
    gateway.pinCode("apple-host", "555666777");
    gateway.pinCode("apple-viewer", "222333444");
  }
  // The recorder comes first and is destroyed last, since the client's callbacks point to it.
  struct Device {
    ClientRecorder recorder;
    std::unique_ptr<RegisteredGatewayClient> client;
  };
  // Returns once the device is online, so tests that call it for both ends can send right away.
  void start(Device& device, const std::string& id) {
    RegisteredGatewayClient::Options options;
    options.timing = shortTiming();
    // The TLS handshake and the registration may take a while on a busy machine: these sessions
    // keep the product's own deadline for it.
    options.timing.registrationTimeout = RegisteredGatewayClient::Timing{}.registrationTimeout;
    options.timing.managedReadyTimeout = 5.0;
    options.timing.heartbeat = *GatewayHeartbeatPolicy::make(0.5, 5.0);
    options.enableManagedRelay = true;
    InstallationSettings settings;
    // The same host name as in the gateway's ManagedRelay entry below, so the grants it issues
    // name a relay the client knows.
    settings.relay91Host = "relay-91.test";
    options.managedRelayControl = ManagedRelayControl::factory(settings);
    // Both clients use the one store, which holds the state of the session offers and must outlive
    // them.
    options.e2e = &store;
    // The namespace is spelled out because the parameter named device hides the function.
    device.client = std::make_unique<RegisteredGatewayClient>(velmora::device(id), device.recorder.callbacks(), options);
    ASSERT_TRUE(device.client->start(GatewayDialPlan{"127.0.0.1", gateway.port(), GatewayConnectionProtection::systemTLS,
                                                     8.0, "gateway.test", std::nullopt}));
    ASSERT_TRUE(device.recorder.waitOnline());
  }
  // A client's queue may still be handling a relayed message that reaches the store: both stop,
  // and their queues run dry, before the store goes.
  void TearDown() override {
    for (Device* device : {&viewer, &host}) {
      // A test may end before it has started both devices, so one without a client is skipped.
      if (!device->client) continue;
      device->client->stop();
      EXPECT_TRUE(drained(device->client->queue()));
    }
  }
  // Runs an operation that reports through a completion and waits for its result. If none comes,
  // the result is timed_out, which differs from both success and the refusals the tests expect.
  static std::error_code wait(const std::function<void(RegisteredGatewayClient::SendCompletion)>& operation) {
    Waiter<std::error_code> result;
    operation(result.callback());
    return result.get().value_or(make_error_code(std::errc::timed_out));
  }
  // Walks the updates from the oldest and returns the first one of the wanted kind, or null if
  // there is none. The result is a copy, because the list it comes from is itself a temporary
  // copy.
  template <class Case>
  static std::shared_ptr<const Case> last(const ClientRecorder& recorder) {
    for (const auto& update : recorder.managed())
      if (const auto* found = std::get_if<Case>(&update.value)) return std::make_shared<const Case>(*found);
    return nullptr;
  }
  // Asks from the viewer's pinned code to the host's. The session id tells sessions apart, and the
  // route is the relay unless a test wants a refusal.
  static SessionInitRequest request(std::uint32_t sid, SessionRouteMode mode = SessionRouteMode::relay) {
    return *SessionInitRequest::make("222333444", "555666777", sid, mode, "");
  }

  SessionE2EStore store;
  TestCertificateAuthority authority;
  velmora::test::TempDirectory directory;
  velmora::test::ScopedEnvironment trust{"SSL_CERT_FILE", (directory / "roots.pem").string()};
  // Beyond the registry, this gateway brokers managed sessions: it prepares them, creates a room
  // and issues a grant to either side.
  TestGateway gateway{TestGateway::Options{
      TestGateway::TLS{authority.issue({"gateway.test"}), false},
      TestGateway::Registry{true, false, TestGateway::ManagedRelay{"relay-91", "relay-91.test", 20, true}}}};
  // The devices stand last among the members, so their clients are destroyed before the gateway
  // and the store they use.
  Device host;
  Device viewer;
};

TEST_F(ManagedRelaySessionTest, AWholeBrokeredSession) {
  start(host, "apple-host");
  start(viewer, "apple-viewer");
  auto allow = [] { return true; };
  // The viewer's request starts everything. Its completion says that the request has left, so the
  // steps that follow have to be waited for in the recorders.
  ASSERT_EQ(wait([&](auto done) { viewer.client->requestManagedViewer(request(31), std::nullopt, allow, done); }),
            std::error_code());

  // Both sides prepared: the host only once the viewer's relayed request and the gateway's prepare met.
  ASSERT_TRUE(host.recorder.waitFor([&] { return last<ManagedRelayUpdate::Prepared>(host.recorder) != nullptr; }));
  ASSERT_TRUE(viewer.recorder.waitFor([&] { return last<ManagedRelayUpdate::Prepared>(viewer.recorder) != nullptr; }));
  // The prompt is what the host's owner would be shown. Its id is the handle for every later host
  // operation in this test.
  const auto hostPrompt = last<ManagedRelayUpdate::Prepared>(host.recorder)->prompt;
  EXPECT_EQ(hostPrompt->role, ManagedRelayRole::host);
  EXPECT_EQ(hostPrompt->sessionID, 31u);
  EXPECT_EQ(last<ManagedRelayUpdate::Prepared>(viewer.recorder)->prompt->role, ManagedRelayRole::viewer);

  Waiter<std::optional<AppleHostResumeRequest>> continuation;
  ManagedRelayHostOperations(*host.client).continuation(hostPrompt->id, continuation.callback());
  auto resume = continuation.get();
  // The outer optional is empty if no answer came, the inner one if there is nothing to resume;
  // both must be filled.
  ASSERT_TRUE(resume && *resume);
  EXPECT_EQ((*resume)->prompt.route, SessionRouteMode::relay);

  // Neither side gets a grant until the host approves, so both waits come after this call.
  ASSERT_EQ(wait([&](auto done) { ManagedRelayHostOperations(*host.client).approve(hostPrompt->id, true, done); }), std::error_code());
  ASSERT_TRUE(host.recorder.waitFor([&] { return last<ManagedRelayUpdate::Grant>(host.recorder) != nullptr; }));
  ASSERT_TRUE(viewer.recorder.waitFor([&] { return last<ManagedRelayUpdate::Grant>(viewer.recorder) != nullptr; }));
  auto viewerGrant = last<ManagedRelayUpdate::Grant>(viewer.recorder)->grant;
  auto hostGrant = last<ManagedRelayUpdate::Grant>(host.recorder)->grant;
  const auto rooms = gateway.managedRooms();
  // A single room on the gateway, named by both grants, shows that the two ends were joined to one
  // session and not given one each.
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(viewerGrant->room(), rooms[0].room);
  EXPECT_EQ(hostGrant->room(), rooms[0].room);
  ASSERT_TRUE(viewerGrant->takeViewerAdmission());

  // Takes the session out of the grant. It carries the admission, which tracks the host's
  // progress, and the authorization, which ends with the session.
  auto session = hostGrant->takeHostSession();
  ASSERT_TRUE(session);
  // Acknowledging now would tell the viewer to go ahead before the host has joined the relay node,
  // so it is refused.
  EXPECT_EQ(wait([&](auto done) { ManagedRelayHostOperations(*host.client).acknowledge(*session, done); }),
            make_error_code(ManagedRelayControlError::wrongScope))
      << "not joined yet";
  // The host's steps in their order: claim, registration with its own code, the viewer's code and
  // session 31, then the join. Only after the join does the same acknowledgement succeed.
  ASSERT_TRUE(session->admission->claimPSC());
  ASSERT_TRUE(session->admission->takeRegistration(555666777, 222333444, 31));
  ASSERT_TRUE(session->admission->markNodeJoined());
  ASSERT_EQ(wait([&](auto done) { ManagedRelayHostOperations(*host.client).acknowledge(*session, done); }), std::error_code());
  // The viewer must receive an acknowledgement naming the relay room and carrying the end-to-end
  // part, both of which it needs to join.
  ASSERT_TRUE(viewer.recorder.waitFor([&] {
    for (const auto& event : viewer.recorder.events()) {
      const std::string* kind = event.data.findString("kind");
      if (kind && *kind == "session.init.ack") return event.data.findString("relayRoomId") != nullptr && event.data.find("e2e");
    }
    return false;
  }));

  // The host closes: the viewer hears "session.end" and the gateway's "ended".
  ManagedRelayHostOperations(*host.client).close(hostPrompt->id, std::nullopt);
  ASSERT_TRUE(viewer.recorder.waitFor([&] {
    for (const auto& event : viewer.recorder.events()) {
      const std::string* reason = event.data.findString("reason");
      if (reason && *reason == "host_session_closed") return true;
    }
    return false;
  }));
  ASSERT_TRUE(viewer.recorder.waitFor([&] { return last<ManagedRelayUpdate::SessionEnded>(viewer.recorder) != nullptr; }));
  // Closing also withdraws the host's authorization, so nothing that still holds the session can
  // go on using it.
  EXPECT_FALSE(session->authorization->valid());
}

TEST_F(ManagedRelaySessionTest, ViewerRequestRefusals) {
  // The host is there: a gateway refuses a request to a device it does not know, and that refusal
  // may reach the viewer before its own send has completed.
  start(host, "apple-host");
  start(viewer, "apple-viewer");
  auto allow = [] { return true; };
  // One refused request: what is asked for, an optional event built beforehand, whether the caller
  // still wants it, and the error expected.
  struct Row {
    const char* name;
    SessionInitRequest request;
    std::optional<GatewayEvent> prepared;
    std::function<bool()> authorization;
    ManagedRelayControlError error;
  };
  // The request says session 43 while its event says 44. Sending it would open a session other
  // than the one the client keeps track of.
  GatewayEvent differing = request(43).event();
  (*differing.data.asObject())["sessionId"] = 44;
  GatewayEvent resumed = request(45).event();
  (*resumed.data.asObject())["approval_resume"] = JSONValue::Object{{"version", 2}};
  // Direct and punched routes are refused because this call serves the relay route alone. A caller
  // that has withdrawn gets the same notReady, and an event that contradicts its request gets
  // wrongScope.
  const std::vector<Row> rows{
      {"route D", request(41, SessionRouteMode::direct), std::nullopt, allow, ManagedRelayControlError::notReady},
      {"route DP", request(42, SessionRouteMode::tcpPunch), std::nullopt, allow, ManagedRelayControlError::notReady},
      {"caller withdrew", request(46), std::nullopt, [] { return false; }, ManagedRelayControlError::notReady},
      {"prepared event differs", request(43), differing, allow, ManagedRelayControlError::wrongScope},
  };
  // Heartbeats go on meanwhile; only session messages count.
  auto sessionMessages = [&] {
    const auto all = gateway.received();
    return std::count_if(all.begin(), all.end(), [](const GatewayEvent& event) {
      return event.event == "relay" || event.event.starts_with("managedRelay.");
    });
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = sessionMessages();
    EXPECT_EQ(wait([&](auto done) { viewer.client->requestManagedViewer(row.request, row.prepared, row.authorization, done); }),
              make_error_code(row.error));
    // An error alone would not prove that the request stayed here, so the gateway's count of
    // session messages must not have moved.
    EXPECT_EQ(sessionMessages(), before) << "nothing sent";
  }
  // A prepared event differing only by its resume proof goes out.
  EXPECT_EQ(wait([&](auto done) { viewer.client->requestManagedViewer(request(45), resumed, allow, done); }),
            std::error_code());
}

TEST_F(ManagedRelaySessionTest, TheHostsClosingMessages) {
  start(host, "apple-host");
  start(viewer, "apple-viewer");
  struct Row {
    const char* name;
    std::optional<KeloIncomingFailure> failure;
    const char* kind;
    const char* reason;
  };
  // Closing without a failure ends the session, while a failure turns the close into a refusal of
  // the request with that failure as the reason.
  const Row rows[] = {
      {"closed", std::nullopt, "session.end", "host_session_closed"},
      {"busy", KeloIncomingFailure::busy, "session.init.nack", "busy"},
  };
  std::uint32_t sid = 50;
  auto allow = [] { return true; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new id for each round, 51 and then 52. The recorders keep what earlier rounds left, so
    // prompts and messages are matched by session id.
    ++sid;
    ASSERT_EQ(wait([&](auto done) { viewer.client->requestManagedViewer(request(sid), std::nullopt, allow, done); }),
              std::error_code());
    std::shared_ptr<const ManagedRelayPrompt> prompt;
    ASSERT_TRUE(host.recorder.waitFor([&] {
      // Walks through every update and keeps the prompt with this round's id, since the previous
      // round's Prepared is still in the list.
      for (const auto& update : host.recorder.managed())
        if (const auto* p = std::get_if<ManagedRelayUpdate::Prepared>(&update.value); p && p->prompt->sessionID == sid)
          prompt = p->prompt;
      return prompt != nullptr;
    }));
    ManagedRelayHostOperations(*host.client).close(prompt->id, row.failure);
    ASSERT_TRUE(viewer.recorder.waitFor([&] {
      for (const auto& event : viewer.recorder.events()) {
        // Skips events without a session id as well as those of the other round, so a message left
        // from session 51 cannot satisfy the wait for 52.
        if (event.data.findInteger("sessionId") != sid) continue;
        const std::string* kind = event.data.findString("kind");
        const std::string* reason = event.data.findString("reason");
        if (kind && *kind == row.kind && reason && *reason == row.reason) return true;
      }
      return false;
    }));
  }
}

}  // namespace
}  // namespace velmora
