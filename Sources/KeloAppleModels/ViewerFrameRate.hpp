#pragma once

#include <cstdint>
#include <optional>

namespace velmora {

// Delivered frames per second, sampled over windows of more than one second so that the published
// figure changes at most about once a second. Main thread; the caller supplies monotonic time.
class ViewerFrameRate {
 public:
  // Seconds without a frame after which the shown rate falls back to 0 (the caller's timer).
  static constexpr double decaySeconds = 2.0;

  // One delivered frame at `nowNanoseconds`: the new rate, rounded to one decimal, when this frame
  // closed a window; nothing otherwise.
  std::optional<double> sample(std::uint64_t nowNanoseconds);

  // No window: the next frame starts one (after the decay, or when the viewer is cleared).
  void reset();

 private:
  std::uint64_t windowStart_ = 0;
  std::uint64_t windowFrames_ = 0;
};

}  // namespace velmora
