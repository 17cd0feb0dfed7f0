#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Failures of the host's video encoder, its plan and the display catalog. `videoToolbox` carries the
// codec library's status, `coreVideo` the status of a pixel buffer operation.
struct AppleVideoEncoderError {
  enum class Kind {
    videoToolbox,
    coreVideo,
    invalidDimensions,
    invalidTimestamp,
    invalidPixelBuffer,
    missingOutput,
    malformedOutput,
    outputLimit,
  };

  Kind kind = Kind::missingOutput;
  std::int32_t status = 0;

  static AppleVideoEncoderError videoToolbox(std::int32_t status) { return {Kind::videoToolbox, status}; }
  static AppleVideoEncoderError coreVideo(std::int32_t status) { return {Kind::coreVideo, status}; }
  static AppleVideoEncoderError invalidDimensions() { return {Kind::invalidDimensions, 0}; }
  static AppleVideoEncoderError invalidTimestamp() { return {Kind::invalidTimestamp, 0}; }
  static AppleVideoEncoderError invalidPixelBuffer() { return {Kind::invalidPixelBuffer, 0}; }
  static AppleVideoEncoderError missingOutput() { return {Kind::missingOutput, 0}; }
  static AppleVideoEncoderError malformedOutput() { return {Kind::malformedOutput, 0}; }
  static AppleVideoEncoderError outputLimit() { return {Kind::outputLimit, 0}; }

  bool operator==(const AppleVideoEncoderError&) const = default;
};

std::string describe(const AppleVideoEncoderError& error);

}  // namespace velmora
