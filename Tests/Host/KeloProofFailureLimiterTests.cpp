/*
 * Checks the limiter that counts failed password proofs per viewer and overall, with a manual
 * clock so that minutes pass instantly. Five failures lock one viewer out for a minute, and twenty
 * within a minute pause everyone; a locked-out viewer gets refuse even during a pause. The first
 * test runs scripted steps, the other two look at how large the table grows and whom it drops when
 * full.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "KeloMacCore/Host/KeloProofFailureLimiter.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Limiter = KeloProofFailureLimiter;

constexpr std::uint32_t kA = 111222333;
constexpr std::uint32_t kB = 222333444;

struct Fail {
  std::uint32_t viewer;
  int times = 1;
};
struct Succeed {
  std::uint32_t viewer;
};
struct Wait {
  std::chrono::seconds by;
};
// Failures of `count` distinct viewers other than kA and kB.
struct Crowd {
  int count;
};
struct Is {
  std::uint32_t viewer;
  Limiter::Verdict verdict;
};
using Step = std::variant<Fail, Succeed, Wait, Crowd, Is>;
constexpr auto check = Limiter::Verdict::check;
constexpr auto refuse = Limiter::Verdict::refuse;
constexpr auto pause = Limiter::Verdict::pause;

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(KeloProofFailureLimiter, LocksOutPerViewerAndPausesOverall) {
  // In the sliding case ten failures at 0 s and ten at 30 s reach twenty. At 60 s the first ten
  // expire, one more makes eleven, and at 89 s the ten from 30 s still count, so nine more reach
  // twenty again.
  const Case cases[] = {
      {"four failures leave the viewer in", {Fail{kA, 4}, Is{kA, check}}},
      {"the fifth locks only that viewer out for a minute",
       {Fail{kA, 5}, Is{kA, refuse}, Is{kB, check}, Wait{59s}, Is{kA, refuse}, Wait{1s}, Is{kA, check}}},
      {"failures a window apart do not add up", {Fail{kA, 4}, Wait{60s}, Fail{kA, 4}, Is{kA, check}}},
      {"a verified proof starts the count afresh", {Fail{kA, 4}, Succeed{kA}, Fail{kA, 4}, Is{kA, check}}},
      {"after a lockout the count starts afresh",
       {Fail{kA, 5}, Wait{60s}, Fail{kA, 4}, Is{kA, check}, Fail{kA}, Is{kA, refuse}}},
      {"twenty failures of many viewers pause everyone's password logins",
       {Crowd{19}, Is{kA, check}, Crowd{1}, Is{kA, pause}, Is{kB, pause}, Wait{60s}, Is{kA, check}}},
      {"the overall window slides",
       {Crowd{10}, Wait{30s}, Crowd{10}, Is{kA, pause}, Wait{30s}, Is{kA, check}, Crowd{1}, Is{kA, check},
        Wait{29s}, Crowd{9}, Is{kA, pause}}},
      {"one viewer's failures pause the others and lock out only itself",
       {Fail{kA, 20}, Is{kB, pause}, Is{kA, refuse}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Limiter limiter(clock);
    // Declared outside the step loop so that a later Crowd continues with new codes instead of
    // adding to viewers already counted.
    std::uint32_t nextStranger = 300'000'000;
    int index = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Fail>) {
              for (int i = 0; i < s.times; ++i) limiter.failed(s.viewer);
            } else if constexpr (std::is_same_v<S, Succeed>) {
              limiter.succeeded(s.viewer);
            } else if constexpr (std::is_same_v<S, Wait>) {
              clock.advance(s.by);
            } else if constexpr (std::is_same_v<S, Crowd>) {
              for (int i = 0; i < s.count; ++i) limiter.failed(nextStranger++);
            } else {
              EXPECT_EQ(limiter.verdict(s.viewer), s.verdict);
            }
          },
          step);
    }
  }
}

// A guesser with ever new viewer codes, trying as fast as it is let in, as the host admission
// does: the table stays bounded and a viewer locked out before stays locked out.
TEST(KeloProofFailureLimiter, ManyViewersKeepTheTableBoundedAndTheLockoutsInPlace) {
  ManualClock clock;
  Limiter limiter(clock);
  const Limiter::Limits limits;
  for (int i = 0; i < 5; ++i) limiter.failed(kA);
  std::uint32_t stranger = 300'000'000;
  int checked = 0;
  for (int i = 0; i < 100'000; ++i) {
    clock.advance(1ms);
    if (limiter.verdict(stranger) != Limiter::Verdict::check) continue;
    limiter.failed(stranger++);
    ++checked;
    ASSERT_LE(limiter.tracked(), limits.capacity);
    // kA failed at 0 s and is locked out until 60 s. The clock reads i + 1 ms here, so this checks
    // up to 59 s.
    if (i < 59'000) {
      ASSERT_NE(limiter.verdict(kA), Limiter::Verdict::check) << "after " << i << " ms";
    }
  }
  // 100 s: at most the overall cap per window went through.
  EXPECT_LE(checked, static_cast<int>(limits.overallFailures) * 2);
  EXPECT_GT(checked, 0);
}

TEST(KeloProofFailureLimiter, AFullTableKeepsTheLockedOutViewer) {
  ManualClock clock;
  Limiter::Limits limits;
  limits.capacity = 3;
  // Set far above the eight failures made here, so an overall pause cannot hide the per-viewer
  // verdicts.
  limits.overallFailures = 1000;
  Limiter limiter(limits, clock);
  limiter.failed(kA);
  clock.advance(1s);
  for (int i = 0; i < 5; ++i) limiter.failed(kB);  // locked until 61 s
  clock.advance(1s);
  limiter.failed(300'000'000);
  clock.advance(1s);
  limiter.failed(300'000'001);  // full: kA, whose window ends first, goes
  EXPECT_EQ(limiter.tracked(), 3u);
  EXPECT_EQ(limiter.verdict(kB), Limiter::Verdict::refuse);
  // This brings the clock to 63 s, exactly when the newest window, opened at 3 s, ends; kB's
  // lockout ended at 61 s.
  clock.advance(60s);
  EXPECT_EQ(limiter.verdict(kB), Limiter::Verdict::check);
  EXPECT_EQ(limiter.tracked(), 0u);  // every window and lockout ran out
}

}  // namespace
}  // namespace velmora
