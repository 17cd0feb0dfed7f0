#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace velmora {

enum class KeloIncomingEndpointError { invalidEndpoint };

// Where the viewer reaches this host, as the acknowledgement announces it.
struct KeloIncomingEndpoint {
  std::string insideIP;
  std::string publicIP;
  std::uint16_t port = 0;
  bool textCommitSupported = false;
  std::optional<std::string> relayRoomID;
  std::optional<std::string> relayHost;
  std::optional<std::uint16_t> relayPort;

  // A direct endpoint: port not 0, each address empty or an IPv4 address other than "0.0.0.0",
  // and at least one address given.
  static std::expected<KeloIncomingEndpoint, KeloIncomingEndpointError> direct(std::string insideIP,
                                                                            std::string publicIP,
                                                                            std::uint16_t port,
                                                                            bool textCommitSupported);

  // A relay endpoint: relay port not 0, relay host not empty, room 1...120 ASCII digits and
  // insideIP an IPv4 address. `port` is the relay port and `publicIP` stays empty.
  static std::expected<KeloIncomingEndpoint, KeloIncomingEndpointError> relay(std::string relayRoom,
                                                                           std::string relayHost,
                                                                           std::uint16_t relayPort,
                                                                           std::string insideIP,
                                                                           bool textCommitSupported);

  // Canonical dotted-quad IPv4 text other than "0.0.0.0".
  static bool isAnnouncedIPv4(const std::string& text);

  bool operator==(const KeloIncomingEndpoint&) const = default;
};

}  // namespace velmora
