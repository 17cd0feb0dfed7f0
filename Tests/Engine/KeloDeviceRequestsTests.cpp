/*
 * Checks when device requests, that is wakes and alias look-ups or changes, are sent, refused or
 * ended. The fixture builds a KeloDeviceRequests over a recording sender, a manual clock and a
 * settable situation, so no gateway takes part. A test sets the situation, makes a request through
 * a helper that drains the queue, then reads both the outcome and what the sender recorded.
 * Replies, failures and restarts are injected on that same queue.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "Devices/DeviceRequestsHarness.hpp"
#include "KeloMacCore/Engine/KeloDeviceRequests.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {

// Stays outside the unnamed namespace: GoogleTest finds PrintTo by argument-dependent lookup in
// the namespace of the error type, and that lookup does not reach into an unnamed namespace.
void PrintTo(GatewayWakeError error, std::ostream* out) { *out << name(error); }

namespace {

using namespace std::chrono_literals;
using test::Outcome;
using Situation = KeloDeviceRequests::Situation;
using AliasResult = std::expected<std::string, GatewayAliasError>;

// The two codes must differ, since a wake aimed at the device's own code is refused as
// invalidTarget before anything is sent.
constexpr std::string_view kOwn = "123456789";
constexpr std::string_view kTarget = "223456789";

// A registered engine on a trusted gateway with nothing else going on.
Situation idle() {
  return {.registered = true, .ownCode = std::string(kOwn), .trusted = true};
}

class KeloDeviceRequestsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The situation is handed over as a callback that copies it under the lock, so a later set()
    // reaches an owner that already exists. The tables rely on this: they call SetUp() first and
    // set() after it.
    requests = KeloDeviceRequests::make({.queue = queue,
                                         .situation = [this] {
                                           std::lock_guard guard(lock);
                                           return situation;
                                         },
                                         .send = sender.send(),
                                         .hardwareID = "device-1",
                                         .passwordPrefix = "kelo-alias-1",
                                         .clock = &clock});
  }
  // Work still queued can use the fixture's situation, sender and clock, so it is drained while
  // those members are alive.
  void TearDown() override { test::drain(queue); }

  void set(Situation now) {
    std::lock_guard guard(lock);
    situation = std::move(now);
  }

  // The drain lets the queued request be decided before the caller counts sends or polls the
  // outcome with a zero wait.
  Outcome<GatewayWakeResult> wake(std::string target = std::string(kTarget)) {
    Outcome<GatewayWakeResult> outcome;
    requests->requestWake(std::move(target), UUID(), outcome.completion());
    test::drain(queue);
    return outcome;
  }
  Outcome<AliasResult> lookup() {
    Outcome<AliasResult> outcome;
    requests->resolveAlias("office", UUID(), outcome.completion());
    test::drain(queue);
    return outcome;
  }
  Outcome<AliasResult> change() {
    Outcome<AliasResult> outcome;
    requests->changeAlias("office", "secret", GatewayAliasMutation::set, UUID(), outcome.completion());
    test::drain(queue);
    return outcome;
  }
  // Hands the event over on the owner's queue and returns whether the owner claimed it, which is
  // separate from whether a pending request was completed.
  bool receive(const GatewayEvent& event) {
    bool taken = false;
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { taken = requests->receive(event); }));
    return taken;
  }

  // Members are destroyed in reverse order, so the fixture lets go of requests before the
  // situation, lock, sender, clock and queue it was built on. Keep requests last.
  DispatchQueue queue{"test.device.requests"};
  ManualClock clock;
  test::RecordingSender sender;
  std::mutex lock;
  Situation situation = idle();
  std::shared_ptr<KeloDeviceRequests> requests;
};

TEST_F(KeloDeviceRequestsTest, AWakeRequestGoesOutOnlyWhenNothingElseHoldsTheEngine) {
  struct Case {
    const char* name;
    Situation situation;
    std::string target;
    std::optional<GatewayWakeError> refusal;
  };
  // Builds a row that differs from idle() in one respect, so a refusal can be put down to that one
  // change.
  auto with = [](auto change) {
    Situation s = idle();
    change(s);
    return s;
  };
  const std::string target(kTarget);
  const Case cases[] = {
      {"idle", idle(), target, std::nullopt},
      {"not registered", Situation{}, target, GatewayWakeError::unavailable},
      {"managed relay not ready", with([](Situation& s) { s.managedUnavailable = true; }), target,
       GatewayWakeError::unavailable},
      {"own code", idle(), std::string(kOwn), GatewayWakeError::invalidTarget},
      {"untrusted gateway", with([](Situation& s) { s.trusted = false; }), target,
       GatewayWakeError::unprotectedConnection},
      {"viewer negotiating", with([](Situation& s) { s.viewerHeld = true; }), target, GatewayWakeError::busy},
      {"streaming", with([](Situation& s) { s.streaming = true; }), target, GatewayWakeError::busy},
      {"hosting", with([](Situation& s) { s.hostsBusy = true; }), target, GatewayWakeError::busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh owner: each send counts against the connection and the spacing
    set(c.situation);
    // SetUp() replaces the owner but not the sender, whose count runs on across rows; only the
    // difference from this value is meaningful.
    const std::size_t before = sender.count();
    auto outcome = wake(c.target);
    if (c.refusal) {
      ASSERT_TRUE(outcome.ready());
      EXPECT_EQ(outcome.get(), std::unexpected(*c.refusal));
      EXPECT_EQ(sender.count(), before);
    } else {
      // Nobody answers here, so an accepted request shows as still pending with exactly one more
      // message sent.
      EXPECT_FALSE(outcome.ready(0ms));
      EXPECT_EQ(sender.count(), before + 1);
      EXPECT_EQ(sender.last().event, "wakeOnLan");
    }
  }
}

// Streaming and an untrusted gateway separate the two kinds: a look-up still goes out, while a
// change is refused as busy or unprotectedConnection. The other refusing rows stop both alike.
TEST_F(KeloDeviceRequestsTest, AliasChangesAskMoreOfTheConnectionThanLookUps) {
  struct Case {
    const char* name;
    Situation situation;
    std::optional<GatewayAliasError> lookupRefusal;
    std::optional<GatewayAliasError> changeRefusal;
  };
  auto with = [](auto change) {
    Situation s = idle();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"idle", idle(), std::nullopt, std::nullopt},
      {"not registered", Situation{}, GatewayAliasError::unavailable, GatewayAliasError::unavailable},
      {"managed relay not ready", with([](Situation& s) { s.managedUnavailable = true; }),
       GatewayAliasError::unavailable, GatewayAliasError::unavailable},
      {"untrusted gateway", with([](Situation& s) { s.trusted = false; }), std::nullopt,
       GatewayAliasError::unprotectedConnection},
      {"streaming", with([](Situation& s) { s.streaming = true; }), std::nullopt, GatewayAliasError::busy},
      {"viewer negotiating", with([](Situation& s) { s.viewerHeld = true; }), GatewayAliasError::busy,
       GatewayAliasError::busy},
      {"hosting", with([](Situation& s) { s.hostsBusy = true; }), GatewayAliasError::busy, GatewayAliasError::busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each kind gets its own owner. In the idle row the look-up stays pending, and a shared owner
    // would still hold it when the change is made.
    for (const bool changing : {false, true}) {
      SetUp();
      set(c.situation);
      const std::size_t before = sender.count();
      const auto refusal = changing ? c.changeRefusal : c.lookupRefusal;
      auto outcome = changing ? change() : lookup();
      if (refusal) {
        ASSERT_TRUE(outcome.ready());
        EXPECT_EQ(outcome.get(), std::unexpected(*refusal)) << (changing ? "change" : "look-up");
      } else {
        EXPECT_FALSE(outcome.ready(0ms)) << (changing ? "change" : "look-up");
        EXPECT_EQ(sender.count(), before + 1);
      }
    }
  }
}

TEST_F(KeloDeviceRequestsTest, APendingAliasRequestAndAPendingWakeKeepEachOtherOut) {
  auto pendingLookup = lookup();
  ASSERT_FALSE(pendingLookup.ready(0ms));
  EXPECT_EQ(wake().get(), std::unexpected(GatewayWakeError::busy));

  // The id is built the same way as the one lookup() passed, so this names the pending look-up.
  // Ending it also frees the owner, which the accepted wake below depends on.
  requests->cancelAliasLookup(UUID());
  EXPECT_EQ(pendingLookup.get(), std::unexpected(GatewayAliasError::cancelled));

  auto pendingWake = wake();
  ASSERT_FALSE(pendingWake.ready(0ms));
  EXPECT_EQ(lookup().get(), std::unexpected(GatewayAliasError::busy));
  EXPECT_EQ(change().get(), std::unexpected(GatewayAliasError::busy));
}

TEST_F(KeloDeviceRequestsTest, TakesOnlyTheAliasAndWakeRepliesAndEndsTheWaitsTheyAnswer) {
  auto pendingWake = wake();
  ASSERT_EQ(sender.count(), 1u);
  // Taken from the message actually sent, so the reply below matches whatever id the owner put
  // there.
  const std::string requestID = *sender.last().data.findString("requestId");

  // These events carry the right request id, so only their names can be the reason they are turned
  // down.
  for (const char* other : {"session_init", "error", "managedRelay.ready", "relay_session_ack"})
    EXPECT_FALSE(receive(GatewayEvent{other, JSONValue::Object{{"requestId", requestID}}})) << other;
  EXPECT_FALSE(pendingWake.ready(0ms));

  EXPECT_TRUE(receive(GatewayEvent{"wakeOnLan", JSONValue::Object{{"requestId", requestID},
                                                                  {"targetUniqueId", std::string(kTarget)},
                                                                  {"ok", true},
                                                                  {"proxyCandidates", 2}}}));
  // The reply's proxyCandidates value of 2 comes back as the result of the wake.
  EXPECT_EQ(pendingWake.get(), GatewayWakeResult(2));

  // No alias request is pending and the bodies are empty, yet the events are claimed: the name
  // alone decides that.
  for (const char* alias : {"alias.resolve", "alias.set", "alias.delete"})
    EXPECT_TRUE(receive(GatewayEvent{alias, JSONValue::Object{}})) << alias;
}

TEST_F(KeloDeviceRequestsTest, AGatewayRestartFailsTheWaitsWithTheReasonGiven) {
  auto pendingLookup = lookup();
  // The caller picks the error the alias waits end with, whereas gatewayRestarted() below takes
  // none and the wake ends as unavailable.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { requests->failAliases(GatewayAliasError::unavailable); }));
  EXPECT_EQ(pendingLookup.get(), std::unexpected(GatewayAliasError::unavailable));

  auto pendingWake = wake();
  ASSERT_FALSE(pendingWake.ready(0ms));
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { requests->gatewayRestarted(); }));
  EXPECT_EQ(pendingWake.get(), std::unexpected(GatewayWakeError::unavailable));
  // Starts as true so that the final check passes only if the query really ran and found neither
  // kind pending.
  bool pending = true;
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { pending = requests->wakePending() || requests->aliasPending(); }));
  EXPECT_FALSE(pending);
}

}  // namespace
}  // namespace velmora
