#pragma once

#include <cstdint>

#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

// One public TCP mapping held open: the public address and port the observation service saw,
// and the local port of the socket that produced it.
struct TCPPunchMapping {
  std::int64_t index = 0;  // the observation's position in its gathering run, 0 ... count - 1
  TCPPunchCandidate observed;
  std::uint16_t localPort = 0;  // never 0

  bool operator==(const TCPPunchMapping&) const = default;
};

}  // namespace velmora
