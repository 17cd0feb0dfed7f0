#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Media/AppleCapturePixelCopy.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

namespace velmora {

struct AppleHostVideoSnapshot {
  std::uint64_t submitted = 0;
  std::uint64_t replaced = 0;
  std::uint64_t encoded = 0;
  std::uint64_t failed = 0;
  int pending = 0;
  bool active = false;
  std::uint64_t stale = 0;  // frames of an earlier generation or another size, dropped

  bool operator==(const AppleHostVideoSnapshot&) const = default;
};

// How the pipeline reaches its encoder; the default is a pipeline-owned AppleVideoEncoder.
struct AppleHostVideoEncoderHooks {
  // Starts one encode; the completion may run on any thread, once.
  std::function<void(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan, std::int64_t presentationTime,
                     std::uint64_t captureTimestamp, bool forceKeyframe, AppleVideoEncoder::Completion completion)>
      encode;
  std::function<void()> reset;
};

struct AppleHostVideoPipelineOptions {
  std::optional<AppleHostVideoEncoderHooks> encoder;
  // The encode queue; tests pass their own.
  std::optional<DispatchQueue> workQueue;
  // Units the consumer holds and has not yet sent; asked without the pipeline's lock. A frame is
  // started only while these and the encodes in flight stay under two, so a slow consumer makes
  // the newest frame wait (and be replaced) before the encoder rather than behind it.
  std::function<std::size_t()> sinkBacklog;
};

// Between the host's capture and its media connection: keeps only the newest frame not yet being
// encoded, runs at most two encodes at once, and reports each unit with the generation (plan) it
// was captured under. A plan change resets the encoder and forces a keyframe; stop() is final.
// While the encoder takes longer than a frame interval (a busy machine) only one encode runs: a
// second frame would only wait for the codec and reach the viewer later than the newest one.
class AppleHostVideoPipeline : public std::enable_shared_from_this<AppleHostVideoPipeline> {
 public:
  using Authorized = std::function<bool()>;
  using OnUnit = std::function<void(PSCVideoAccessUnit unit, std::uint64_t generation)>;
  using OnFailure = std::function<void(AppleVideoEncoderError error)>;
  using Options = AppleHostVideoPipelineOptions;

  static constexpr std::string_view queueLabel = "velmora.apple.host.encode";
  static constexpr std::size_t maximumInFlight = 2;

  // Active at once. `onUnit` and `onFailure` run on the encode queue; `authorized` is asked before
  // a frame is taken, encoded and delivered.
  static std::shared_ptr<AppleHostVideoPipeline> create(AppleHostVideoPlan plan, Authorized authorized, OnUnit onUnit,
                                                        OnFailure onFailure, Options options = {});
  ~AppleHostVideoPipeline();

  void update(const AppleHostVideoPlan& plan);
  // Takes a frame the caller hands over (capture's own buffer); returns at once. A frame captured
  // for another generation than the current one, or of a size other than the plan's source, is
  // stale (a display switch overtook it) and dropped rather than handed to the encoder.
  void submit(ApplePixelBuffer frame, std::int64_t presentationTime, std::uint64_t captureTimestamp,
              std::optional<std::uint64_t> capturedFor = std::nullopt);
  // Copies a frame the caller keeps; true when taken, false when ignored (inactive, another
  // generation, or the encoder is saturated).
  std::expected<bool, AppleCapturePixelCopyError> submitCopying(const ApplePixelBuffer& frame,
                                                                std::int64_t presentationTime,
                                                                std::uint64_t captureTimestamp,
                                                                std::uint64_t expectedGeneration);
  void requestKeyframe();
  // The consumer took a unit off its backlog: a waiting frame may start.
  void resume();
  void stop();

  AppleHostVideoSnapshot snapshot() const;
  std::uint64_t currentGeneration() const;

  AppleHostVideoPipeline(AppleHostVideoPlan plan, Authorized authorized, OnUnit onUnit, OnFailure onFailure,
                         Options options);

 private:
  struct Frame {
    ApplePixelBuffer pixels;
    std::int64_t pts;
    std::uint64_t timestamp;
    std::uint64_t generation;
  };

  void scheduleDrainLocked(std::unique_lock<std::mutex>& guard);
  void post(std::function<void(AppleHostVideoPipeline&)> work);
  void switchGeneration();
  void drain();
  void kick();
  bool sinkFull(std::size_t inFlight) const;
  std::size_t inFlightLimitLocked() const;
  void completed(std::uint64_t id, AppleVideoEncoder::Result result);

  mutable std::mutex lock_;
  DispatchQueue work_;
  AppleHostVideoPlan plan_;
  std::optional<Frame> latest_;
  bool scheduled_ = false;
  bool active_ = true;
  std::uint64_t generation_ = 1;
  bool forceKeyframe_ = true;
  bool encoderBehind_ = false;  // the last encode took longer than a frame interval
  AppleHostVideoSnapshot counters_;
  std::map<std::uint64_t, std::uint64_t> inFlight_;  // encode id -> generation
  std::uint64_t nextEncodeID_ = 1;
  std::uint64_t codecGeneration_ = 1;  // work queue only
  Authorized authorized_;
  AppleHostVideoEncoderHooks encoder_;
  OnUnit onUnit_;
  OnFailure onFailure_;
  std::function<std::size_t()> sinkBacklog_;
  // Last, so it goes first: the frames and codec freed after it go back to the kernel.
  FreedHeapHold heapHold_;
};

}  // namespace velmora
