#pragma once

#include <cstdint>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

namespace velmora {

// One picture out of the viewer's decoder: the decoder's own reference-counted frame (the renderer
// uploads or converts it), its presentation time in microseconds and the access unit's sequence.
struct AppleDecodedVideoFrame {
  ApplePixelBuffer pixelBuffer;
  std::int64_t presentationTime = 0;
  std::uint32_t sequence = 0;
};

}  // namespace velmora
