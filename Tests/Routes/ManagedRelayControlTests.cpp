/*
 * Drives one managed relay control by hand and checks what comes out of it. Gateway events go in
 * through receive and receiveSession, calls such as begin, approve and retire act on it directly,
 * and the messages and updates it produces land in two vectors that the assertions read back. Most
 * cases follow the same path: register an epoch, prepare a session, as viewer after a begin or as
 * host together with a relayed request, approve it if hosting, then deliver a grant and take it.
 * Time moves when a test advances the manual clock. The last two tests cover how a host reads a
 * relayed request and how it matches a password proof.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Gateway/GatewayConnectionEvidence.hpp"
#include "KeloMacCore/Routes/ManagedRelayControl.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayHostRequest.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Object = JSONValue::Object;
using E = ManagedRelayControlError;

// Both codes have nine digits and differ. The refusal tables below show that eight-digit,
// ten-digit and equal codes are turned away, so changing these values can break unrelated tests.
constexpr std::uint32_t kMe = 111'111'111;
constexpr std::uint32_t kPeer = 222'222'222;
// Bindings and the boot id are 32 lower-case hex characters and the token is 64. The refusal rows
// break exactly these forms with upper case or a missing character.
const std::string kBinding = std::string(32, 'a');
const std::string kOtherBinding = std::string(32, 'b');
const std::string kToken = std::string(64, 'c');
const std::string kBoot = std::string(32, 'd');

// Resolver handed to every control here. A grant must name the host this returns for its node:
// relay-91 goes with relay-91.test, and the same node with relay-78.test is refused.
std::string nodeHost(UnifiedKeloRelayNode node) { return std::string(rawValue(node)) + ".test"; }

// One control on a verified gateway connection, its sends and updates recorded, its time by hand.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Starts over with a new control and empty records. The clock and the store are kept, so a test
  // that calls this halfway goes on at the time it had already reached.
  void make(GatewayConnectionProtection protection = GatewayConnectionProtection::systemTLS,
            std::shared_ptr<const KeloIncomingPolicy> policy = std::make_shared<const KeloIncomingPolicy>()) {
    // The old control goes before the vectors are cleared, because its callbacks write into them.
    // Anything it might emit while being destroyed is then wiped too.
    control.reset();
    sent.clear();
    updates.clear();
    // The fixture keeps its own pointer to the evidence so that a test can end the connection
    // under a running control with deactivate.
    evidence = std::make_shared<GatewayConnectionEvidence>(protection);
    ManagedRelayControlContext context;
    context.code = kMe;
    context.evidence = evidence;
    context.hostPolicy = std::move(policy);
    context.e2e = &store;
    context.send = [this](GatewayEvent event) { sent.push_back(std::move(event)); };
    context.update = [this](ManagedRelayUpdate update) { updates.push_back(std::move(update)); };
    auto made = ManagedRelayControl::make(std::move(context), nodeHost, clock);
    ASSERT_TRUE(made);
    control = std::move(*made);
  }

  // Nanoseconds on the manual clock, the unit the control takes for arrival times. Twenty seconds
  // is 20'000'000'000.
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(std::chrono::nanoseconds(clock.now().time_since_epoch()).count());
  }
  // Delivers an event as if it arrived at the given time, or now when none is given. GrantRefusals
  // uses the argument to hand over a grant that is already 20 s old.
  void receive(const std::string& name, JSONValue data, std::optional<std::uint64_t> at = std::nullopt) {
    control->receive(GatewayEvent{name, std::move(data)}, at.value_or(now()));
  }
  // The epoch given here is this device's own. Later prepares, requests and grants must carry it
  // on the side this device plays, or they are refused with wrongScope.
  void registered(std::uint64_t epoch) {
    receive("managedRelay.registered",
            Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kMe}, {"connectionEpoch", static_cast<std::int64_t>(epoch)}});
  }
  // Each epoch belongs to the code on the same side. With this device as viewer, its own epoch
  // therefore goes last: host kPeer with 9, viewer kMe with 1.
  static Object prepareData(const std::string& binding, std::uint32_t sid, std::uint32_t host, std::uint32_t viewer,
                            std::uint64_t hostEpoch, std::uint64_t viewerEpoch) {
    return Object{{"protocol", "kelo-json-tls-v1"}, {"binding", binding},   {"sessionId", sid},
                  {"hostCode", host},               {"viewerCode", viewer}, {"epochs", Object{{"host", static_cast<std::int64_t>(hostEpoch)}, {"viewer", static_cast<std::int64_t>(viewerEpoch)}}}};
  }
  // This device as host (epoch 1), the peer as viewer (epoch 9).
  void hostPrepare(std::uint32_t sid, const std::string& binding = kBinding) {
    // The 9 is an arbitrary epoch for the peer. What matters is that the prepare, the request and
    // the grant agree on it; a grant saying 8 is refused in GrantRefusals.
    receive("managedRelay.prepare", prepareData(binding, sid, kMe, kPeer, 1, 9));
  }
  // A relayed request as the host receives it. Session and codes appear twice, at the top level
  // and in the context, and both must match, so a test that changes one has to change the other.
  static Object requestData(std::uint32_t sid, std::uint64_t hostEpoch = 1) {
    return Object{{"kind", "session.init"},
                  {"route", "relay"},
                  {"transport", "tcp"},
                  {"managedRelayProtocol", "kelo-json-tls-v1"},
                  {"managedRelayContext", Object{{"protocol", "kelo-json-tls-v1"},
                                                 {"sessionId", sid},
                                                 {"hostCode", kMe},
                                                 {"viewerCode", kPeer},
                                                 {"epochs", Object{{"host", static_cast<std::int64_t>(hostEpoch)}, {"viewer", 9}}}}},
                  {"srcUniqueId", kPeer},
                  {"destUniqueId", kMe},
                  {"sessionId", sid},
                  {"pskHex", ""}};
  }
  // The result says that the control took the event, not that it accepted the request. The
  // conflicting request in ADifferentRequestUnderTheSameKeyEndsBoth also returns true and is
  // rejected through an update.
  bool hostRequest(std::uint32_t sid) {
    return control->receiveSession(GatewayEvent{"relay", requestData(sid)}, now());
  }
  // A grant that fits an entry made by hostPrepare or viewerPrepared. The room id is "kelo-" plus
  // the binding, which ties the grant to its entry, and 20 s is the longest lifetime accepted,
  // since 21 is refused.
  static Object grantData(const std::string& role, std::uint32_t sid, std::uint32_t host, std::uint32_t viewer,
                          std::uint64_t hostEpoch, std::uint64_t viewerEpoch, const std::string& binding = kBinding) {
    return Object{{"protocol", "kelo-json-tls-v1"},
                  {"role", role},
                  {"sessionId", sid},
                  {"hostCode", host},
                  {"viewerCode", viewer},
                  {"epochs", Object{{"host", static_cast<std::int64_t>(hostEpoch)}, {"viewer", static_cast<std::int64_t>(viewerEpoch)}}},
                  {"roomId", "kelo-" + binding},
                  {"token", kToken},
                  {"port", 43443},
                  {"channel", 0},
                  {"ttlSeconds", 20},
                  {"bootId", kBoot},
                  {"nodeId", "relay-91"},
                  {"host", "relay-91.test"}};
  }
  // A viewer session of this device with the peer as host: begun, prepared.
  void viewerPrepared(std::uint32_t sid, const std::string& binding = kBinding) {
    // The begin has to come first: a viewer prepare for a session this device did not ask for is
    // refused with wrongScope.
    ASSERT_TRUE(control->begin(kPeer, sid, true));
    receive("managedRelay.prepare", prepareData(binding, sid, kPeer, kMe, 9, 1));
  }
  // A host session prompted and approved.
  std::shared_ptr<const ManagedRelayPrompt> approvedHost(std::uint32_t sid, bool input = false) {
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
    // void. A missing prompt gives null, which callers check before using it.
    hostPrepare(sid);
    EXPECT_TRUE(hostRequest(sid));
    auto prompt = lastPrompt();
    EXPECT_TRUE(prompt);
    if (!prompt) return nullptr;
    EXPECT_TRUE(control->approve(prompt->id, input));
    return prompt;
  }
  // Searches from the newest update backwards, since other updates may follow the prompt. Null
  // means that none arrived since the updates were last cleared.
  std::shared_ptr<const ManagedRelayPrompt> lastPrompt() const {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
      if (const auto* prepared = std::get_if<ManagedRelayUpdate::Prepared>(&it->value)) return prepared->prompt;
    }
    return nullptr;
  }
  // The pointer shares ownership, so a grant fetched here stays usable after the updates are
  // cleared.
  std::shared_ptr<ManagedRelayGrant> lastGrant() const {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it) {
      if (const auto* granted = std::get_if<ManagedRelayUpdate::Grant>(&it->value)) return granted->grant;
    }
    return nullptr;
  }
  // Looks at the very last update and no further. A rejection followed by another update is not
  // found, so an expectation on it also says that nothing came afterwards.
  std::optional<E> lastRejection() const {
    if (updates.empty()) return std::nullopt;
    if (const auto* rejected = std::get_if<ManagedRelayUpdate::Rejected>(&updates.back().value)) return rejected->error;
    return std::nullopt;
  }
  std::size_t sentNamed(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const GatewayEvent& event) { return event.event == name; }));
  }

  ManualClock clock;
  SessionE2EStore store;
  std::shared_ptr<GatewayConnectionEvidence> evidence;
  std::vector<GatewayEvent> sent;
  std::vector<ManagedRelayUpdate> updates;
  // Declared last so that it is destroyed first, while the clock, the store and the vectors its
  // callbacks write to still exist.
  std::unique_ptr<ManagedRelayControl> control;
};

// System TLS on a live connection is the one combination accepted. A pinned anchor is refused just
// like plain TCP, and so is a connection that has already ended.
TEST_F(ControlTest, OnlyAVerifiedConnectionMakesAControl) {
  struct Row {
    const char* name;
    GatewayConnectionProtection protection;
    bool active;
    bool made;
  };
  const Row rows[] = {
      {"system TLS", GatewayConnectionProtection::systemTLS, true, true},
      {"TLS against a pinned anchor", GatewayConnectionProtection::pinnedTLS, true, false},
      {"plain TCP", GatewayConnectionProtection::legacyTCP, true, false},
      {"ended connection", GatewayConnectionProtection::systemTLS, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Callbacks, policy and store are left unset. Making a control does not need them, so the
    // outcome depends on the evidence alone.
    ManagedRelayControlContext context;
    context.code = kMe;
    context.evidence = std::make_shared<GatewayConnectionEvidence>(row.protection);
    if (!row.active) context.evidence->deactivate();
    auto made = ManagedRelayControl::make(std::move(context), nodeHost, clock);
    EXPECT_EQ(made.has_value(), row.made);
    if (!made) {
      EXPECT_EQ(made.error(), E::untrustedChannel);
    }
  }
}

TEST_F(ControlTest, RegistrationEpochs) {
  // Before the first registration there is no epoch to open a session in, so even a well-formed
  // begin gets notReady.
  EXPECT_EQ(control->begin(kPeer, 1, true).error(), E::notReady);
  registered(5);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0], ManagedRelayUpdate{ManagedRelayUpdate::Ready{5}});
  EXPECT_TRUE(control->currentRegistrationLease());
  registered(5);  // the current one again: nothing
  EXPECT_EQ(updates.size(), 1u);

  // A session of epoch 5, then a new epoch: it ends with wrongScope before the new ready.
  ASSERT_TRUE(control->begin(kPeer, 7, false));
  // Held across the epoch change to show that a lease stops holding when its epoch ends, even
  // though the caller still owns the object.
  auto oldLease = control->currentRegistrationLease();
  registered(6);
  ASSERT_EQ(updates.size(), 3u);
  // The order matters to a listener: sessions of the old epoch are reported as ended before the
  // new epoch is announced, so the two do not mix.
  EXPECT_EQ(updates[1], (ManagedRelayUpdate{ManagedRelayUpdate::Ended{7, E::wrongScope}}));
  EXPECT_EQ(updates[2], ManagedRelayUpdate{ManagedRelayUpdate::Ready{6}});
  EXPECT_FALSE(oldLease->holds());
  EXPECT_TRUE(control->begin(kPeer, 7, false)) << "a session id of the old epoch is free again";

  // An epoch seen before but not current: refused, the control stays up.
  registered(5);
  EXPECT_EQ(lastRejection(), E::wrongScope);
  EXPECT_FALSE(control->stopped());
  // The repeated 5 neither rolls the control back nor disturbs epoch 6.
  EXPECT_EQ(control->epoch(), 6u);
}

// Unlike a well-formed but outdated epoch, which is just refused, a registration with the wrong
// shape or scope shuts the control down for good.
TEST_F(ControlTest, AMalformedRegistrationStopsTheControl) {
  struct Row {
    const char* name;
    Object data;
  };
  // Each row has one thing wrong. The key set must match exactly, the epoch must be a number and
  // not text, and its range is 1 to 2^53-1, so 0 and 9007199254740992 fall just outside.
  const Row rows[] = {
      {"extra key", Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kMe}, {"connectionEpoch", 1}, {"x", 1}}},
      {"other device", Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kPeer}, {"connectionEpoch", 1}}},
      {"epoch 0", Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kMe}, {"connectionEpoch", 0}}},
      {"epoch 2^53", Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kMe}, {"connectionEpoch", 9007199254740992}}},
      {"epoch as text", Object{{"protocol", "kelo-json-tls-v1"}, {"accessCode", kMe}, {"connectionEpoch", "1"}}},
      {"other protocol", Object{{"protocol", "kelo-json-tls-v2"}, {"accessCode", kMe}, {"connectionEpoch", 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row stops its control, so the next one needs a new one.
    make();
    updates.clear();
    receive("managedRelay.registered", row.data);
    EXPECT_EQ(lastRejection(), E::wrongScope);
    EXPECT_TRUE(control->stopped());
    registered(1);  // a stopped control never becomes ready again
    EXPECT_FALSE(control->epoch());
  }
}

// Epochs already seen are remembered, as the refusal of a repeated 5 shows, and that memory is
// bounded: 64 different epochs pass and the next one stops the control with notReady.
TEST_F(ControlTest, TheSixtyFifthEpochStopsTheControl) {
  for (std::uint64_t epoch = 1; epoch <= 64; ++epoch) registered(epoch);
  EXPECT_FALSE(control->stopped());
  registered(65);
  EXPECT_TRUE(control->stopped());
  EXPECT_EQ(lastRejection(), E::notReady);
}

TEST_F(ControlTest, BeginRefusals) {
  registered(1);
  struct Row {
    const char* name;
    std::uint32_t host;
    std::uint32_t sid;
    E error;
  };
  // The middle rows sit right at the edges of the nine-digit range: 99'999'999 is the largest
  // eight-digit number and 1'000'000'000 the smallest with ten.
  const Row rows[] = {
      {"own code", kMe, 5, E::wrongScope},
      {"eight digits", 99'999'999, 5, E::wrongScope},
      {"ten digits", 1'000'000'000, 5, E::wrongScope},
      {"session 0", kPeer, 0, E::wrongScope},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(control->begin(row.host, row.sid, true).error(), row.error);
  }
  // A refused begin must not reach the gateway, which would otherwise prepare a session this
  // device does not expect.
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(control->begin(kPeer, 5, true));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "managedRelay.begin");
  EXPECT_EQ(sent[0].data, (JSONValue(Object{{"hostCode", kPeer}, {"sessionId", 5}})));
  EXPECT_EQ(control->begin(kPeer, 5, true).error(), E::busy) << "still expected";
  // Ending the request locally reports no reason. The id still stays used until the next epoch, so
  // the last begin gets busy although nothing is open any more.
  control->endViewerRequest(5);
  EXPECT_EQ(updates.back(), (ManagedRelayUpdate{ManagedRelayUpdate::Ended{5, std::nullopt}}));
  EXPECT_EQ(control->begin(kPeer, 5, true).error(), E::busy) << "used once in this epoch";
}

TEST_F(ControlTest, OpenSessionAndIdentifierLimits) {
  registered(1);
  // Two limits are at work here: 128 requests open at once, answered with busy, and a total of
  // identifiers per epoch, answered with notReady. Ending a request gives back the first but not
  // the second.
  for (std::uint32_t sid = 1; sid <= 128; ++sid) ASSERT_TRUE(control->begin(kPeer, sid, false)) << sid;
  EXPECT_EQ(control->begin(kPeer, 129, false).error(), E::busy) << "128 open";
  control->endViewerRequest(128);
  EXPECT_TRUE(control->begin(kPeer, 129, false)) << "127 open again";

  // Fill the identifiers of the epoch: 4096 tracked ids in all.
  control->endPendingViewers(std::nullopt);
  // The condition asks about the id after the one to be begun, and turns false once the epoch has
  // no room for a new id. 129 ids are used already, so with a limit of 4096 the loop begins 200 to
  // 4166.
  for (std::uint32_t sid = 200; control->identifierAvailable(sid + 1); ++sid) {
    ASSERT_TRUE(control->begin(kPeer, sid, false));
    // Keeps the number of open requests at 100 or fewer, below the limit of 128, so that the loop
    // is stopped by the identifiers and not by open sessions.
    if (sid % 100 == 0) control->endPendingViewers(std::nullopt);
  }
  std::uint32_t open = 0;
  // Finds a request that survived the last clean-up; ended ones give no lease. If the loop stops
  // after 4166, the ones from 4101 on are still open.
  for (std::uint32_t sid = 1; sid < 10'000; ++sid) {
    if (control->viewerRequestLease(sid, kPeer)) {
      open = sid;
      break;
    }
  }
  ASSERT_NE(open, 0u);
  EXPECT_EQ(control->begin(kPeer, 50'000, false).error(), E::notReady) << "no identifier left";
  // The duplicate check runs before the one for free identifiers, so a known open id gets busy
  // where a new id gets notReady.
  EXPECT_EQ(control->begin(kPeer, open, false).error(), E::busy) << "a still-expected id reaches the duplicate check";
}

TEST_F(ControlTest, ABegunRequestExpiresAfterThirtySeconds) {
  registered(1);
  ASSERT_TRUE(control->begin(kPeer, 3, false));
  auto lease = control->viewerRequestLease(3, kPeer);
  ASSERT_TRUE(lease);
  // At 29 s the request is still expected, at exactly 30 s it is gone. The control is driven by
  // tick, so each advance is followed by one.
  clock.advance(29s);
  control->tick();
  EXPECT_EQ(control->expectedCount(), 1u);
  clock.advance(1s);
  control->tick();
  EXPECT_EQ(updates.back(), (ManagedRelayUpdate{ManagedRelayUpdate::Ended{3, E::expired}}));
  EXPECT_FALSE(lease->holds());
}

TEST_F(ControlTest, PrepareRefusals) {
  registered(1);
  // Gives the table one open viewer request, session 40 with kPeer as host. Without it the rows
  // about viewer prepares would all fail for lack of a begin.
  ASSERT_TRUE(control->begin(kPeer, 40, false));
  struct Row {
    const char* name;
    Object data;
    E error;
  };
  // This device registered with epoch 1, so the first two rows, which put 1 on the peer's side and
  // 9 on its own, must fail. The last row is a valid host prepare whose session id and peer are
  // already taken by this device's own request, hence busy and not wrongScope.
  const Row rows[] = {
      {"host named with this device's viewer epoch", prepareData(kBinding, 41, kMe, kPeer, 9, 1), E::wrongScope},
      {"viewer named with this device's host epoch", prepareData(kBinding, 40, kPeer, kMe, 1, 9), E::wrongScope},
      {"viewer prepare without a begin", prepareData(kBinding, 42, kPeer, kMe, 9, 1), E::wrongScope},
      {"viewer prepare naming another host", prepareData(kBinding, 40, 333'333'333, kMe, 9, 1), E::wrongScope},
      {"upper-case binding", prepareData(std::string(32, 'A'), 41, kMe, kPeer, 1, 9), E::wrongScope},
      {"equal codes", prepareData(kBinding, 41, kMe, kMe, 1, 1), E::wrongScope},
      {"collides with this device's own request", prepareData(kBinding, 40, kMe, kPeer, 1, 9), E::busy},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    updates.clear();
    receive("managedRelay.prepare", row.data);
    EXPECT_EQ(lastRejection(), row.error);
    // A refused prepare leaves nothing behind, so the rows do not influence each other.
    EXPECT_EQ(control->entryCount(), 0u);
  }
  // The collision makes the peer's ends for that id ambiguous: they are swallowed.
  EXPECT_TRUE(control->receiveSession(
      GatewayEvent{"relay", Object{{"kind", "session.end"}, {"srcUniqueId", kPeer}, {"destUniqueId", kMe}, {"sessionId", 40}}},
      now()));
}

TEST_F(ControlTest, RepeatedAndConflictingPrepares) {
  registered(1);
  hostPrepare(50);
  EXPECT_EQ(control->entryCount(), 1u);
  // Cleared so that silence can be told apart from updates of the first prepare.
  updates.clear();
  hostPrepare(50);
  EXPECT_TRUE(updates.empty()) << "the same prepare again is accepted silently";
  // A binding belongs to one session. This conflict is reported as wrongScope although a host
  // entry is also open, while the next prepare, with a binding and session of its own, gets busy.
  receive("managedRelay.prepare", prepareData(kBinding, 51, kMe, kPeer, 1, 9));
  EXPECT_EQ(lastRejection(), E::wrongScope) << "same binding, other session";
  hostPrepare(52, kOtherBinding);
  EXPECT_EQ(lastRejection(), E::busy) << "one host entry at a time";
}

TEST_F(ControlTest, ARetiredBindingIsRefusedForTwoMinutes) {
  registered(1);
  hostPrepare(60);
  control->retire(kBinding, std::nullopt, true);
  // After 100 s both the session id and the binding are still blocked. Using id 60 and then 61
  // separates the two checks by their errors.
  clock.advance(100s);
  hostPrepare(60);
  EXPECT_EQ(lastRejection(), E::wrongScope) << "the retired session id is refused first";
  hostPrepare(61);
  EXPECT_EQ(lastRejection(), E::busy) << "binding retired 100 s ago";
  // 100 s plus 21 s passes the two minutes. Session 61 can be tried again because its earlier
  // refusal did not use up the id.
  clock.advance(21s);
  updates.clear();
  hostPrepare(61);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(control->entryCount(), 1u);
}

TEST_F(ControlTest, BindingsEndedByANewEpochStayRetired) {
  // The new epoch retires every entry by its own key; each binding must still be remembered.
  registered(1);
  hostPrepare(70, kBinding);
  viewerPrepared(71, kOtherBinding);
  ASSERT_EQ(control->entryCount(), 2u);
  // The epoch change ends a host entry and a viewer entry in one go, so both kinds are covered.
  registered(2);
  ASSERT_EQ(control->entryCount(), 0u);
  EXPECT_EQ(control->retiredCount(), 2u);
  for (const auto& binding : {kBinding, kOtherBinding}) {
    SCOPED_TRACE(binding);
    // Everything else about this prepare is valid: the new epoch 2, an unused session and no open
    // entry. Busy can then only come from the remembered binding.
    receive("managedRelay.prepare", prepareData(binding, 72, kMe, kPeer, 2, 9));
    EXPECT_EQ(lastRejection(), E::busy);
  }
}

TEST_F(ControlTest, TheHostIsPromptedOnceBothThePrepareAndTheRequestArrived) {
  // The prepare and the request reach the host independently, so both orders must lead to the same
  // single prompt.
  for (bool requestFirst : {true, false}) {
    SCOPED_TRACE(requestFirst ? "request first" : "prepare first");
    make();
    registered(1);
    if (requestFirst) {
      EXPECT_TRUE(hostRequest(70));
      EXPECT_FALSE(lastPrompt());
      hostPrepare(70);
    } else {
      hostPrepare(70);
      EXPECT_FALSE(lastPrompt());
      EXPECT_TRUE(hostRequest(70));
    }
    auto prompt = lastPrompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->role, ManagedRelayRole::host);
    EXPECT_EQ(prompt->sessionID, 70u);
    EXPECT_EQ(prompt->viewerCode, kPeer);
    // Counts the prompts instead of looking for one, so that a second prompt for the same session
    // would fail the test.
    const auto prompts = std::count_if(updates.begin(), updates.end(), [](const ManagedRelayUpdate& u) {
      return std::holds_alternative<ManagedRelayUpdate::Prepared>(u.value);
    });
    EXPECT_EQ(prompts, 1);
    // The same request again changes nothing.
    EXPECT_TRUE(hostRequest(70));
    // A repeated request must not open a second entry beside the first.
    EXPECT_EQ(control->entryCount(), 1u);
  }
}

TEST_F(ControlTest, ADifferentRequestUnderTheSameKeyEndsBoth) {
  registered(1);
  hostPrepare(71);
  ASSERT_TRUE(hostRequest(71));
  auto changed = requestData(71);
  // One additional key is enough. The control compares what the request says and not just its
  // viewer and session, so a request cannot be swapped under a prompt already on screen.
  changed["approval_resume"] = Object{{"version", 2}};
  EXPECT_TRUE(control->receiveSession(GatewayEvent{"relay", changed}, now()));
  EXPECT_EQ(lastRejection(), E::wrongScope);
  EXPECT_EQ(control->entryCount(), 0u);
  // The entry and the stored request go together; if either stayed, it could pair up with a later
  // message for the same session.
  EXPECT_EQ(control->hostRequestCount(), 0u);
  EXPECT_EQ(sentNamed("managedRelay.end"), 1u);
}

TEST_F(ControlTest, Approval) {
  registered(1);
  auto prompt = approvedHost(80, true);
  ASSERT_TRUE(prompt);
  ASSERT_EQ(sentNamed("managedRelay.authorize"), 1u);
  EXPECT_EQ(sent.back().data, (JSONValue(Object{{"binding", kBinding}, {"sessionId", 80}})));
  // An approval works once per prompt. A second one is refused and does not send another
  // authorize.
  EXPECT_EQ(control->approve(prompt->id, true).error(), E::wrongScope) << "twice";
  // After approval the entry lives until 120 s from its creation.
  clock.advance(119s);
  control->tick();
  EXPECT_EQ(control->entryCount(), 1u);
  // 119 s plus 1 s reaches the 120 s limit exactly, and the entry is already gone at that moment.
  // The update carries the prompt, so a listener can tell which session ended.
  clock.advance(1s);
  control->tick();
  EXPECT_EQ(control->entryCount(), 0u);
  EXPECT_EQ(updates.back(), (ManagedRelayUpdate{ManagedRelayUpdate::SessionEnded{prompt, E::expired}}));

  // Not approved within 30 s: too late.
  make();
  registered(1);
  hostPrepare(81);
  ASSERT_TRUE(hostRequest(81));
  auto late = lastPrompt();
  // No tick follows, so approve has to check the time itself. At exactly 30 s it is already too
  // late.
  clock.advance(30s);
  EXPECT_EQ(control->approve(late->id, false).error(), E::wrongScope);
}

TEST_F(ControlTest, GrantRefusals) {
  registered(1);
  auto prompt = approvedHost(90);
  ASSERT_TRUE(prompt);
  // The rows alter one field of this grant at a time, so each refusal can be put down to that
  // field.
  const Object good = grantData("host", 90, kMe, kPeer, 1, 9);
  struct Row {
    const char* name;
    std::string key;
    JSONValue value;
  };
  // The ttl rows frame the accepted range of 1 to 20 s. Role, session and epochs must repeat what
  // the entry holds, and the room must lead to an existing entry.
  const Row rows[] = {
      {"ttl 21", "ttlSeconds", 21},
      {"ttl 0", "ttlSeconds", 0},
      {"port 443", "port", 443},
      {"channel 1", "channel", 1},
      {"upper-case token", "token", std::string(64, 'C')},
      {"short boot id", "bootId", std::string(31, 'd')},
      {"another node's host", "host", "relay-78.test"},
      {"unknown node", "nodeId", "relay-1"},
      {"other role", "role", "viewer"},
      {"other session", "sessionId", 91},
      {"other epochs", "epochs", Object{{"host", 1}, {"viewer", 8}}},
      {"room without prefix", "roomId", "room-" + kBinding},
      {"room of no entry", "roomId", "kelo-" + kOtherBinding},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Object data = good;
    data[row.key] = row.value;
    updates.clear();
    receive("managedRelay.grant", data);
    EXPECT_EQ(lastRejection(), E::wrongScope);
  }
  updates.clear();
  // Lifetime counts from arrival, not from handling: 20 s old with 20 s to live leaves nothing.
  // The error is expired, as the content itself is valid.
  receive("managedRelay.grant", good, now() - 20'000'000'000ULL);
  EXPECT_EQ(lastRejection(), E::expired) << "received 20 s ago with 20 s to live";
  // The same grant with a current arrival time is accepted, so none of the refusals above used up
  // or ended the entry.
  receive("managedRelay.grant", good);
  ASSERT_TRUE(lastGrant());
  EXPECT_EQ(lastGrant()->prompt(), *prompt);
  EXPECT_EQ(lastGrant()->nodeHost(), "relay-91.test");
  // The text form hides the token, so a grant can be logged without giving it away.
  EXPECT_EQ(lastGrant()->description(), "ManagedRelayGrant(token: <redacted>)");
}

TEST_F(ControlTest, AGrantForAnUnapprovedHostIsRefused) {
  registered(1);
  hostPrepare(92);
  ASSERT_TRUE(hostRequest(92));
  // The prompt is out but nobody has agreed yet. The refusal leaves the entry as it was, so
  // approving and then receiving the same grant again works.
  receive("managedRelay.grant", grantData("host", 92, kMe, kPeer, 1, 9));
  EXPECT_EQ(lastRejection(), E::wrongScope);
  ASSERT_TRUE(control->approve(lastPrompt()->id, false));
  receive("managedRelay.grant", grantData("host", 92, kMe, kPeer, 1, 9));
  EXPECT_TRUE(lastGrant());
}

TEST_F(ControlTest, ViewerAdmissionLifetimes) {
  struct Row {
    const char* name;
    std::chrono::nanoseconds waited;  // after a 20 s grant arrived
    std::optional<E> error;
    std::uint32_t seconds;
  };
  // The admission lasts for the whole seconds left of the grant's 20, rounded down. After 0.2 s,
  // 19.8 s are left, giving 19; after 18.5 s, 1.5 s give 1; after 19 s and 1 ns less than a second
  // is left, which rounds to 0 and counts as expired.
  const Row rows[] = {
      {"taken at once", 0ns, std::nullopt, 20},
      {"taken after 0.2 s", 200ms, std::nullopt, 19},
      {"1.5 s left", 18500ms, std::nullopt, 1},
      {"exactly 1 s left", 19s, std::nullopt, 1},
      {"999999999 ns left", 19s + 1ns, E::expired, 0},
  };
  std::uint32_t sid = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    make();
    registered(1);
    viewerPrepared(++sid);
    receive("managedRelay.grant", grantData("viewer", sid, kPeer, kMe, 9, 1));
    auto grant = lastGrant();
    ASSERT_TRUE(grant);
    clock.advance(row.waited);
    auto admission = grant->takeViewerAdmission();
    if (row.error) {
      ASSERT_FALSE(admission);
      EXPECT_EQ(admission.error(), *row.error);
      // A take that fails for lack of time does not mark the grant as taken.
      EXPECT_FALSE(grant->taken());
      continue;
    }
    ASSERT_TRUE(admission) << admission.error().message();
    // The admission's own time starts when it is taken. It holds until one nanosecond before its
    // whole seconds are over and fails at the exact end.
    clock.advance(std::chrono::seconds(row.seconds) - 1ns);
    EXPECT_TRUE((*admission)->check(kMe, sid, kPeer)) << "still valid just before its end";
    clock.advance(1ns);
    EXPECT_FALSE((*admission)->check(kMe, sid, kPeer));
    // By now the grant has also run out of time, yet the answer is alreadyUsed, so that check
    // comes before the one for expiry.
    EXPECT_EQ(grant->takeViewerAdmission().error(), E::alreadyUsed);
  }
}

TEST_F(ControlTest, TakingTheWrongSideOrOffAnEndedConnection) {
  registered(1);
  viewerPrepared(110);
  receive("managedRelay.grant", grantData("viewer", 110, kPeer, kMe, 9, 1));
  auto grant = lastGrant();
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->takeHostAdmission().error(), E::wrongRole);
  EXPECT_EQ(grant->takeHostSession().error(), E::wrongRole);

  // A grant outlives the gateway connection it came on, but admits no one once it has ended.
  viewerPrepared(111);
  receive("managedRelay.grant", grantData("viewer", 111, kPeer, kMe, 9, 1));
  ASSERT_TRUE(lastGrant());
  // The grant arrived while the connection was live. The connection is checked again at the moment
  // of taking, and an ended one gives untrustedChannel.
  evidence->deactivate();
  EXPECT_EQ(lastGrant()->takeViewerAdmission().error(), E::untrustedChannel);
}

TEST_F(ControlTest, TheHostSessionAcknowledgesOnlyOnceJoined) {
  registered(1);
  auto prompt = approvedHost(120, false);
  ASSERT_TRUE(prompt);
  receive("managedRelay.grant", grantData("host", 120, kMe, kPeer, 1, 9));
  auto grant = lastGrant();
  ASSERT_TRUE(grant);
  auto session = grant->takeHostSession();
  ASSERT_TRUE(session);
  EXPECT_TRUE(grant->owns(*session));
  EXPECT_EQ(grant->takeHostSession().error(), E::alreadyUsed);
  // Holding a session is not enough. Until its admission has joined the node, there is neither a
  // lease nor a message to send, so the viewer is not told to use a room the host has not entered.
  EXPECT_FALSE(control->hostAcknowledgementLease(*session)) << "not joined";
  EXPECT_EQ(session->acknowledgement().error(), E::wrongScope);

  auto& admission = *session->admission;
  // Walks the admission by hand through the steps that end in a joined node. Each must succeed for
  // the following checks to mean anything.
  ASSERT_TRUE(admission.claimPSC());
  ASSERT_TRUE(admission.takeRegistration(kMe, kPeer, 120));
  ASSERT_TRUE(admission.markNodeJoined());
  EXPECT_TRUE(control->hostAcknowledgementLease(*session));
  auto ack = session->acknowledgement();
  ASSERT_TRUE(ack);
  // Source and destination are reversed compared with the request, as the host now answers. Room,
  // address and port come from the grant. The whole object is compared, so an added or missing key
  // fails too.
  const JSONValue expected(Object{
      {"kind", "session.init.ack"},
      {"srcUniqueId", kMe},
      {"destUniqueId", kPeer},
      {"sessionId", 120},
      {"route", "relay"},
      {"transport", "tcp"},
      {"relayRoomId", "kelo-" + kBinding},
      {"relayIP", "relay-91.test"},
      {"relayPort", 43443},
      {"managedRelayBinding", kBinding},
      {"host_endpoint", Object{{"inside_ip", ""},
                               {"public_ip", "relay-91.test"},
                               {"port", 43443},
                               {"enable_tcp_punch", false},
                               {"stable_public_media_port", false},
                               {"android_text_commit", 0}}},
  });
  EXPECT_EQ(ack->data, expected);

  // Retiring the entry ends the session's scope: no acknowledgement any more.
  control->end(prompt->id);
  EXPECT_FALSE(session->authorization->valid());
  EXPECT_EQ(session->acknowledgement().error(), E::wrongScope);
}

TEST_F(ControlTest, GatewayErrors) {
  // Not ready / rejected: ungranted viewer sessions and begun requests end with notReady, granted
  // ones survive, and begin is refused until the next epoch.
  registered(1);
  // Sets up three stages for one error to sort out: 130 has a grant, 131 is only prepared and 132
  // is only begun. Session 130 alone survives.
  viewerPrepared(130, kBinding);
  receive("managedRelay.grant", grantData("viewer", 130, kPeer, kMe, 9, 1));
  viewerPrepared(131, kOtherBinding);
  ASSERT_TRUE(control->begin(kPeer, 132, false));
  updates.clear();
  receive("managedRelay.error", Object{{"error", "managed_session_rejected"}});
  EXPECT_EQ(control->entryCount(), 1u);
  EXPECT_EQ(control->expectedCount(), 0u);
  // The rejection is the last update, after those for the sessions it ended.
  EXPECT_EQ(lastRejection(), E::notReady);
  EXPECT_EQ(control->begin(kPeer, 133, false).error(), E::notReady);
  // A new epoch lifts the block. Session 133 is still free because its refused begin did not use
  // up the id.
  registered(2);
  EXPECT_TRUE(control->begin(kPeer, 133, false));

  // Control rejected: a granted host session and its request survive; everything else ends.
  make();
  registered(1);
  approvedHost(140);
  receive("managedRelay.grant", grantData("host", 140, kMe, kPeer, 1, 9));
  // An open viewer request beside the granted host session, so that the error has something to end
  // and something to spare.
  ASSERT_TRUE(control->begin(kPeer, 141, false));
  receive("managedRelay.error", Object{{"error", "managed_control_rejected"}});
  EXPECT_EQ(control->entryCount(), 1u);
  EXPECT_EQ(updates.back(), (ManagedRelayUpdate{ManagedRelayUpdate::Ended{141, E::rejected}}));

  updates.clear();
  // An error text the control does not know is reported as invalidMessage. The malformed ended
  // event below gets the same answer, while a well-formed one for an unknown binding is ignored.
  receive("managedRelay.error", Object{{"error", "other"}});
  EXPECT_EQ(lastRejection(), E::invalidMessage);
  receive("managedRelay.ended", Object{{"binding", "not-hex"}, {"sessionId", 1}});
  EXPECT_EQ(lastRejection(), E::invalidMessage);
  updates.clear();
  receive("managedRelay.ended", Object{{"binding", kOtherBinding}, {"sessionId", 1}});
  EXPECT_TRUE(updates.empty()) << "no entry: nothing happens";
}

TEST_F(ControlTest, AReconnectingViewerEndsTheHostSessionBeforeTheGatewayIsTold) {
  // A control whose callbacks note their order.
  std::vector<std::string> order;
  ManagedRelayControlContext context;
  context.code = kMe;
  context.evidence = evidence;
  context.e2e = &store;
  context.hostPolicy = std::make_shared<const KeloIncomingPolicy>();
  context.send = [&](GatewayEvent event) { order.push_back(event.event); };
  context.update = [&](ManagedRelayUpdate update) {
    // Notes only ended sessions, with their reason as text, so the list shows purely how ends and
    // gateway messages interleave.
    if (const auto* ended = std::get_if<ManagedRelayUpdate::SessionEnded>(&update.value))
      order.push_back(ended->reason ? std::string(rawValue(*ended->reason)) : "none");
  };
  control = std::move(*ManagedRelayControl::make(std::move(context), nodeHost, clock));
  registered(1);
  hostPrepare(151);
  ASSERT_TRUE(hostRequest(151));
  const Object end{{"kind", "session.end"}, {"srcUniqueId", kPeer}, {"destUniqueId", kMe}, {"sessionId", 151},
                   {"reason", "viewer_reconnecting"}};
  EXPECT_TRUE(control->receiveSession(GatewayEvent{"relay", end}, now()));
  // When the viewer reconnects, the local session is closed first and the gateway hears of it
  // second.
  EXPECT_EQ(order, (std::vector<std::string>{"reconnecting", "managedRelay.end"}));
  order.clear();
  hostPrepare(152, kOtherBinding);
  // The counterpart: for this end the gateway is told first and the update follows. A change that
  // unifies the two orders breaks one of these checks.
  control->retire(kOtherBinding, E::expired, true);
  EXPECT_EQ(order, (std::vector<std::string>{"managedRelay.end", "expired"}));
}

TEST_F(ControlTest, StopTellsTheGatewayOncePerSession) {
  registered(1);
  hostPrepare(160);
  viewerPrepared(161, kOtherBinding);
  // Drops the begin message and anything else sent during setup.
  sent.clear();
  control->stop(true);
  EXPECT_EQ(sentNamed("managedRelay.end"), 2u);
  // The first stop already dealt with both sessions, so repeating it adds no message.
  control->stop(true);
  EXPECT_EQ(sentNamed("managedRelay.end"), 2u);

  // Once the connection ended, a tick stops the control and sends nothing.
  make();
  registered(1);
  hostPrepare(162);
  sent.clear();
  // The connection ends without the control being told. The next tick notices it, and since there
  // is nobody left to send to, the open session produces no end message.
  evidence->deactivate();
  control->tick();
  EXPECT_TRUE(control->stopped());
  EXPECT_TRUE(sent.empty());
}

TEST_F(ControlTest, TheTwoHundredFiftySeventhRetiredBindingEvictsTheEarliest) {
  registered(1);
  // Pads the number with zeros to the 32 characters a binding needs; decimal digits are valid hex.
  // 7 becomes 31 zeros followed by a 7.
  auto binding = [](int n) {
    std::string text = std::to_string(n);
    return std::string(32 - text.size(), '0') + text;
  };
  for (int n = 0; n < 257; ++n) {
    hostPrepare(static_cast<std::uint32_t>(1000 + n), binding(n));
    // Retired before the next prepare because only one host entry may be open at a time.
    control->retire(binding(n), std::nullopt, false);
    // Gives each binding its own retirement time, so "earliest" is well defined. All 257 steps
    // take 257 ms, far below the two minutes, so bindings leave by eviction and not by age.
    clock.advance(1ms);
  }
  EXPECT_EQ(control->retiredCount(), 256u);
  updates.clear();
  hostPrepare(5000, binding(0));
  EXPECT_TRUE(updates.empty()) << "the earliest binding was evicted";
  hostPrepare(5001, binding(1));
  EXPECT_EQ(lastRejection(), E::busy);
}

// The host's reading of a relayed managed request.
TEST(ManagedRelayHostRequestTest, ReadingTable) {
  const std::string psk = KeloPasswordProof::pskHex("pw");
  // A valid request with no proof in it. Each row gets a new copy and changes it, so rows stay
  // independent.
  auto base = [] {
    Object data{{"kind", "session.init"},
                {"route", "relay"},
                {"transport", "tcp"},
                {"managedRelayProtocol", "kelo-json-tls-v1"},
                {"managedRelayContext", Object{{"protocol", "kelo-json-tls-v1"},
                                               {"sessionId", 7},
                                               {"hostCode", kMe},
                                               {"viewerCode", 123'456'789},
                                               {"epochs", Object{{"host", 4}, {"viewer", 5}}}}},
                {"srcUniqueId", 123'456'789},
                {"destUniqueId", kMe},
                {"sessionId", 7}};
    return data;
  };
  // Returns a reference into the request, so the rows can change the nested context in place.
  auto context = [](Object& data) -> Object& { return *data["managedRelayContext"].asObject(); };
  struct Row {
    const char* name;
    std::function<void(Object&)> change;
    std::optional<E> error;
    // Selects the host policy for the row: true for the one with a password, false for the open
    // one.
    bool passwordHost = false;
  };
  // Mismatches of shape, code, epoch or session give wrongScope; problems with the proof give
  // rejected. The equal-codes row also changes srcUniqueId, so that top level and context still
  // agree and the equality itself is what fails. An upper-case proof is refused even by the open
  // host, so its form is checked whatever the policy.
  const std::vector<Row> rows{
      {"plain", [](Object&) {}, std::nullopt},
      {"no route", [](Object& d) { d.erase("route"); }, E::wrongScope},
      {"sixth context key", [&](Object& d) { context(d)["x"] = 1; }, E::wrongScope},
      {"third epoch", [&](Object& d) { (*context(d)["epochs"].asObject())["x"] = 1; }, E::wrongScope},
      {"host code 99999999", [&](Object& d) { context(d)["hostCode"] = 99'999'999; }, E::wrongScope},
      {"viewer code 1000000000", [&](Object& d) { context(d)["viewerCode"] = 1'000'000'000; }, E::wrongScope},
      {"equal codes", [&](Object& d) { context(d)["viewerCode"] = kMe; d["srcUniqueId"] = kMe; }, E::wrongScope},
      {"viewer epoch 2^53", [&](Object& d) { (*context(d)["epochs"].asObject())["viewer"] = 9007199254740992; },
       E::wrongScope},
      {"viewer epoch 2^53-1", [&](Object& d) { (*context(d)["epochs"].asObject())["viewer"] = 9007199254740991; },
       std::nullopt},
      {"other host epoch", [&](Object& d) { (*context(d)["epochs"].asObject())["host"] = 5; }, E::wrongScope},
      {"top-level session differs", [](Object& d) { d["sessionId"] = 8; }, E::wrongScope},
      {"upper-case psk", [](Object& d) { d["pskHex"] = std::string(64, 'A'); }, E::rejected},
      {"psk and hash differ", [&](Object& d) { d["pskHex"] = psk; d["passwordHash"] = std::string(64, '0'); },
       E::rejected, true},
      {"psk and hash equal", [&](Object& d) { d["pskHex"] = psk; d["passwordHash"] = psk; }, std::nullopt, true},
      {"no proof on a password host", [](Object& d) { d["pskHex"] = ""; }, E::rejected, true},
      {"wrong proof", [](Object& d) { d["pskHex"] = std::string(64, '1'); }, E::rejected, true},
  };
  const auto open = KeloIncomingPolicy();
  const auto protectedHost = *KeloIncomingPolicy::withPSK(psk);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Object data = base();
    row.change(data);
    // Reads as device kMe in epoch 4, with an arrival time of 1000 ns. The base request carries
    // host epoch 4 to match.
    auto read = ManagedRelayHostRequest::read(GatewayEvent{"relay", data}, kMe, 4, 1000,
                                              row.passwordHost ? &protectedHost : &open);
    if (row.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *row.error);
    } else {
      ASSERT_TRUE(read) << rawValue(read.error());
      // The key joins viewer code and session id, so two viewers may use the same session number
      // without clashing.
      EXPECT_EQ((*read)->key(), "123456789:7");
      // The deadline is the arrival time plus 120 s in nanoseconds.
      EXPECT_EQ((*read)->deadline(), 1000 + 120'000'000'000ULL);
      // The text form must not contain the password proof, as it may end up in a log.
      EXPECT_EQ((*read)->description().find(psk), std::string::npos);
    }
  }
  // Two requests that differ only in their deadline are the same request.
  auto first = ManagedRelayHostRequest::read(GatewayEvent{"relay", base()}, kMe, 4, 1, &open);
  auto second = ManagedRelayHostRequest::read(GatewayEvent{"relay", base()}, kMe, 4, 2, &open);
  ASSERT_TRUE(first && second);
  // This is what lets a repeated request, which arrives later and so has a later deadline, pass as
  // the same one.
  EXPECT_TRUE((*first)->same(**second));
  // Adding 120 s to the largest 64-bit value would wrap round to a small deadline. The reader
  // reports expired instead.
  EXPECT_EQ(ManagedRelayHostRequest::read(GatewayEvent{"relay", base()}, kMe, 4, ~0ULL, &open).error(), E::expired);
}

// The viewer's gateway client blanks the clear proof and proves the password end to end; the
// host takes the match from that proof.
TEST(ManagedRelayHostRequestTest, APasswordHostTakesTheProofFromTheEndToEndOffer) {
  const std::string psk = KeloPasswordProof::pskHex("pw");
  auto policy = std::make_shared<const KeloIncomingPolicy>(*KeloIncomingPolicy::withPSK(psk));
  ManualClock clock;
  for (const auto& [name, viewerPassword, accepted] :
       {std::tuple{"right password", psk, true}, std::tuple{"wrong password", KeloPasswordProof::pskHex("no"), false}}) {
    SCOPED_TRACE(name);
    // Viewer and host get a store each because they stand for two devices; the proof has to travel
    // in the request and not through shared state.
    SessionE2EStore viewerStore;
    SessionE2EStore hostStore;
    std::vector<ManagedRelayUpdate> updates;
    ManagedRelayControlContext context;
    context.code = kMe;
    context.evidence = std::make_shared<GatewayConnectionEvidence>(GatewayConnectionProtection::systemTLS);
    context.hostPolicy = policy;
    context.e2e = &hostStore;
    context.send = [](GatewayEvent) {};
    context.update = [&](ManagedRelayUpdate update) { updates.push_back(std::move(update)); };
    // Declared after the stores and the updates it refers to, so it is destroyed before them at
    // the end of each round.
    auto control = std::move(*ManagedRelayControl::make(std::move(context), nodeHost, clock));
    const auto at = [&] {
      return static_cast<std::uint64_t>(std::chrono::nanoseconds(clock.now().time_since_epoch()).count());
    };
    control->receive(GatewayEvent{"managedRelay.registered", Object{{"protocol", "kelo-json-tls-v1"},
                                                                    {"accessCode", kMe},
                                                                    {"connectionEpoch", 1}}},
                     at());
    Object data{{"kind", "session.init"}, {"route", "relay"}, {"transport", "tcp"}, {"srcUniqueId", kPeer},
                {"destUniqueId", kMe},    {"sessionId", 9},   {"pskHex", viewerPassword}};
    // The offer changes the request in place: it takes the clear proof out and adds what the
    // host's store needs to verify it.
    ASSERT_TRUE(viewerStore.offer(data, kPeer));
    EXPECT_EQ(*JSONValue(data).findString("pskHex"), "") << "the viewer's client blanks the clear proof";
    data["managedRelayProtocol"] = "kelo-json-tls-v1";
    data["managedRelayContext"] = Object{{"protocol", "kelo-json-tls-v1"},
                                         {"sessionId", 9},
                                         {"hostCode", kMe},
                                         {"viewerCode", kPeer},
                                         {"epochs", Object{{"host", 1}, {"viewer", 3}}}};
    // True in both rounds, as the control takes the event either way. Whether the password was
    // right shows in the number of stored requests and in the rejection.
    EXPECT_TRUE(control->receiveSession(GatewayEvent{"relay", data}, at()));
    EXPECT_EQ(control->hostRequestCount(), accepted ? 1u : 0u);
    if (!accepted) {
      ASSERT_FALSE(updates.empty());
      EXPECT_EQ(updates.back(), ManagedRelayUpdate{ManagedRelayUpdate::Rejected{E::rejected}});
    }
  }
}

}  // namespace
}  // namespace velmora
