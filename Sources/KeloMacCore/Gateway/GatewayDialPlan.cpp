/*
 * Turns a host and port into a dial plan, then the plan into network parameters. production() lets
 * the host decide the protection: the default host gets system TLS, a development LAN host plain
 * TCP. parameters() builds a TLS context for the protected plans, and every refusal along the way
 * ends as invalidEndpoint.
 */
#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"

#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"

namespace velmora {

std::string_view rawValue(GatewayConnectionProtection protection) noexcept {
  switch (protection) {
    case GatewayConnectionProtection::legacyTCP: return "legacyTCP";
    case GatewayConnectionProtection::systemTLS: return "systemTLS";
    case GatewayConnectionProtection::pinnedTLS: return "pinnedTLS";
  }
  return "legacyTCP";
}

std::optional<GatewayConnectionProtection> gatewayConnectionProtection(std::string_view raw) noexcept {
  for (auto protection : {GatewayConnectionProtection::legacyTCP, GatewayConnectionProtection::systemTLS,
                          GatewayConnectionProtection::pinnedTLS}) {
    if (rawValue(protection) == raw) return protection;
  }
  return std::nullopt;
}

std::expected<GatewayDialPlan, GatewayTransportError> GatewayDialPlan::production(std::string_view host, int port) {
  // Must come before the narrowing cast below: 65537 would otherwise turn into port 1.
  if (port <= 0 || port > 65535) return std::unexpected(GatewayTransportError::invalidEndpoint);
  GatewayDialPlan plan;
  plan.host = std::string(host);
  if (host == KeloGatewayEndpoint::host()) {
    if (port == KeloGatewayEndpoint::port || port == KeloGatewayEndpoint::legacyPort) {
      // The legacy port is accepted as input but never dialled; the plan carries the current port
      // instead.
      plan.port = KeloGatewayEndpoint::port;
    } else if (port == KeloGatewayEndpoint::protectedPort) {
      plan.port = KeloGatewayEndpoint::protectedPort;
    } else {
      return std::unexpected(GatewayTransportError::invalidEndpoint);
    }
    plan.protection = GatewayConnectionProtection::systemTLS;
    plan.serverName = plan.host;
    return plan;
  }
  // This check keeps plain TCP away from hosts that are not on the local network.
  if (!KeloGatewayEndpoint::isDevelopmentLANHost(host)) return std::unexpected(GatewayTransportError::invalidEndpoint);
  plan.port = static_cast<std::uint16_t>(port);
  plan.protection = GatewayConnectionProtection::legacyTCP;
  return plan;
}

std::expected<NetworkParameters, GatewayTransportError> GatewayDialPlan::parameters() const {
  NetworkParameters parameters;
  parameters.noDelay = true;
  parameters.keepAlive = true;
  if (protection == GatewayConnectionProtection::legacyTCP) return parameters;

  // Plans can also be filled in by hand, so the name and anchor that TLS depends on are checked
  // here again.
  if (!serverName) return std::unexpected(GatewayTransportError::invalidEndpoint);
  std::expected<std::shared_ptr<const TLSClientContext>, TLSContextError> context;
  if (protection == GatewayConnectionProtection::systemTLS) {
    context = TLSClientContext::system(*serverName);
  } else {
    if (!anchor) return std::unexpected(GatewayTransportError::invalidEndpoint);
    context = TLSClientContext::pinned(*serverName, *anchor);
  }
  // The particular context error is dropped; callers see only invalidEndpoint.
  if (!context) return std::unexpected(GatewayTransportError::invalidEndpoint);
  parameters.tls = std::move(*context);
  return parameters;
}

}  // namespace velmora
