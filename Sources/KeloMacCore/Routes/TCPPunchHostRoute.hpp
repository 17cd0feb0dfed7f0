#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

struct GatewayEvent;

// The host's half of route DP for one approved session: gathers this machine's public TCP
// mappings and hands them out as the host's candidates, then, once the viewer's candidates
// arrive, acknowledges them with the race start delay and races against them. All work runs on
// the route's own queue; every entry point returns at once.
class TCPPunchHostRoute {
 public:
  using Ready = std::function<void(std::expected<std::vector<TCPPunchCandidate>, TCPPunchError>)>;
  using Nominated =
      std::function<void(std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>)>;
  // Sends one relayed event to the viewer; the completion reports whether the send failed.
  using Send = std::function<void(const GatewayEvent& event, std::function<void(bool failed)> completion)>;

  static constexpr std::string_view queueLabel = "velmora.apple.tcp-punch.host-route";
  static constexpr std::uint32_t raceStartDelayMilliseconds = TCPPunchCandidateExchange::hostRaceStartDelayMs;
  static constexpr int gatherCount = 4;

  // The limits tests shorten. The start delay is not one of them: the viewer is told it.
  struct Timing {
    std::chrono::duration<double> gather{2.5};
    std::chrono::duration<double> candidateWait{8.0};
    std::chrono::duration<double> race{12.0};
  };

  // invalidConfiguration without an authorization.
  static std::expected<std::unique_ptr<TCPPunchHostRoute>, TCPPunchError> make(
      TCPPunchSession session, TCPPunchObservationEndpoint observer, std::function<bool()> authorization,
      Nominated onNominated);
  static std::expected<std::unique_ptr<TCPPunchHostRoute>, TCPPunchError> make(
      TCPPunchSession session, TCPPunchObservationEndpoint observer, std::function<bool()> authorization,
      Nominated onNominated, Timing timing);

  // Final: once it returns neither callback runs (one already running on the route's queue is
  // waited for). The timer, gatherer and race stop and the mappings close on the route's queue.
  ~TCPPunchHostRoute();
  TCPPunchHostRoute(const TCPPunchHostRoute&) = delete;
  TCPPunchHostRoute& operator=(const TCPPunchHostRoute&) = delete;

  // `ready` is called once, on the route's queue, with the host's candidates (in pool order) or
  // the failure; once it has delivered candidates, every later outcome goes to `onNominated`.
  void prepare(Ready ready);
  // The viewer's candidates; only the first delivery after `ready` counts.
  void receive(std::vector<TCPPunchCandidate> candidates, Send send);
  // Effective at once for every authorization check; may be called from any thread.
  void cancel();

  // "TCPPunchHostRoute(role: host, proof: <redacted>)".
  std::string description() const;

  struct Impl;

 private:
  explicit TCPPunchHostRoute(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
