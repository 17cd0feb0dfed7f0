/*
 * Feeds hand-built capture samples to a cadence object and checks both the outcome of each and the
 * counters in its snapshot. A complete sample with a later time is forwarded and kept, and an idle
 * one replays the kept frame. A sample that is invalid, out of order or of another status drops
 * that frame. An unauthorized sample or a call to close ends the record, and from then on the
 * counters stand still. Times are plain microsecond values, so no test waits.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Capture/MacScreenCadence.hpp"

namespace velmora {
namespace {

using std::chrono::microseconds;
using Result = MacScreenCadence::Result;
using Status = MacScreenFrameStatus;

std::shared_ptr<const ScreenImage> image() { return ScreenImage::allocate(16, 16); }

// The default argument is evaluated at each call, so two samples made without a frame carry two
// different images.
MacScreenSample complete(long time, std::shared_ptr<const ScreenImage> frame = image()) {
  return {true, Status::complete, microseconds(time), std::move(frame), true};
}
// An idle sample has no image of its own, so a frame forwarded for it can only be the kept one.
MacScreenSample idle(long time) { return {true, Status::idle, microseconds(time), nullptr, true}; }

TEST(MacScreenCadenceTest, IdleSamplesReplayTheLastCompleteFrame) {
  MacScreenCadence cadence;
  const auto first = image();
  auto outcome = cadence.classify(complete(10, first), true);
  EXPECT_EQ(outcome.result, Result::forward);
  EXPECT_EQ(outcome.frame, first);
  // Members left out keep their defaults, so the comparison also catches a counter that moved when
  // it should not.
  EXPECT_EQ(cadence.snapshot(), (MacScreenCadenceSnapshot{.complete = 1, .forwarded = 1, .cached = 1}));

  outcome = cadence.classify(idle(20), true);
  EXPECT_EQ(outcome.result, Result::forward);
  EXPECT_EQ(outcome.frame, first);  // the same frame, by reference
  EXPECT_EQ(cadence.snapshot(),
            (MacScreenCadenceSnapshot{.complete = 1, .idle = 1, .replayed = 1, .forwarded = 2, .cached = 1}));
  // Two snapshots without a sample in between are equal.
  EXPECT_EQ(cadence.snapshot(), cadence.snapshot());
}

TEST(MacScreenCadenceTest, EachSampleEndsInExactlyOneOutcome) {
  struct Case {
    const char* name;
    std::vector<MacScreenSample> before;  // forwarded or not, as they come
    MacScreenSample sample;
    Result result;
    // Totals for the whole case, including what the samples in before added.
    MacScreenCadenceSnapshot after;
  };
  // The status is counted before the time is checked. With complete(10) sent twice, complete is 2
  // but forwarded only 1; the second sample adds one to nonMonotonic and, as a frame was kept, one
  // to cleared.
  const std::vector<Case> cases{
      {"idle first: missing, nothing cleared", {}, idle(5), Result::dropped, {.idle = 1, .missing = 1}},
      {"equal time: non-monotonic drops the kept frame",
       {complete(10)},
       complete(10),
       Result::dropped,
       {.complete = 2, .nonMonotonic = 1, .cleared = 1, .forwarded = 1}},
      {"earlier idle time: non-monotonic",
       {complete(10)},
       idle(9),
       Result::dropped,
       {.complete = 1, .idle = 1, .nonMonotonic = 1, .cleared = 1, .forwarded = 1}},
      {"other status drops the kept frame, counts nothing else",
       {complete(10)},
       {true, Status::blank, microseconds(20), image(), true},
       Result::dropped,
       {.complete = 1, .cleared = 1, .forwarded = 1}},
      {"missing status", {complete(10)}, {true, std::nullopt, microseconds(20), image(), true}, Result::dropped,
       {.complete = 1, .invalid = 1, .cleared = 1, .forwarded = 1}},
      {"invalid sample", {}, {false, Status::complete, microseconds(20), image(), true}, Result::dropped,
       {.invalid = 1}},
      {"invalid time counts the status too", {}, {true, Status::complete, std::nullopt, image(), true},
       Result::dropped, {.complete = 1, .invalid = 1}},
      {"complete without image", {complete(10)}, {true, Status::complete, microseconds(20), nullptr, true},
       Result::dropped, {.complete = 2, .invalid = 1, .cleared = 1, .forwarded = 1}},
      {"complete with data not ready", {}, {true, Status::complete, microseconds(20), image(), false},
       Result::dropped, {.complete = 1, .invalid = 1}},
  };
  for (const auto& c : cases) {
    // A new object for each case, because counters and the last time carry over between samples.
    MacScreenCadence cadence;
    for (const auto& sample : c.before) cadence.classify(sample, true);
    EXPECT_EQ(cadence.classify(c.sample, true).result, c.result) << c.name;
    EXPECT_EQ(cadence.snapshot(), c.after) << c.name;
  }
}

TEST(MacScreenCadenceTest, AfterADroppedFrameIdleSamplesAreMissingUntilACompleteOne) {
  MacScreenCadence cadence;
  cadence.classify(complete(10), true);
  cadence.classify(complete(10), true);  // same time: kept frame dropped
  // Time 20 is later than 10, so this sample is dropped for want of a kept frame and not for its
  // time.
  EXPECT_EQ(cadence.classify(idle(20), true).result, Result::dropped);
  EXPECT_EQ(cadence.snapshot().missing, 1u);
  EXPECT_EQ(cadence.classify(complete(30), true).result, Result::forward);
  EXPECT_EQ(cadence.classify(idle(40), true).result, Result::forward);
}

TEST(MacScreenCadenceTest, AnUnauthorizedSampleClosesTheRecordForGood) {
  MacScreenCadence cadence;
  cadence.classify(complete(10), true);
  // The sample's time and image are fine; the false alone revokes. It is not counted as complete,
  // which stays at 1, but the frame kept from time 10 is cleared.
  EXPECT_EQ(cadence.classify(complete(20), false).result, Result::revoked);
  const auto closed = cadence.snapshot();
  EXPECT_EQ(closed, (MacScreenCadenceSnapshot{
                        .complete = 1, .cleared = 1, .revoked = 1, .forwarded = 1, .cached = 0, .closed = true}));
  // Later samples, authorized or not, change nothing.
  EXPECT_EQ(cadence.classify(complete(30), true).result, Result::closed);
  EXPECT_EQ(cadence.classify(idle(40), false).result, Result::closed);
  EXPECT_EQ(cadence.snapshot(), closed);
  // Closing again returns the same totals, so cleared is not counted twice.
  EXPECT_EQ(cadence.close(), closed);
}

TEST(MacScreenCadenceTest, CloseDropsTheKeptFrame) {
  MacScreenCadence cadence;
  cadence.classify(complete(10), true);
  const auto final = cadence.close();
  EXPECT_TRUE(final.closed);
  // The frame from time 10 was still kept, so closing counts it as cleared.
  EXPECT_EQ(final.cleared, 1u);
  EXPECT_EQ(final.cached, 0);
  EXPECT_EQ(cadence.classify(complete(20), true).result, Result::closed);
}

}  // namespace
}  // namespace velmora
