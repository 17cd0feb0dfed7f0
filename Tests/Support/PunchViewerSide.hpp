#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {
class TCPPunchMappingPool;
}

namespace velmora::test {

// The viewer's half of route DP built from the real gatherer, exchange and race, so a test can
// play the viewer against a host. Gathers on construction (check `gathered()`).
class PunchViewerSide {
 public:
  PunchViewerSide(const TCPPunchObservationEndpoint& observer, TCPPunchSession session);
  ~PunchViewerSide();
  PunchViewerSide(const PunchViewerSide&) = delete;
  PunchViewerSide& operator=(const PunchViewerSide&) = delete;

  bool gathered() const { return pool_ != nullptr; }
  std::vector<TCPPunchCandidate> candidates() const;

  // Reads the host's acknowledgement as the viewer would and races `host` after the delay it
  // names; false when the acknowledgement is not one for this session.
  bool race(const GatewayEvent& acknowledgement, const std::vector<TCPPunchCandidate>& host);

  std::uint64_t delay = 0;
  // The race's outcome; waits at most `seconds`.
  std::optional<TCPPunchRace::Result> outcome(int seconds = 10);

 private:
  TCPPunchSession session_;
  std::shared_ptr<TCPPunchMappingPool> pool_;
  std::shared_ptr<TCPPunchRace> race_;
  // Shared with the race's completion, which may run after this side is gone.
  std::shared_ptr<std::promise<TCPPunchRace::Result>> promise_ = std::make_shared<std::promise<TCPPunchRace::Result>>();
  std::future<TCPPunchRace::Result> future_ = promise_->get_future();
};

}  // namespace velmora::test
