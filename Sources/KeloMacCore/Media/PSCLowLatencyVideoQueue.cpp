/*
 * Queues video units in arrival order and admits non-keyframes only after a keyframe has opened
 * the stream. A keyframe replaces everything queued and ends the wait; construction, overflow and
 * reset() all begin it.
 */
#include "KeloMacCore/Media/PSCLowLatencyVideoQueue.hpp"

#include <algorithm>

namespace velmora {

PSCLowLatencyVideoQueue::PSCLowLatencyVideoQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

PSCLowLatencyVideoQueue::OfferResult PSCLowLatencyVideoQueue::offer(PSCVideoAccessUnit unit) {
  if (unit.keyframe) {
    const bool discarded = !values_.empty();
    values_.clear();
    waitingForKeyframe_ = false;
    values_.push_back(std::move(unit));
    return discarded ? OfferResult::acceptedAfterKeyframeReset : OfferResult::accepted;
  }
  if (waitingForKeyframe_) return OfferResult::droppedWaitingForKeyframe;
  // At capacity 4, a fifth non-keyframe is lost together with the four queued, since later units
  // may depend on it.
  if (values_.size() >= capacity_) {
    values_.clear();
    waitingForKeyframe_ = true;
    return OfferResult::overflowNeedsKeyframe;
  }
  values_.push_back(std::move(unit));
  return OfferResult::accepted;
}

std::optional<PSCVideoAccessUnit> PSCLowLatencyVideoQueue::popFirst() {
  if (values_.empty()) return std::nullopt;
  auto unit = std::move(values_.front());
  values_.pop_front();
  return unit;
}

void PSCLowLatencyVideoQueue::reset() {
  values_.clear();
  waitingForKeyframe_ = true;
}

}  // namespace velmora
