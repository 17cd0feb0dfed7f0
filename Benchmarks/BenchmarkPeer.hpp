#pragma once

// The velmora-peer program the loopback benchmarks run.
#include <cstdlib>
#include <string>

namespace velmora::bench {

// The one built with the benchmarks, or VELMORA_BENCH_PEER when set: another build's peer (the
// commit before a change) measured by the same benchmark code.
inline std::string peerProgram() {
  const char* other = std::getenv("VELMORA_BENCH_PEER");
  return other && *other ? std::string(other) : std::string(VELMORA_PEER);
}

}  // namespace velmora::bench
