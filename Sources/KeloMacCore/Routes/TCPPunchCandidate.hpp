#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "KeloMacCore/Routes/TCPPunchError.hpp"

namespace velmora {

// One TCP endpoint of a peer: a unicast IPv4 address written canonically, and a port.
struct TCPPunchCandidate {
  std::string ip;
  std::uint16_t port = 0;

  // Four decimal pieces without leading zeros, each at most 255, the first 1...223; port 1...65535.
  static std::expected<TCPPunchCandidate, TCPPunchError> make(std::string_view ip, int port);

  bool operator==(const TCPPunchCandidate&) const = default;
};

}  // namespace velmora
