#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeloMacCore/Host/KeloEndedRequests.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Verdict = KeloEndedRequests::Verdict;

constexpr std::uint32_t kOwner = 111222333;

std::string keyOf(std::uint32_t viewer, int n) { return std::to_string(viewer) + ":444555666:" + std::to_string(n); }

// Ends `count` requests of each of `viewers` distinct viewers, beginning with viewer code `first`.
void endMany(KeloEndedRequests& ended, Clock::TimePoint now, std::uint32_t first, int viewers, int count) {
  for (int v = 0; v < viewers; ++v)
    for (int n = 0; n < count; ++n) ended.add(keyOf(first + v, n), first + v, now);
}

TEST(KeloEndedRequests, CountedPerViewerAndInTotal) {
  struct Case {
    const char* name;
    int viewers;  // other viewers, each ending `each` requests
    int each;
    bool proven;  // the owner's request proves a password
    Verdict owner;
  } cases[] = {
      {"a few ended requests hold nobody up", 3, 10, false, Verdict::admit},
      {"256 of others make requests without a password busy", 8, 32, false, Verdict::busy},
      {"but never a verified password", 8, 32, true, Verdict::admit},
      {"255 in total still admit", 5, 51, false, Verdict::admit},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    KeloEndedRequests ended;
    endMany(ended, clock.now(), 300000000, c.viewers, c.each);
    EXPECT_EQ(ended.verdict(keyOf(kOwner, 0), kOwner, c.proven, clock.now()), c.owner) << c.name;
    clock.advance(60s);
    EXPECT_EQ(ended.verdict(keyOf(kOwner, 0), kOwner, c.proven, clock.now()), Verdict::admit) << c.name;
    EXPECT_EQ(ended.size(), 0u) << c.name;
  }
}

TEST(KeloEndedRequests, OneViewersFloodMakesOnlyThatViewerBusy) {
  ManualClock clock;
  KeloEndedRequests ended;
  endMany(ended, clock.now(), kOwner, 1, 32);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 99), kOwner, false, clock.now()), Verdict::admit);
  ended.add(keyOf(kOwner, 32), kOwner, clock.now());
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 99), kOwner, false, clock.now()), Verdict::busy);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 99), kOwner, true, clock.now()), Verdict::admit) << "a verified password";
  EXPECT_EQ(ended.verdict(keyOf(kOwner + 1, 0), kOwner + 1, false, clock.now()), Verdict::admit);
  // A request that ended is refused again as a copy; ending it twice counts once.
  ended.add(keyOf(kOwner + 1, 0), kOwner + 1, clock.now());
  ended.add(keyOf(kOwner + 1, 0), kOwner + 1, clock.now());
  EXPECT_EQ(ended.verdict(keyOf(kOwner + 1, 0), kOwner + 1, false, clock.now()), Verdict::repeated);
  EXPECT_EQ(ended.size(), 34u);
  clock.advance(59s);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 99), kOwner, false, clock.now()), Verdict::busy);
  clock.advance(1s);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 99), kOwner, false, clock.now()), Verdict::admit);
}

// A viewer that proves the password is never refused for its own ended sessions either; it is
// remembered up to its limit, its oldest entry going first.
TEST(KeloEndedRequests, AViewerWithThePasswordKeepsOnlyItsNewestEntries) {
  ManualClock clock;
  KeloEndedRequests ended;
  for (int n = 0; n < 50; ++n) {
    ASSERT_EQ(ended.verdict(keyOf(kOwner, n), kOwner, true, clock.now()), Verdict::admit) << n;
    ended.add(keyOf(kOwner, n), kOwner, clock.now());
    clock.advance(1ms);
  }
  EXPECT_EQ(ended.size(), 33u);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 49), kOwner, true, clock.now()), Verdict::repeated);
  EXPECT_EQ(ended.verdict(keyOf(kOwner, 0), kOwner, true, clock.now()), Verdict::admit) << "the oldest went";
}

}  // namespace
}  // namespace velmora
