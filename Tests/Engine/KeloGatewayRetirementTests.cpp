/*
 * Checks how replaced gateway clients are retired: each is asked to go quiet, asked again when it
 * does not, and counted until it does. RetiredClients keeps the requests with their completions,
 * so a test decides when and how each is answered. A wait asks the retired clients once more and
 * ends with their answers, at its deadline, or when a start supersedes it. Requests are numbered
 * in order of arrival across retirements, waits and retries, so the tests address them by that
 * number and not by client.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "KeloMacCore/Engine/KeloGatewayRetirement.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {

// Stands outside the unnamed namespace because gtest finds PrintTo by argument-dependent lookup,
// which does not look in there. Failed comparisons then show the raw value.
void PrintTo(GatewayQuiescenceResult result, std::ostream* out) { *out << rawValue(result); }

namespace {

using namespace std::chrono_literals;
using Result = GatewayQuiescenceResult;
using velmora::testing::Waiter;

// Replaced clients that answer only when the test says so. Every request to go quiet is kept
// with its timeout, in the order it came.
class RetiredClients {
 public:
  struct Ask {
    std::size_t client;
    double timeout;
    KeloGatewayRetirement::Completion completion;
  };

  // The returned function captures `this`, so this object has to outlive the retirement that holds
  // it.
  KeloGatewayRetirement::Quiesce client(std::size_t index) {
    return [this, index](double timeout, KeloGatewayRetirement::Completion completion) {
      {
        std::lock_guard guard(lock_);
        asks_.push_back({index, timeout, std::move(completion)});
      }
      changed_.notify_all();
    };
  }
  // Waits until `count` requests came in all; false when they did not.
  bool asked(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, velmora::testing::kWaitLimit, [&] { return asks_.size() >= count; });
  }
  // Returns a copy, so that answer() runs the completion without the lock, which a request that
  // follows from it would need.
  Ask ask(std::size_t n) {
    std::lock_guard guard(lock_);
    return asks_.at(n);
  }
  void answer(std::size_t n, Result result) { ask(n).completion(result); }
  std::size_t count() {
    std::lock_guard guard(lock_);
    return asks_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Ask> asks_;
};

class KeloGatewayRetirementTest : public ::testing::Test {
 public:
  void make(KeloGatewayRetirement::Timing timing) { retirement = KeloGatewayRetirement::make(queue, timing, clock); }
  // Retries and polls come round after a millisecond without the manual clock being moved, while a
  // wait's deadline is measured on that clock.
  void SetUp() override { make({.quiescence = 3.0, .retryDelay = 1ms, .poll = 1ms, .maxRetiring = 2, .maxWaits = 2}); }
  // Let go of on the queue: its poll fires every millisecond and reads the clock, which goes with
  // the fixture; a poll already running holds the retirement past the fixture's own reset.
  void TearDown() override {
    onQueue([&] { retirement.reset(); });
    EXPECT_TRUE(velmora::testing::drained(queue));
  }

  template <class Work>
  void onQueue(Work work) {
    ASSERT_TRUE(velmora::testing::onQueue(queue, work));
  }
  void retire(std::size_t index) {
    onQueue([&] { retirement->retire(clients.client(index)); });
  }
  // The default deadline lies 60 seconds ahead on a clock that stands still unless a test advances
  // it, so such a wait ends through answers, a supersede or a refusal.
  Waiter<Result> wait(double timeout = 2.0, std::optional<std::uint64_t> deadline = std::nullopt) {
    Waiter<Result> done;
    onQueue([&] {
      retirement->wait(timeout, deadline.value_or(retirement->uptimeNanos() + 60'000'000'000ull), done.callback());
    });
    return done;
  }
  std::size_t retiring() {
    std::size_t count = 0;
    onQueue([&] { count = retirement->retiring(); });
    return count;
  }

  DispatchQueue queue{"test.gateway.retirement"};
  ManualClock clock;
  // Declared before the retirement and so destroyed after it.
  RetiredClients clients;
  std::shared_ptr<KeloGatewayRetirement> retirement;
};

TEST_F(KeloGatewayRetirementTest, AWaitEndsOnceEveryRetiredClientWentQuiet) {
  retire(0);
  retire(1);
  ASSERT_TRUE(clients.asked(2));
  EXPECT_EQ(clients.ask(0).timeout, 3.0) << "each retired client is given the retirement's own time";

  auto done = wait(2.0);
  ASSERT_TRUE(clients.asked(4));
  EXPECT_EQ(clients.ask(2).timeout, 2.0) << "the stop asks again with its own timeout";
  // Requests 0 and 1 came from retiring, 2 and 3 from the wait. Answering the last two is enough:
  // the clients leave although the first two requests stay open.
  clients.answer(2, Result::quiesced);
  EXPECT_FALSE(done.get(0s)) << "one client is still busy";
  clients.answer(3, Result::quiesced);
  EXPECT_EQ(done.get(), Result::quiesced);
  EXPECT_EQ(retiring(), 0u);
}

TEST_F(KeloGatewayRetirementTest, AWaitWithNothingRetiredEndsAtOnceAndOneAnswerOtherThanQuietIsItsResult) {
  EXPECT_EQ(wait().get(), Result::quiesced);

  retire(0);
  retire(1);
  auto done = wait();
  ASSERT_TRUE(clients.asked(4));
  clients.answer(2, Result::timedOut);
  clients.answer(3, Result::quiesced);
  EXPECT_EQ(done.get(), Result::timedOut);
  EXPECT_EQ(retiring(), 1u) << "the client that did not go quiet still counts";
}

TEST_F(KeloGatewayRetirementTest, AWaitEndsAtItsDeadlineWhateverTheClientsDo) {
  retire(0);
  std::uint64_t now = 0;
  onQueue([&] { now = retirement->uptimeNanos(); });
  auto done = wait(1.0, now + 1'000'000'000ull);
  ASSERT_TRUE(clients.asked(2));
  EXPECT_FALSE(done.get(0s));
  // The deadline is 1,000 ms after `now`: at 999 ms the wait is still open, and one more
  // millisecond ends it.
  clock.advance(999ms);
  EXPECT_TRUE(velmora::testing::drained(queue));
  EXPECT_FALSE(done.get(0s)) << "not before the deadline";
  clock.advance(1ms);
  EXPECT_EQ(done.get(), Result::timedOut);
  clients.answer(1, Result::quiesced);  // late: changes nothing, but the client leaves
}

TEST_F(KeloGatewayRetirementTest, AStartSupersedesEveryWaitBegunBeforeIt) {
  retire(0);
  auto first = wait();
  auto second = wait();
  onQueue([&] { retirement->supersede(); });
  EXPECT_EQ(first.get(), Result::superseded);
  EXPECT_EQ(second.get(), Result::superseded);

  auto later = wait();
  ASSERT_TRUE(clients.asked(4));
  // Request 0 came from retiring, 1 and 2 from the superseded waits, and 3 from the later one.
  // Superseding ended the waits but kept the client, which is why it is asked again.
  clients.answer(3, Result::quiesced);
  EXPECT_EQ(later.get(), Result::quiesced) << "a wait begun after the start belongs to it";
}

TEST_F(KeloGatewayRetirementTest, WaitsBeyondTheLimitAreRefusedAtOnce) {
  retire(0);
  auto first = wait();
  auto second = wait();
  // Two waits are allowed, so the third gets its result without any client answering, and the
  // first two stay open.
  EXPECT_EQ(wait().get(), Result::queueLimit);
  EXPECT_FALSE(first.get(0s));
  EXPECT_FALSE(second.get(0s));
}

TEST_F(KeloGatewayRetirementTest, AClientThatDidNotGoQuietIsAskedAgainAndLeavesOnceItDoes) {
  retire(0);
  retire(1);
  retire(2);
  bool over = false;
  onQueue([&] { over = retirement->overLimit(); });
  EXPECT_TRUE(over) << "three busy clients with room for two";

  ASSERT_TRUE(clients.asked(3));
  clients.answer(0, Result::timedOut);
  ASSERT_TRUE(clients.asked(4)) << "asked again after the delay";
  EXPECT_EQ(clients.ask(3).client, 0u);
  clients.answer(3, Result::quiesced);
  clients.answer(1, Result::quiesced);
  // The answers are given on the test's thread; draining lets the queue act on them before the
  // limit and the count are read.
  EXPECT_TRUE(velmora::testing::drained(queue));
  onQueue([&] { over = retirement->overLimit(); });
  EXPECT_FALSE(over);
  EXPECT_EQ(retiring(), 1u);
}

TEST(KeloGatewayRetirementDeadline, OverflowingDeadlinesAreRefused) {
  EXPECT_EQ(KeloGatewayRetirement::deadline(5, 1.0), 1'000'000'005u);
  // Adding one second would wrap around to 999,999,989, a moment long past, and the wait would end
  // at once.
  EXPECT_EQ(KeloGatewayRetirement::deadline(std::numeric_limits<std::uint64_t>::max() - 10, 1.0), std::nullopt);
}

}  // namespace
}  // namespace velmora
