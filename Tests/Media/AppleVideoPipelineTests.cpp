/*
 * Runs AppleVideoPipeline with a scripted decoder, a manual clock and a real dispatch queue as
 * consumer, so that either end can be stalled at will. Submitted units are decoded off the test's
 * thread and their frames reach the consumer queue, where the fixture notes the sequence numbers;
 * `asks` counts the pipeline's requests for a keyframe. Tests that need exact counters first hold
 * the decoder or the consumer at a Gate, wait until it is blocked, and only then submit more. The
 * last test measures how much heap memory is given back when a large block is freed.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::Gate;

// Decodes every unit into one frame unless told otherwise; can hold a decode at a gate.
class FakeDecoder final : public AppleVideoDecoding {
 public:
  // Shared by the test and the decoder, because the pipeline takes ownership of the decoder itself
  // and the test still has to steer and read it.
  struct Script {
    std::mutex mutex;
    std::shared_ptr<Gate> gate;  // the next decode waits here
    // Used up by the first decode that sees it, unlike `produceNothing` and `waiting`, which stay
    // until changed.
    bool fail = false;
    bool produceNothing = false;
    bool waiting = false;
    int decodes = 0;
    int resets = 0;
  };

  explicit FakeDecoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(script_->mutex);
      // Taking the gate out of the script makes it hold this one decode and no later one.
      gate = std::exchange(script_->gate, nullptr);
    }
    // Waits with the script's mutex released. Holding it would block the test in calls such as
    // `decodes()` for as long as the gate is shut.
    if (gate) gate->wait();
    std::lock_guard lock(script_->mutex);
    // Counts failed and empty decodes too, so `decodes()` tells how many units reached the
    // decoder, not how many frames came out.
    ++script_->decodes;
    if (script_->fail) {
      script_->fail = false;
      return std::unexpected(AppleVideoDecoderError{AppleVideoDecoderError::Kind::videoToolbox, -1});
    }
    if (script_->produceNothing) return std::vector<AppleDecodedVideoFrame>{};
    return std::vector<AppleDecodedVideoFrame>{{ApplePixelBuffer{}, presentationTime, unit.sequence}};
  }
  bool waitingForKeyframe() const override {
    std::lock_guard lock(script_->mutex);
    return script_->waiting;
  }
  void reset() override {
    std::lock_guard lock(script_->mutex);
    ++script_->resets;
  }

 private:
  std::shared_ptr<Script> script_;
};

PSCVideoAccessUnit unit(std::uint32_t sequence, bool keyframe) {
  PSCVideoAccessUnit u;
  u.sequence = sequence;
  u.keyframe = keyframe;
  u.captureTimestamp = 1000 + sequence;
  // Only a start code and a slice header byte, 0x65 for an IDR slice or 0x41 for a delta slice.
  // The fake decoder reads none of it.
  u.annexB = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
  return u;
}

class AppleVideoPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppleVideoPipeline::Options options;
    options.decoder = std::make_unique<FakeDecoder>(script);
    options.clock = &clock;
    pipeline = AppleVideoPipeline::create(
        consumer,
        [this](AppleDecodedVideoFrame frame) {
          std::lock_guard lock(mutex);
          delivered.push_back(frame.sequence);
        },
        [this] { ++asks; }, std::move(options));
  }

  std::vector<std::uint32_t> deliveredFrames() {
    // Draining comes before the lock: the delivery callback takes the same mutex, so holding it
    // while waiting for the queue would deadlock.
    EXPECT_TRUE(velmora::testing::drained(consumer));
    std::lock_guard lock(mutex);
    return delivered;
  }

  // Holds the consumer's queue until the returned gate opens.
  std::shared_ptr<Gate> blockConsumer() {
    auto gate = std::make_shared<Gate>();
    consumer.async([gate] { gate->wait(); });
    // Returns only once the queue is stuck at the gate, so a frame posted afterwards cannot slip
    // through first.
    EXPECT_TRUE(gate->waitUntilBlocked());
    return gate;
  }

  std::shared_ptr<Gate> holdNextDecode() {
    auto gate = std::make_shared<Gate>();
    std::lock_guard lock(script->mutex);
    script->gate = gate;
    return gate;
  }

  int decodes() {
    std::lock_guard lock(script->mutex);
    return script->decodes;
  }

  ManualClock clock;
  DispatchQueue consumer{"velmora.test.consumer"};
  std::shared_ptr<FakeDecoder::Script> script = std::make_shared<FakeDecoder::Script>();
  std::shared_ptr<AppleVideoPipeline> pipeline;
  std::atomic<int> asks{0};
  std::mutex mutex;
  std::vector<std::uint32_t> delivered;
};

TEST_F(AppleVideoPipelineTest, IgnoresUnitsUntilStarted) {
  pipeline->submit(unit(1, true));
  EXPECT_EQ(pipeline->snapshot(), AppleVideoPipelineSnapshot{});
  pipeline->start();
  for (std::uint32_t i = 1; i <= 3; ++i) pipeline->submit(unit(i, false));
  // The leading values are received, decoded and dropped: all three delta units count as received
  // and dropped, and each one asks for a keyframe. The unit sent before the start was not even
  // counted.
  EXPECT_EQ(pipeline->snapshot(), (AppleVideoPipelineSnapshot{3, 0, 3, 0, 0}));
  EXPECT_EQ(asks, 3);
}

TEST_F(AppleVideoPipelineTest, OverflowDropsEverythingAndWaitsForAKeyframe) {
  pipeline->start();
  auto gate = holdNextDecode();
  pipeline->submit(unit(1, true));
  ASSERT_TRUE(gate->waitUntilBlocked());
  // Unit 1 is already in the decoder and no longer queued, so units 2 to 5 make up the four
  // waiting.
  for (std::uint32_t i = 2; i <= 5; ++i) pipeline->submit(unit(i, false));
  EXPECT_EQ(pipeline->snapshot().queued, 4);
  EXPECT_EQ(asks, 0);
  pipeline->submit(unit(6, false));
  // The sixth unit drops the four waiting and itself: 6 received, 5 dropped. Unit 1 is untouched,
  // as it is already being decoded, and is still delivered once the gate opens.
  EXPECT_EQ(pipeline->snapshot(), (AppleVideoPipelineSnapshot{6, 0, 5, 0, 0}));
  EXPECT_EQ(asks, 1);
  pipeline->submit(unit(7, false));  // still waiting for a keyframe
  EXPECT_EQ(asks, 2);
  gate->open();
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().decoded == 1; }));
  EXPECT_EQ(deliveredFrames(), std::vector<std::uint32_t>{1});
}

TEST_F(AppleVideoPipelineTest, DecodeErrorDiscardsWaitingUnits) {
  pipeline->start();
  auto gate = holdNextDecode();
  {
    std::lock_guard lock(script->mutex);
    script->fail = true;
  }
  pipeline->submit(unit(1, true));
  ASSERT_TRUE(gate->waitUntilBlocked());
  pipeline->submit(unit(2, false));
  pipeline->submit(unit(3, false));
  gate->open();
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().failures == 1; }));
  // The failed unit counts as a failure and as dropped, and the two behind it are dropped with it,
  // which makes 3. They never reach the decoder, so `decodes()` stays at 1.
  EXPECT_EQ(pipeline->snapshot(), (AppleVideoPipelineSnapshot{3, 0, 3, 1, 0}));
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(decodes(), 1);
  // The queue waits for a keyframe again.
  pipeline->submit(unit(4, false));
  EXPECT_EQ(asks, 2);
}

TEST_F(AppleVideoPipelineTest, WaitingDecoderAsksAtMostEveryHalfSecond) {
  {
    std::lock_guard lock(script->mutex);
    script->produceNothing = true;
    script->waiting = true;
  }
  pipeline->start();
  auto feed = [&](std::uint32_t sequence) {
    const int before = decodes();
    // Sent as keyframes so that the queue accepts them all; the asks counted here then come from
    // the decoder's waiting state.
    pipeline->submit(unit(sequence, true));
    ASSERT_TRUE(eventually([&] { return decodes() == before + 1; }));
  };
  feed(1);
  EXPECT_EQ(asks, 1);  // the first ask is immediate
  clock.advance(100ms);
  feed(2);
  clock.advance(399ms);
  feed(3);
  // 100 + 399 = 499 ms have passed since the first ask, one short of the limit. The next
  // millisecond makes 500 and lets the second ask through.
  EXPECT_EQ(asks, 1);
  clock.advance(1ms);
  feed(4);
  EXPECT_EQ(asks, 2);
}

TEST_F(AppleVideoPipelineTest, OnlyTheNewestFrameIsDelivered) {
  pipeline->start();
  auto consumerGate = blockConsumer();
  pipeline->submit(unit(1, true));
  // Waiting for each decode in turn ensures that both frames exist while the consumer is blocked,
  // so the second really replaces the first.
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().decoded == 1; }));
  pipeline->submit(unit(2, false));
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().decoded == 2; }));
  consumerGate->open();
  EXPECT_EQ(deliveredFrames(), std::vector<std::uint32_t>{2});
  // Replaced frames are not drops.
  EXPECT_EQ(pipeline->snapshot().dropped, 0u);
}

TEST_F(AppleVideoPipelineTest, StopDiscardsUndeliveredFramesAndKeepsCounters) {
  pipeline->start();
  auto consumerGate = blockConsumer();
  pipeline->submit(unit(1, true));
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().decoded == 1; }));
  pipeline->stop();
  consumerGate->open();
  EXPECT_TRUE(deliveredFrames().empty());
  // The frame thrown away by the stop was decoded, so it stays in that count and is not added to
  // the dropped ones.
  EXPECT_EQ(pipeline->snapshot(), (AppleVideoPipelineSnapshot{1, 1, 0, 0, 0}));
  pipeline->submit(unit(2, true));
  EXPECT_EQ(pipeline->snapshot().received, 1u);

  // A new start is a new generation: counters restart and frames flow again.
  pipeline->start();
  pipeline->submit(unit(3, true));
  ASSERT_TRUE(eventually([&] { return pipeline->snapshot().decoded == 1; }));
  EXPECT_EQ(deliveredFrames(), std::vector<std::uint32_t>{3});
  // By now the test has called start, stop and start, which makes three resets. They are polled
  // for because a reset may run on another thread.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(script->mutex);
    return script->resets == 3;
  }));
}

// How much the heap shrinks when a frame-sized block, allocated on a thread of its own (an arena
// malloc_trim cannot shrink), is freed.
std::size_t heapReturnedByFreeingAFrame() {
  constexpr std::size_t frameBytes = 8 << 20;
  std::size_t returned = 0;
  std::thread([&] {
    // Volatile, or the compiler drops the block it sees unused.
    void* volatile frame = std::malloc(frameBytes);
    std::memset(frame, 1, frameBytes);
    // This figure leaves out blocks that malloc maps on their own, so freeing such a block would
    // show no change here.
    const std::size_t before = mallinfo2().arena;
    std::free(frame);
    const std::size_t after = mallinfo2().arena;
    // The sizes are unsigned: if the heap grew in between, the difference would wrap to a huge
    // number, so growth counts as 0.
    returned = before > after ? before - after : 0;
  }).join();
  return returned;
}

TEST_F(AppleVideoPipelineTest, FreedFramesStayWhilePipelineLivesAndGoBackAfter) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's";
#endif
  tuneProcessAllocator();
  pipeline->start();
  EXPECT_EQ(heapReturnedByFreeingAFrame(), 0u);

  // The temporary that `exchange` returns dies with this statement, dropping the fixture's
  // reference. The pipeline's own work may hold it a little longer, hence the polling.
  std::weak_ptr<AppleVideoPipeline> gone = std::exchange(pipeline, nullptr);
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  // Asks for 7 of the 8 MiB, leaving room for what the allocator keeps at the top of its heap.
  EXPECT_GE(heapReturnedByFreeingAFrame(), std::size_t{7} << 20);
}

}  // namespace
}  // namespace velmora
