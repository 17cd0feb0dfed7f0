#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Media/AppleVideoDecoding.hpp"
#include "KeloMacCore/Media/PSCLowLatencyVideoQueue.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "KeloMacCore/Platform/SerialThread.hpp"

namespace velmora {

struct AppleVideoPipelineSnapshot {
  std::uint64_t received = 0;
  std::uint64_t decoded = 0;
  std::uint64_t dropped = 0;
  std::uint64_t failures = 0;
  int queued = 0;

  bool operator==(const AppleVideoPipelineSnapshot&) const = default;
};

struct AppleVideoPipelineOptions {
  // Null means the platform decoder.
  std::unique_ptr<AppleVideoDecoding> decoder;
  // Must outlive the pipeline; null means the system clock.
  const Clock* clock = nullptr;
  // The decode queue; tests pass their own. Without one the pipeline decodes on a thread of its
  // own, so a decode never holds a thread of the shared pool.
  std::optional<DispatchQueue> decodeQueue;
};

// The viewer's decode scheduler for one media connection: at most four units wait, they decode one
// at a time on the pipeline's decode thread, only the newest picture reaches the consumer's queue,
// and a late decoder drops to the next keyframe and asks the host for one.
class AppleVideoPipeline : public std::enable_shared_from_this<AppleVideoPipeline> {
 public:
  using OnFrame = std::function<void(AppleDecodedVideoFrame)>;
  using OnKeyframeNeeded = std::function<void()>;

  static constexpr std::string_view threadName = "velmora-decode";
  // While the decoder waits for a keyframe and yields nothing, asks come no closer than this.
  static constexpr std::chrono::milliseconds waitingKeyframeAskInterval{500};

  using Options = AppleVideoPipelineOptions;

  // Inactive until start(). `onFrame` runs on `callbackQueue`; `onKeyframeNeeded` on whichever
  // queue noticed the need, so its receiver hops to its own queue.
  static std::shared_ptr<AppleVideoPipeline> create(DispatchQueue callbackQueue, OnFrame onFrame,
                                                    OnKeyframeNeeded onKeyframeNeeded, Options options = {});

  void start();
  // From the transport's queue; returns at once.
  void submit(PSCVideoAccessUnit unit);
  void stop();
  AppleVideoPipelineSnapshot snapshot() const;

  AppleVideoPipeline(DispatchQueue callbackQueue, OnFrame onFrame, OnKeyframeNeeded onKeyframeNeeded, Options options);

 private:
  void drain(std::uint64_t generation);
  void publish(AppleDecodedVideoFrame frame, std::uint64_t generation);
  void deliver();
  void queueDecoderReset();
  void beginGenerationLocked(bool active);

  void onDecodeThread(DispatchWork work);

  mutable std::mutex lock_;
  std::optional<DispatchQueue> decodeQueue_;
  std::shared_ptr<SerialThread> decodeThread_;  // without a queue given
  DispatchQueue callbackQueue_;
  std::unique_ptr<AppleVideoDecoding> decoder_;  // decode queue only
  const Clock& clock_;
  PSCLowLatencyVideoQueue pending_{PSCLowLatencyVideoQueue::decodeCapacity};
  std::uint64_t generation_ = 0;
  bool active_ = false;
  std::optional<std::uint64_t> drainingGeneration_;
  std::optional<std::pair<std::uint64_t, AppleDecodedVideoFrame>> latestOutput_;
  bool deliveryScheduled_ = false;
  AppleVideoPipelineSnapshot counters_;
  OnFrame onFrame_;
  OnKeyframeNeeded onKeyframeNeeded_;
  std::optional<Clock::TimePoint> lastWaitingKeyframeAsk_;  // decode queue only
  // Last, so it goes first: the frames and codec freed after it go back to the kernel.
  FreedHeapHold heapHold_;
};

}  // namespace velmora
