#pragma once

#include <memory>
#include <stop_token>

#include "Support/Peer/PeerCommandLine.hpp"
#include "Support/Peer/PeerEventLog.hpp"

namespace velmora::peer {

// What the driver needs of the session engine to host this display or to view a host. Each call
// runs one whole job, prints its events and returns the exit status; a stop request ends it early
// as a user would. The events scripts/demo and the tests read (besides "event" and "time_us"):
//   "registered"  code                      the host's access code
//   "state"       state, reason?, route?    every state change; route "D", "DP" or "R" once known
//   "frame"       sequence, capture_us, decoded_us   each decoded picture, on the steady clock
//   "saved_frame" path                      the PNG of the last picture
//   "end"         reason                    the session's end, as the engine reports it; on the
//                                           host "ended" when it ended without a failure
//   "approval"    answer                    the host's answer ("yes", "no") to an approval prompt
//   "refused"     reason                    the host refused a request ("auth_failed", "rejected" ...)
//   "error"       reason, message           a failure outside the session
class PeerSessionEngine {
 public:
  virtual ~PeerSessionEngine() = default;
  virtual PeerExit host(const PeerHostCommand& command, PeerEventLog& log, std::stop_token stop) = 0;
  virtual PeerExit view(const PeerViewCommand& command, PeerEventLog& log, std::stop_token stop) = 0;
};

// The engine this build drives; null while the session engine and the host screen resource are
// not wired in.
std::unique_ptr<PeerSessionEngine> makePeerSessionEngine();

}  // namespace velmora::peer
