#pragma once

#include <expected>
#include <string_view>

namespace velmora {

// Why a wake-on-LAN request did not reach any proxy device.
enum class GatewayWakeError {
  invalidTarget,
  unavailable,
  unprotectedConnection,
  busy,
  timeout,
  cancelled,
  rejected,
  noProxy,
  invalidReply,
  limit,
};

// The number of proxy devices that took the request (1 ... 256), or the failure.
using GatewayWakeResult = std::expected<int, GatewayWakeError>;

// The Korean text shown to the user.
std::string_view message(GatewayWakeError error) noexcept;
// The case name, for logs and test output.
std::string_view name(GatewayWakeError error) noexcept;

}  // namespace velmora
