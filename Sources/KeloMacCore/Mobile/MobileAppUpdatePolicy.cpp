/*
 * Decides whether an update prompt is due: versions are split into numbers and compared group by
 * group, then the last dismissal is weighed. The functions work only on their arguments, so the
 * caller has to keep the dismissed version and its time.
 */
#include "KeloMacCore/Mobile/MobileAppUpdatePolicy.hpp"

#include <algorithm>

namespace velmora {

std::optional<std::vector<std::uint32_t>> MobileAppUpdatePolicy::components(std::string_view version) {
  std::vector<std::uint32_t> result;
  while (true) {
    auto dot = version.find('.');
    auto piece = version.substr(0, dot);
    // Nine digits give at most 999999999, so the 32-bit value below cannot overflow. The empty
    // check also refuses "1..2" and "1.", whose last piece is empty.
    if (piece.empty() || piece.size() > 9 || result.size() == 4) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    result.push_back(value);
    if (dot == std::string_view::npos) return result;
    version.remove_prefix(dot + 1);
  }
}

bool MobileAppUpdatePolicy::isNewer(std::string_view candidate, std::string_view than) {
  auto a = components(candidate);
  auto b = components(than);
  if (!a || !b) return false;
  for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
    std::uint32_t left = i < a->size() ? (*a)[i] : 0;
    std::uint32_t right = i < b->size() ? (*b)[i] : 0;
    // The first differing group decides, as a number: 1.10 is newer than 1.9.
    if (left != right) return left > right;
  }
  return false;
}

bool MobileAppUpdatePolicy::shouldPresent(const std::optional<AppStoreUpdate>& update, std::string_view installed,
                                          const std::optional<std::string>& dismissedVersion,
                                          std::optional<Clock::WallTime> dismissedAt, Clock::WallTime now,
                                          bool foreground, bool busy) {
  if (!update || !foreground || busy) return false;
  if (!isNewer(update->version, installed)) return false;
  // A dismissal holds back only the version it was given for.
  if (!dismissedVersion || *dismissedVersion != update->version) return true;
  if (!dismissedAt) return true;
  auto elapsed = now - *dismissedAt;
  return elapsed >= reminderDelay || elapsed < Clock::WallTime::duration::zero();
}

}  // namespace velmora
