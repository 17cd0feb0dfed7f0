/*
 * Drives a managed incoming host through a relayed session: prompt, continuation lookup, user
 * approval, grant, resource preparation, acknowledgement and end. The fixture replaces the host's
 * outward calls with recorders that answer at once, except prepare, whose completion is kept so
 * that a test decides when and with what the resource arrives. Updates and user decisions enter on
 * the host's queue, and the helpers drain it before the results are read. The states and closes
 * recorded in Calls show what the user and the control side were told.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloManagedIncomingHost.hpp"
#include "Support/ManualClock.hpp"
#include "Support/ScriptedHostResource.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using Failure = KeloIncomingFailure;
using Case = KeloIncomingState::Case;

constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
const std::string kBinding(32, 'a');

// The managed host on a queue of its own, its control calls recorded and answered by the test.
class ManagedHostTest : public ::testing::Test {
 protected:
  // The callbacks hold this record through a shared pointer, so it outlives the fixture's own
  // reference if a callback is still around. It accumulates over a whole test, even when build
  // replaces the host, so later checks look at the last entry or at a growing count.
  struct Calls {
    std::mutex lock;
    std::vector<KeloIncomingState> states;
    std::vector<std::pair<UUID, std::optional<Failure>>> closes;
    std::vector<std::pair<UUID, bool>> approvals;
    int acknowledgements = 0;
    std::vector<ManagedRelayHostSession> prepared;
    std::function<void(std::expected<std::shared_ptr<KeloIncomingResource>, Failure>)> prepareDone;
    std::optional<AppleHostResumeRequest> lookupAnswer;
    bool lookupAnswers = true;
  };

  void SetUp() override {
    continuation->setScope(kHost, 4);  // as the engine does once registered
    build(true);
  }

  // Without prepare the host has no way to make a resource, which leads to the
  // unsupportedTransport refusal.
  void build(bool withPrepare) {
    KeloManagedIncomingHost::Configuration config;
    config.queue = queue;
    if (withPrepare) {
      config.prepare = [calls = calls](ManagedRelayHostSession session, auto done) {
        std::lock_guard guard(calls->lock);
        calls->prepared.push_back(std::move(session));
        calls->prepareDone = std::move(done);
      };
    }
    config.onState = [calls = calls](const KeloIncomingState& state) {
      std::lock_guard guard(calls->lock);
      calls->states.push_back(state);
    };
    // The lock is released before done runs. done may move the host to its next state at once, and
    // onState takes the same non-recursive mutex, so calling it under the lock would deadlock.
    // acknowledge and lookupContinuation keep to this order as well.
    config.approveControl = [calls = calls](UUID id, bool input, auto done) {
      {
        std::lock_guard guard(calls->lock);
        calls->approvals.emplace_back(id, input);
      }
      done({});
    };
    config.acknowledge = [calls = calls](ManagedRelayHostSession, auto done) {
      {
        std::lock_guard guard(calls->lock);
        ++calls->acknowledgements;
      }
      done({});
    };
    config.closeControl = [calls = calls](UUID id, std::optional<Failure> failure) {
      std::lock_guard guard(calls->lock);
      calls->closes.emplace_back(id, failure);
    };
    config.continuation = continuation;
    config.lookupContinuation = [calls = calls](UUID, auto done) {
      std::optional<AppleHostResumeRequest> answer;
      {
        std::lock_guard guard(calls->lock);
        if (!calls->lookupAnswers) return;
        answer = calls->lookupAnswer;
      }
      done(answer);
    };
    host = KeloManagedIncomingHost::make(std::move(config));
  }

  // Runs on the host's queue and waits until everything queued meanwhile ran too.
  template <class Body>
  void on(Body body) {
    // Work that body queues can land behind the first drain, so the second one waits for that too.
    // Because the call returns only after body ran, callers may capture locals by reference. A
    // failed ASSERT here leaves this helper, not the test that called it.
    queue.async([body = std::move(body)] { body(); });
    ASSERT_TRUE(testing::drained(queue));
    ASSERT_TRUE(testing::drained(queue));
  }
  void receive(ManagedRelayUpdate update, bool otherBusy = false) {
    on([this, update, otherBusy] { host->receive(update, otherBusy); });
  }

  ManagedRelayPrompt prompt(ManagedRelayRole role = ManagedRelayRole::host) {
    ManagedRelayPrompt made;
    // A random ID and a rising session number, 41 for the first prompt, keep prompts distinct
    // within a test. The host code and epoch 4 are the ones SetUp gave the continuation.
    made.id = *UUID::random();
    made.binding = kBinding;
    made.sessionID = ++sessionID;
    made.hostCode = kHost;
    made.viewerCode = kViewer;
    made.hostEpoch = 4;
    made.viewerEpoch = 9;
    made.role = role;
    return made;
  }
  static ManagedRelayUpdate prepared(const ManagedRelayPrompt& p) {
    return {ManagedRelayUpdate::Prepared{std::make_shared<const ManagedRelayPrompt>(p)}};
  }
  ManagedRelayUpdate grant(const ManagedRelayPrompt& p) {
    ManagedRelayGrant::Room room{UnifiedKeloRelayNode::relay78, "relay-78.test", kBinding, "kelo-" + kBinding,
                                 std::string(64, 'c')};
    // The expiry is the manual clock's time in nanoseconds plus 20 seconds. These tests do not
    // advance that clock, so the grant cannot run out however slowly they run.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    auto made = std::make_shared<ManagedRelayGrant>(p, room, lease, static_cast<std::uint64_t>(now) + 20'000'000'000ull,
                                                    clock, true);
    return {ManagedRelayUpdate::Grant{made}};
  }
  KeloIncomingPrompt incoming(const ManagedRelayPrompt& p) const {
    return KeloIncomingPrompt{p.id, p.sessionID, p.viewerCode, p.hostCode, SessionRouteMode::relay};
  }
  std::vector<Case> kinds() {
    std::lock_guard guard(calls->lock);
    std::vector<Case> found;
    for (const auto& state : calls->states) found.push_back(state.kind);
    return found;
  }
  std::vector<std::pair<UUID, std::optional<Failure>>> closes() {
    std::lock_guard guard(calls->lock);
    return calls->closes;
  }

  // A prompt looked up without a resume proof: the user is asked.
  ManagedRelayPrompt asked() {
    auto p = prompt();
    // The answer has to be in place before the prompt is delivered, since the lookup reads it
    // while receive is running. Its prompt must match the delivered one, or the host refuses with
    // authFailed.
    calls->lookupAnswer = AppleHostResumeRequest{incoming(p), std::nullopt};
    receive(prepared(p));
    return p;
  }

  DispatchQueue queue{"velmora.test.managed-host"};
  ManualClock clock;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<AppleHostIncomingContinuation> continuation = std::make_shared<AppleHostIncomingContinuation>();
  std::shared_ptr<ManagedRelayLease> lease = std::make_shared<ManagedRelayLease>([] { return true; }, [] { return true; });
  std::shared_ptr<KeloManagedIncomingHost> host;
  std::uint32_t sessionID = 40;
};

TEST_F(ManagedHostTest, PromptsThatAreRefusedOrIgnored) {
  // A viewer's prompt is not this host's.
  receive(prepared(prompt(ManagedRelayRole::viewer)));
  EXPECT_TRUE(kinds().empty());
  EXPECT_TRUE(closes().empty());

  // Busy elsewhere: refused without a state.
  auto busy = prompt();
  receive(prepared(busy), true);
  ASSERT_EQ(closes().size(), 1u);
  EXPECT_EQ(closes()[0], std::pair(busy.id, std::optional(Failure::busy)));
  EXPECT_TRUE(kinds().empty());

  // Held: the same prompt again is ignored, another one is busy, and the held one goes on.
  auto held = asked();
  EXPECT_EQ(kinds(), std::vector<Case>{Case::awaitingApproval});
  receive(prepared(held));
  auto other = prompt();
  receive(prepared(other));
  // Two closes in total, one from the busy case above and one for other, so the repeated prompt
  // caused none.
  ASSERT_EQ(closes().size(), 2u);
  EXPECT_EQ(closes()[1], std::pair(other.id, std::optional(Failure::busy)));
  EXPECT_TRUE(host->owns(held.id));

  // No resource factory: every managed session is refused.
  build(false);
  auto unsupported = prompt();
  receive(prepared(unsupported));
  EXPECT_EQ(closes().back(), std::pair(unsupported.id, std::optional(Failure::unsupportedTransport)));
}

TEST_F(ManagedHostTest, TheLookupDecidesBeforeAnyPrompt) {
  // Nothing to continue: refused as auth_failed before anything was published.
  auto nothing = prompt();
  calls->lookupAnswer.reset();
  receive(prepared(nothing));
  EXPECT_EQ(closes().back(), std::pair(nothing.id, std::optional(Failure::authFailed)));
  // The user was not asked: ended is the single state published, with no awaitingApproval before
  // it.
  EXPECT_EQ(kinds(), std::vector<Case>{Case::ended});

  // A request for another prompt: the same.
  auto other = prompt();
  // The inner prompt() call makes a second prompt with its own ID and session number, so the
  // answer does not match the one delivered.
  calls->lookupAnswer = AppleHostResumeRequest{incoming(prompt()), std::nullopt};
  receive(prepared(other));
  EXPECT_EQ(closes().back(), std::pair(other.id, std::optional(Failure::authFailed)));

  // A resume proof the continuation does not know: rejected.
  auto unknown = prompt();
  // The prompt matches this time, so the refusal comes from the proof, and the close reads
  // rejected where the two cases above gave authFailed.
  calls->lookupAnswer = AppleHostResumeRequest{incoming(unknown), JSONValue(JSONValue::Object{{"version", 2}})};
  receive(prepared(unknown));
  EXPECT_EQ(closes().back(), std::pair(unknown.id, std::optional(Failure::rejected)));
}

TEST_F(ManagedHostTest, ApprovedGrantedPreparedAcknowledgedAndEnded) {
  auto p = asked();
  // A grant before the approval is ignored.
  receive(grant(p));
  EXPECT_TRUE(calls->prepared.empty());
  // The user's reject while preparing does nothing; before, it would end the session.
  on([&] { host->approve(p.id, true, std::nullopt, std::nullopt); });
  on([&] { host->reject(p.id); });
  EXPECT_EQ(kinds(), (std::vector<Case>{Case::awaitingApproval, Case::preparing}));
  ASSERT_EQ(calls->approvals.size(), 1u);
  EXPECT_EQ(calls->approvals[0], std::pair(p.id, true));

  // A grant for another prompt is ignored; the ticket's grant prepares a resource.
  receive(grant(prompt()));
  // Approval has been given by now, so the empty list also shows that the early grant was dropped
  // and not kept for later. The grant has to arrive again after the approval.
  EXPECT_TRUE(calls->prepared.empty());
  receive(grant(p));
  ASSERT_EQ(calls->prepared.size(), 1u);
  auto session = calls->prepared[0];
  EXPECT_EQ(session.authorization->prompt(), incoming(p));
  EXPECT_TRUE(session.authorization->inputRequested());

  // A resource whose room is not joined is refused.
  auto resource = std::make_shared<test::ScriptedHostResource>(KeloIncomingEndpoint{});
  {
    // Nothing has marked the admission as joined, so handing over the resource fails the session:
    // the resource is stopped, the authorization loses its validity and the viewer is told
    // transportFailed.
    auto done = calls->prepareDone;
    on([&] { done(std::shared_ptr<KeloIncomingResource>(resource)); });
  }
  EXPECT_TRUE(resource->stopped);
  EXPECT_EQ(closes().back(), std::pair(p.id, std::optional(Failure::transportFailed)));
  EXPECT_FALSE(session.authorization->valid());
}

TEST_F(ManagedHostTest, AJoinedRoomIsAcknowledgedAndItsEndTold) {
  auto p = asked();
  on([&] { host->approve(p.id, false, std::nullopt, std::nullopt); });
  receive(grant(p));
  ASSERT_EQ(calls->prepared.size(), 1u);
  auto session = calls->prepared[0];
  // These three steps bring the admission to joined, with the codes and session number of the
  // prompt. They come before the completion runs because the host looks at the admission when the
  // resource arrives, as the refusal in the previous test shows.
  ASSERT_TRUE(session.admission->claimPSC());
  ASSERT_TRUE(session.admission->takeRegistration(kHost, kViewer, p.sessionID));
  ASSERT_TRUE(session.admission->markNodeJoined());
  auto resource = std::make_shared<test::ScriptedHostResource>(KeloIncomingEndpoint{});
  {
    auto done = calls->prepareDone;
    on([&] { done(std::shared_ptr<KeloIncomingResource>(resource)); });
  }
  EXPECT_EQ(calls->acknowledgements, 1);
  EXPECT_EQ(kinds().back(), Case::listening);
  // The activity is fired outside the on helper, so the queue is drained by hand before the state
  // is read.
  resource->fireActivity(KeloIncomingActivity::authenticated());
  ASSERT_TRUE(testing::drained(queue));
  EXPECT_EQ(kinds().back(), Case::active);

  // Established: the viewer hears a plain end, whatever the failure.
  resource->fireEnd(Failure::transportFailed);
  ASSERT_TRUE(testing::drained(queue));
  EXPECT_EQ(kinds().back(), Case::ended);
  // The empty optional is the plain end. The same transportFailed before the session was
  // established reaches the viewer as a failure in the previous test.
  EXPECT_EQ(closes().back(), std::pair(p.id, std::optional<Failure>()));
  EXPECT_TRUE(resource->stopped);
  EXPECT_FALSE(host->busy());
}

TEST_F(ManagedHostTest, ANewEpochEndsAHeldSessionWithoutAMessage) {
  // The first Ready sets the epoch to compare with. A repeated 1 leaves the held session alone,
  // while 2 ends it locally: the state becomes ended but no close is sent. The prompt's hostEpoch
  // of 4 does not have to equal this number.
  receive({ManagedRelayUpdate::Ready{1}});
  auto p = asked();
  receive({ManagedRelayUpdate::Ready{1}});
  EXPECT_TRUE(host->owns(p.id)) << "the same epoch changes nothing";
  receive({ManagedRelayUpdate::Ready{2}});
  EXPECT_FALSE(host->owns(p.id));
  EXPECT_EQ(kinds().back(), Case::ended);
  EXPECT_TRUE(closes().empty());
}

}  // namespace
}  // namespace velmora
