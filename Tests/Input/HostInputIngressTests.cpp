/*
 * Checks the limiter in front of host input. A reservation takes tokens from a cost bucket and a
 * byte bucket, which refill with time, and also counts as outstanding until it is released. A
 * release frees only the outstanding count and bytes; spent tokens come back through the clock
 * alone. Times are passed in as seconds, so no test waits.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Input/HostInputIngress.hpp"

namespace velmora {
namespace {

// 8323 bytes and a cost of 4096 are the most one reservation may ask for; one more of either is
// refused.
TEST(HostInputIngressTest, FirstReservationDrawsOnTheFullBucket) {
  HostInputIngress ingress;
  EXPECT_TRUE(ingress.reserve(8323, 4096, 10.0));
  const auto s = ingress.snapshot();
  EXPECT_EQ(s.count, 1);
  EXPECT_EQ(s.bytes, 8323);
  EXPECT_DOUBLE_EQ(s.tokens, 8192 - 4096);
  EXPECT_DOUBLE_EQ(s.byteTokens, 262144 - 8323);
  EXPECT_EQ(s.last, 10.0);
}

TEST(HostInputIngressTest, ArgumentsOutOfRangeAndABackwardClockChangeNothing) {
  HostInputIngress ingress;
  ASSERT_TRUE(ingress.reserve(100, 1, 5.0));
  const auto before = ingress.snapshot();
  struct Case {
    int bytes;
    int cost;
    double now;
  };
  for (auto [bytes, cost, now] : {Case{0, 1, 6}, Case{8324, 1, 6}, Case{100, 0, 6}, Case{100, 4097, 6},
                                  Case{100, 1, -1}, Case{100, 1, NAN}, Case{100, 1, INFINITY}, Case{100, 1, 4.9}}) {
    EXPECT_FALSE(ingress.reserve(bytes, cost, now)) << bytes << " " << cost << " " << now;
    const auto after = ingress.snapshot();
    EXPECT_EQ(after.last, before.last);
    EXPECT_DOUBLE_EQ(after.tokens, before.tokens);
    EXPECT_EQ(after.count, before.count);
  }
}

// Two reservations of 4096 empty the cost bucket of 8192. Two seconds bring back 8000, below the
// full bucket, so it is the time cap and not the bucket size that makes ten seconds equal to two.
TEST(HostInputIngressTest, RefillStopsAtTwoSeconds) {
  HostInputIngress tenSeconds;
  HostInputIngress twoSeconds;
  for (auto* ingress : {&tenSeconds, &twoSeconds}) {
    ASSERT_TRUE(ingress->reserve(8323, 4096, 0));
    ASSERT_TRUE(ingress->reserve(8323, 4096, 0));
    ingress->release(8323);
    ingress->release(8323);
  }
  ASSERT_TRUE(tenSeconds.reserve(1, 1, 10));
  ASSERT_TRUE(twoSeconds.reserve(1, 1, 2));
  EXPECT_DOUBLE_EQ(tenSeconds.snapshot().tokens, twoSeconds.snapshot().tokens);
  EXPECT_DOUBLE_EQ(tenSeconds.snapshot().tokens, 8000 - 1);
}

TEST(HostInputIngressTest, OutstandingLimitsHoldEvenWithTokensLeft) {
  HostInputIngress ingress;
  // 64 × 129 is 8256 bytes, far below the byte limit, so the refusal that follows comes from the
  // count of 64.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(ingress.reserve(129, 1, 1.0));
  EXPECT_FALSE(ingress.reserve(129, 1, 1.0));
  ingress.release(129);
  EXPECT_TRUE(ingress.reserve(129, 1, 1.0));

  HostInputIngress bytes;
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(bytes.reserve(8323, 1, 1.0));  // 58261 outstanding
  EXPECT_FALSE(bytes.reserve(8323, 1, 1.0));                             // would pass 65536
  // 65536 − 58261 leaves 7275 bytes, and a reservation of exactly that size fits.
  EXPECT_TRUE(bytes.reserve(65536 - 7 * 8323, 1, 1.0));
}

TEST(HostInputIngressTest, SteadyThousandMovesPerSecondPassAndAFloodIsCut) {
  HostInputIngress steady;
  // One move per millisecond for ten seconds, each released before the next arrives.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(steady.reserve(134, 1, i / 1000.0)) << i;
    steady.release(134);
  }
  HostInputIngress flood;
  int admitted = 0;
  // Ten thousand moves within one millisecond, all released at once: the cost bucket runs dry.
  for (int i = 0; i < 10'000; ++i) {
    if (!flood.reserve(134, 1, 1.0 + i * 1e-7)) break;
    flood.release(134);
    ++admitted;
  }
  // 262144 / 134 allows about 1956 moves, while the cost bucket would allow 8192.
  EXPECT_LT(admitted, 10'000);
  EXPECT_GE(admitted, 1900);  // the byte bucket (262144 / 134) runs dry first
}

}  // namespace
}  // namespace velmora
