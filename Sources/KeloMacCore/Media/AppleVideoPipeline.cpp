/*
 * Takes compressed units from the transport, decodes them in turn on the decode queue or thread,
 * and passes the newest picture to the callback queue. Shared state sits behind one mutex, which
 * is released while the decoder and the consumer's callbacks run. Each start or stop raises a
 * generation number, and a drain or picture carrying an older number is discarded. Units are taken
 * in only between start and stop.
 */
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"

#include <limits>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Platform/MediaStageTrace.hpp"

namespace velmora {

std::shared_ptr<AppleVideoPipeline> AppleVideoPipeline::create(DispatchQueue callbackQueue, OnFrame onFrame,
                                                               OnKeyframeNeeded onKeyframeNeeded, Options options) {
  // Shared ownership is required: shared_from_this, used for every decode task, throws on an
  // object no shared_ptr owns.
  return std::make_shared<AppleVideoPipeline>(std::move(callbackQueue), std::move(onFrame), std::move(onKeyframeNeeded),
                                              std::move(options));
}

AppleVideoPipeline::AppleVideoPipeline(DispatchQueue callbackQueue, OnFrame onFrame, OnKeyframeNeeded onKeyframeNeeded,
                                       Options options)
    : decodeQueue_(std::move(options.decodeQueue)),
      decodeThread_(decodeQueue_ ? nullptr : std::make_shared<SerialThread>(std::string(threadName))),
      callbackQueue_(std::move(callbackQueue)),
      decoder_(options.decoder ? std::move(options.decoder) : std::make_unique<AppleVideoDecoder>()),
      clock_(options.clock != nullptr ? *options.clock : SystemClock::shared()),
      onFrame_(std::move(onFrame)),
      onKeyframeNeeded_(std::move(onKeyframeNeeded)) {}

void AppleVideoPipeline::onDecodeThread(DispatchWork work) {
  if (decodeQueue_) {
    decodeQueue_->async(std::move(work));
  } else {
    decodeThread_->async(std::move(work));
  }
}

void AppleVideoPipeline::queueDecoderReset() {
  onDecodeThread([self = shared_from_this()] { self->decoder_->reset(); });
}

// The caller holds lock_. deliveryScheduled_ is left alone, since a delivery already queued still
// runs and can carry the new generation's picture.
void AppleVideoPipeline::beginGenerationLocked(bool active) {
  ++generation_;
  active_ = active;
  pending_.reset();
  latestOutput_.reset();
  drainingGeneration_.reset();
}

void AppleVideoPipeline::start() {
  std::lock_guard guard(lock_);
  beginGenerationLocked(true);
  counters_ = {};
  // Queued with lock_ still held, so no submit can put the new generation's drain ahead of the
  // reset.
  queueDecoderReset();
}

void AppleVideoPipeline::stop() {
  {
    std::lock_guard guard(lock_);
    // Counters stay, so a snapshot after stop shows the session's totals.
    beginGenerationLocked(false);
  }
  queueDecoderReset();
}

AppleVideoPipelineSnapshot AppleVideoPipeline::snapshot() const {
  std::lock_guard guard(lock_);
  auto snapshot = counters_;
  snapshot.queued = static_cast<int>(pending_.count());
  return snapshot;
}

void AppleVideoPipeline::submit(PSCVideoAccessUnit unit) {
  using Offer = PSCLowLatencyVideoQueue::OfferResult;
  Offer result;
  {
    std::lock_guard guard(lock_);
    if (!active_) return;
    ++counters_.received;
    // Read before the offer changes the queue. With 3 waiting, an overflow counts 4 dropped, the
    // new unit included; a keyframe reset counts 3.
    const std::uint64_t held = pending_.count();
    result = pending_.offer(std::move(unit));
    switch (result) {
      case Offer::acceptedAfterKeyframeReset:
        counters_.dropped += held;
        break;
      case Offer::droppedWaitingForKeyframe:
        counters_.dropped += 1;
        break;
      case Offer::overflowNeedsKeyframe:
        counters_.dropped += held + 1;
        break;
      case Offer::accepted:
        break;
    }
    // A drain already scheduled for this generation picks the new unit up as well.
    if (pending_.count() > 0 && drainingGeneration_ != generation_) {
      drainingGeneration_ = generation_;
      onDecodeThread([self = shared_from_this(), generation = generation_] { self->drain(generation); });
    }
  }
  // Outside the lock, because the mutex is not recursive and a callback that re-enters the
  // pipeline would deadlock.
  if (result == Offer::droppedWaitingForKeyframe || result == Offer::overflowNeedsKeyframe) onKeyframeNeeded_();
}

void AppleVideoPipeline::drain(std::uint64_t generation) {
  std::unique_lock guard(lock_);
  while (active_) {
    if (generation_ != generation) break;
    auto unit = pending_.popFirst();
    if (!unit) {
      // Cleared under the same lock as the empty pop, so the next unit offered schedules a new
      // drain instead of being stranded.
      if (drainingGeneration_ == generation) drainingGeneration_.reset();
      break;
    }
    guard.unlock();

    // Clamped so that a timestamp above the signed maximum does not turn negative.
    const auto presentationTime = static_cast<std::int64_t>(
        std::min<std::uint64_t>(unit->captureTimestamp, std::numeric_limits<std::int64_t>::max()));
    const auto decoding = std::chrono::steady_clock::now();
    auto frames = decoder_->decode(*unit, presentationTime);
    if (frames && !frames->empty()) MediaStageRecorder::report(MediaStage::decode, unit->captureTimestamp, decoding);

    if (!frames) {
      guard.lock();
      // The session changed during the decode, so its counters and queue are left untouched; the
      // loop then exits.
      if (!active_ || generation_ != generation) continue;
      ++counters_.failures;
      // The failed unit counts too: with 2 waiting, 3 are dropped.
      counters_.dropped += pending_.count() + 1;
      pending_.reset();
      guard.unlock();
      onKeyframeNeeded_();
      guard.lock();
      continue;
    }

    guard.lock();
    if (!active_ || generation_ != generation) continue;
    counters_.decoded += frames->size();
    guard.unlock();
    for (auto& frame : *frames) publish(std::move(frame), generation);
    if (frames->empty() && decoder_->waitingForKeyframe()) {
      const auto now = clock_.now();
      // After an ask at 0 ms, a need at 300 ms is skipped and one at 500 ms asks again.
      if (!lastWaitingKeyframeAsk_ || now - *lastWaitingKeyframeAsk_ >= waitingKeyframeAskInterval) {
        lastWaitingKeyframeAsk_ = now;
        onKeyframeNeeded_();
      }
    }
    guard.lock();
  }
}

void AppleVideoPipeline::publish(AppleDecodedVideoFrame frame, std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!active_ || generation_ != generation) return;
  // Replaces a picture not yet delivered, which stays counted as decoded, not dropped.
  latestOutput_.emplace(generation, std::move(frame));
  if (deliveryScheduled_) return;
  deliveryScheduled_ = true;
  callbackQueue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliver();
  });
}

void AppleVideoPipeline::deliver() {
  std::unique_lock guard(lock_);
  auto output = std::move(latestOutput_);
  // A moved-from optional still holds a value, so it is emptied explicitly.
  latestOutput_.reset();
  // Lowered before the checks, so a discarded delivery still lets the next publish schedule one.
  deliveryScheduled_ = false;
  if (!output || !active_ || output->first != generation_) return;
  guard.unlock();
  onFrame_(std::move(output->second));
}

}  // namespace velmora
