/*
 * Converts relay roles and control errors to and from their text, builds a prompt's key, and holds
 * the range and format checks for values named by the gateway.
 */
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"

#include <algorithm>
#include <array>

namespace velmora {

std::string_view rawValue(ManagedRelayRole role) noexcept {
  return role == ManagedRelayRole::host ? "host" : "viewer";
}

std::optional<ManagedRelayControlError> managedRelayControlError(std::string_view text) noexcept {
  // The lookup compares the text with rawValue of each entry, so an error left out of this list
  // cannot be read back and yields nullopt.
  static constexpr std::array all{
      ManagedRelayControlError::notReady,    ManagedRelayControlError::invalidMessage,
      ManagedRelayControlError::wrongScope,  ManagedRelayControlError::busy,
      ManagedRelayControlError::expired,     ManagedRelayControlError::rejected,
      ManagedRelayControlError::untrustedChannel, ManagedRelayControlError::wrongRole,
      ManagedRelayControlError::alreadyUsed, ManagedRelayControlError::reconnecting,
  };
  for (auto error : all) {
    if (rawValue(error) == text) return error;
  }
  return std::nullopt;
}

std::string ManagedRelayPrompt::key() const {
  return std::to_string(viewerCode) + ":" + std::to_string(sessionID);
}

namespace managed_relay {

// The length is compared first, so an empty text passes only when `size` is 0.
bool isLowerHex(std::string_view text, std::size_t size) noexcept {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isAccessCode(std::int64_t value) noexcept { return value >= 100'000'000 && value <= 999'999'999; }
bool isSessionID(std::int64_t value) noexcept { return value >= 1 && value <= 4'294'967'295; }
// The signed lower bound is tested before the cast, which would turn a negative value into a huge
// one.
bool isEpoch(std::int64_t value) noexcept { return value >= 1 && static_cast<std::uint64_t>(value) <= maxEpoch; }

}  // namespace managed_relay

}  // namespace velmora
