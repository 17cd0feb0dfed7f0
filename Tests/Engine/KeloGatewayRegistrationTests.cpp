/*
 * Drives a gateway registration with a fake client and checks what it tells its owner. The fixture
 * gives the registration a factory; a restart that is not refused for its limit makes a
 * FakeClient, which keeps the callbacks it was handed, and the tests play states, events and
 * connection evidence through them. The registration's own callbacks become lines in a shared log,
 * which reported() takes once the queue has drained. Calls on the registration itself go through
 * onQueue().
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Engine/KeloGatewayRegistration.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using State = RegisteredGatewayClientState;

// A client that never dials: the test plays its reports through the callbacks it was given.
class FakeClient final : public KeloGatewayRegistration::Client {
 public:
  RegisteredGatewayClient::Callbacks callbacks;
  RegisteredGatewayClient::TimedEvent timed;
  // Holds success unless the factory puts an error in, so start() accepts a plan by default.
  std::expected<void, std::error_code> startResult;
  std::optional<GatewayDialPlan> started;
  bool stopped = false;
  int quiesceRequests = 0;
  std::vector<GatewayEvent> sent;

  std::expected<void, std::error_code> start(const GatewayDialPlan& plan, std::optional<std::string>) override {
    started = plan;
    return startResult;
  }
  void stop() override { stopped = true; }
  // Counts the request and drops the completion, so a replaced client stays busy for the rest of
  // the test. The limit test depends on this.
  void stopAndQuiesce(double, std::function<void(GatewayQuiescenceResult)>) override { ++quiesceRequests; }
  // Completes inside the call with an empty error_code, which means success, and does not consult
  // the authorization.
  void send(GatewayEvent event, KeloGatewayRegistration::Authorization, bool,
            KeloGatewayRegistration::SendCompletion completion) override {
    sent.push_back(std::move(event));
    completion({});
  }
  void requestManagedViewer(SessionInitRequest, std::optional<GatewayEvent>, KeloGatewayRegistration::Authorization,
                            KeloGatewayRegistration::SendCompletion) override {}
  void closeManagedViewer(SessionInitRequest, bool) override {}
  void approveManagedRelay(UUID, bool, KeloGatewayRegistration::SendCompletion) override {}
  void acknowledgeManagedHost(ManagedRelayHostSession, KeloGatewayRegistration::SendCompletion) override {}
  void closeManagedHost(UUID, std::optional<KeloIncomingFailure>) override {}
  void managedHostContinuation(UUID, std::function<void(std::optional<AppleHostResumeRequest>)>) override {}
};

// By default a plan for a test gateway in the clear; tests that need the official gateway or TLS
// change the port, the protection or the host.
GatewayDialPlan plan(std::uint16_t port = 7000, GatewayConnectionProtection protection =
                                                     GatewayConnectionProtection::legacyTCP) {
  GatewayDialPlan plan;
  plan.host = "gateway.test";
  plan.port = port;
  plan.protection = protection;
  return plan;
}

class KeloGatewayRegistrationTest : public ::testing::Test {
 public:
  // Builds a new registration and replaces the one from SetUp(). Whether the managed relay is
  // enabled and which observation host is used are fixed here, so a test that varies them has to
  // call make() again.
  void make(bool managedEnabled = false, std::optional<std::string> observation = std::nullopt) {
    KeloGatewayRegistration::Callbacks callbacks{
        .onOnline = [this](bool changed) { note(changed ? "online, code changed" : "online"); },
        .onRegistering = [this] { note("registering"); },
        .onLost = [this](const std::string& reason) { note("lost " + reason); },
        .onEvent = [this](const GatewayEvent& event, std::uint64_t) { note("event " + event.event); },
        .onDiagnostic = [this](const KeloControlDiagnostic&) { note("diagnostic"); },
        .onConnection =
            [this](std::shared_ptr<GatewayConnectionEvidence> evidence) {
              note(evidence ? "connection" : "no connection");
            },
        .onManaged = [this](const ManagedRelayUpdate&) { note("managed"); }};
    // The retry delay of one hour keeps a replaced client from being asked a second time during a
    // test, so quiesceRequests stays at 1. Room for two retiring clients sets the numbers in the
    // limit test.
    registration = KeloGatewayRegistration::make(
        {.queue = queue,
         .clients =
             [this](RegisteredGatewayClient::Callbacks callbacks, RegisteredGatewayClient::TimedEvent timed) {
               auto client = std::make_shared<FakeClient>();
               client->callbacks = std::move(callbacks);
               client->timed = std::move(timed);
               // Read while the client is being made, before its start() runs. The flag stays set
               // until the test clears it.
               if (refuseNextStart) client->startResult = std::unexpected(std::make_error_code(std::errc::invalid_argument));
               made.push_back(client);
               return client;
             },
         .callbacks = std::move(callbacks),
         .retirement = {.retryDelay = 1h, .poll = 1ms, .maxRetiring = 2},
         .managedEnabled = managedEnabled,
         .natObservationHost = std::move(observation),
         .clock = &clock});
  }
  void SetUp() override { make(); }
  // Lets queued work finish while the fixture still exists, because the callbacks capture `this`.
  void TearDown() override { EXPECT_TRUE(velmora::testing::drained(queue)); }

  void note(std::string line) {
    std::lock_guard guard(lock);
    log.push_back(std::move(line));
  }
  // What the registration reported since the last call, once the queue ran what is queued.
  std::vector<std::string> reported() {
    // Drains before taking the lock: note() needs the same lock on the queue, so draining with it
    // held would block both sides.
    EXPECT_TRUE(velmora::testing::drained(queue));
    std::lock_guard guard(lock);
    return std::exchange(log, {});
  }
  template <class Work>
  void onQueue(Work work) {
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(velmora::testing::onQueue(queue, work));
  }
  // Runs both steps in one block on the queue, so no other queued work comes between them. Returns
  // the failure's name, or nullopt when the client started.
  std::optional<std::string> restart(const GatewayDialPlan& dial = plan()) {
    std::optional<std::string> failure;
    onQueue([&] {
      registration->prepareRestart(dial);
      failure = registration->restart(dial, std::nullopt);
    });
    return failure;
  }

  DispatchQueue queue{"test.gateway.registration"};
  ManualClock clock;
  std::mutex lock;
  std::vector<std::string> log;
  bool refuseNextStart = false;
  std::vector<std::shared_ptr<FakeClient>> made;  // touched on the queue only
  // Declared last and so destroyed first, before the clock it points to and the log its callbacks
  // write to.
  std::shared_ptr<KeloGatewayRegistration> registration;
};

TEST_F(KeloGatewayRegistrationTest, AReplacedClientsReportsNeverArrive) {
  ASSERT_EQ(restart(), std::nullopt);
  ASSERT_EQ(restart(), std::nullopt);
  // Both restarts report that there is no connection, the first one too, although it had no client
  // to replace.
  EXPECT_EQ(reported(), (std::vector<std::string>{"no connection", "no connection"}));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->quiesceRequests, 1) << "the replaced client is asked to go quiet";

  // Both clients play the same six reports, twelve calls in all, and six lines are expected.
  // Twelve lines would mean that the replaced client was still heard.
  for (const auto& client : made) {
    client->callbacks.onState(State::online("123456789"));
    client->callbacks.onEvent(GatewayEvent{"relay", JSONValue()});
    // Timed events come in through a callback of their own but reach the owner through the same
    // onEvent.
    client->timed(GatewayEvent{"timed", JSONValue()}, 5);
    client->callbacks.onDiagnostic(KeloControlDiagnostic(KeloControlDiagnostic::Phase::sessionEnded));
    client->callbacks.onConnection(std::make_shared<GatewayConnectionEvidence>(GatewayConnectionProtection::systemTLS));
    client->callbacks.onManaged(ManagedRelayUpdate{ManagedRelayUpdate::Ready{1}});
  }
  EXPECT_EQ(reported(), (std::vector<std::string>{"online", "event relay", "event timed", "diagnostic", "connection",
                                                  "managed"}));

  // A stop moves the generation too: the client it retired is not heard from either.
  onQueue([&] { registration->stop(); });
  EXPECT_EQ(reported(), (std::vector<std::string>{"no connection"}));
  made[1]->callbacks.onState(State::failed("late"));
  EXPECT_TRUE(reported().empty());
}

// Follows one client through its life. The first code is plain "online", and so is the same code
// with an address added; a different code is what makes "online, code changed". A failure and a
// stop both drop the connection first and then report the loss.
TEST_F(KeloGatewayRegistrationTest, TheClientsStatesBecomeOnlineRegisteringAndLost) {
  ASSERT_EQ(restart(), std::nullopt);
  reported();
  auto& client = *made[0];
  // Reads the code on the queue and hands it back to the test's thread.
  const auto code = [&] {
    std::optional<std::string> value;
    onQueue([&] { value = registration->accessCode(); });
    return value;
  };

  client.callbacks.onState(State::registering());
  client.callbacks.onState(State::online("123456789"));
  client.callbacks.onState(State::online("123456789", "198.51.100.7"));
  EXPECT_EQ(reported(), (std::vector<std::string>{"registering", "online", "online"}));
  EXPECT_EQ(code(), "123456789");
  onQueue([&] {
    EXPECT_EQ(registration->publicIP(), "198.51.100.7");
    // Sets an epoch so that the later check for nullopt shows it being cleared, not merely that it
    // was never set.
    registration->managedReady(4);
  });

  client.callbacks.onState(State::online("223456789"));
  EXPECT_EQ(reported(), (std::vector<std::string>{"online, code changed"}));
  onQueue([&] { EXPECT_EQ(registration->managedEpoch(), std::nullopt) << "a new code needs a new managed epoch"; });

  // The evidence of a verified TLS connection is what makes the registration trusted; being online
  // has not done so.
  client.callbacks.onConnection(std::make_shared<GatewayConnectionEvidence>(GatewayConnectionProtection::systemTLS));
  onQueue([&] {
    EXPECT_TRUE(registration->trusted());
    registration->managedReady(5);
  });
  client.callbacks.onState(State::failed("refused"));
  EXPECT_EQ(reported(), (std::vector<std::string>{"connection", "no connection", "lost gateway: refused"}));
  EXPECT_EQ(code(), std::nullopt);
  onQueue([&] {
    EXPECT_FALSE(registration->trusted());
    EXPECT_EQ(registration->managedEpoch(), std::nullopt);
  });

  // A stop after a failure is reported again in full. Its reason is the bare gateway_closed, while
  // a failure's text gets the prefix "gateway: ".
  client.callbacks.onState(State::stopped());
  EXPECT_EQ(reported(), (std::vector<std::string>{"no connection", "lost gateway_closed"}));
}

// The first restart replaces nobody, and the second, third and fourth retire one client each. The
// fourth therefore finds three retiring against a limit of two and is refused. By then the old
// client has already been let go, so the registration is left without one.
TEST_F(KeloGatewayRegistrationTest, TooManyReplacedClientsStillBusyRefuseTheNextStart) {
  ASSERT_EQ(restart(), std::nullopt);
  ASSERT_EQ(restart(), std::nullopt);
  ASSERT_EQ(restart(), std::nullopt);
  EXPECT_EQ(restart(), "gateway_quiescence_limit") << "three replaced clients, room for two";
  EXPECT_EQ(made.size(), 3u) << "no client is made once the limit is passed";
  onQueue([&] { EXPECT_EQ(registration->client(), nullptr); });
}

// A plan refused by start() differs from the quiescence limit: the client was made and is kept,
// along with the host of its plan.
TEST_F(KeloGatewayRegistrationTest, AClientThatRefusesThePlanIsReportedAndStaysCurrent) {
  refuseNextStart = true;
  EXPECT_EQ(restart(), "gateway_invalid_endpoint");
  onQueue([&] {
    EXPECT_NE(registration->client(), nullptr);
    EXPECT_EQ(registration->host(), "gateway.test");
  });
}

TEST_F(KeloGatewayRegistrationTest, SendsWithoutAClientCompleteNotReadyAtOnce) {
  // Filled by reference from the completions. Each send() returns after its block ran on the
  // queue, so a completion that came later than "at once" would show up as a missing result.
  std::vector<std::error_code> results;
  auto send = [&] {
    onQueue([&] {
      registration->send(GatewayEvent{"relay", JSONValue()}, [] { return true; }, false,
                         [&](std::error_code error) { results.push_back(error); });
    });
  };
  send();
  ASSERT_EQ(restart(), std::nullopt);
  send();
  onQueue([&] { registration->stop(); });
  send();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], GatewayTransportError::notReady);
  // An empty error_code converts to false: the send made while a client existed succeeded.
  EXPECT_FALSE(results[1]);
  EXPECT_EQ(results[2], GatewayTransportError::notReady);
  EXPECT_EQ(made[0]->sent.size(), 1u);
}

// Optional needs all three: the relay enabled, its own port, and TLS. An enabled relay that is not
// optional is required, and a required one without an epoch is unavailable.
TEST_F(KeloGatewayRegistrationTest, TheManagedRelayIsOptionalOnlyOnItsOwnPortOverVerifiedTLS) {
  struct Case {
    const char* name;
    bool enabled;
    GatewayDialPlan dial;
    bool optional;
  };
  const Case cases[] = {
      {"disabled", false, plan(KeloGatewayRegistration::managedOptionalPort, GatewayConnectionProtection::systemTLS),
       false},
      {"its port over TLS", true,
       plan(KeloGatewayRegistration::managedOptionalPort, GatewayConnectionProtection::systemTLS), true},
      {"its port in the clear", true, plan(KeloGatewayRegistration::managedOptionalPort), false},
      {"the protected port", true, plan(17985, GatewayConnectionProtection::systemTLS), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.enabled);
    restart(c.dial);
    onQueue([&] {
      EXPECT_EQ(registration->managedOptional(), c.optional);
      EXPECT_EQ(registration->managedRequired(), c.enabled && !c.optional);
      EXPECT_EQ(registration->managedUnavailable(), c.enabled && !c.optional) << "no epoch yet";
      // The steps build on each other. Waiting for a reconnection makes the relay unavailable in
      // all four rows, even the disabled one; a new epoch ends that, and preparing a restart
      // clears the epoch again.
      registration->markNeedsReconnect();
      EXPECT_TRUE(registration->managedUnavailable()) << "waiting for a reconnection";
      registration->managedReady(9);
      EXPECT_FALSE(registration->managedUnavailable());
      registration->prepareRestart(c.dial);
      EXPECT_EQ(registration->managedEpoch(), std::nullopt) << "a restart forgets the epoch";
    });
  }
}

TEST_F(KeloGatewayRegistrationTest, HostsNameTheObservationServiceOnlyOnATrustedRegistrationAtTheDefaultGateway) {
  make(false, "observe.test");
  GatewayDialPlan official = plan(KeloGatewayEndpoint::port, GatewayConnectionProtection::systemTLS);
  official.host = KeloGatewayEndpoint::host();
  ASSERT_EQ(restart(official), std::nullopt);
  // Refers to the client itself, not to the vector's slot, so it stays valid when the second
  // restart adds to `made`.
  auto& client = *made.back();
  const auto observer = [&] {
    std::optional<TCPPunchObservationEndpoint> value;
    onQueue([&] { value = registration->hostPunchObserver(); });
    return value;
  };
  EXPECT_EQ(observer(), std::nullopt) << "not registered";
  client.callbacks.onState(State::online("123456789"));
  EXPECT_EQ(observer(), std::nullopt) << "not trusted";
  client.callbacks.onConnection(std::make_shared<GatewayConnectionEvidence>(GatewayConnectionProtection::systemTLS));
  ASSERT_TRUE(observer());
  EXPECT_EQ(observer()->host, "observe.test");

  ASSERT_EQ(restart(plan()), std::nullopt);
  // This registration is online and has TLS evidence as well, so the gateway's address is the one
  // condition that fails.
  made.back()->callbacks.onState(State::online("123456789"));
  made.back()->callbacks.onConnection(
      std::make_shared<GatewayConnectionEvidence>(GatewayConnectionProtection::systemTLS));
  EXPECT_EQ(observer(), std::nullopt) << "another gateway has no official service";
}

}  // namespace
}  // namespace velmora
