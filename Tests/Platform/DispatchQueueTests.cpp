#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TestMain.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::drained;
using velmora::testing::QueueBlocker;

// Generous bound for "eventually": a failing test waits this long instead of hanging.
constexpr auto eventually = 10s;

// Waiters sync with the queue that set the promise before the promise goes out of scope:
// set_value may still be running when the future becomes ready.
template <typename T>
bool ready(std::future<T>& future) {
  return future.wait_for(eventually) == std::future_status::ready;
}

TEST(DispatchQueue, WorkFromManyThreadsRunsOneAtATimeInPostingOrder) {
  DispatchQueue queue("velmora.apple.viewer.session");
  constexpr int producers = 4;
  constexpr int perProducer = 2000;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> lastSeen(producers, -1);  // touched only on the queue
  bool outOfOrder = false;

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < perProducer; ++i) {
        queue.async([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (lastSeen[p] != i - 1) outOfOrder = true;
          lastSeen[p] = i;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(drained(queue));

  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(outOfOrder);
  for (int p = 0; p < producers; ++p) EXPECT_EQ(lastSeen[p], perProducer - 1);
  EXPECT_GE(DispatchQueue::poolSize(), 2u);
}

// The pool is as wide as the machine unless VELMORA_DISPATCH_THREADS says otherwise.
TEST(DispatchQueue, PoolIsAsWideAsTheMachine) {
  if (std::getenv("VELMORA_DISPATCH_THREADS")) GTEST_SKIP() << "width set by VELMORA_DISPATCH_THREADS";
  EXPECT_EQ(DispatchQueue::poolSize(), std::max(2u, std::thread::hardware_concurrency()));
}

// Queues held by long items take threads one by one; as long as one thread is left, other queues'
// work still runs, and their items run side by side.
TEST(DispatchQueue, LongItemsNeverLeaveOtherQueuesWithoutAThread) {
  const unsigned width = DispatchQueue::poolSize();
  if (width < 3) GTEST_SKIP() << "a pool of " << width;
  std::vector<DispatchQueue> held;
  std::vector<std::unique_ptr<QueueBlocker>> blockers;
  for (unsigned i = 0; i + 1 < width; ++i) {
    held.emplace_back("velmora.test.held-" + std::to_string(i));
    blockers.push_back(std::make_unique<QueueBlocker>(held.back()));
  }
  DispatchQueue free("velmora.test.free");
  std::promise<void> ran;
  auto done = ran.get_future();
  free.async([&] { ran.set_value(); });
  EXPECT_TRUE(ready(done));
  blockers.clear();
  for (const auto& queue : held) EXPECT_TRUE(drained(queue));
  EXPECT_TRUE(drained(free));
}

// A timer's handler or a socket's completion holds its thread like an item: while long ones hold
// the thread that always runs the context and a helper, another helper still runs the other
// queues' items.
TEST(DispatchQueue, LongHandlersNeverLeaveOtherQueuesWithoutAThread) {
  constexpr unsigned heldThreads = 2;
  if (DispatchQueue::poolSize() <= heldThreads) GTEST_SKIP() << "no helper left in a pool of " << DispatchQueue::poolSize();
  enum class Hold { asyncAfter, timer, socket };
  for (const auto& [name, how] : {std::pair{"asyncAfter", Hold::asyncAfter}, std::pair{"DispatchTimer", Hold::timer},
                                  std::pair{"socket completion", Hold::socket}}) {
    SCOPED_TRACE(name);
    std::vector<DispatchQueue> held;
    std::vector<std::unique_ptr<DispatchTimer>> timers;
    std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> sockets;
    std::atomic<unsigned> entered{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    char received[heldThreads] = {};
    for (unsigned i = 0; i < heldThreads; ++i) {
      held.emplace_back("velmora.test.handler-held-" + std::to_string(i));
      auto hold = [&entered, released] {
        ++entered;
        released.wait_for(eventually);
      };
      switch (how) {
        case Hold::asyncAfter:
          held.back().asyncAfter(1ms, hold);
          break;
        case Hold::timer:
          timers.push_back(std::make_unique<DispatchTimer>(held.back()));
          timers.back()->schedule(1ms, hold);
          break;
        case Hold::socket: {
          auto& reader = *sockets.emplace_back(std::make_unique<asio::local::stream_protocol::socket>(dispatchStrand(held.back())));
          auto& writer = *sockets.emplace_back(std::make_unique<asio::local::stream_protocol::socket>(dispatchIoContext()));
          asio::local::connect_pair(reader, writer);
          reader.async_read_some(asio::buffer(&received[i], 1), [hold](const std::error_code&, std::size_t) { hold(); });
          writer.write_some(asio::buffer("x", 1));
          break;
        }
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (entered < heldThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(entered, heldThreads);

    DispatchQueue free("velmora.test.handler-free");
    std::promise<void> ran;
    auto done = ran.get_future();
    free.async([&] { ran.set_value(); });
    EXPECT_TRUE(ready(done));
    release.set_value();
    for (const auto& queue : held) EXPECT_TRUE(drained(queue));
    EXPECT_TRUE(drained(free));
    for (std::size_t i = 0; i < sockets.size(); i += 2) {
      held[i / 2].sync([&] { sockets[i]->close(); });
    }
  }
}

// Whether a thread of this process has the name, from /proc.
bool threadNamed(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

bool threadGone(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + eventually;
  while (threadNamed(name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A queue with a thread of its own runs its items and timers there, in order, while every pool
// thread is held; the thread goes once the queue and its timers are gone, also when the last copy
// goes on that thread itself.
TEST(DispatchQueue, OwnThreadRunsWhileThePoolIsHeldAndGoesWithItsLastCopy) {
  std::vector<DispatchQueue> held;
  std::vector<std::unique_ptr<QueueBlocker>> blockers;
  for (unsigned i = 0; i < DispatchQueue::poolSize(); ++i) {
    held.emplace_back("velmora.test.held-" + std::to_string(i));
    blockers.push_back(std::make_unique<QueueBlocker>(held.back()));
  }
  {
    DispatchQueue own = DispatchQueue::ownThread("velmora.test.own", "velmora-own-queue");
    EXPECT_TRUE(threadNamed("velmora-own-que"));  // cut to 15 characters
    DispatchTimer timer(own);
    std::vector<std::string> seen;  // on the queue only
    std::promise<void> done;
    auto finished = done.get_future();
    auto note = [&](std::string what) { seen.push_back(what + (own.isCurrent() ? "" : " elsewhere")); };
    own.async([&] { note("first"); });
    own.asyncAfter(1ms, [&] { note("after"); });
    timer.schedule(2ms, [&] {
      note("timer");
      own.async([&] { done.set_value(); });
    });
    own.async([&] { note("second"); });
    ASSERT_TRUE(ready(finished));
    ASSERT_TRUE(drained(own));
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "after", "timer"}));
  }
  EXPECT_TRUE(threadGone("velmora-own-que"));

  // The queue's last copy rides in its own item.
  DispatchQueue own = DispatchQueue::ownThread("velmora.test.own-last", "velmora-own-last");
  std::promise<void> ran;
  auto item = ran.get_future();
  own.async([copy = own, &ran] { ran.set_value(); });
  own = DispatchQueue("velmora.test.other");
  EXPECT_TRUE(ready(item));
  EXPECT_TRUE(threadGone("velmora-own-last"));
  blockers.clear();
  for (const auto& queue : held) EXPECT_TRUE(drained(queue));
}

TEST(DispatchQueue, CopiesAreTheSameQueueAndIsCurrentTellsQueuesApart) {
  DispatchQueue queue("velmora.apple.gateway.registration");
  DispatchQueue copy = queue;
  DispatchQueue other("velmora.apple.tcp-active-open.io");
  EXPECT_FALSE(queue.isCurrent());

  std::promise<std::vector<bool>> seen;
  auto future = seen.get_future();
  copy.async([&] { seen.set_value({queue.isCurrent(), copy.isCurrent(), other.isCurrent()}); });
  ASSERT_TRUE(ready(future));
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(future.get(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(copy.label(), "velmora.apple.gateway.registration");
}

TEST(DispatchQueue, AsyncAfterRunsOnTheQueue) {
  DispatchQueue queue("velmora.apple.viewer.session");
  std::promise<bool> ran;
  auto future = ran.get_future();
  queue.asyncAfter(1ms, [&] { ran.set_value(queue.isCurrent()); });
  ASSERT_TRUE(ready(future));
  ASSERT_TRUE(drained(queue));
  EXPECT_TRUE(future.get());
}

TEST(DispatchQueue, SyncReturnsAfterTheWorkAndRethrowsItsException) {
  DispatchQueue queue("velmora.apple.viewer.session");
  int value = 0;
  queue.sync([&] { value = 7; });
  EXPECT_EQ(value, 7);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  queue.sync([&] { value = 8; });  // the queue still runs after a throwing item
  EXPECT_EQ(value, 8);
}

TEST(DispatchQueueDeathTest, SyncFromItsOwnQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DispatchQueue queue("velmora.apple.viewer.session");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync called on its own queue");
}

// Runs in a child process: stops the runtime of the test binary while one item runs and more wait
// behind it, then checks what ran. Exits 0 when everything held, else names what broke.
void stopWhileBusy() {
  struct Record {
    std::atomic<bool> behindRan{false};
    std::atomic<bool> behindDestroyed{false};
    std::atomic<bool> postedLaterRan{false};
  };
  auto record = std::make_shared<Record>();
  DispatchQueue queue("velmora.apple.viewer.session");
  DispatchQueue other("velmora.apple.gateway.registration");
  std::promise<void> started;
  std::atomic<bool> release{false};
  queue.async([&] {
    started.set_value();
    while (!release) std::this_thread::yield();
    // From a pool thread, after the stop began.
    other.async([record] { record->postedLaterRan = true; });
  });
  // Queued behind the running item: destroyed unrun at the stop, and its destructor posts.
  struct PostsWhenDestroyed {
    std::shared_ptr<Record> record;
    DispatchQueue queue;
    ~PostsWhenDestroyed() {
      if (!record) return;
      record->behindDestroyed = true;
      queue.async([r = record] { r->postedLaterRan = true; });
    }
  };
  auto behind = std::make_shared<PostsWhenDestroyed>(record, other);
  queue.async([record, behind] { record->behindRan = true; });
  behind.reset();
  DispatchTimer timer(other);
  timer.schedule(1h, [record] { record->postedLaterRan = true; });
  if (!velmora::testing::arrives(started.get_future())) {
    std::fprintf(stderr, "the busy item never started\n");
    std::exit(1);
  }

  // Lets the busy item go once the stop began (or after a while, so that a runtime that never
  // reports the stop fails below instead of hanging).
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (DispatchRuntime::running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    release = true;
  });
  testing::testRuntime().stop();
  releaser.join();
  testing::testRuntime().stop();  // twice is harmless

  // Nothing runs any more, and nothing given now is kept.
  queue.async([record] { record->postedLaterRan = true; });
  queue.asyncAfter(1ms, [record] { record->postedLaterRan = true; });
  timer.schedule(1ms, [record] { record->postedLaterRan = true; });
  queue.sync([record] { record->postedLaterRan = true; });

  const char* broken = record->behindRan              ? "queued work ran after the stop"
                       : !record->behindDestroyed     ? "queued work was not destroyed at the stop"
                       : record->postedLaterRan       ? "work posted after the stop ran"
                       : DispatchRuntime::running()   ? "the runtime still reports running"
                                                      : nullptr;
  if (broken) std::fprintf(stderr, "%s\n", broken);
  std::exit(broken ? 1 : 0);
}

TEST(DispatchRuntimeDeathTest, StopJoinsThePoolDestroysQueuedWorkAndDropsLaterWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWhileBusy(), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: the stop ends a queue's own thread as it ends the pool's: the running
// item ends, the one behind it never runs, nor anything posted later.
void stopWithOwnThreadBusy() {
  DispatchQueue own = DispatchQueue::ownThread("velmora.test.own-stop", "velmora-own-stop");
  std::atomic<bool> sawStop{false}, behindRan{false}, laterRan{false};
  std::promise<void> started;
  own.async([&] {
    started.set_value();
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (DispatchRuntime::running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawStop = !DispatchRuntime::running();
  });
  own.async([&] { behindRan = true; });
  if (!velmora::testing::arrives(started.get_future())) std::_Exit(1);
  testing::testRuntime().stop();
  own.async([&] { laterRan = true; });
  own.asyncAfter(1ms, [&] { laterRan = true; });
  const bool gone = !threadNamed("velmora-own-stop");
  const char* broken = !sawStop     ? "the running item never saw the stop"
                       : behindRan  ? "queued work ran after the stop"
                       : laterRan   ? "work posted after the stop ran"
                       : !gone      ? "the queue's thread outlived the stop"
                                    : nullptr;
  if (broken) std::fprintf(stderr, "%s\n", broken);
  std::exit(broken ? 1 : 0);
}

TEST(DispatchRuntimeDeathTest, StopEndsQueuesOwnThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWithOwnThreadBusy(), ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: leaves the process with exit() while one item runs and another waits
// behind it. The runtime's owner never stops it on that path; the exit must, before the
// process's statics go: the busy item ends, the queued one is destroyed unrun.
enum class ExitFrom { mainThread, otherThread, queueWork };

[[noreturn]] void exitWhileBusy(ExitFrom from) {
  struct Behind {
    bool ran = false;
    ~Behind() {
      if (!ran) std::fprintf(stderr, "queued item destroyed unrun\n");
    }
  };
  DispatchQueue queue("velmora.apple.viewer.session");
  std::promise<void> started;
  queue.async([&started, from] {
    started.set_value();
    if (from == ExitFrom::queueWork) std::exit(3);
    // Waits for the stop; a stop that never comes lets it end without the line below.
    const auto deadline = std::chrono::steady_clock::now() + eventually;
    while (DispatchRuntime::running()) {
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::yield();
    }
    std::fprintf(stderr, "busy item saw the stop\n");
  });
  queue.async([behind = std::make_shared<Behind>()] { behind->ran = true; });
  if (!velmora::testing::arrives(started.get_future())) std::_Exit(1);
  if (from == ExitFrom::queueWork) {
    // The queue's work exits; this thread must not exit as well meanwhile.
    std::promise<void> never;
    never.get_future().wait_for(eventually);
    std::_Exit(1);
  }
  if (from == ExitFrom::otherThread) {
    std::thread([] { std::exit(3); }).join();
  }
  std::exit(3);
}

TEST(DispatchRuntimeDeathTest, ExitStopsTheRuntimeFromAnyThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ExitFrom from;
    const char* said;
  };
  const Case cases[] = {
      {"main thread", ExitFrom::mainThread, "busy item saw the stop(.|\n)*queued item destroyed unrun"},
      {"another thread", ExitFrom::otherThread, "busy item saw the stop(.|\n)*queued item destroyed unrun"},
      // A pool thread cannot join itself: the other is stopped and the exit goes on.
      {"a queue's own work", ExitFrom::queueWork, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(exitWhileBusy(c.from), ::testing::ExitedWithCode(3), c.said);
  }
}

TEST(DispatchTimer, FiresOnItsQueueOnceAndDisarms) {
  DispatchQueue queue("velmora.apple.gateway.registration");
  DispatchTimer timer(queue);
  EXPECT_FALSE(timer.isArmed());
  std::promise<bool> fired;
  auto future = fired.get_future();
  timer.schedule(1ms, [&] { fired.set_value(queue.isCurrent()); });
  ASSERT_TRUE(ready(future));
  EXPECT_TRUE(future.get());
  ASSERT_TRUE(drained(queue));
  EXPECT_FALSE(timer.isArmed());
}

TEST(DispatchTimer, CancelBeforeExpiryDisarms) {
  DispatchQueue queue("velmora.apple.gateway.registration");
  std::atomic<bool> ran{false};
  DispatchTimer timer(queue);
  timer.schedule(1h, [&] { ran = true; });
  EXPECT_TRUE(timer.isArmed());
  timer.cancel();
  EXPECT_FALSE(timer.isArmed());
  timer.cancel();  // twice is harmless
  ASSERT_TRUE(drained(queue));
  EXPECT_FALSE(ran.load());
}

// The hard case: the expiry has already been handed to the queue (which is busy) when the timer is
// disarmed. Cancelling, rescheduling and destroying must all drop the old handler, and the stale
// expiry must not fire a replacement handler early either.
TEST(DispatchTimer, DisarmingAfterTheExpiryIsQueuedStillDropsTheHandler) {
  enum class Disarm { cancel, reschedule, destroy };
  for (Disarm how : {Disarm::cancel, Disarm::reschedule, Disarm::destroy}) {
    SCOPED_TRACE(static_cast<int>(how));
    DispatchQueue queue("velmora.apple.gateway.registration");
    DispatchQueue probeQueue("velmora.apple.viewer.session");
    auto timer = std::make_unique<DispatchTimer>(queue);
    std::atomic<bool> stale{false};
    std::atomic<bool> early{false};
    {
      QueueBlocker blocker(queue);
      timer->schedule(1ms, [&] { stale = true; });
      // The probe's deadline is no earlier than the timer's: once the probe has fired, the timer
      // has expired too and its completion can only wait behind the blocker.
      std::promise<void> probe;
      auto probed = probe.get_future();
      probeQueue.asyncAfter(1ms, [&] { probe.set_value(); });
      ASSERT_TRUE(ready(probed));
      ASSERT_TRUE(drained(probeQueue));
      switch (how) {
        case Disarm::cancel: timer->cancel(); break;
        case Disarm::reschedule: timer->schedule(1h, [&] { early = true; }); break;
        case Disarm::destroy: timer.reset(); break;
      }
    }
    ASSERT_TRUE(drained(queue));
    EXPECT_FALSE(stale.load());
    EXPECT_FALSE(early.load());
    if (timer) {
      EXPECT_EQ(timer->isArmed(), how == Disarm::reschedule);
    }
  }
}

TEST(DispatchTimer, HandlerMayRescheduleItsOwnTimer) {
  DispatchQueue queue("velmora.apple.gateway.registration");
  DispatchTimer timer(queue);
  std::atomic<int> ticks{0};
  std::promise<void> done;
  auto future = done.get_future();
  std::function<void()> tick = [&] {
    if (++ticks == 3) {
      done.set_value();
    } else {
      timer.schedule(1ms, [&] { tick(); });
    }
  };
  timer.schedule(1ms, [&] { tick(); });
  ASSERT_TRUE(ready(future));
  ASSERT_TRUE(drained(queue));
  EXPECT_EQ(ticks.load(), 3);
  EXPECT_FALSE(timer.isArmed());
}

}  // namespace
}  // namespace velmora
