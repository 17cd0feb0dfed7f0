#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

// Why a registered gateway connection ended, as the reconnect backoff sees it.
enum class GatewayConnectionFailure {
  transport_failed,
  registration_timeout,
  registration_send_failed,
  heartbeat_timeout,
  heartbeat_send_failed,
  gateway_closed,
  managed_registration_timeout,
  registration_rejected,
  managed_registration_rejected,
  registration_invalid,
  invalid_endpoint,
  // The gateway named another code for this device while it was registered: the code it had
  // announced no longer reaches it, so it registers afresh.
  registration_code_changed,
};

inline constexpr std::array<GatewayConnectionFailure, 12> allGatewayConnectionFailures{
    GatewayConnectionFailure::transport_failed,
    GatewayConnectionFailure::registration_timeout,
    GatewayConnectionFailure::registration_send_failed,
    GatewayConnectionFailure::heartbeat_timeout,
    GatewayConnectionFailure::heartbeat_send_failed,
    GatewayConnectionFailure::gateway_closed,
    GatewayConnectionFailure::managed_registration_timeout,
    GatewayConnectionFailure::registration_rejected,
    GatewayConnectionFailure::managed_registration_rejected,
    GatewayConnectionFailure::registration_invalid,
    GatewayConnectionFailure::invalid_endpoint,
    GatewayConnectionFailure::registration_code_changed,
};

std::string_view rawValue(GatewayConnectionFailure failure) noexcept;
std::optional<GatewayConnectionFailure> gatewayConnectionFailure(std::string_view raw) noexcept;
// Worth dialling again: everything but a refusal or an unusable configuration.
bool isTransient(GatewayConnectionFailure failure) noexcept;
// A session failure reason that stands for a gateway failure: "gateway_closed", or "gateway: "
// followed by a raw value.
std::optional<GatewayConnectionFailure> gatewayFailureFromSessionReason(std::string_view reason) noexcept;

}  // namespace velmora
