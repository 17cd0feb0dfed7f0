/*
 * Pins the limits on what may wait to be sent: 2 MiB and 128 writes in all, of which video must
 * leave the last 64 KiB and 16 writes to control frames. Frames are charged with take and refunded
 * with give, while fits only asks.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Host/HostSendBudget.hpp"

namespace velmora {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// What is queued before the frame is offered, and whether it fits as control or as video.
TEST(HostSendBudgetTest, ControlAndVideoShares) {
  struct Row {
    const char* name;
    std::size_t queuedWrites;
    std::size_t queuedBytes;  // spread over the queued writes
    std::size_t frame;
    bool control;
    bool video;
  };
  const Row rows[] = {
      {"empty budget", 0, 0, 100, true, true},
      {"an empty frame never fits", 0, 0, 0, false, false},
      {"the whole budget in one frame", 0, 0, 2 * kMiB, true, false},
      {"one byte over the budget", 0, 0, 2 * kMiB + 1, false, false},
      {"video's share exactly", 0, 0, 2 * kMiB - 64 * 1024, true, true},
      {"one byte over video's share", 0, 0, 2 * kMiB - 64 * 1024 + 1, true, false},
      {"video's share full: a ping's answer still fits", 1, 2 * kMiB - 64 * 1024, 36, true, false},
      {"the last of video's writes", 111, 111, 1, true, true},
      {"video's writes used up", 112, 112, 1, true, false},
      {"the 128th write", 127, 127, 1, true, false},
      {"the 129th write", 128, 128, 1, false, false},
      {"bytes full", 1, 2 * kMiB, 1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HostSendBudget budget;
    // The first write carries the remainder, so the total is exact. With no queued writes the loop
    // body is skipped, and with it the division by zero.
    for (std::size_t i = 0; i < row.queuedWrites; ++i)
      budget.take(row.queuedBytes / row.queuedWrites + (i == 0 ? row.queuedBytes % row.queuedWrites : 0));
    EXPECT_EQ(budget.pendingBytes(), row.queuedBytes);
    EXPECT_EQ(budget.fits(row.frame, false), row.control);
    EXPECT_EQ(budget.fits(row.frame, true), row.video);
  }
}

TEST(HostSendBudgetTest, WrittenFramesGiveTheirShareBack) {
  HostSendBudget budget;
  EXPECT_TRUE(budget.idle());
  // These 128,000 bytes are far below 2 MiB, so it is the number of writes that refuses the next
  // frame.
  for (int i = 0; i < 128; ++i) budget.take(1000);
  EXPECT_FALSE(budget.fits(1, false));
  budget.give(1000);
  EXPECT_TRUE(budget.fits(1, false));
  // 127 writes are still queued, and video fits only while fewer than 112 are.
  EXPECT_FALSE(budget.fits(1, true)) << "video waits until its own share is free";
  for (int i = 0; i < 127; ++i) budget.give(1000);
  EXPECT_TRUE(budget.idle());
  EXPECT_TRUE(budget.fits(2 * kMiB - 64 * 1024, true));
}

}  // namespace
}  // namespace velmora
