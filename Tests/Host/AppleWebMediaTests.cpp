/*
 * Checks, without a display or a network, how a source size turns into a stream plan and how one
 * encoded picture is laid out as a message.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Host/AppleWebMedia.hpp"

namespace velmora {
namespace {

TEST(AppleWebMedia, StreamSizeFitsFullHD) {
  // Sources above Full HD shrink by one factor for both sides: 3000x2000 is limited by its height,
  // 1080 / 2000 = 0.54, giving 1620x1080. 1366x768 already fits and is not enlarged.
  const std::vector<std::pair<std::pair<int, int>, std::pair<int, int>>> rows = {
      {{5120, 2880}, {1920, 1080}}, {{1366, 768}, {1366, 768}},   {{3000, 2000}, {1620, 1080}},
      {{1920, 1080}, {1920, 1080}}, {{2560, 1600}, {1728, 1080}},
  };
  for (const auto& [source, target] : rows) {
    auto plan = AppleWebMedia::plan(source.first, source.second);
    ASSERT_TRUE(plan.has_value()) << source.first << "x" << source.second;
    EXPECT_EQ(std::pair(plan->width, plan->height), target) << source.first << "x" << source.second;
    EXPECT_EQ(plan->options.fps(), 30);
    EXPECT_EQ(plan->options.codec(), 0);
    EXPECT_EQ(plan->options.bitrate(), 6);
  }
  // One side of each pair is out of range: 15 is too small either way, 7681 too wide, 4321 too
  // high.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{15, 100}, {100, 15}, {7681, 1000}, {1000, 4321}})
    EXPECT_FALSE(AppleWebMedia::plan(w, h).has_value()) << w << "x" << h;
}

TEST(AppleWebMedia, FrameLayout) {
  PSCVideoAccessUnit unit;
  unit.keyframe = true;
  unit.captureTimestamp = 0x0102030405060708;
  unit.annexB = {0, 0, 0, 1, 0x65};
  EXPECT_EQ(AppleWebMedia::frame(unit), (Bytes{1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 0x65}));
  unit.keyframe = false;
  EXPECT_EQ(AppleWebMedia::frame(unit)[0], 0);
}

}  // namespace
}  // namespace velmora
