#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/NetworkParameters.hpp"

namespace velmora {

enum class GatewayConnectionProtection {
  legacyTCP,   // plain TCP, development gateways on the local network only
  systemTLS,   // TLS verified against the system trust store
  pinnedTLS,   // TLS verified against the plan's own anchor certificate only
};

std::string_view rawValue(GatewayConnectionProtection protection) noexcept;
std::optional<GatewayConnectionProtection> gatewayConnectionProtection(std::string_view raw) noexcept;

// Everything needed to dial one gateway (or relay) connection.
struct GatewayDialPlan {
  // Every plan production() makes allows this long to reach the ready state.
  static constexpr double productionConnectTimeout = 8.0;

  std::string host;
  std::uint16_t port = 0;
  GatewayConnectionProtection protection = GatewayConnectionProtection::legacyTCP;
  double connectTimeout = productionConnectTimeout;  // seconds
  std::optional<std::string> serverName;             // SNI and the name the certificate must carry
  std::optional<Bytes> anchor;                       // DER; pinnedTLS only

  // A user-visible gateway address as a plan: the default host on its registration ports (TLS
  // against the system trust store), or a development host on the local network (plain TCP).
  // Everything else is invalidEndpoint.
  static std::expected<GatewayDialPlan, GatewayTransportError> production(std::string_view host, int port);

  // The TCP and TLS parameters of a connection following this plan. A TLS plan without server
  // name, or a pinnedTLS plan without a parseable DER anchor, is invalidEndpoint.
  std::expected<NetworkParameters, GatewayTransportError> parameters() const;

  bool operator==(const GatewayDialPlan&) const = default;
};

}  // namespace velmora
