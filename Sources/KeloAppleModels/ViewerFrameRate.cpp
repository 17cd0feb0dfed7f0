/*
 * Counts frames from the window's start and publishes a rate once at least one second has passed.
 */
#include "KeloAppleModels/ViewerFrameRate.hpp"

#include <cmath>

namespace velmora {

std::optional<double> ViewerFrameRate::sample(std::uint64_t nowNanoseconds) {
  if (windowStart_ == 0) {
    windowStart_ = nowNanoseconds;
    windowFrames_ = 0;
  }
  ++windowFrames_;
  const std::uint64_t elapsed = nowNanoseconds - windowStart_;
  if (elapsed <= 999'999'999) return std::nullopt;
  // 60 frames counted over 1.02 s give 58.82, returned as 58.8.
  const double rate = static_cast<double>(windowFrames_) * 1e9 / static_cast<double>(elapsed);
  windowStart_ = nowNanoseconds;
  windowFrames_ = 0;
  return std::round(rate * 10.0) / 10.0;
}

void ViewerFrameRate::reset() {
  windowStart_ = 0;
  windowFrames_ = 0;
}

}  // namespace velmora
