#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The side of a brokered relay session this device plays.
enum class ManagedRelayRole { host, viewer };

std::string_view rawValue(ManagedRelayRole role) noexcept;
std::optional<ManagedRelayControlError> managedRelayControlError(std::string_view rawValue) noexcept;

// One brokered session as the gateway named it. `id` is fresh per entry, so two prompts with equal
// gateway fields are still different prompts.
struct ManagedRelayPrompt {
  UUID id;
  std::string binding;  // 32 lower-case hex characters
  std::uint32_t sessionID = 0;
  std::uint32_t hostCode = 0;
  std::uint32_t viewerCode = 0;
  std::uint64_t hostEpoch = 0;
  std::uint64_t viewerEpoch = 0;
  ManagedRelayRole role = ManagedRelayRole::viewer;

  // The host request key of this session: viewer code and session id in decimal.
  std::string key() const;
  bool operator==(const ManagedRelayPrompt&) const = default;
};

// The scope of one session entry, shared with its grant and the admissions taken from it. Read
// from any queue; a deactivated lease stays so.
class ManagedRelayLease {
 public:
  ManagedRelayLease(std::function<bool()> channelCurrent, std::function<bool()> productionAuthority)
      : channelCurrent_(std::move(channelCurrent)), productionAuthority_(std::move(productionAuthority)) {}

  bool active() const {
    std::lock_guard guard(lock_);
    return active_;
  }
  void deactivate() {
    std::lock_guard guard(lock_);
    active_ = false;
  }
  // Active and the gateway connection is still the one the session came on.
  bool valid() const { return active() && (!channelCurrent_ || channelCurrent_()); }
  // Valid, over a certificate-verified gateway connection: what an admission needs.
  bool admits() const { return valid() && productionAuthority_ && productionAuthority_(); }

 private:
  mutable std::mutex lock_;
  bool active_ = true;
  const std::function<bool()> channelCurrent_;
  const std::function<bool()> productionAuthority_;
};

namespace managed_relay {

inline constexpr std::string_view protocol = "kelo-json-tls-v1";
inline constexpr std::string_view roomPrefix = "kelo-";
inline constexpr std::uint64_t second = 1'000'000'000;
inline constexpr std::uint64_t maxEpoch = 9'007'199'254'740'991;

inline std::uint64_t addSaturating(std::uint64_t time, std::uint64_t duration) {
  return time > std::numeric_limits<std::uint64_t>::max() - duration ? std::numeric_limits<std::uint64_t>::max()
                                                                     : time + duration;
}

// Exactly `size` characters of 0-9 and a-f.
bool isLowerHex(std::string_view text, std::size_t size) noexcept;
bool isAccessCode(std::int64_t value) noexcept;
bool isSessionID(std::int64_t value) noexcept;
bool isEpoch(std::int64_t value) noexcept;

}  // namespace managed_relay

}  // namespace velmora
