/*
 * Covers two test helpers: a main queue that runs posted work only when the test pumps it, and a
 * clock that moves only when advanced. Work may be posted from other threads, but it runs on the
 * thread that pumps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/Clock.hpp"
#include "Support/ManualClock.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(PumpMainQueue, RunsPostedWorkInOrderOnlyWhenPumped) {
  PumpMainQueue main;
  std::vector<int> order;
  std::thread poster([&] {
    main.post([&] { order.push_back(1); });
    main.post([&] { order.push_back(2); });
  });
  // After the join both posts are complete, so an empty order proves that the work is held back
  // and not merely late.
  poster.join();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(main.pending(), 2u);

  EXPECT_EQ(main.pump(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(main.pump(), 0u);
}

TEST(PumpMainQueue, WorkPostedWhilePumpingWaitsForTheNextPump) {
  PumpMainQueue main;
  int runs = 0;
  main.post([&] {
    ++runs;
    main.post([&] { ++runs; });
  });
  // A pump returns how many items it ran. The nested post is left out of this count and makes up
  // the next pump's 1.
  EXPECT_EQ(main.pump(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(main.pump(), 1u);
  EXPECT_EQ(runs, 2);
}

TEST(PumpMainQueue, IsCurrentOnlyOnTheCreatingThread) {
  PumpMainQueue main;
  EXPECT_TRUE(main.isCurrent());
  bool elsewhere = true;
  std::thread([&] { elsewhere = main.isCurrent(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(PumpMainQueue, PumpUntilWakesForWorkFromOtherThreadsAndGivesUpAtTheTimeout) {
  PumpMainQueue main;
  // A plain bool is enough: the worker only posts the lambda, and the write happens on the pumping
  // thread that also reads it.
  bool done = false;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i) main.post([] {});
    main.post([&] { done = true; });
  });
  EXPECT_TRUE(main.pumpUntil([&] { return done; }));
  worker.join();

  EXPECT_FALSE(main.pumpUntil([] { return false; }, 1ms));
}

TEST(ManualClock, MovesOnlyWhenAdvancedAndKeepsBothClocksTogether) {
  ManualClock clock;
  auto start = clock.now();
  auto wallStart = clock.wallNow();
  EXPECT_NE(start, Clock::TimePoint{});
  EXPECT_EQ(clock.now(), start);
  EXPECT_DOUBLE_EQ(unixSeconds(wallStart), 1704067200.0);

  clock.advance(90s);
  EXPECT_EQ(clock.now() - start, 90s);
  EXPECT_EQ(clock.wallNow() - wallStart, 90s);

  clock.advance(1500us);
  EXPECT_EQ(clock.now() - start, 90s + 1500us);
  // 90 s plus 1500 µs is 90.0015 s past the starting wall time.
  EXPECT_DOUBLE_EQ(unixSeconds(clock.wallNow()), 1704067200.0 + 90.0015);
}

}  // namespace
}  // namespace velmora
