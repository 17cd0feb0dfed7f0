/*
 * Builds and checks the endpoint a host announces to a viewer, either direct or by relay. Both
 * factories check their input before filling any field, so a caller gets a complete endpoint or
 * invalidEndpoint.
 */
#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"

#include <algorithm>

#include "KeloMacCore/Platform/IPv4Text.hpp"

namespace velmora {

bool KeloIncomingEndpoint::isAnnouncedIPv4(const std::string& text) { return isDialableIPv4(text); }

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

std::expected<KeloIncomingEndpoint, KeloIncomingEndpointError> KeloIncomingEndpoint::relay(
    std::string relayRoom, std::string relayHost, std::uint16_t relayPort, std::string insideIP,
    bool textCommitSupported) {
  // The plain character range keeps the digit test independent of the locale.
  const bool roomValid = !relayRoom.empty() && relayRoom.size() <= 120 &&
                         std::ranges::all_of(relayRoom, [](char c) { return c >= '0' && c <= '9'; });
  if (relayPort == 0 || relayHost.empty() || !roomValid || !parseCanonicalIPv4(insideIP))
    return std::unexpected(KeloIncomingEndpointError::invalidEndpoint);
  KeloIncomingEndpoint endpoint;
  endpoint.insideIP = std::move(insideIP);
  // The relay port goes into both port and relayPort, so readers of either field see the same
  // number.
  endpoint.port = relayPort;
  endpoint.textCommitSupported = textCommitSupported;
  endpoint.relayRoomID = std::move(relayRoom);
  endpoint.relayHost = std::move(relayHost);
  endpoint.relayPort = relayPort;
  return endpoint;
}

}  // namespace velmora
