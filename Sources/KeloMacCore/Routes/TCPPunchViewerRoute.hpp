#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Routes/TCPPunchObservationEndpoint.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class NominatedPunchConnection;

// The viewer's side of route DP: learns this side's public mappings, tells the host about them
// through the gateway, waits for the host's start delay and races the host's candidates. All work
// runs on the route's own queue; releasing the route (or dropping it) stops it without a
// completion.
class TCPPunchViewerRoute {
 public:
  using Result = std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>;
  using Completion = std::function<void(Result)>;
  using SendCompletion = std::function<void(std::error_code)>;
  // Sends one relayed message; the completion gets no error once it went out.
  using Send = std::function<void(GatewayEvent, SendCompletion)>;

  struct Timing {
    std::chrono::milliseconds gatherTimeout{2500};
    std::chrono::milliseconds acknowledgementTimeout{8000};
    std::chrono::milliseconds raceDuration{12000};
  };

  static constexpr int mappingCount = 4;

  // sessionMismatch unless the session is the viewer's; invalidConfiguration without a send; the
  // candidate parser's error for host candidates that are not 1 to 64 valid entries.
  static std::expected<std::shared_ptr<TCPPunchViewerRoute>, TCPPunchError> make(
      TCPPunchSession session, TCPPunchObservationEndpoint observer, const std::vector<TCPPunchCandidate>& peers,
      Send send, Timing timing);
  static std::expected<std::shared_ptr<TCPPunchViewerRoute>, TCPPunchError> make(
      TCPPunchSession session, TCPPunchObservationEndpoint observer, const std::vector<TCPPunchCandidate>& peers,
      Send send);
  ~TCPPunchViewerRoute();
  TCPPunchViewerRoute(const TCPPunchViewerRoute&) = delete;
  TCPPunchViewerRoute& operator=(const TCPPunchViewerRoute&) = delete;

  // The completion runs once, on the route's queue. A second start is ignored.
  void start(Completion completion);
  // Any relayed event of the session; all but the host's acknowledgement are ignored.
  void receive(GatewayEvent event);
  void cancel();
  // Stops the route for good: once this returned no completion starts, whatever cancel() or the
  // race still had on its way. A completion already running on the route's queue is waited for,
  // unless it is the caller. Idempotent; dropping the route releases it.
  void release();

  struct Impl;

 private:
  explicit TCPPunchViewerRoute(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
