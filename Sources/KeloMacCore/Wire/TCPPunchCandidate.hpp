#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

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

  static constexpr std::size_t maxObserverReply = 512;
  // The observation service's one-line reply, line feed included: at most 512 bytes ending in a
  // line feed, one JSON object with "publicIp" (a candidate address) and "publicPort" (1...65535).
  static std::expected<TCPPunchCandidate, TCPPunchError> observerReply(ByteView line);

  // {"ip": text, "port": integer}
  JSONValue json() const;

  bool operator==(const TCPPunchCandidate&) const = default;
};

}  // namespace velmora

template <>
struct std::hash<velmora::TCPPunchCandidate> {
  std::size_t operator()(const velmora::TCPPunchCandidate& candidate) const noexcept {
    return std::hash<std::string>{}(candidate.ip) * 31 + candidate.port;
  }
};
