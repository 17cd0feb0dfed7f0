#pragma once

#include <memory>
#include <string>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"

namespace velmora {

class PSCHostStream;
class PSCTCPAead;

// One viewer socket of the host transport from acceptance to the end of the session.
struct HostTransportPeer {
  enum class Phase { authenticating, hello, ready, streaming };
  std::shared_ptr<PSCHostStream> stream;
  Bytes challenge;
  Phase phase = Phase::authenticating;
  std::string source;  // listener sockets: the peer's address
  Clock::TimePoint accepted;
  Clock::TimePoint deadline;
  std::shared_ptr<PSCTCPAead> aead;
};

}  // namespace velmora
