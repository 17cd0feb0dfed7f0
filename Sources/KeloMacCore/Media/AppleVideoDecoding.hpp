#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

struct AppleVideoDecoderError {
  // annexB carries the framing error in `annexB`; coreMedia and videoToolbox carry the codec
  // library's status; unsupportedPixelFormat, a picture that could not be made drawable, carries
  // the codec library's number of its layout.
  enum class Kind { annexB, coreMedia, videoToolbox, malformedNAL, invalidDimensions, unsupportedPixelFormat };

  Kind kind = Kind::malformedNAL;
  std::int32_t status = 0;
  AnnexBError annexB = AnnexBError::invalidStartCode;

  bool operator==(const AppleVideoDecoderError&) const = default;
};

// What the decode pipeline needs of a decoder, so it can run with any of them.
class AppleVideoDecoding {
 public:
  using Result = std::expected<std::vector<AppleDecodedVideoFrame>, AppleVideoDecoderError>;

  virtual ~AppleVideoDecoding() = default;
  // All frames of the unit come back from this call (normally zero or one).
  virtual Result decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) = 0;
  virtual bool waitingForKeyframe() const = 0;
  virtual void reset() = 0;
};

}  // namespace velmora
