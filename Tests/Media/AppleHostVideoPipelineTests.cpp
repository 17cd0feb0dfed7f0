#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "Support/Gate.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using test::eventually;
using test::Gate;

// Records every encode and completes it only when the test says so.
struct FakeEncoder {
  struct Call {
    std::int64_t pts;
    bool force;
    AppleHostVideoPlan plan;
  };
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<AppleVideoEncoder::Completion> open;
  int resets = 0;

  AppleHostVideoEncoderHooks hooks() {
    return {[this](const ApplePixelBuffer&, const AppleHostVideoPlan& plan, std::int64_t pts, std::uint64_t,
                   bool force, AppleVideoEncoder::Completion completion) {
              std::lock_guard lock(mutex);
              calls.push_back({pts, force, plan});
              open.push_back(std::move(completion));
            },
            [this] {
              std::lock_guard lock(mutex);
              ++resets;
            }};
  }
  std::size_t callCount() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  Call call(std::size_t index) {
    std::lock_guard lock(mutex);
    return calls.at(index);
  }
  int resetCount() {
    std::lock_guard lock(mutex);
    return resets;
  }
  // Completes the oldest open encode.
  void finish(AppleVideoEncoder::Result result) {
    AppleVideoEncoder::Completion completion;
    {
      std::lock_guard lock(mutex);
      completion = std::move(open.front());
      open.erase(open.begin());
    }
    completion(std::move(result));
  }
};

PSCVideoAccessUnit unitFor(std::int64_t pts) {
  PSCVideoAccessUnit unit;
  unit.captureTimestamp = static_cast<std::uint64_t>(pts);
  unit.annexB = {0, 0, 0, 1, 0x41};
  return unit;
}

class AppleHostVideoPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppleHostVideoPipeline::Options options;
    options.encoder = encoder.hooks();
    options.workQueue = work;
    options.sinkBacklog = [this] { return backlog.load(); };
    pipeline = AppleHostVideoPipeline::create(
        plan, [this] { return authorized.load(); },
        [this](PSCVideoAccessUnit unit, std::uint64_t generation) {
          std::lock_guard lock(mutex);
          units.emplace_back(unit.captureTimestamp, generation);
        },
        [this](AppleVideoEncoderError error) {
          std::lock_guard lock(mutex);
          failures.push_back(error);
        },
        std::move(options));
  }

  void submit(std::int64_t pts) { pipeline->submit(frame, pts, static_cast<std::uint64_t>(pts)); }
  void settle() { EXPECT_TRUE(velmora::testing::drained(work)); }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> delivered() {
    settle();
    std::lock_guard lock(mutex);
    return units;
  }

  AppleHostVideoPlan plan = test::nativePlan(64, 48, 0);
  ApplePixelBuffer frame = test::syntheticFrame(64, 48, 0);
  DispatchQueue work{"velmora.test.host.encode"};
  FakeEncoder encoder;
  std::atomic<bool> authorized{true};
  std::atomic<std::size_t> backlog{0};  // units the consumer has not sent yet
  std::shared_ptr<AppleHostVideoPipeline> pipeline;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
  std::vector<AppleVideoEncoderError> failures;
};

// Frames that come while two encodes run wait, the newest replacing the one waiting, and start as
// soon as an encode finishes: the last change of a screen that then stays still is never lost.
TEST_F(AppleHostVideoPipelineTest, AtMostTwoEncodesAndNewestFrameWins) {
  submit(1);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  submit(2);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 2; }));
  for (std::int64_t pts = 3; pts <= 5; ++pts) submit(pts);
  settle();
  EXPECT_EQ(encoder.callCount(), 2u);
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{5, 2, 0, 0, 1, true}));

  encoder.finish(unitFor(1));
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 3; }));
  EXPECT_EQ(encoder.call(2).pts, 5);
  settle();
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{5, 2, 1, 0, 0, true}));

  // With the work queue busy, a second frame replaces the first and only it is encoded.
  encoder.finish(unitFor(2));
  settle();
  auto gate = std::make_shared<Gate>();
  work.async([gate] { gate->wait(); });
  ASSERT_TRUE(gate->waitUntilBlocked());
  submit(6);
  submit(7);
  gate->open();
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 4; }));
  settle();
  EXPECT_EQ(encoder.call(3).pts, 7);
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{7, 3, 2, 0, 0, true}));
  EXPECT_EQ(delivered(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 1}}));
}

// An encoder slower than the frame rate runs one frame at a time, the newest; once it keeps up
// again the next frame overlaps the running encode.
TEST_F(AppleHostVideoPipelineTest, AnEncoderBehindTheFrameRateEncodesOneFrameAtATime) {
  const std::uint32_t interval = 1'000'000u / plan.options.fps();
  auto unitTaking = [](std::int64_t pts, std::uint32_t micros) {
    auto unit = unitFor(pts);
    unit.encodeMicroseconds = micros;
    return unit;
  };
  submit(1);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  encoder.finish(unitTaking(1, interval + 1));
  submit(2);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 2; }));
  submit(3);
  submit(4);
  settle();
  EXPECT_EQ(encoder.callCount(), 2u);

  encoder.finish(unitTaking(2, interval));
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 3; }));
  EXPECT_EQ(encoder.call(2).pts, 4);
  submit(5);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 4; }));
  EXPECT_EQ(encoder.call(3).pts, 5);
  EXPECT_EQ(delivered(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 1}}));
}

// While the consumer still holds units, frames wait before the encoder and the newest replaces the
// one waiting; the consumer's room starts the newest, never an older one.
TEST_F(AppleHostVideoPipelineTest, ABackedUpConsumerLeavesOnlyTheNewestFrameWaiting) {
  backlog = 2;
  for (std::int64_t pts = 1; pts <= 3; ++pts) submit(pts);
  settle();
  EXPECT_EQ(encoder.callCount(), 0u);
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{3, 2, 0, 0, 1, true}));

  backlog = 1;
  pipeline->resume();
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  EXPECT_EQ(encoder.call(0).pts, 3);
  // One encode and one unit held: the link's two are taken.
  submit(4);
  submit(5);
  settle();
  EXPECT_EQ(encoder.callCount(), 1u);

  // The encode's unit goes to the consumer (two held now); once it sent one there is room.
  backlog = 2;
  encoder.finish(unitFor(3));
  settle();
  EXPECT_EQ(encoder.callCount(), 1u);
  backlog = 1;
  pipeline->resume();
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 2; }));
  EXPECT_EQ(encoder.call(1).pts, 5);
  EXPECT_EQ(delivered(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}}));
}

TEST_F(AppleHostVideoPipelineTest, PlanChangeStartsANewGenerationWithAKeyframe) {
  submit(1);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  EXPECT_TRUE(encoder.call(0).force);  // the first frame of a generation

  pipeline->update(plan);  // equal: nothing changes
  EXPECT_EQ(pipeline->currentGeneration(), 1u);

  const auto next = test::nativePlan(64, 48, 1);
  pipeline->update(next);
  EXPECT_EQ(pipeline->currentGeneration(), 2u);
  settle();
  EXPECT_EQ(encoder.resetCount(), 1);
  encoder.finish(unitFor(1));  // started under the old plan: never delivered
  submit(2);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 2; }));
  EXPECT_TRUE(encoder.call(1).force);
  EXPECT_EQ(encoder.call(1).plan, next);
  encoder.finish(unitFor(2));
  EXPECT_EQ(delivered(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));
}

TEST_F(AppleHostVideoPipelineTest, KeyframeRequestsAndFailuresForceOneKeyframe) {
  submit(1);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  encoder.finish(unitFor(1));
  pipeline->requestKeyframe();
  pipeline->requestKeyframe();
  submit(2);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 2; }));
  encoder.finish(unitFor(2));
  submit(3);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 3; }));
  EXPECT_TRUE(encoder.call(1).force);
  EXPECT_FALSE(encoder.call(2).force);

  encoder.finish(std::unexpected(AppleVideoEncoderError::videoToolbox(-5)));
  settle();
  EXPECT_EQ(pipeline->snapshot().failed, 1u);
  EXPECT_EQ(encoder.resetCount(), 1);
  submit(4);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 4; }));
  EXPECT_TRUE(encoder.call(3).force);
  std::lock_guard lock(mutex);
  EXPECT_EQ(failures, std::vector<AppleVideoEncoderError>{AppleVideoEncoderError::videoToolbox(-5)});
}

TEST_F(AppleHostVideoPipelineTest, StopIsFinalAndDropsLateResults) {
  submit(1);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  pipeline->stop();
  encoder.finish(unitFor(1));
  submit(2);
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{1, 0, 0, 0, 0, false}));
  EXPECT_EQ(encoder.callCount(), 1u);
}

TEST_F(AppleHostVideoPipelineTest, UnauthorizedFramesAreIgnored) {
  authorized = false;
  submit(1);
  EXPECT_EQ(pipeline->submitCopying(frame, 1, 1, 1), false);
  settle();
  EXPECT_EQ(pipeline->snapshot(), (AppleHostVideoSnapshot{0, 0, 0, 0, 0, true}));
}

TEST_F(AppleHostVideoPipelineTest, SubmitCopyingChecksGenerationAndSize) {
  EXPECT_EQ(pipeline->submitCopying(frame, 1, 1, 7), false);
  EXPECT_EQ(pipeline->snapshot().submitted, 0u);
  auto wrongSize = pipeline->submitCopying(test::syntheticFrame(66, 48, 0), 1, 1, 1);
  ASSERT_FALSE(wrongSize.has_value());
  EXPECT_EQ(wrongSize.error().kind, AppleCapturePixelCopyError::Kind::invalidSample);
  EXPECT_EQ(pipeline->submitCopying(frame, 1, 1, 1), true);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  EXPECT_EQ(pipeline->snapshot().submitted, 1u);
}

// A display switch: frames the old display's capture still hands on carry the generation they were
// captured for, or the old size, and are dropped; the switched stream goes on.
TEST_F(AppleHostVideoPipelineTest, StaleFramesAreDroppedBeforeTheEncoder) {
  const auto side = test::nativePlan(32, 24, 0);
  const auto sideFrame = test::syntheticFrame(32, 24, 0);
  pipeline->update(side);
  ASSERT_EQ(pipeline->currentGeneration(), 2u);
  struct Row {
    const char* name;
    const ApplePixelBuffer& pixels;
    std::optional<std::uint64_t> capturedFor;
  };
  const Row stale[] = {
      {"old display, old generation", frame, 1},
      {"same size, old generation", sideFrame, 1},
      {"old size under the new generation", frame, 2},
      {"old size, generation unknown", frame, std::nullopt},
  };
  std::int64_t pts = 0;
  for (const auto& row : stale) {
    SCOPED_TRACE(row.name);
    pipeline->submit(row.pixels, ++pts, 0, row.capturedFor);
  }
  pipeline->submit(sideFrame, ++pts, 0, 2);
  ASSERT_TRUE(eventually([&] { return encoder.callCount() == 1; }));
  settle();
  EXPECT_EQ(encoder.callCount(), 1u);
  EXPECT_EQ(encoder.call(0).pts, pts);
  EXPECT_EQ(encoder.call(0).plan, side);
  const auto counters = pipeline->snapshot();
  EXPECT_EQ(counters.stale, 4u);
  EXPECT_EQ(counters.submitted, 5u);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(failures.empty());
}

// With the real encoder a frame of the old size used to fail the encode and so end the session.
TEST(AppleHostVideoPipeline, AFrameOfTheOldSizeAfterASwitchEndsNothing) {
  const auto options = *PSCViewerOptions::make(0, 30, 2, 0, 8);
  std::mutex mutex;
  std::vector<std::uint64_t> generations;
  std::vector<AppleVideoEncoderError> failures;
  auto pipeline = AppleHostVideoPipeline::create(
      *AppleHostVideoPlan::make(64, 48, 64, 48, options), [] { return true; },
      [&](PSCVideoAccessUnit, std::uint64_t generation) {
        std::lock_guard lock(mutex);
        generations.push_back(generation);
      },
      [&](AppleVideoEncoderError error) {
        std::lock_guard lock(mutex);
        failures.push_back(error);
      });
  pipeline->update(*AppleHostVideoPlan::make(96, 64, 96, 64, options));
  pipeline->submit(test::syntheticFrame(64, 48, 0), 0, 1);
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().pending == 0; }));  // taken, not replaced
  pipeline->submit(test::syntheticFrame(96, 64, 1), 33'333, 2);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !generations.empty();
  }, std::chrono::seconds(10)));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(failures.empty()) << describe(failures.front());
  EXPECT_EQ(generations, std::vector<std::uint64_t>{2});
}

// The real encoder behind the pipeline, fed the capture's own 2560x1440 buffers (larger than the
// pixel copy's budget) and scaling them to the viewer's 1280x720.
TEST(AppleHostVideoPipeline, EncodesOwnedQHDFramesWithThePlatformEncoder) {
  auto options = *PSCViewerOptions::make(0, 30, 2, 0, 8);
  const auto plan = *AppleHostVideoPlan::make(2560, 1440, 1280, 720, options);
  std::mutex mutex;
  std::vector<PSCVideoAccessUnit> units;
  auto pipeline = AppleHostVideoPipeline::create(
      plan, [] { return true; },
      [&](PSCVideoAccessUnit unit, std::uint64_t generation) {
        EXPECT_EQ(generation, 1u);
        std::lock_guard lock(mutex);
        units.push_back(std::move(unit));
      },
      [](AppleVideoEncoderError error) { ADD_FAILURE() << describe(error); });
  for (int i = 0; i < 3; ++i) {
    const auto before = pipeline->snapshot().encoded;
    pipeline->submit(test::syntheticFrame(2560, 1440, i), i * 33'333, 100 + static_cast<std::uint64_t>(i));
    ASSERT_TRUE(eventually([&] { return pipeline->snapshot().encoded == before + 1; }));
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_EQ(units[2].captureTimestamp, 102u);
  AppleVideoDecoder decoder;
  auto decoded = decoder.decode(units[0], 0);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->front().pixelBuffer.width(), 1280);
  EXPECT_EQ(decoded->front().pixelBuffer.height(), 720);
}

}  // namespace
}  // namespace velmora
