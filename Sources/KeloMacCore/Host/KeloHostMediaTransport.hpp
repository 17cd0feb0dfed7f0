#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Host/KeloIncomingEndpoint.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

struct GatewayEvent;
struct PSCTCPMessage;
struct PSCVideoAccessUnit;
struct AppleHostStreamContext;

// The host side of one approved media connection, as the host resource drives it. The transport
// runs on its own queue; the resource reaches it only through these operations and hears from it
// only through KeloHostMediaTransportCallbacks, given at construction.
class KeloHostMediaTransport {
 public:
  // What a listening route announces in the acknowledgement.
  struct Ready {
    KeloIncomingEndpoint endpoint;
    JSONValue socketAuthentication;  // the "tcp_auth" object
  };
  struct PunchReady {
    std::vector<TCPPunchCandidate> candidates;
    JSONValue socketAuthentication;
  };
  template <typename T>
  using Completion = std::function<void(std::expected<T, KeloIncomingFailure>)>;
  using GatewaySend = std::function<void(const GatewayEvent& event, std::function<void(bool failed)> completion)>;

  virtual ~KeloHostMediaTransport() = default;

  // The four routes; each completion runs at most once, on the transport's queue.
  virtual void start(Completion<Ready> completion) = 0;            // direct listener
  virtual void startLegacyRelay(Completion<Ready> completion) = 0;  // line relay
  virtual void startRelay(Completion<void> completion) = 0;         // unified relay, managed session
  virtual void preparePunch(Completion<PunchReady> completion) = 0;
  virtual void receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send) = 0;

  // One encoded unit of the given stream revision, under the video budget.
  virtual void sendVideo(PSCVideoAccessUnit unit, std::uint64_t revision) = 0;
  // Any thread: units handed to sendVideo and not yet written. The encoder starts a frame only
  // while this leaves room, so a slow link costs frames rather than queued latency.
  virtual std::size_t videoBacklog() const { return 0; }
  // Tells the viewer that input is withdrawn (a permissions update).
  virtual void disableInput() = 0;
  // Withdraws every right at once, then tears down on the transport's queue.
  virtual void stop(std::function<void()> completion) = 0;
};

// What the transport reports to its resource. Every callback may run on the transport's queue;
// the input ones act on the input bridge directly from there.
struct KeloHostMediaTransportCallbacks {
  std::function<void(const AppleHostStreamContext&)> onStreaming;
  std::function<void()> onAuthenticated;
  std::function<void(const AppleHostStreamContext&)> onVideoSent;
  std::function<void()> onKeyframe;
  std::function<void()> onVideoDrained;  // a unit of the backlog was written
  std::function<bool()> inputAuthorized;
  std::function<void(const PSCTCPMessage&, const AppleHostStreamContext&)> onInput;  // absent without input
  std::function<void()> onInputRevoked;
  std::function<void(KeloIncomingFailure)> onEnd;
};

}  // namespace velmora
