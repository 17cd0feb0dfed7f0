#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// The NAT observation service that tells a host its public TCP mappings.
struct TCPPunchObservationEndpoint {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const TCPPunchObservationEndpoint&) const = default;
};

}  // namespace velmora
