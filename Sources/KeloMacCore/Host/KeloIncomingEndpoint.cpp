#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"

#include "KeloMacCore/Platform/IPv4Text.hpp"

namespace velmora {

bool KeloIncomingEndpoint::isAnnouncedIPv4(const std::string& text) {
  auto parsed = parseCanonicalIPv4(text);
  return parsed && *parsed != std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

std::expected<KeloIncomingEndpoint, KeloIncomingEndpointError> KeloIncomingEndpoint::direct(
    std::string insideIP, std::string publicIP, std::uint16_t port, bool textCommitSupported) {
  auto fits = [](const std::string& text) { return text.empty() || isAnnouncedIPv4(text); };
  if (port == 0 || !fits(insideIP) || !fits(publicIP) || (insideIP.empty() && publicIP.empty()))
    return std::unexpected(KeloIncomingEndpointError::invalidEndpoint);
  KeloIncomingEndpoint endpoint;
  endpoint.insideIP = std::move(insideIP);
  endpoint.publicIP = std::move(publicIP);
  endpoint.port = port;
  endpoint.textCommitSupported = textCommitSupported;
  return endpoint;
}

}  // namespace velmora
