#pragma once

#include <cstdint>
#include <string_view>

#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"

namespace velmora::testing {

// Layouts libavcodec decodes that the live surfaces do not draw: the decoder converts them, so a
// surface only meets one when that conversion was skipped.
enum class UndrawableLayout { yuv444p, yuv422p, yuv420p10 };

std::string_view toString(UndrawableLayout layout);

// A mid-grey picture in `layout`, as a decoder's frame would carry it; throws when it cannot be made.
AppleDecodedVideoFrame undrawableFrame(UndrawableLayout layout, int width, int height, std::uint32_t sequence);

}  // namespace velmora::testing
