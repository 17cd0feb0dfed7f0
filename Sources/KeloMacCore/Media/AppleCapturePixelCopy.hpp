#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

namespace velmora {

struct AppleCapturePixelCopyError {
  enum class Kind { coreVideo, invalidSample, unsupportedFormat, invalidLayout, byteLimit };

  Kind kind = Kind::invalidLayout;
  std::int32_t status = 0;

  bool operator==(const AppleCapturePixelCopyError&) const = default;
};

// Copies a picture the caller does not own (BGRA or NV12) into a new buffer of the same size, format
// and colour tags, under a hard byte budget. Capture sources that own their buffers hand them on
// without this copy, so the budget never limits the size of a captured display.
struct AppleCapturePixelCopy {
  AppleCapturePixelCopy() = delete;

  static constexpr std::size_t maximumOwnedBytes = 8 * 1024 * 1024;

  static std::expected<ApplePixelBuffer, AppleCapturePixelCopyError> copy(const ApplePixelBuffer& source);
};

}  // namespace velmora
