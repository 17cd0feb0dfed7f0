/*
 * Checks that a main-thread timer holds one piece of work at a time: scheduling again replaces it,
 * cancelling drops it, and what is left runs on the thread that pumps the main queue.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "KeloMacCore/Devices/MainThreadTimer.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "Support/PumpMainQueue.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(DispatchMainThreadTimer, RunsOnlyTheLatestWorkOnTheMainThread) {
  PumpMainQueue main;
  DispatchQueue queue("velmora.test.main-timer");
  DispatchMainThreadTimer timer(queue, main);
  std::vector<std::string> ran;
  bool onMain = true;
  const auto work = [&](std::string name) {
    return [&, name] {
      // The flag is and-ed, so one run off the main thread leaves it false for good.
      onMain = onMain && main.isCurrent();
      ran.push_back(name);
    };
  };

  // Replaced before it was due, and cancelled: neither runs, although both would be due first.
  timer.schedule(1ms, work("replaced"));
  timer.schedule(1ms, work("cancelled"));
  timer.cancel();
  timer.schedule(20ms, work("latest"));
  ASSERT_TRUE(main.pumpUntil([&] { return !ran.empty(); }));
  EXPECT_EQ(ran, std::vector<std::string>{"latest"});
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace velmora
