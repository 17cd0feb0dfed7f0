#pragma once

#include <cstddef>
#include <expected>
#include <functional>

#include "KeloMacCore/Engine/Facade/KeloClipboard.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

// Clipboard images, any thread. Every size is bounded before work is spent on it: the bytes, then
// the dimensions in the header, then the PNG output while it is written.
namespace AppleClipboardImage {

inline constexpr std::size_t maxTIFF = 75497472;  // bytes

// One TIFF image as PNG, its orientation applied, within the channel's PNG limit. `isCancelled`
// is asked between the steps and on every write of output; true makes it stale.
std::expected<Bytes, PSCDataError> pngFromTIFF(ByteView tiff, const std::function<bool()>& isCancelled);

// Sets Qt's image allocation limit, which is process-wide, to what the largest accepted image
// needs, once. The capture calls it on the main thread before any conversion reads an image.
void limitDecoderAllocations();

// The dimensions a PNG's header claims, read without decoding the picture: limit above 8,192 on a
// side or 16,777,216 pixels, malformed when there is no readable header.
std::expected<void, PSCDataError> checkPNGHeader(ByteView png);

}  // namespace AppleClipboardImage

}  // namespace velmora
