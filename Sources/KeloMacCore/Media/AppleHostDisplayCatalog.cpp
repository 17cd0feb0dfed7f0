/*
 * Builds a checked list of displays and works out which one a viewer's request leads to. A list
 * gets in only through make, whose bounds of 1 to 255 entries let select count in int and reach
 * each entry with a one-byte index.
 */
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"

#include <unordered_set>

namespace velmora {

std::expected<AppleHostDisplayCatalog, AppleVideoEncoderError> AppleHostDisplayCatalog::make(
    std::vector<AppleHostDisplay> displays) {
  if (displays.empty() || displays.size() > maximumDisplays) {
    return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  }
  std::unordered_set<std::uint32_t> ids;
  for (const auto& display : displays) {
    if (!ids.insert(display.id).second) return std::unexpected(AppleVideoEncoderError::invalidDimensions());
  }
  return AppleHostDisplayCatalog(std::move(displays));
}

std::expected<int, PSCViewerWireError> AppleHostDisplayCatalog::select(int current, std::uint8_t index,
                                                                       std::uint8_t action) const {
  const int count = static_cast<int>(displays_.size());
  // Checked before the switch, so keep and next never start from a bad index and the modulo below
  // never meets a zero count.
  if (current < 0 || current >= count) return std::unexpected(PSCViewerWireError::invalidMessage);
  switch (action) {
    case keepAction:
      return current;
    case nextAction:
      // With three displays, index 2 leads to (2 + 1) % 3 = 0.
      return (current + 1) % count;
    case selectAction:
      if (index < count) return static_cast<int>(index);
      return std::unexpected(PSCViewerWireError::invalidMessage);
    default:
      return std::unexpected(PSCViewerWireError::invalidMessage);
  }
}

}  // namespace velmora
