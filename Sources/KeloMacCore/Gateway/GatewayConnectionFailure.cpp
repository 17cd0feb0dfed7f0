/*
 * Converts gateway connection failures to and from text and decides which of them justify dialling
 * again. The switch in rawValue() holds the names, and parsing searches it through
 * allGatewayConnectionFailures, so a new enumerator belongs in both or its text will not parse.
 * GatewayReconnectPolicy relies on isTransient() before it hands out a delay.
 */
#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"

namespace velmora {

std::string_view rawValue(GatewayConnectionFailure failure) noexcept {
  switch (failure) {
    case GatewayConnectionFailure::transport_failed: return "transport_failed";
    case GatewayConnectionFailure::registration_timeout: return "registration_timeout";
    case GatewayConnectionFailure::registration_send_failed: return "registration_send_failed";
    case GatewayConnectionFailure::heartbeat_timeout: return "heartbeat_timeout";
    case GatewayConnectionFailure::heartbeat_send_failed: return "heartbeat_send_failed";
    case GatewayConnectionFailure::gateway_closed: return "gateway_closed";
    case GatewayConnectionFailure::managed_registration_timeout: return "managed_registration_timeout";
    case GatewayConnectionFailure::registration_rejected: return "registration_rejected";
    case GatewayConnectionFailure::managed_registration_rejected: return "managed_registration_rejected";
    case GatewayConnectionFailure::registration_invalid: return "registration_invalid";
    case GatewayConnectionFailure::invalid_endpoint: return "invalid_endpoint";
    case GatewayConnectionFailure::registration_code_changed: return "registration_code_changed";
  }
  return "transport_failed";
}

std::optional<GatewayConnectionFailure> gatewayConnectionFailure(std::string_view raw) noexcept {
  for (auto failure : allGatewayConnectionFailures) {
    if (rawValue(failure) == raw) return failure;
  }
  return std::nullopt;
}

// Lists the final failures only: an enumerator added later counts as transient unless it gets a
// case here.
bool isTransient(GatewayConnectionFailure failure) noexcept {
  switch (failure) {
    case GatewayConnectionFailure::registration_rejected:
    case GatewayConnectionFailure::managed_registration_rejected:
    case GatewayConnectionFailure::registration_invalid:
    case GatewayConnectionFailure::invalid_endpoint: return false;
    default: return true;
  }
}

// For example, "gateway: heartbeat_timeout" gives heartbeat_timeout, while the bare
// "heartbeat_timeout" gives nothing. The prefix includes its trailing space, and an unknown name
// after it also gives nothing.
std::optional<GatewayConnectionFailure> gatewayFailureFromSessionReason(std::string_view reason) noexcept {
  if (reason == "gateway_closed") return GatewayConnectionFailure::gateway_closed;
  constexpr std::string_view prefix = "gateway: ";
  if (!reason.starts_with(prefix)) return std::nullopt;
  return gatewayConnectionFailure(reason.substr(prefix.size()));
}

}  // namespace velmora
