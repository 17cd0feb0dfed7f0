/*
 * Checks the state machine that arms a broadcast, lets one approved owner at a time take frames
 * and keeps its queue within fixed limits. A session is brought to sharing by arm,
 * broadcastStarted and approvePeer; a frame then goes through reserveFrame, commitOwnedBytes,
 * nextFrame and complete, with a ticket naming its slot. Fixture supplies the clock and the gate,
 * so deadlines and withdrawn approvals are provoked without waiting. Many checks compare snapshot
 * counters, because a refusal may count as rejected, as dropped or not at all.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Broadcast/IOSBroadcastSession.hpp"

namespace velmora {
namespace {

using Session = IOSBroadcastSession;
using Phase = Session::Phase;
using Completion = Session::Completion;

// In nanoseconds, so an armed session has one second for its broadcast to start.
constexpr std::uint64_t window = 1'000'000'000;

// The tag goes into the last byte of the id and all else is fixed. Two calls with the same tag
// thus describe the same owner, and different tags differ in the id alone.
Session::Owner owner(std::uint8_t tag) {
  UUID::Storage bytes{};
  bytes[15] = tag;
  return Session::Owner::make(UUID(bytes), 123456789, 7, 42).value();
}

Bytes payload(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// A session on a clock the test moves, with an owner gate the test can close.
struct Fixture {
  // The clock reads now through this, so a test moves time by changing that member.
  explicit Fixture(int maxFrames = 4, std::int64_t maxFrameBytes = 1000, std::int64_t maxBytes = 2000,
                   int maxOwners = 8)
      : session(Session::make(maxFrames, maxFrameBytes, maxBytes, maxOwners, window, [this] { return now.load(); })
                    .value()) {}

  // The gate reads open at the time of the call, so closing it later also affects an approval that
  // was already given.
  Session::Gate gate() {
    return [this](const Session::Owner&) {
      ++gateCalls;
      return open.load();
    };
  }
  // Armed, started and shared with `first`.
  Session::Run share(const Session::Owner& who) {
    // The three calls must come in this order, as each is accepted only in the phase the one
    // before it leaves.
    auto armed = session->arm(true);
    EXPECT_TRUE(armed);
    EXPECT_TRUE(session->broadcastStarted(*armed));
    EXPECT_TRUE(session->approvePeer(who, *armed, true, gate()));
    return *armed;
  }
  // Reserves and commits in one go. The bytes are filled with the sequence number, so a delivered
  // payload shows which frame it came from.
  Session::Ticket committed(const Session::Run& run, const Session::Owner& who, std::uint64_t sequence,
                            std::size_t size = 10) {
    auto ticket = session->reserveFrame(static_cast<std::int64_t>(size), sequence, run, who);
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(session->commitOwnedBytes(payload(size, static_cast<std::uint8_t>(sequence)), *ticket, run, who));
    return *ticket;
  }

  // The session is declared last: its clock reads now, which must exist before the session is made
  // and until it is gone.
  std::atomic<std::uint64_t> now{1000};
  std::atomic<bool> open{true};
  std::atomic<int> gateCalls{0};
  std::shared_ptr<Session> session;
};

TEST(IOSBroadcastSession, ConstructorLimitsAtBothEnds) {
  struct Case {
    const char* name;
    int frames;
    std::int64_t frameBytes;
    std::int64_t bytes;
    int owners;
    std::uint64_t lifetime;
    bool accepted;
  };
  constexpr std::int64_t MiB = 1024 * 1024;
  // The first two rows sit on the limits: 1 to 16 frames, up to 8 MiB each, up to 16 MiB in total,
  // 1 to 256 owners and a window of 1 ns to 30 s. Each refused row breaks one of them by the
  // smallest step. The total may equal a single frame but not fall below it, hence the pair 500
  // and 499.
  const Case cases[] = {
      {"smallest", 1, 1, 1, 1, 1, true},
      {"largest", 16, 8 * MiB, 16 * MiB, 256, 30'000'000'000, true},
      {"no frames", 0, 100, 100, 1, 1, false},
      {"17 frames", 17, 100, 100, 1, 1, false},
      {"empty frames", 1, 0, 100, 1, 1, false},
      {"frame over 8 MiB", 1, 8 * MiB + 1, 16 * MiB, 1, 1, false},
      {"total equal to a frame", 1, 500, 500, 1, 1, true},
      {"total below a frame", 1, 500, 499, 1, 1, false},
      {"total over 16 MiB", 1, 500, 16 * MiB + 1, 1, 1, false},
      {"no owners", 1, 1, 1, 0, 1, false},
      {"257 owners", 1, 1, 1, 257, 1, false},
      {"empty window", 1, 1, 1, 1, 0, false},
      {"window over 30 s", 1, 1, 1, 1, 30'000'000'001, false},
  };
  for (const auto& c : cases) {
    auto made = Session::make(c.frames, c.frameBytes, c.bytes, c.owners, c.lifetime, [] { return 0u; });
    EXPECT_EQ(made.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(made.error(), Session::Failure::invalidLimits) << c.name;
    }
  }
  EXPECT_FALSE(Session::make(1, 1, 1, 1, 1, nullptr)) << "no clock";
}

TEST(IOSBroadcastSession, OwnersNeedANineDigitPeerASessionAndAnEpoch) {
  struct Case {
    std::uint32_t peer;
    std::uint32_t session;
    std::uint64_t epoch;
    bool accepted;
  };
  // The peer must lie between 100000000 and 999999999, while session and epoch need only be other
  // than 0. The default id is used throughout, so it is no ground for refusal.
  const Case cases[] = {{100000000, 1, 1, true},      {999999999, 0xFFFFFFFF, ~0ull, true}, {99999999, 1, 1, false},
                        {1000000000, 1, 1, false},    {123456789, 0, 1, false},             {123456789, 1, 0, false}};
  for (const auto& c : cases) {
    auto made = Session::Owner::make(UUID(), c.peer, c.session, c.epoch);
    EXPECT_EQ(made.has_value(), c.accepted) << c.peer << " " << c.session << " " << c.epoch;
    if (!c.accepted) {
      EXPECT_EQ(made.error(), Session::Failure::invalidOwner);
    }
  }
}

TEST(IOSBroadcastSession, PhaseRawTexts) {
  for (auto phase : {Phase::idle, Phase::armed, Phase::awaitingPeerApproval, Phase::sharing, Phase::paused,
                     Phase::finished})
    EXPECT_EQ(iosBroadcastPhase(rawValue(phase)), phase);
  // The round trip above would still pass if a text were changed in both directions at once, so
  // one spelling is pinned here.
  EXPECT_EQ(rawValue(Phase::awaitingPeerApproval), "awaitingPeerApproval");
  // Texts are matched exactly: a capital letter is enough to be no phase.
  EXPECT_FALSE(iosBroadcastPhase("Sharing"));
  EXPECT_FALSE(iosBroadcastPhase(""));
}

// The order is that of the columns in the table below. A new event needs a place here, in the
// events list and in each row.
enum class Event { armForeground, armBackground, started, approve, pause, resume, stop, revoke };

// Every phase against every event: the result and the phase it leaves.
TEST(IOSBroadcastSession, TransitionsFromEveryPhase) {
  struct Row {
    Phase from;
    // Per event in enum order: accepted, and the phase afterwards.
    std::vector<std::pair<bool, Phase>> outcomes;
  };
  using P = Phase;
  // Three rules stand out. Resume leads back to awaitingPeerApproval and not to sharing, so a
  // pause costs the approval. Revoking ends the approval but not the broadcast. Finished accepts
  // nothing but arming from the foreground.
  const Row rows[] = {
      {P::idle,
       {{true, P::armed}, {false, P::idle}, {false, P::idle}, {false, P::idle}, {false, P::idle}, {false, P::idle},
        {false, P::idle}, {false, P::idle}}},
      {P::armed,
       {{false, P::armed}, {false, P::armed}, {true, P::awaitingPeerApproval}, {false, P::armed}, {false, P::armed},
        {false, P::armed}, {true, P::finished}, {false, P::armed}}},
      {P::awaitingPeerApproval,
       {{false, P::awaitingPeerApproval}, {false, P::awaitingPeerApproval}, {false, P::awaitingPeerApproval},
        {true, P::sharing}, {true, P::paused}, {false, P::awaitingPeerApproval}, {true, P::finished},
        {false, P::awaitingPeerApproval}}},
      {P::sharing,
       {{false, P::sharing}, {false, P::sharing}, {false, P::sharing}, {true, P::sharing}, {true, P::paused},
        {false, P::sharing}, {true, P::finished}, {true, P::awaitingPeerApproval}}},
      {P::paused,
       {{false, P::paused}, {false, P::paused}, {false, P::paused}, {false, P::paused}, {false, P::paused},
        {true, P::awaitingPeerApproval}, {true, P::finished}, {false, P::paused}}},
      {P::finished,
       {{true, P::armed}, {false, P::finished}, {false, P::finished}, {false, P::finished}, {false, P::finished},
        {false, P::finished}, {false, P::finished}, {false, P::finished}}},
  };
  const std::vector<Event> events{Event::armForeground, Event::armBackground, Event::started, Event::approve,
                                  Event::pause, Event::resume, Event::stop, Event::revoke};
  for (const auto& row : rows) {
    for (std::size_t e = 0; e < events.size(); ++e) {
      // Each cell of the table gets its own session, so no event sees the effects of another.
      Fixture f;
      // Drive the session into the row's phase; keep the last run it had (a stale one when none is held).
      Session::Run run{};
      // An idle session has given out no run, so its row uses a default one. In the finished row
      // the run is real, but stop has already ended it.
      if (row.from != P::idle) run = *f.session->arm(true);
      if (row.from != P::idle && row.from != P::armed) {
        if (row.from == P::finished) {
          // Stopping straight from armed is the shortest way to finished; the broadcast need not
          // have started.
          ASSERT_TRUE(f.session->stop(run));
        } else {
          ASSERT_TRUE(f.session->broadcastStarted(run));
          if (row.from == P::sharing) {
            ASSERT_TRUE(f.session->approvePeer(owner(1), run, true, f.gate()));
          }
          if (row.from == P::paused) {
            ASSERT_TRUE(f.session->pause(run));
          }
        }
      }
      ASSERT_EQ(f.session->snapshot().phase, row.from);
      const auto rejectedBefore = f.session->snapshot().rejected;
      bool accepted = false;
      switch (events[e]) {
        case Event::armForeground: accepted = f.session->arm(true).has_value(); break;
        case Event::armBackground: accepted = f.session->arm(false).has_value(); break;
        case Event::started: accepted = f.session->broadcastStarted(run); break;
        // Approves owner 2, while the sharing phase was reached with owner 1. In that row the
        // event is therefore a change of owner; approving owner 1 again would be refused. Revoke
        // below names owner 1 for the matching reason.
        case Event::approve: accepted = f.session->approvePeer(owner(2), run, true, f.gate()); break;
        case Event::pause: accepted = f.session->pause(run); break;
        case Event::resume: accepted = f.session->resume(run); break;
        case Event::stop: accepted = f.session->stop(run); break;
        case Event::revoke: accepted = f.session->revokePeer(owner(1), run); break;
      }
      const auto context = std::string(rawValue(row.from)) + " event " + std::to_string(e);
      EXPECT_EQ(accepted, row.outcomes[e].first) << context;
      EXPECT_EQ(f.session->snapshot().phase, row.outcomes[e].second) << context;
      const bool arming = events[e] == Event::armForeground || events[e] == Event::armBackground;
      // Of all these refusals, only a refused arming raises the rejected counter. Calls that
      // merely do not fit the phase leave it alone.
      EXPECT_EQ(f.session->snapshot().rejected - rejectedBefore, arming && !accepted ? 1u : 0u) << context;
    }
  }
}

TEST(IOSBroadcastSession, StartIsAcceptedUpToTheArmingDeadlineOnly) {
  for (std::uint64_t late : {0ull, 1ull}) {
    Fixture f;
    auto run = *f.session->arm(true);
    // Armed at 1000, the session may start up to and including 1000 + window. One nanosecond later
    // the start is refused, and the attempt itself moves the session to finished.
    f.now += window + late;
    EXPECT_EQ(f.session->broadcastStarted(run), late == 0) << late;
    EXPECT_EQ(f.session->snapshot().phase, late == 0 ? Phase::awaitingPeerApproval : Phase::finished);
    EXPECT_EQ(f.session->stop(run), late == 0) << "the expired run is dropped";
  }
  Fixture f;
  auto stale = *f.session->arm(true);
  f.session->stop(stale);
  auto run = *f.session->arm(true);
  // Arming again gives a new run, and the old one no longer counts even though the session is
  // armed. The refusal also leaves the new arming intact.
  EXPECT_FALSE(f.session->broadcastStarted(stale));
  EXPECT_EQ(f.session->snapshot().phase, Phase::armed);
  EXPECT_TRUE(f.session->broadcastStarted(run));
  // A run of another session object is no run here.
  Fixture other;
  EXPECT_FALSE(other.session->stop(run));

  // Adding the window to this time gives the largest 64-bit value plus 1, which would wrap to 0
  // and put the deadline in the past.
  f.now = std::numeric_limits<std::uint64_t>::max() - window + 1;
  // Ends the current run first, so that the phase would allow arming and the refusal below comes
  // from the time alone.
  f.session->stop(run);
  EXPECT_FALSE(f.session->arm(true)) << "window end overflows";
}

TEST(IOSBroadcastSession, ApprovalsPerArmingAndTheGateAnsweredWithoutTheLock) {
  // Two owners per arming is the limit under test; share uses up the first place.
  Fixture f(4, 1000, 2000, 2);
  auto run = f.share(owner(1));
  f.committed(run, owner(1), 1);
  EXPECT_FALSE(f.session->approvePeer(owner(1), run, true, f.gate())) << "same owner id again";
  EXPECT_FALSE(f.session->approvePeer(owner(2), run, false, f.gate())) << "background";

  f.open = false;
  EXPECT_FALSE(f.session->approvePeer(owner(2), run, true, f.gate()));
  EXPECT_EQ(f.session->snapshot().phase, Phase::sharing) << "a refusing gate changes nothing";
  f.open = true;

  // Owner 2 was refused twice above and is still accepted as the second owner, so refused attempts
  // take no place under the limit.
  EXPECT_TRUE(f.session->approvePeer(owner(2), run, true, f.gate()));
  // A change of owner does not hand over the queue: the frame committed for owner 1 is dropped,
  // and owner 1 can no longer fetch it.
  EXPECT_EQ(f.session->snapshot().dropped, 1u) << "the first owner's queued frame";
  EXPECT_FALSE(f.session->nextFrame(run, owner(1)));
  EXPECT_FALSE(f.session->approvePeer(owner(3), run, true, f.gate())) << "two owners per arming";

  // A gate that withdraws meanwhile (it may call back in) makes the approval lose.
  f.session->stop(run);
  // Arming again starts a new count of owners, so owner 4 meets no limit here.
  run = *f.session->arm(true);
  f.session->broadcastStarted(run);
  auto session = f.session;
  // Pause and resume bring the session back to the same phase it had before the gate was asked.
  // Comparing phases would miss this, so the approval has to notice that something changed in
  // between. Calling back in also works only because the session's lock is not held around the
  // gate.
  EXPECT_FALSE(f.session->approvePeer(owner(4), run, true, [session, run](const Session::Owner&) {
    session->pause(run);
    session->resume(run);
    return true;
  }));
  EXPECT_EQ(f.session->snapshot().phase, Phase::awaitingPeerApproval);
  EXPECT_TRUE(f.session->approvePeer(owner(4), run, true, f.gate())) << "the same owner may try again";
}

TEST(IOSBroadcastSession, AGateThatClosesWithdrawsTheApprovalAtTheNextOperation) {
  enum class Op { reserve, commit, next, current };
  for (auto op : {Op::reserve, Op::commit, Op::next, Op::current}) {
    Fixture f;
    auto run = f.share(owner(1));
    auto ticket = *f.session->reserveFrame(10, 1, run, owner(1));
    // The owner is approved and holds a reservation when the gate closes. Nothing happens until
    // the next operation asks the gate again, so each operation is tried on a fresh session.
    f.open = false;
    bool succeeded = true;
    switch (op) {
      case Op::reserve: succeeded = f.session->reserveFrame(10, 2, run, owner(1)).has_value(); break;
      case Op::commit: succeeded = f.session->commitOwnedBytes(payload(10, 1), ticket, run, owner(1)); break;
      case Op::next: succeeded = f.session->nextFrame(run, owner(1)).has_value(); break;
      case Op::current: succeeded = f.session->isCurrent(ticket, run, owner(1)); break;
    }
    EXPECT_FALSE(succeeded) << static_cast<int>(op);
    const auto snapshot = f.session->snapshot();
    // The refusal takes the approval away but does not stop the broadcast, so another approval
    // could follow.
    EXPECT_EQ(snapshot.phase, Phase::awaitingPeerApproval) << static_cast<int>(op);
    EXPECT_EQ(snapshot.rejected, 0u) << "refusals without an approval are not counted";
    if (op == Op::commit) {
      // A commit is the holder's last word on its reservation, so its slot can go at once. After
      // the other operations the ticket is still outstanding, and the slot stays retired until it
      // is handed back.
      EXPECT_EQ(snapshot.frames, 0) << "the refused copy frees its slot";
    } else {
      EXPECT_EQ(snapshot.retired, 1) << static_cast<int>(op);
      EXPECT_EQ(f.session->cancelReservation(ticket), Completion::retired);
    }
  }
}

TEST(IOSBroadcastSession, ReservationsAndCommitsKeepTheirLimitsAndOrder) {
  // Three frames, 1000 bytes each at most and 1500 in total, so that both the count and the sum
  // can be reached with few calls.
  Fixture f(3, 1000, 1500);
  const auto before = f.session->snapshot().rejected;
  Session::Run none{};
  EXPECT_FALSE(f.session->reserveFrame(0, 1, none, owner(1)));
  EXPECT_FALSE(f.session->reserveFrame(1001, 1, none, owner(1)));
  EXPECT_FALSE(f.session->reserveFrame(10, 0, none, owner(1)));
  EXPECT_FALSE(f.session->reserveFrame(10, 1, none, owner(1))) << "no approval: not counted";
  // Size 0, size 1001 and sequence 0 are counted. The fourth call has valid arguments and fails
  // for want of an approval, which adds nothing.
  EXPECT_EQ(f.session->snapshot().rejected - before, 3u) << "bad arguments count even without an approval";

  auto run = f.share(owner(1));
  auto five = f.session->reserveFrame(1000, 5, run, owner(1));
  ASSERT_TRUE(five);
  EXPECT_FALSE(f.session->reserveFrame(10, 5, run, owner(1))) << "sequence not increasing";
  // 1000 bytes are reserved, and 501 more would make 1501. Sequence 6 is not used up by this
  // refusal: the next call takes it with 500 bytes and fills the total exactly.
  EXPECT_FALSE(f.session->reserveFrame(501, 6, run, owner(1))) << "over the byte total";
  auto six = f.session->reserveFrame(500, 6, run, owner(1));
  auto seven = f.session->reserveFrame(1, 7, run, owner(1));
  EXPECT_FALSE(seven) << "byte total reached";
  // Cancelling returns the 500 bytes and the slot, which makes room for 8 and 9.
  EXPECT_EQ(f.session->cancelReservation(*six), Completion::current);
  auto eight = f.session->reserveFrame(10, 8, run, owner(1));
  auto nine = f.session->reserveFrame(10, 9, run, owner(1));
  ASSERT_TRUE(eight && nine);
  // The slots of 5, 8 and 9 are all taken. The bytes, 1020 of 1500, would still allow another 10.
  EXPECT_FALSE(f.session->reserveFrame(10, 10, run, owner(1))) << "frame count reached";
  // Three from the bad arguments and four since: the repeated 5, the 501 bytes, sequence 7 and
  // sequence 10.
  EXPECT_EQ(f.session->snapshot().rejected - before, 7u);

  // Commits in strictly increasing sequence: 9 first drops 8.
  EXPECT_TRUE(f.session->commitOwnedBytes(payload(10, 9), *nine, run, owner(1)));
  const auto dropped = f.session->snapshot().dropped;
  // Reservations may be committed out of order, but a lower sequence than the last committed one
  // comes too late: its frame is dropped and the slot freed.
  EXPECT_FALSE(f.session->commitOwnedBytes(payload(10, 8), *eight, run, owner(1)));
  EXPECT_EQ(f.session->snapshot().dropped, dropped + 1);
  EXPECT_EQ(f.session->cancelReservation(*eight), Completion::unknown) << "its slot is gone";
  // A wrong length removes the slot.
  EXPECT_FALSE(f.session->commitOwnedBytes(payload(999, 5), *five, run, owner(1)));
  // Frame 9 with its 10 bytes is all that remains. Both refused commits count as dropped and not
  // as rejected, so the latter stays at 7.
  EXPECT_EQ(f.session->snapshot(), (Session::Snapshot{Phase::sharing, 1, 10, 0, 1, 0, 0, dropped + 2, 7 + before}));
}

TEST(IOSBroadcastSession, OneFrameInFlightAndDeliveryInCommitOrder) {
  Fixture f;
  auto run = f.share(owner(1));
  f.committed(run, owner(1), 1, 3);
  f.committed(run, owner(1), 2, 4);
  auto first = f.session->nextFrame(run, owner(1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->bytes, payload(3, 1));
  // Frame 2 is ready but has to wait until the first ticket is completed.
  EXPECT_FALSE(f.session->nextFrame(run, owner(1))) << "one in flight";
  EXPECT_FALSE(f.session->nextFrame(run, owner(2))) << "another owner";
  EXPECT_TRUE(f.session->isCurrent(first->ticket, run, owner(1)));
  EXPECT_EQ(f.session->complete(first->ticket), Completion::current);
  // Completing gives the slot back, so a second call with the same ticket finds nothing.
  EXPECT_EQ(f.session->complete(first->ticket), Completion::unknown);
  auto second = f.session->nextFrame(run, owner(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(second->bytes, payload(4, 2));
}

TEST(IOSBroadcastSession, PauseDuringDeliveryRetiresWhatIsHeld) {
  Fixture f;
  auto run = f.share(owner(1));
  // Sets up one frame in each state: 1 is in delivery, 2 is queued and 3 is only reserved.
  f.committed(run, owner(1), 1);
  auto delivered = f.session->nextFrame(run, owner(1));
  f.committed(run, owner(1), 2);
  auto reserved = f.session->reserveFrame(10, 3, run, owner(1));
  ASSERT_TRUE(delivered && reserved);

  ASSERT_TRUE(f.session->pause(run));
  auto snapshot = f.session->snapshot();
  // The queued frame has no outside holder and is dropped at once. The other two have tickets in
  // someone's hands, so their slots remain, retired, until those come back: 3 - 1 = 2.
  EXPECT_EQ(snapshot.frames, 2) << "retired slots still count";
  EXPECT_EQ(snapshot.retired, 2);
  EXPECT_EQ(snapshot.queued, 0);
  EXPECT_EQ(snapshot.dropped, 1u) << "the queued frame";
  // Each ticket has one matching call: cancelReservation for a reservation, complete for a
  // delivery. The wrong one answers unknown and leaves the slot, as the two right calls below
  // still find it.
  EXPECT_EQ(f.session->complete(*reserved), Completion::unknown);
  EXPECT_EQ(f.session->cancelReservation(delivered->ticket), Completion::unknown);
  EXPECT_EQ(f.session->complete(delivered->ticket), Completion::retired);
  EXPECT_EQ(f.session->cancelReservation(*reserved), Completion::retired);
  EXPECT_EQ(f.session->snapshot().frames, 0);

  // A new approval starts with fresh sequence counters.
  ASSERT_TRUE(f.session->resume(run));
  ASSERT_TRUE(f.session->approvePeer(owner(2), run, true, f.gate()));
  // Sequence 1 is accepted although 3 was used before the pause.
  EXPECT_TRUE(f.session->reserveFrame(10, 1, run, owner(2)));
}

TEST(IOSBroadcastSession, ARetiredReservationIsFreedByItsRefusedCommit) {
  // Room for a single frame of 100 bytes, so one slot that is not returned blocks everything.
  Fixture f(1, 100, 100);
  auto run = f.share(owner(1));
  auto ticket = *f.session->reserveFrame(100, 1, run, owner(1));
  ASSERT_TRUE(f.session->revokePeer(owner(1), run));
  ASSERT_TRUE(f.session->approvePeer(owner(2), run, true, f.gate()));
  EXPECT_FALSE(f.session->reserveFrame(1, 1, run, owner(2))) << "the retired slot still holds the only frame";
  // The approval is gone, so the bytes are refused, but the call still hands the slot back.
  // Without that, a late commit would keep the new owner blocked.
  EXPECT_FALSE(f.session->commitOwnedBytes(payload(100, 1), ticket, run, owner(1)));
  EXPECT_EQ(f.session->snapshot().frames, 0);
  EXPECT_TRUE(f.session->reserveFrame(1, 1, run, owner(2)));
}

TEST(IOSBroadcastSession, TicketsOfAnotherSessionAreUnknown) {
  Fixture a;
  Fixture b;
  // Both sessions take exactly the same steps, so a ticket told apart by counters alone could
  // match in the wrong one.
  auto runA = a.share(owner(1));
  auto runB = b.share(owner(1));
  auto ticket = a.committed(runA, owner(1), 1);
  EXPECT_FALSE(b.session->isCurrent(ticket, runB, owner(1)));
  EXPECT_FALSE(b.session->commitOwnedBytes(payload(10, 1), ticket, runB, owner(1)));
  EXPECT_EQ(b.session->complete(ticket), Completion::unknown);
  EXPECT_EQ(b.session->cancelReservation(ticket), Completion::unknown);
  // The attempts on the other session have not touched the frame: it is still queued where it
  // belongs.
  EXPECT_EQ(a.session->snapshot().queued, 1);
}

TEST(IOSBroadcastSession, DescriptionsShowNoPayloadTokenOrOwner) {
  Fixture f;
  EXPECT_EQ(f.session->description(), "IOSBroadcastSession(phase=idle,payload=<redacted>)");
  auto run = f.share(owner(1));
  auto ticket = f.committed(run, owner(1), 1);
  EXPECT_EQ(f.session->description(), "IOSBroadcastSession(phase=sharing,payload=<redacted>)");
  // The text is fixed and has no part that varies with the run, so two runs cannot be told apart
  // in a log. The same holds for the ticket below.
  EXPECT_EQ(run.description(), "IOSBroadcastRun(<opaque>)");
  EXPECT_EQ(ticket.description(), "IOSBroadcastWork(<opaque>)");
  // This is the peer number that owner() puts into each owner, so finding it would mean that the
  // description reveals the peer.
  EXPECT_EQ(owner(1).description().find("123456789"), std::string::npos);
}

}  // namespace
}  // namespace velmora
