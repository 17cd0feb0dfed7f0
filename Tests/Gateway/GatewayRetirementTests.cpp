/*
 * Exercises the bookkeeping for retired connections: they are asked to go quiet, and callers can
 * wait, up to a deadline, until all have reported and no send is outstanding. The fixture makes
 * its calls to the retirement on the dispatch queue, while the test thread answers requests
 * through FakeRetiree and reads results through Outcome. A report that was not quiet leads to
 * another request after a short delay, so a retiree stays counted until it reports quiet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "KeloMacCore/Gateway/GatewayRetirement.hpp"
#include "Support/Gate.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Result = GatewayQuiescenceResult;
using velmora::test::eventually;

// A retired connection whose quiescence requests are kept until the test answers them. Its
// requests live apart from it: the retirement asks again after a report that was not quiet, and
// that ask may come after the test is over.
struct FakeRetiree {
  struct Requests {
    std::mutex lock;
    std::vector<GatewayRetirement::Completion> pending;
    std::size_t count = 0;
  };
  std::shared_ptr<Requests> requests = std::make_shared<Requests>();

  GatewayRetirement::Quiesce quiesce() {
    return [requests = requests](double, GatewayRetirement::Completion done) {
      std::lock_guard guard(requests->lock);
      ++requests->count;
      requests->pending.push_back(std::move(done));
    };
  }
  // Takes the waiting completions out under the lock but calls them after releasing it, since a
  // completion that led straight to a new request would lock the same mutex again. Requests
  // arriving meanwhile stay for the next call.
  void answerAll(Result result) {
    std::vector<GatewayRetirement::Completion> due;
    {
      std::lock_guard guard(requests->lock);
      due.swap(requests->pending);
    }
    for (auto& done : due) done(result);
  }
  std::size_t requestCount() {
    std::lock_guard guard(requests->lock);
    return requests->count;
  }
};

struct Outcome {
  // -1 means no result yet. The callback captures this, so an Outcome must stay in place until its
  // wait has been answered.
  std::atomic<int> value{-1};
  GatewayRetirement::Completion callback() {
    return [this](Result result) { value = static_cast<int>(result); };
  }
  bool is(Result result) {
    return eventually([&] { return value == static_cast<int>(result); });
  }
};

class GatewayRetirementTest : public ::testing::Test {
 protected:
  GatewayRetirementTest() {
    GatewayRetirement::Limits limits;
    limits.retireTimeout = 0.05;
    limits.poll = 1ms;
    limits.retryDelay = 5ms;
    retirement = GatewayRetirement::make(queue, limits, [this] {
      ++sendChecks;
      return outstandingSends.load();
    });
  }
  template <typename F>
  auto onQueue(F work) {
    decltype(work()) result{};
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { result = work(); }));
    return result;
  }
  void wait(std::chrono::steady_clock::duration within, Outcome& outcome) {
    EXPECT_TRUE(velmora::testing::onQueue(
        queue, [&] { retirement->wait(std::chrono::steady_clock::now() + within, 1.0, outcome.callback()); }));
  }
  // The tests call answerAll right after this, which relies on the quiescence request having been
  // stored by the time the queue block is done; otherwise there would be nothing to answer.
  void retire(FakeRetiree& retiree) {
    EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { retirement->retire(retiree.quiesce()); }));
  }

  DispatchQueue queue{"test.retirement"};
  std::atomic<bool> outstandingSends{false};
  std::atomic<int> sendChecks{0};  // how often the retirement asked about outstanding sends
  // Declared last, so the fixture lets go of it before the queue and the atomics that its callback
  // reads.
  std::shared_ptr<GatewayRetirement> retirement;
};

TEST_F(GatewayRetirementTest, NothingRetiredQuiescesAtOnce) {
  Outcome outcome;
  wait(1s, outcome);
  EXPECT_TRUE(outcome.is(Result::quiesced));
}

TEST_F(GatewayRetirementTest, OutstandingSendsKeepTheWaitOpenUntilTheyComplete) {
  outstandingSends = true;
  Outcome outcome;
  // Read before the wait starts, so the three further checks demanded below belong to this wait.
  const int checked = sendChecks;
  wait(5s, outcome);
  // Polls that found sends outstanding; a wait ended early would have ended at the first.
  ASSERT_TRUE(eventually([&] { return sendChecks >= checked + 3; }));
  EXPECT_EQ(outcome.value, -1);
  outstandingSends = false;
  EXPECT_TRUE(outcome.is(Result::quiesced));
}

TEST_F(GatewayRetirementTest, ARetireeThatNeverQuiescesTimesTheWaitOut) {
  FakeRetiree silent;
  retire(silent);
  Outcome outcome;
  wait(30ms, outcome);
  EXPECT_TRUE(outcome.is(Result::timedOut));
  // A wait that times out gives up on waiting, not on the retiree, which is still held.
  EXPECT_EQ(onQueue([&] { return retirement->retiringCount(); }), 1u);
}

TEST_F(GatewayRetirementTest, ARetireeReportingTimedOutFailsTheWaitOnceAllReported) {
  FakeRetiree late, quiet;
  retire(late);
  retire(quiet);
  Outcome outcome;
  wait(5s, outcome);
  late.answerAll(Result::timedOut);
  ASSERT_TRUE(velmora::testing::drained(queue));  // the report hops onto the queue
  EXPECT_EQ(outcome.value, -1);                   // one still to report
  quiet.answerAll(Result::quiesced);
  // The earlier timed-out report decides the result even though the last retiree went quiet:
  // quiesced needs a quiet report from both.
  EXPECT_TRUE(outcome.is(Result::timedOut));
}

TEST_F(GatewayRetirementTest, SeventeenthWaitIsRefusedAndANewStartSupersedesTheRest) {
  FakeRetiree silent;
  retire(silent);
  // Held by pointer because the callbacks keep the address of their Outcome, which must not move
  // when the vector grows.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < 17; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    wait(10s, *outcomes.back());
  }
  // The silent retiree keeps the first 16 waits open, so the 17th finds no room and is answered at
  // once.
  EXPECT_TRUE(outcomes.back()->is(Result::queueLimit));
  ASSERT_TRUE(velmora::testing::onQueue(queue, [&] { retirement->supersede(); }));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(outcomes[i]->is(Result::superseded)) << i;
  EXPECT_EQ(onQueue([&] { return retirement->pendingWaits(); }), 0u);
}

TEST_F(GatewayRetirementTest, StartLimitCountsRetireesThatHaveNotGoneQuiet) {
  std::vector<std::unique_ptr<FakeRetiree>> retirees;
  for (int i = 0; i < 32; ++i) {
    retirees.push_back(std::make_unique<FakeRetiree>());
    retire(*retirees.back());
    // False with 1 to 31 retirees held, true as soon as the 32nd (i == 31) is added.
    EXPECT_EQ(onQueue([&] { return retirement->overLimit(); }), i == 31) << i;
  }
}

// A retiree whose first quiescence request timed out is asked again, so when it goes quiet late it
// is dropped and the start limit frees up.
TEST_F(GatewayRetirementTest, RetireesThatQuiesceLateAreDroppedAndTheLimitRecovers) {
  std::vector<std::unique_ptr<FakeRetiree>> retirees;
  for (int i = 0; i < 32; ++i) {
    retirees.push_back(std::make_unique<FakeRetiree>());
    retire(*retirees.back());
  }
  for (auto& retiree : retirees) retiree->answerAll(Result::timedOut);
  // The first request came with retire, the second is the retry. Waiting for both ensures that the
  // quiet answers below have a pending completion to go to.
  ASSERT_TRUE(eventually([&] {
    for (auto& retiree : retirees) {
      if (retiree->requestCount() < 2) return false;
    }
    return true;
  }));
  EXPECT_TRUE(onQueue([&] { return retirement->overLimit(); }));
  for (auto& retiree : retirees) retiree->answerAll(Result::quiesced);
  EXPECT_TRUE(eventually([&] { return onQueue([&] { return retirement->retiringCount(); }) == 0; }));
  EXPECT_FALSE(onQueue([&] { return retirement->overLimit(); }));
}

}  // namespace
}  // namespace velmora
