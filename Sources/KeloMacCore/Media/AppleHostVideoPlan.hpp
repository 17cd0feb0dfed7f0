#pragma once

#include "KeloMacCore/Media/PSCViewerOptions.hpp"

namespace velmora {

// The host's current stream: captured size, encoded size and the viewer's options.
// The encoder derives the encoded size from the requested one; the wire only copies it.
struct AppleHostVideoPlan {
  int sourceWidth = 0;
  int sourceHeight = 0;
  int width = 0;
  int height = 0;
  PSCViewerOptions options;

  bool operator==(const AppleHostVideoPlan&) const = default;
};

}  // namespace velmora
