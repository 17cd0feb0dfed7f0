/*
 * Feeds captured frames to an encoder and hands the finished units to a consumer, always
 * preferring the newest frame. Submitting stores a frame in a single waiting slot and schedules a
 * drain on the work queue; the drain starts an encode, and its result comes back to the same
 * queue, which delivers it and looks for the next waiting frame. One mutex guards the slot, the
 * flags and the counters, and it is released around calls to the encoder and the consumer's
 * callbacks. A generation number, raised by each plan change and by stopping, tells results of an
 * old plan from current ones.
 */
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"

#include "KeloMacCore/Media/AppleHostEncodeStages.hpp"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

AppleHostVideoEncoderHooks platformEncoder() {
  // Conversion and encoding on threads of their own, so a frame converts while the one before
  // it encodes.
  auto stages = AppleHostEncodeStages::make();
  AppleHostVideoEncoderHooks hooks;
  hooks.encode = [stages](const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan, std::int64_t pts,
                          std::uint64_t timestamp, bool force, AppleVideoEncoder::Completion completion) {
    stages->encode(frame, plan, pts, timestamp, force, std::move(completion));
  };
  hooks.reset = [stages] { stages->reset(); };
  return hooks;
}

}  // namespace

std::shared_ptr<AppleHostVideoPipeline> AppleHostVideoPipeline::create(AppleHostVideoPlan plan, Authorized authorized,
                                                                       OnUnit onUnit, OnFailure onFailure,
                                                                       Options options) {
  return std::make_shared<AppleHostVideoPipeline>(std::move(plan), std::move(authorized), std::move(onUnit),
                                                  std::move(onFailure), std::move(options));
}

AppleHostVideoPipeline::AppleHostVideoPipeline(AppleHostVideoPlan plan, Authorized authorized, OnUnit onUnit,
                                               OnFailure onFailure, Options options)
    : work_(options.workQueue ? *options.workQueue : DispatchQueue(std::string(queueLabel))),
      plan_(std::move(plan)),
      authorized_(std::move(authorized)),
      encoder_(options.encoder ? std::move(*options.encoder) : platformEncoder()),
      onUnit_(std::move(onUnit)),
      onFailure_(std::move(onFailure)),
      sinkBacklog_(std::move(options.sinkBacklog)) {}

AppleHostVideoPipeline::~AppleHostVideoPipeline() {
  stop();
  // Queued work holds the pipeline weakly and will not run; the encoder goes with the hooks.
}

void AppleHostVideoPipeline::post(std::function<void(AppleHostVideoPipeline&)> work) {
  work_.async([weak = weak_from_this(), work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void AppleHostVideoPipeline::scheduleDrainLocked(std::unique_lock<std::mutex>& guard) {
  // One queued drain serves every submit made before it runs: three quick submits lead to one
  // drain, which finds the third frame, with replaced raised by two. On this early return the
  // caller's guard still holds the lock; otherwise it comes back unlocked.
  if (scheduled_) return;
  scheduled_ = true;
  guard.unlock();
  post([](AppleHostVideoPipeline& self) { self.drain(); });
}

void AppleHostVideoPipeline::submit(ApplePixelBuffer frame, std::int64_t presentationTime,
                                    std::uint64_t captureTimestamp, std::optional<std::uint64_t> capturedFor) {
  if (!authorized_()) return;
  std::unique_lock guard(lock_);
  if (!active_) return;
  // Counted before the stale check, so submitted includes the stale frames.
  ++counters_.submitted;
  // An empty frame is no stale one: the encoder reports it.
  if ((capturedFor && *capturedFor != generation_) ||
      (frame && (frame.width() != plan_.sourceWidth || frame.height() != plan_.sourceHeight))) {
    ++counters_.stale;
    return;
  }
  // While two encodes run the frame waits rather than being dropped: the capture forwards an
  // unchanged screen only now and then, so a dropped last change could stay unsent for long.
  if (latest_) ++counters_.replaced;
  latest_ = Frame{std::move(frame), presentationTime, captureTimestamp, generation_};
  scheduleDrainLocked(guard);
}

std::expected<bool, AppleCapturePixelCopyError> AppleHostVideoPipeline::submitCopying(const ApplePixelBuffer& frame,
                                                                                      std::int64_t presentationTime,
                                                                                      std::uint64_t captureTimestamp,
                                                                                      std::uint64_t expectedGeneration) {
  if (!authorized_()) return false;
  std::unique_lock guard(lock_);
  // Checked before the copy is made, so a frame that could not start soon costs no pixel copy.
  if (!active_ || expectedGeneration != generation_ || inFlight_.size() >= maximumInFlight) return false;
  if (!frame || presentationTime < 0 || frame.width() != plan_.sourceWidth || frame.height() != plan_.sourceHeight) {
    return std::unexpected(AppleCapturePixelCopyError{AppleCapturePixelCopyError::Kind::invalidSample, 0});
  }
  // The waiting pixels are let go before the copy allocates its own. If the copy then fails, no
  // frame is left waiting.
  if (latest_) {
    latest_.reset();
    ++counters_.replaced;
  }
  auto copy = AppleCapturePixelCopy::copy(frame);
  if (!copy) return std::unexpected(copy.error());
  ++counters_.submitted;
  latest_ = Frame{std::move(*copy), presentationTime, captureTimestamp, generation_};
  scheduleDrainLocked(guard);
  return true;
}

void AppleHostVideoPipeline::update(const AppleHostVideoPlan& plan) {
  std::unique_lock guard(lock_);
  if (!active_ || plan == plan_) return;
  plan_ = plan;
  // Results still on their way carry the old number: a frame started under 3 no longer matches
  // once this makes it 4, and completed() drops it.
  ++generation_;
  latest_.reset();
  forceKeyframe_ = true;
  guard.unlock();
  // Switching clears the old encodes from the in-flight map, so a new frame that was waiting
  // behind two of them can start with the kick.
  post([](AppleHostVideoPipeline& self) {
    self.switchGeneration();
    self.kick();
  });
}

void AppleHostVideoPipeline::resume() { kick(); }

void AppleHostVideoPipeline::requestKeyframe() {
  std::lock_guard guard(lock_);
  // Starts nothing by itself; the next frame to be encoded carries the request.
  forceKeyframe_ = true;
}

void AppleHostVideoPipeline::stop() {
  {
    std::lock_guard guard(lock_);
    // Nothing sets active_ back to true, so a second call, such as the destructor's after an
    // explicit stop, ends here.
    if (!active_) return;
    active_ = false;
    ++generation_;
    latest_.reset();
  }
  post([](AppleHostVideoPipeline& self) {
    self.encoder_.reset();
    std::lock_guard guard(self.lock_);
    self.inFlight_.clear();
  });
}

AppleHostVideoSnapshot AppleHostVideoPipeline::snapshot() const {
  std::lock_guard guard(lock_);
  auto snapshot = counters_;
  snapshot.pending = latest_ ? 1 : 0;
  snapshot.active = active_;
  return snapshot;
}

std::uint64_t AppleHostVideoPipeline::currentGeneration() const {
  std::lock_guard guard(lock_);
  return generation_;
}

void AppleHostVideoPipeline::switchGeneration() {
  std::uint64_t generation;
  {
    std::lock_guard guard(lock_);
    generation = generation_;
  }
  // Both drain() and the job posted by update() come through here; whichever is first resets the
  // encoder and the other returns. Two quick updates may share one reset, since the latest number
  // is read.
  if (generation == codecGeneration_) return;
  encoder_.reset();
  codecGeneration_ = generation;
  std::lock_guard guard(lock_);
  inFlight_.clear();
}

bool AppleHostVideoPipeline::sinkFull(std::size_t inFlight) const {
  // One encode running plus one unit unsent makes two, which is full. Without a backlog hook the
  // sink never counts as full.
  return sinkBacklog_ && inFlight + sinkBacklog_() >= maximumInFlight;
}

std::size_t AppleHostVideoPipeline::inFlightLimitLocked() const { return encoderBehind_ ? 1 : maximumInFlight; }

void AppleHostVideoPipeline::drain() {
  switchGeneration();
  std::unique_lock guard(lock_);
  const std::size_t inFlight = inFlight_.size();
  guard.unlock();
  // Asked outside the lock: the consumer takes its own. Only this queue adds to the in-flight
  // encodes, so the count stays good while unlocked.
  const bool full = sinkFull(inFlight);
  guard.lock();
  if (!active_ || inFlight_.size() >= inFlightLimitLocked() || !latest_ || full) {
    // A waiting frame stays (the newest wins) until resume() or the next submit.
    scheduled_ = false;
    return;
  }
  const std::uint64_t id = nextEncodeID_++;
  Frame frame = std::move(*latest_);
  latest_.reset();
  inFlight_[id] = frame.generation;
  const AppleHostVideoPlan plan = plan_;
  // Read and cleared under the lock, so one request forces one keyframe and a request arriving
  // later applies to the next frame.
  const bool force = std::exchange(forceKeyframe_, false);
  guard.unlock();

  if (authorized_()) {
    // The completion may run on any thread, so it only hops to the work queue, where completed()
    // runs. It holds its own copy of the queue because the pipeline may be gone by then.
    encoder_.encode(frame.pixels, plan, frame.pts, frame.timestamp, force,
                    [weak = weak_from_this(), work = work_, id](AppleVideoEncoder::Result result) {
                      work.async([weak, id, result = std::move(result)]() mutable {
                        if (auto self = weak.lock()) self->completed(id, std::move(result));
                      });
                    });
  } else {
    guard.lock();
    inFlight_.erase(id);
    guard.unlock();
  }
  guard.lock();
  // The flag stays set while the encode is being started, so a submit in that time only fills the
  // slot. It must be cleared before kick(), which returns while it is set and otherwise picks up
  // that frame.
  scheduled_ = false;
  guard.unlock();
  kick();
}

void AppleHostVideoPipeline::kick() {
  std::unique_lock guard(lock_);
  if (!active_ || !latest_ || scheduled_ || inFlight_.size() >= inFlightLimitLocked()) return;
  scheduleDrainLocked(guard);
}

void AppleHostVideoPipeline::completed(std::uint64_t id, AppleVideoEncoder::Result result) {
  std::unique_lock guard(lock_);
  const auto found = inFlight_.find(id);
  const bool known = found != inFlight_.end();
  const std::uint64_t generation = known ? found->second : 0;
  if (known) inFlight_.erase(found);
  // An id is unknown once a plan switch, a stop or a failure has cleared the map. Such a result
  // counts neither as encoded nor as failed.
  const bool current = active_ && known && generation == generation_;
  guard.unlock();

  if (current && authorized_()) {
    if (!result) {
      encoder_.reset();
      guard.lock();
      // The reset ends the other encode too. Forgetting its id frees its place and keeps one
      // breakdown with two encodes open from being reported twice.
      inFlight_.clear();
      ++counters_.failed;
      forceKeyframe_ = true;
      guard.unlock();
      onFailure_(result.error());
    } else {
      guard.lock();
      ++counters_.encoded;
      // At 60 frames a second the interval is 16666 microseconds, so an encode of 20000 cuts the
      // limit to one and a later one of 10000 restores two. A rate of zero is treated as one,
      // which avoids dividing by zero.
      const auto interval = 1'000'000u / std::max<unsigned>(plan_.options.fps(), 1u);
      encoderBehind_ = result->encodeMicroseconds > interval;
      guard.unlock();
      onUnit_(std::move(*result), generation);
    }
  }
  // Runs for dropped results as well, since any completion may have freed a place for the waiting
  // frame.
  kick();
}

}  // namespace velmora
