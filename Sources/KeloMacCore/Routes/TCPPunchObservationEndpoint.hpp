#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

struct InstallationSettings;

// The NAT observation service that tells a host its public TCP mappings.
struct TCPPunchObservationEndpoint {
  static constexpr std::uint16_t officialPort = 34783;

  std::string host;
  std::uint16_t port = 0;

  TCPPunchObservationEndpoint() = default;
  TCPPunchObservationEndpoint(std::string host, std::uint16_t port) : host(std::move(host)), port(port) {}
  // The candidate's address text and port, unchecked.
  explicit TCPPunchObservationEndpoint(const TCPPunchCandidate& candidate)
      : host(candidate.ip), port(candidate.port) {}

  // The observation service of the default gateway: offered only for exactly the default gateway
  // host (case-sensitive) on one of its registration ports 17885, 17984 or 17985.
  static std::optional<TCPPunchObservationEndpoint> official(std::string_view gatewayHost,
                                                             std::uint16_t gatewayPort);

  // The official service's host name: the installation setting, compiled-in default until set.
  static std::string serviceHost();
  static void configure(const InstallationSettings& settings);
  static void setServiceHost(std::string host);

  bool operator==(const TCPPunchObservationEndpoint&) const = default;
};

}  // namespace velmora
