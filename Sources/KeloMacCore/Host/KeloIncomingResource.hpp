#pragma once

#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

// A gateway send handed to host-side objects: the completion gets an empty error once the event
// was written, otherwise the error that stopped it. It may run on any queue.
using KeloGatewaySendCompletion = std::function<void(std::error_code)>;
using KeloGatewaySend = std::function<void(GatewayEvent, KeloGatewaySendCompletion)>;

// A prepared host resource. The admission objects install the callbacks, which the resource calls
// from its own queues, and clear them before they stop it.
class KeloIncomingResource {
 public:
  using ActivityHandler = std::function<void(const KeloIncomingActivity&)>;
  using EndHandler = std::function<void(KeloIncomingFailure)>;

  virtual ~KeloIncomingResource() = default;

  // A resource that reports no activity may ignore the handler.
  virtual void setOnActivity(ActivityHandler) {}
  virtual void setOnEnd(EndHandler handler) = 0;
  // Ends the resource and everything it runs.
  virtual void stop() = 0;
};

// Routes D and R (the legacy line relay).
class KeloIncomingHostResource : public KeloIncomingResource {
 public:
  virtual KeloIncomingEndpoint endpoint() const = 0;
  // The socket-authentication ticket the acknowledgement carries; nothing when the route has none.
  virtual std::optional<JSONValue> tcpAuthentication() const { return std::nullopt; }
  virtual bool readyForAcknowledgement() const { return true; }
};

// Route DP.
class KeloIncomingPunchHostResource : public KeloIncomingResource {
 public:
  virtual std::vector<TCPPunchCandidate> punchCandidates() const = 0;
  virtual JSONValue tcpAuthentication() const = 0;
  virtual bool readyForAcknowledgement() const = 0;
  // The viewer's candidates; the resource answers the viewer through `send`.
  virtual void receiveCandidates(const std::vector<TCPPunchCandidate>& candidates, KeloGatewaySend send) = 0;
};

}  // namespace velmora
