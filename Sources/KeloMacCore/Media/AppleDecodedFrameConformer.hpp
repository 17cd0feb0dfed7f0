#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

namespace velmora {

// Why a decoded picture could not be brought into a drawable layout. `pixelFormat` is the codec
// library's number of the picture's layout.
struct AppleDecodedFrameConformerError {
  enum class Kind { unsupportedLayout, conversionFailed };
  Kind kind = Kind::unsupportedLayout;
  int pixelFormat = -1;
  bool operator==(const AppleDecodedFrameConformerError&) const = default;
};

// Hands the viewer's surfaces only layouts they draw. A BGRA, NV12 or 8-bit planar 4:2:0 picture
// passes as it is, the same pixels without a copy; anything else the decoders make (4:4:4, 4:2:2,
// 10 or 12 bits, monochrome, RGB planes; odd sizes too) is converted once into 8-bit planar 4:2:0
// of the same size (libyuv for the common layouts, libswscale for the rest). Full range stays full
// and the colour tags stay, since the surfaces draw both ranges; RGB planes become BT.709 video
// range. Not thread-safe: the decoder uses it on its decode thread.
class AppleDecodedFrameConformer {
 public:
  AppleDecodedFrameConformer();
  ~AppleDecodedFrameConformer();
  AppleDecodedFrameConformer(const AppleDecodedFrameConformer&) = delete;
  AppleDecodedFrameConformer& operator=(const AppleDecodedFrameConformer&) = delete;

  std::expected<ApplePixelBuffer, AppleDecodedFrameConformerError> conform(const ApplePixelBuffer& picture);

  // Pictures that needed a conversion so far (for tests and diagnostics).
  std::uint64_t conversions() const { return conversions_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint64_t conversions_ = 0;
};

}  // namespace velmora
