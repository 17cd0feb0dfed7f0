#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Routes/TCPPunchError.hpp"

namespace velmora {

class JSONValue;

// One TCP endpoint of a peer: a unicast IPv4 address written canonically, and a port.
struct TCPPunchCandidate {
  std::string ip;
  std::uint16_t port = 0;

  // Four decimal pieces without leading zeros, each at most 255, the first 1...223; port 1...65535.
  static std::expected<TCPPunchCandidate, TCPPunchError> make(std::string_view ip, int port);

  static constexpr std::size_t maxPeerCandidates = 64;
  // A peer's list: an array of 1 ... 64 objects, each with "ip" (a candidate address) and "port"
  // (a JSON integer); repeats are kept once, in first-seen order. Any bad element refuses the list.
  static std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> parseArray(const JSONValue& value);

  bool operator==(const TCPPunchCandidate&) const = default;
};

}  // namespace velmora
