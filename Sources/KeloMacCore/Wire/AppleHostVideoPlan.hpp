#pragma once

#include <expected>

#include "KeloMacCore/Wire/AppleVideoEncoderError.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"

namespace velmora {

// The host's current stream: captured size, encoded size and the viewer's options.
// The encoder derives the encoded size from the requested one; the wire only copies it.
struct AppleHostVideoPlan {
  int sourceWidth = 0;
  int sourceHeight = 0;
  int width = 0;
  int height = 0;
  PSCViewerOptions options;

  static constexpr int minimumSide = 16;
  static constexpr int maximumWidth = 7680;
  static constexpr int maximumHeight = 4320;

  // Fits the target into the source's aspect ratio without enlarging, rounded down to even sides;
  // invalidDimensions when a size is out of range or the result is below 16 pixels.
  static std::expected<AppleHostVideoPlan, AppleVideoEncoderError> make(int sourceWidth, int sourceHeight,
                                                                        int targetWidth, int targetHeight,
                                                                        PSCViewerOptions options);

  bool operator==(const AppleHostVideoPlan&) const = default;
};

}  // namespace velmora
