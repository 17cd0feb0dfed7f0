/*
 * Computes the encoded picture size for a host stream by scaling the source down to fit the
 * requested target.
 */
#include "KeloMacCore/Wire/AppleHostVideoPlan.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

bool inRange(int width, int height) {
  return width >= AppleHostVideoPlan::minimumSide && width <= AppleHostVideoPlan::maximumWidth &&
         height >= AppleHostVideoPlan::minimumSide && height <= AppleHostVideoPlan::maximumHeight;
}

}  // namespace

std::expected<AppleHostVideoPlan, AppleVideoEncoderError> AppleHostVideoPlan::make(int sourceWidth, int sourceHeight,
                                                                                   int targetWidth, int targetHeight,
                                                                                   PSCViewerOptions options) {
  if (!inRange(sourceWidth, sourceHeight) || !inRange(targetWidth, targetHeight)) {
    return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  }
  // The smaller ratio wins so both sides fit. A 1000x500 source with a 333x400 target gives 0.333,
  // so halving, flooring and doubling turn 333 into 332 and 166.5 into 166.
  const double scale = std::min({static_cast<double>(targetWidth) / sourceWidth,
                                 static_cast<double>(targetHeight) / sourceHeight, 1.0});
  const int width = 2 * static_cast<int>(std::floor(scale * sourceWidth / 2));
  const int height = 2 * static_cast<int>(std::floor(scale * sourceHeight / 2));
  // Only the lower bound needs a second check, since the scale never exceeds 1. A 7680x16 source
  // halved would be 8 high and is refused.
  if (width < minimumSide || height < minimumSide) return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  return AppleHostVideoPlan{sourceWidth, sourceHeight, width, height, options};
}

}  // namespace velmora
