#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "KeloMacCore/Media/AppleHostDisplay.hpp"
#include "KeloMacCore/Wire/AppleVideoEncoderError.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

// The displays this host can stream, in listing order: 1...255 of them with distinct ids.
class AppleHostDisplayCatalog {
 public:
  static constexpr std::size_t maximumDisplays = 255;

  // Action codes of the viewer's stream and display requests.
  static constexpr std::uint8_t keepAction = 0;
  static constexpr std::uint8_t selectAction = 1;
  static constexpr std::uint8_t nextAction = 2;

  // invalidDimensions for an empty list, more than 255 entries or a repeated id.
  static std::expected<AppleHostDisplayCatalog, AppleVideoEncoderError> make(std::vector<AppleHostDisplay> displays);

  const std::vector<AppleHostDisplay>& displays() const { return displays_; }
  std::size_t count() const { return displays_.size(); }

  // The index a viewer's request leads to: keep, select `index`, or advance with wrap-around.
  std::expected<int, PSCViewerWireError> select(int current, std::uint8_t index, std::uint8_t action) const;

  bool operator==(const AppleHostDisplayCatalog&) const = default;

 private:
  explicit AppleHostDisplayCatalog(std::vector<AppleHostDisplay> displays) : displays_(std::move(displays)) {}
  std::vector<AppleHostDisplay> displays_;
};

}  // namespace velmora
