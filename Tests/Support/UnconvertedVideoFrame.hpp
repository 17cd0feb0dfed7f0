#pragma once

#include <cstdint>

#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "Support/OddVideoStream.hpp"

namespace velmora::testing {

// `picture` in `layout` (video range) as libavcodec hands a decoded frame out, before the decoder's
// conversion to what the surfaces draw: what a surface would meet if that conversion were skipped.
// Throws when it cannot be made.
AppleDecodedVideoFrame unconvertedFrame(OddVideoLayout layout, int width, int height, const OddVideoPicture& picture,
                                        std::uint32_t sequence);

}  // namespace velmora::testing
