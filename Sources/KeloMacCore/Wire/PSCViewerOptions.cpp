/*
 * Checks the five stream settings together and builds a PSCViewerOptions only if all of them are
 * acceptable. Every refusal gives the same invalidOptions, so the caller does not learn which
 * setting failed.
 */
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"

#include <algorithm>

namespace velmora {

std::string_view toString(PSCViewerWireError error) {
  switch (error) {
    case PSCViewerWireError::invalidOptions: return "invalidOptions";
    case PSCViewerWireError::invalidSize: return "invalidSize";
    case PSCViewerWireError::invalidMessage: return "invalidMessage";
    case PSCViewerWireError::invalidInput: return "invalidInput";
    case PSCViewerWireError::invalidText: return "invalidText";
  }
  return "unknown";
}

bool PSCViewerOptions::isSupportedFrameRate(std::uint8_t fps) {
  // Only listed values pass: 50 is refused although it lies between 45 and 60.
  return std::ranges::find(supportedFrameRates, fps) != supportedFrameRates.end();
}

std::expected<PSCViewerOptions, PSCViewerWireError> PSCViewerOptions::make(std::uint8_t codec, std::uint8_t fps,
                                                                           std::uint8_t quality, std::uint8_t encoder,
                                                                           std::uint16_t bitrate) {
  // Codec, quality and encoder are unsigned and may be 0, so they need only an upper bound; a
  // bitrate of 0 is refused.
  if (codec > 1 || !isSupportedFrameRate(fps) || quality > maxQuality || encoder > maxEncoder || bitrate < 1 ||
      bitrate > maxBitrate) {
    return std::unexpected(PSCViewerWireError::invalidOptions);
  }
  return PSCViewerOptions(codec, fps, quality, encoder, bitrate);
}

}  // namespace velmora
