#include <gtest/gtest.h>

#include "Support/PatternStamp.hpp"

namespace velmora {
namespace {

using testing::PatternStamp;

TEST(PatternStampTest, AnUnclearCellReadsAsNothing) {
  const std::uint32_t value = 0xA5C3'0F01;
  auto picture = [&](int x, int y) {
    const int index = x / PatternStamp::cell;
    const bool top = y < PatternStamp::cell;
    return PatternStamp::white(value, index) == top ? 235 : 16;
  };
  EXPECT_EQ(PatternStamp::read(picture), value);
  // One grey cell (a blurred or torn stamp) spoils the read instead of giving a wrong time.
  EXPECT_EQ(PatternStamp::read([&](int x, int y) { return x / PatternStamp::cell == 9 ? 128 : picture(x, y); }),
            std::nullopt);
  EXPECT_EQ(PatternStamp::elapsed(0xFFFF'FFF0u, 0x1'0000'0010u), 0x20u);
}

}  // namespace
}  // namespace velmora
