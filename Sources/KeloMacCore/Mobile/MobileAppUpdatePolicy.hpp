#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Mobile/AppStoreUpdate.hpp"
#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

// Dotted version numbers and when the update prompt may be shown again after a dismissal.
struct MobileAppUpdatePolicy {
  static constexpr std::chrono::seconds reminderDelay{86400};

  // Up to four groups of 1 to 9 decimal digits separated by single dots; nothing otherwise.
  static std::optional<std::vector<std::uint32_t>> components(std::string_view version);

  // Missing trailing groups count as 0, so 2.0 is not newer than 2.0.0. False when either side
  // cannot be read.
  static bool isNewer(std::string_view candidate, std::string_view than);

  // `now` comes from the caller's clock. A dismissal in the future (the clock was set back) does
  // not hold the prompt back.
  static bool shouldPresent(const std::optional<AppStoreUpdate>& update, std::string_view installed,
                            const std::optional<std::string>& dismissedVersion,
                            std::optional<Clock::WallTime> dismissedAt, Clock::WallTime now, bool foreground,
                            bool busy);
};

}  // namespace velmora
