/*
 * Drives the coordinator that saves, reads and removes peer passwords through a slow, fallible
 * store. A password is armed for one session and written when that session's first frame is
 * presented; reads and removals start directly. Store calls run on a worker and finish on the main
 * queue, so a test starts a call, may hold it at a gate while moving the manual clock, then pumps
 * until the state is no longer busy. The cases cover the sixty-second expiry, the ten-second
 * lease, owners that are no longer current, cancelling, and calls made from inside the observer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/PeerPasswordCoordinator.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Kind = PeerPasswordError::Kind;
using State = PeerPasswordCoordinator::State;
using ReadResult = std::expected<SecretBytes, PeerCredentialFailure>;

// A memory store whose calls can be held at a gate or made to fail once.
class FakePeerPasswordStore final : public PeerPasswordStore {
 public:
  // Applies to whichever store call comes next, including one the test makes directly, so set it
  // after any preparation of the store.
  void holdNextCall(std::shared_ptr<test::Gate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  // Used up by the next read, write or remove, even if that call comes from the test itself.
  void failNext(PeerPasswordError error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
  }
  // Counts writes that got past enter, including those a test makes directly on the store.
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  std::expected<std::optional<SecretBytes>, PeerPasswordError> read(const PeerPasswordAddress& address) override {
    if (auto failure = enter()) return std::unexpected(*failure);
    return inner_.read(address);
  }
  std::expected<void, PeerPasswordError> write(ByteView value, const PeerPasswordAddress& address) override {
    if (auto failure = enter()) return std::unexpected(*failure);
    {
      // enter has released the mutex by now, so the count takes it again.
      std::lock_guard lock(mutex_);
      ++writes_;
    }
    return inner_.write(value, address);
  }
  std::expected<void, PeerPasswordError> remove(const PeerPasswordAddress& address) override {
    if (auto failure = enter()) return std::unexpected(*failure);
    return inner_.remove(address);
  }

 private:
  // Takes the gate and the failure in one locked step and leaves both empty, which makes them
  // one-shot. The wait comes after the lock is released; otherwise a held call would block
  // holdNextCall, failNext and writes on the test thread.
  std::optional<PeerPasswordError> enter() {
    std::shared_ptr<test::Gate> gate;
    std::optional<PeerPasswordError> failure;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
      failure = std::exchange(failure_, std::nullopt);
    }
    if (gate) gate->wait();
    return failure;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<test::Gate> gate_;
  std::optional<PeerPasswordError> failure_;
  int writes_ = 0;
  MemoryPeerPasswordStore inner_;
};

// Fires when the test says so, and only once the manual clock reached its deadline.
class ManualMainThreadTimer final : public MainThreadTimer {
 public:
  explicit ManualMainThreadTimer(const ManualClock& clock) : clock_(clock) {}
  // Overwrites both the deadline and the work, so an earlier schedule leaves nothing behind.
  void schedule(Clock::Duration after, Work work) override {
    due_ = clock_.now() + after;
    work_ = std::move(work);
  }
  void cancel() override { work_ = nullptr; }
  // The deadline itself counts as due: work scheduled for 60 s fires at 60 s but not at 60 s minus
  // 1 ns.
  void fireIfDue() {
    if (!work_ || clock_.now() < due_) return;
    // The work is taken out and the member cleared before the call, so work that schedules again
    // is not wiped when it returns. Moving alone need not leave the member empty.
    Work work = std::move(work_);
    work_ = nullptr;
    work();
  }

 private:
  const ManualClock& clock_;
  Clock::TimePoint due_;
  Work work_;
};

// Dereferences the result without a check, so arguments must form a valid address. The defaults
// let a test vary just the peer or the port.
PeerPasswordAddress address(std::string_view peer = "987654321", std::uint16_t port = 17984) {
  return *PeerPasswordAddress::make({"gateway.test", port}, "8f3c2a4e-1b2d-4c5e-9f60-7a8b9c0d1e2f", "123456789", peer);
}

PeerPasswordSession session(std::uint64_t generation = 1, std::uint32_t id = 7, PeerPasswordAddress at = address()) {
  return {std::move(at), generation, id};
}

const PeerPasswordCoordinator::OwnerIsCurrent kCurrent = [] { return true; };

State state(bool busy, bool savePending, std::string_view message) { return {busy, savePending, std::string(message)}; }

SecretBytes secret(std::string_view text) {
  const ByteView bytes = asBytes(text);
  return SecretBytes(bytes.begin(), bytes.end());
}

std::string text(PeerCredentialFailure failure) { return std::string(credentialFailureMessage(failure)); }

class PeerPasswordCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }

  // Replaces the coordinator and its timer but keeps the store, worker and clock, so stored
  // passwords and elapsed time carry over between table rows.
  void make() {
    coordinator_.reset();
    auto timer = std::make_unique<ManualMainThreadTimer>(clock_);
    // The coordinator takes ownership below; this plain pointer is good until the next make().
    timer_ = timer.get();
    coordinator_ = std::make_unique<PeerPasswordCoordinator>(
        PeerPasswordCoordinator::Dependencies{store_, worker_, main_, clock_, std::move(timer)});
  }

  // Pumps the main queue until the running store call has finished there.
  bool settle() {
    // Also holds when no call was started, which the expiry table relies on for its refused
    // frames.
    return main_.pumpUntil([&] { return !coordinator_->state().busy; });
  }
  // Reads the store directly, past the coordinator, and so would use up a pending gate or failure.
  // A failed read and a missing password both give nullopt.
  std::optional<std::string> stored(const PeerPasswordAddress& at = address()) {
    auto value = store_->read(at);
    if (!value || !*value) return std::nullopt;
    return std::string(asText(**value));
  }
  // Starts a read whose completion lands in `delivered`.
  bool read(std::vector<ReadResult>& delivered, PeerPasswordCoordinator::OwnerIsCurrent owner = kCurrent) {
    // The completion keeps a reference to the vector, which must therefore live until the call has
    // settled.
    return coordinator_->read(address(), std::move(owner),
                              [&delivered](ReadResult result) { delivered.push_back(std::move(result)); });
  }

  // Members are destroyed in reverse order, so the coordinator goes before the worker, store, main
  // queue and clock it was built with.
  ManualClock clock_;
  PumpMainQueue main_;
  std::shared_ptr<FakePeerPasswordStore> store_ = std::make_shared<FakePeerPasswordStore>();
  KeychainWorker worker_;
  std::unique_ptr<PeerPasswordCoordinator> coordinator_;
  ManualMainThreadTimer* timer_ = nullptr;
};

TEST_F(PeerPasswordCoordinatorTest, WritesTheArmedPasswordOnceAfterTheFirstFrameOfThatSessionOnly) {
  ASSERT_TRUE(coordinator_->arm("비밀 password", session()));
  EXPECT_EQ(coordinator_->state(), state(false, true, PeerPasswordCoordinator::armedText));

  struct Other {
    std::string name;
    PeerPasswordSession session;
  };
  // Each row changes one part of the armed session, so a match has to cover the id, the generation
  // and the whole address.
  const std::vector<Other> others = {
      {"another session id", session(1, 8)},
      {"another generation", session(2, 7)},
      {"another peer", session(1, 7, address("555555555"))},
      {"another gateway port", session(1, 7, address("987654321", 17885))},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    EXPECT_FALSE(coordinator_->presented(other.session, kCurrent));
    EXPECT_EQ(coordinator_->state(), state(false, true, PeerPasswordCoordinator::armedText)) << "still armed";
  }

  ASSERT_TRUE(coordinator_->presented(session(), kCurrent));
  // Still busy for certain: the call finishes on the main queue, which is not pumped until
  // settle().
  EXPECT_TRUE(coordinator_->state().busy);
  EXPECT_FALSE(coordinator_->state().savePending);
  ASSERT_TRUE(settle());
  EXPECT_EQ(coordinator_->state(), state(false, false, PeerPasswordCoordinator::savedText));
  EXPECT_EQ(stored(), "비밀 password");

  // A second first frame of the same session, or the first frame of a session armed for nothing.
  EXPECT_FALSE(coordinator_->presented(session(), kCurrent));
  // The candidate was used up by the first frame, so the repeat is refused and adds no write.
  EXPECT_EQ(store_->writes(), 1);
}

// A save the store refuses says first that the password was not kept, then why, naming the
// desktop's login keyring; a damaged item keeps its own text.
TEST_F(PeerPasswordCoordinatorTest, AFailedSaveSaysFirstThatThePasswordWasNotKept) {
  const std::string notKept =
      "이번 연결의 비밀번호는 저장하지 않았습니다. 비밀번호 저장소에 접근할 수 없습니다. 로그인 키링이 실행 중이고 잠금이 "
      "해제되어 있는지 확인하세요.";
  struct Case {
    std::string name;
    PeerPasswordError failure;
    std::string message;
  };
  // Three different causes end in the same text; only the damaged item is told apart.
  const std::vector<Case> cases = {
      {"locked keyring", PeerPasswordError::keychain(keychain_status::interactionNotAllowed), notKept},
      {"no Secret Service", PeerPasswordError{Kind::unavailable}, notKept},
      {"refused by the service", PeerPasswordError::keychain(keychain_status::authFailed), notKept},
      {"damaged item", PeerPasswordError{Kind::invalid}, text(PeerCredentialFailure::invalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make());
    store_->failNext(c.failure);
    ASSERT_TRUE(coordinator_->arm("pw", session()));
    ASSERT_TRUE(coordinator_->presented(session(), kCurrent));
    ASSERT_TRUE(settle());
    EXPECT_EQ(coordinator_->state(), state(false, false, c.message));
    EXPECT_EQ(stored(), std::nullopt);
  }
  // The general text, also used for reads and removals, ends by asking the user to try again by
  // hand; the save text above leaves that out.
  EXPECT_EQ(text(PeerCredentialFailure::unavailable),
            "비밀번호 저장소에 접근할 수 없습니다. 로그인 키링이 실행 중이고 잠금이 해제되어 있는지 확인한 뒤 직접 다시 "
            "시도하세요.");
}

TEST_F(PeerPasswordCoordinatorTest, ArmingAgainReplacesTheCandidateSoTheFirstSessionSavesNothing) {
  ASSERT_TRUE(coordinator_->arm("first", session(1, 7)));
  ASSERT_TRUE(coordinator_->arm("second", session(2, 9)));
  // Arming again has overwritten the first candidate, so this frame matches nothing and leaves the
  // second one armed.
  EXPECT_FALSE(coordinator_->presented(session(1, 7), kCurrent));
  EXPECT_EQ(store_->writes(), 0);
  ASSERT_TRUE(coordinator_->presented(session(2, 9), kCurrent));
  ASSERT_TRUE(settle());
  EXPECT_EQ(stored(), "second");
}

TEST_F(PeerPasswordCoordinatorTest, CandidateExpiresAtSixtySeconds) {
  struct Case {
    std::string name;
    Clock::Duration wait;
    bool timerFires;  // the expiry's main-thread work ran before the frame
    bool saved;
  };
  // The limit is exclusive: a frame at 60 s minus 1 ns saves, one at exactly 60 s does not. Rows
  // without the timer show that presented checks the clock itself and does not depend on the
  // expiry work having run.
  const std::vector<Case> cases = {
      {"frame just before sixty seconds", 60s - 1ns, true, true},
      {"frame at sixty seconds, timer not yet run", 60s, false, false},
      {"timer at sixty seconds, then the frame", 60s, true, false},
      {"frame long after", 600s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make());
    // The store outlives make(), so the password saved by the first row would otherwise be found
    // by the next ones.
    ASSERT_TRUE(store_->remove(address()).has_value());
    ASSERT_TRUE(coordinator_->arm("pw", session()));
    clock_.advance(c.wait);
    if (c.timerFires) timer_->fireIfDue();
    EXPECT_EQ(coordinator_->presented(session(), kCurrent), c.saved);
    ASSERT_TRUE(settle());
    EXPECT_EQ(stored().has_value(), c.saved);
    EXPECT_EQ(coordinator_->state(),
              state(false, false, c.saved ? PeerPasswordCoordinator::savedText : PeerPasswordCoordinator::expiredText));
  }
}

// The lease is ten seconds and its end counts as late: a call held for exactly 10 s gets the
// too-late text, one held 1 ns less gets its normal result. The fake still carries the operation
// out once the gate opens, so the text speaks of the delay and not of what the store did.
TEST_F(PeerPasswordCoordinatorTest, StoreBlockedPastTheLeaseGivesTheTooLateTextAndNoCompletion) {
  enum class Start { write, read, remove };
  struct Case {
    std::string name;
    Start start;
    Clock::Duration blocked;
    std::string message;  // once the call returned
  };
  const std::vector<Case> cases = {
      {"write blocked 11 s", Start::write, 11s, std::string(PeerPasswordCoordinator::tooLateText)},
      {"read blocked 11 s", Start::read, 11s, std::string(PeerPasswordCoordinator::tooLateText)},
      {"remove blocked 11 s", Start::remove, 11s, std::string(PeerPasswordCoordinator::tooLateText)},
      {"remove blocked exactly 10 s", Start::remove, 10s, std::string(PeerPasswordCoordinator::tooLateText)},
      {"remove blocked just under 10 s", Start::remove, 10s - 1ns, std::string(PeerPasswordCoordinator::removedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make());
    auto gate = std::make_shared<test::Gate>();
    store_->holdNextCall(gate);
    std::vector<ReadResult> delivered;
    switch (c.start) {
      case Start::write:
        ASSERT_TRUE(coordinator_->arm("pw", session()));
        ASSERT_TRUE(coordinator_->presented(session(), kCurrent));
        break;
      case Start::read: ASSERT_TRUE(read(delivered)); break;
      case Start::remove: ASSERT_TRUE(coordinator_->remove(address(), kCurrent)); break;
    }
    // The clock may move only after the call has reached the gate; advancing earlier could put the
    // whole wait before the store call began.
    ASSERT_TRUE(gate->waitUntilBlocked());
    EXPECT_EQ(coordinator_->state(), state(true, false, PeerPasswordCoordinator::workingText));
    clock_.advance(c.blocked);
    gate->open();
    ASSERT_TRUE(settle());
    // Matters for the read row: a late value is dropped, not handed to the requester. The other
    // rows pass no completion.
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(coordinator_->state(), state(false, false, c.message));
  }
}

TEST_F(PeerPasswordCoordinatorTest, ReadDeliversTheValueOrTheFailureWithItsText) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    std::optional<PeerPasswordError> failure;
    ReadResult delivered;
    std::string message;
  };
  const auto failed = [](PeerCredentialFailure failure) -> ReadResult { return std::unexpected(failure); };
  // A successful read sets no text of its own, so the working text stays. Failures arrive both as
  // the delivered error and as its message, with a locked collection and a missing service
  // reported alike.
  const std::vector<Case> cases = {
      {"stored", "저장된 pw", std::nullopt, secret("저장된 pw"),
       std::string(PeerPasswordCoordinator::workingText)},
      {"nothing stored", std::nullopt, std::nullopt, failed(PeerCredentialFailure::missing),
       text(PeerCredentialFailure::missing)},
      {"damaged item", std::nullopt, PeerPasswordError{Kind::invalid}, failed(PeerCredentialFailure::invalid),
       text(PeerCredentialFailure::invalid)},
      {"locked collection", std::nullopt, PeerPasswordError::keychain(keychain_status::interactionNotAllowed),
       failed(PeerCredentialFailure::unavailable), text(PeerCredentialFailure::unavailable)},
      {"no Secret Service", std::nullopt, PeerPasswordError{Kind::unavailable},
       failed(PeerCredentialFailure::unavailable), text(PeerCredentialFailure::unavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->remove(address()).has_value());
    if (c.stored) {
      ASSERT_TRUE(store_->write(asBytes(*c.stored), address()).has_value());
    }
    // Set after the direct remove and write above, since either would have used the failure up.
    if (c.failure) store_->failNext(*c.failure);
    // One coordinator serves all rows here; cancelling clears the message left by the row before.
    coordinator_->cancel();
    std::vector<ReadResult> delivered;
    ASSERT_TRUE(read(delivered));
    ASSERT_TRUE(settle());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered.front(), c.delivered);
    EXPECT_EQ(coordinator_->state(), state(false, false, c.message));
  }
}

TEST_F(PeerPasswordCoordinatorTest, OneStoreCallAtATimeAndNoPasswordOutsideTheLimits) {
  auto gate = std::make_shared<test::Gate>();
  store_->holdNextCall(gate);
  std::vector<ReadResult> delivered;
  ASSERT_TRUE(read(delivered));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // Arming makes no store call itself, but it is refused while one is running, just like a second
  // read or a removal.
  EXPECT_FALSE(coordinator_->arm("pw", session()));
  EXPECT_FALSE(read(delivered));
  EXPECT_FALSE(coordinator_->remove(address(), kCurrent));
  EXPECT_EQ(coordinator_->state(), state(true, false, PeerPasswordCoordinator::workingText));
  gate->open();
  ASSERT_TRUE(settle());

  // Accepted passwords are 1 to 1024 bytes of valid UTF-8: empty fails, 1025 fails, 1024 passes,
  // and the byte 0xff cannot occur in UTF-8.
  EXPECT_FALSE(coordinator_->arm("", session()));
  EXPECT_FALSE(coordinator_->arm(std::string(1025, 'x'), session()));
  EXPECT_FALSE(coordinator_->arm("\xff", session()));
  EXPECT_TRUE(coordinator_->arm(std::string(1024, 'x'), session()));
}

TEST_F(PeerPasswordCoordinatorTest, RequesterNoLongerCurrentDropsTheOutcomeSilently) {
  // At the first frame: the candidate is dropped unsaved.
  ASSERT_TRUE(coordinator_->arm("pw", session()));
  // A matching frame with a stale owner uses the candidate up, unlike a frame of another session,
  // which leaves it armed.
  EXPECT_FALSE(coordinator_->presented(session(), [] { return false; }));
  EXPECT_EQ(coordinator_->state(), state(false, false, ""));
  EXPECT_FALSE(coordinator_->presented(session(), kCurrent)) << "nothing left to save";

  // When the read returns.
  bool current = true;
  auto gate = std::make_shared<test::Gate>();
  store_->holdNextCall(gate);
  std::vector<ReadResult> delivered;
  ASSERT_TRUE(read(delivered, [&current] { return current; }));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // The owner was current when the read began and is not when it ends, so the check has to be
  // repeated on completion. The store is empty here, so the missing-password failure is withheld
  // too.
  current = false;
  gate->open();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(coordinator_->state(), state(false, false, ""));
  EXPECT_EQ(store_->writes(), 0);
}

TEST_F(PeerPasswordCoordinatorTest, CancelDuringAReadDeliversNothingAndClearsTheMessage) {
  ASSERT_TRUE(store_->write(asBytes("pw"), address()).has_value());
  auto gate = std::make_shared<test::Gate>();
  store_->holdNextCall(gate);
  std::vector<ReadResult> delivered;
  ASSERT_TRUE(read(delivered));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // Cancelling drops the completion and the message at once but cannot interrupt the store call,
  // so busy stays set and no other call can start yet.
  coordinator_->cancel();
  EXPECT_EQ(coordinator_->state(), state(true, false, "")) << "busy until the call returns";
  gate->open();
  ASSERT_TRUE(settle());
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(coordinator_->state(), state(false, false, ""));
}

TEST_F(PeerPasswordCoordinatorTest, RemoveSaysWhatHappened) {
  ASSERT_TRUE(store_->write(asBytes("pw"), address()).has_value());
  ASSERT_TRUE(coordinator_->remove(address(), kCurrent));
  ASSERT_TRUE(settle());
  EXPECT_EQ(coordinator_->state(), state(false, false, PeerPasswordCoordinator::removedText));
  EXPECT_EQ(stored(), std::nullopt);

  // The password is already gone, but the forced failure comes first, so this removal reports the
  // locked keyring.
  store_->failNext(PeerPasswordError::keychain(keychain_status::interactionNotAllowed));
  ASSERT_TRUE(coordinator_->remove(address(), kCurrent));
  ASSERT_TRUE(settle());
  EXPECT_EQ(coordinator_->state(), state(false, false, text(PeerCredentialFailure::unavailable)));
}

// The observer runs while the coordinator is still inside a step, and calls it makes from there
// must return false and change nothing.
TEST_F(PeerPasswordCoordinatorTest, ObserverCallingBackDuringAStepIsRefused) {
  std::vector<bool> reentered;
  coordinator_->setOnChange([&] {
    reentered.push_back(coordinator_->arm("other", session(9, 9)));
    reentered.push_back(coordinator_->presented(session(), kCurrent));
  });
  ASSERT_TRUE(coordinator_->arm("pw", session()));
  // Without this check the count below would also be zero if the observer had never run.
  ASSERT_FALSE(reentered.empty());
  EXPECT_EQ(std::count(reentered.begin(), reentered.end(), true), 0);
  coordinator_->setOnChange(nullptr);
  // The candidate armed first is still there: "pw" is saved, neither replaced by the observer's
  // "other" nor written early by its frame.
  ASSERT_TRUE(coordinator_->presented(session(), kCurrent));
  ASSERT_TRUE(settle());
  EXPECT_EQ(stored(), "pw");
}

}  // namespace
}  // namespace velmora
