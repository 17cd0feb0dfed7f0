#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

// A tiny queue between network and decoder that never builds a backlog: on overflow it
// empties itself and waits for the next keyframe.
class PSCLowLatencyVideoQueue {
 public:
  enum class OfferResult { accepted, acceptedAfterKeyframeReset, droppedWaitingForKeyframe, overflowNeedsKeyframe };

  static constexpr std::size_t decodeCapacity = 4;

  // A capacity of 0 is taken as 1.
  explicit PSCLowLatencyVideoQueue(std::size_t capacity = decodeCapacity);

  OfferResult offer(PSCVideoAccessUnit unit);
  std::optional<PSCVideoAccessUnit> popFirst();
  void reset();

  std::size_t count() const { return values_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool waitingForKeyframe() const { return waitingForKeyframe_; }

 private:
  std::size_t capacity_;
  std::deque<PSCVideoAccessUnit> values_;
  bool waitingForKeyframe_ = true;
};

}  // namespace velmora
