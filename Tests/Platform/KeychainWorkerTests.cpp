#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/KeychainWorker.hpp"
#include "Support/Gate.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::Gate;

constexpr int kUnanswered = -1;

// One answer per piece, with the facts the test checks about where it arrived.
struct Answers {
  struct Answer {
    int value = 0;
    bool onCallersQueue = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> received;

  std::move_only_function<void(int)> expect(const DispatchQueue& queue) {
    return [this, queue](int value) {
      std::lock_guard lock(mutex);
      received.push_back({value, queue.isCurrent()});
      changed.notify_all();
    };
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return received.size() >= count; });
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& answer : received) out.push_back(answer.value);
    return out;
  }
};

// Waits as a Secret Service call on the keychain thread does: until the piece's calls are
// cancelled (at most ten seconds, so that a broken cancellation fails the test instead of hanging it).
bool waitUntilCancelled() {
  GCancellable* cancellable = g_cancellable_get_current();
  if (cancellable == nullptr) return false;
  pollfd descriptor{g_cancellable_get_fd(cancellable), POLLIN, 0};
  const bool woken = poll(&descriptor, 1, 10'000) == 1;
  g_cancellable_release_fd(cancellable);
  return woken && g_cancellable_is_cancelled(cancellable);
}

// A piece that only notes that it ran.
std::move_only_function<int()> noting(std::atomic<bool>& ran, int value) {
  return [&ran, value] {
    ran = true;
    return value;
  };
}

// Runs `work` on `queue` and waits for it (a marker: answers posted earlier have run by then).
void drain(const DispatchQueue& queue) {
  std::promise<void> done;
  queue.async([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(KeychainWorker, RunsPiecesInOrderOffTheCallersQueueAndAnswersOnIt) {
  KeychainWorker worker;
  DispatchQueue caller("velmora.test.keychain-caller");
  Answers answers;
  std::atomic<bool> ranOnCaller = false;
  for (int i = 1; i <= 3; ++i) {
    worker.run<int>(caller, [&, i] {
      if (caller.isCurrent()) ranOnCaller = true;
      return i;
    }, kUnanswered, answers.expect(caller));
  }
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.values(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(ranOnCaller);
  for (const auto& answer : answers.received) EXPECT_TRUE(answer.onCallersQueue);
}

// Answers for the main queue arrive there in order, the deadline's included, and never on the
// worker's threads.
TEST(KeychainWorker, AnswersOnTheMainQueueInOrder) {
  KeychainWorker worker(200ms);
  PumpMainQueue main;
  std::vector<int> values;
  bool offMain = false;
  auto expect = [&] {
    return [&](int value) {
      if (!main.isCurrent()) offMain = true;
      values.push_back(value);
    };
  };
  worker.run<int>(main, [] { return 1; }, kUnanswered, expect());
  worker.run<int>(main, [] { return waitUntilCancelled() ? 2 : 0; }, kUnanswered, expect());
  ASSERT_TRUE(main.pumpUntil([&] { return values.size() == 2; }));
  worker.run<int>(main, [] { return 3; }, kUnanswered, expect());
  ASSERT_TRUE(main.pumpUntil([&] { return values.size() == 3; }));
  EXPECT_EQ(values, (std::vector<int>{1, kUnanswered, 3}));
  EXPECT_FALSE(offMain);
}

// More hung pieces than the pool has threads, each from its own queue: other queues' work still runs.
TEST(KeychainWorker, HungPiecesLeaveThePoolFree) {
  KeychainWorker worker(60s);
  Gate gate;
  Answers answers;
  const int pieces = static_cast<int>(DispatchQueue::poolSize()) + 1;
  std::vector<DispatchQueue> callers;
  for (int i = 0; i < pieces; ++i) {
    callers.emplace_back("velmora.test.keychain-caller-" + std::to_string(i));
    worker.run<int>(callers.back(), [&, i] {
      gate.wait();
      return i;
    }, kUnanswered, answers.expect(callers.back()));
  }
  ASSERT_TRUE(gate.waitUntilBlocked());
  std::promise<void> ran;
  DispatchQueue("velmora.test.unrelated").async([&] { ran.set_value(); });
  const bool free = ran.get_future().wait_for(10s) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(free) << "unrelated work waited for keychain work";
  ASSERT_TRUE(answers.waitFor(static_cast<std::size_t>(pieces)));
  auto values = answers.values();  // the callers' queues answer in any order
  std::sort(values.begin(), values.end());
  for (int i = 0; i < pieces; ++i) EXPECT_EQ(values[static_cast<std::size_t>(i)], i);
}

// At the deadline the running piece's calls are cancelled and its caller told; a piece still
// waiting by then never runs; the thread is free for the next piece afterwards.
TEST(KeychainWorker, DeadlineCancelsTheCallsAndAnswersUnanswered) {
  KeychainWorker worker(200ms);
  DispatchQueue caller("velmora.test.keychain-caller");
  Answers answers;
  std::atomic<bool> sawCancel = false;
  std::atomic<bool> waitingRan = false;
  worker.run<int>(caller, [&] {
    sawCancel = waitUntilCancelled();
    // Holds the thread until the waiting piece's own deadline has answered its caller too; on a
    // busy machine the thread could otherwise reach that piece a moment before its deadline.
    answers.waitFor(2);
    return 1;
  }, kUnanswered, answers.expect(caller));
  worker.run<int>(caller, noting(waitingRan, 2), kUnanswered, answers.expect(caller));
  ASSERT_TRUE(answers.waitFor(2));
  EXPECT_EQ(answers.values(), (std::vector<int>{kUnanswered, kUnanswered}));

  worker.run<int>(caller, [] { return 3; }, kUnanswered, answers.expect(caller));
  ASSERT_TRUE(answers.waitFor(3));
  EXPECT_EQ(answers.values().back(), 3);
  EXPECT_TRUE(sawCancel) << "the running piece's calls were not cancelled";
  EXPECT_FALSE(waitingRan) << "a piece whose caller was already answered ran";
  for (const auto& answer : answers.received) EXPECT_TRUE(answer.onCallersQueue);
}

TEST(KeychainWorker, DestructionCancelsTheRunningPieceAndDropsTheRest) {
  DispatchQueue caller("velmora.test.keychain-caller");
  Answers answers;
  std::atomic<bool> sawCancel = false;
  std::atomic<bool> waitingRan = false;
  std::promise<void> started;
  {
    KeychainWorker worker(60s);
    worker.run<int>(caller, [&] {
      started.set_value();
      sawCancel = waitUntilCancelled();
      return 1;
    }, kUnanswered, answers.expect(caller));
    worker.run<int>(caller, noting(waitingRan, 2), kUnanswered, answers.expect(caller));
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  }
  EXPECT_TRUE(sawCancel);
  EXPECT_FALSE(waitingRan);
  drain(caller);
  EXPECT_TRUE(answers.values().empty()) << "a piece was answered after its worker went away";
}

}  // namespace
}  // namespace velmora
