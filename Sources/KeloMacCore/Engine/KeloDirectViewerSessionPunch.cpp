/*
 * Runs the TCP punch route for an accepted viewer session. It builds a punch session from the
 * negotiated request, gives the route a way to send through the gateway client, and starts it.
 * Answers reach the route from handleEvent, and the winning connection goes to beginCandidate.
 * Queued sends and the final result carry the session generation, so those of an earlier session
 * are turned away.
 */
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"

namespace velmora {

void KeloDirectViewerSession::beginPunch(const SessionEndpoint& endpoint) {
  // A restart or stop advances the fence before its queued work runs, so a mismatch means this
  // session is about to end and no punch should begin.
  if (viewerFence_->value() != logicalRevision_) return;
  if (!negotiation_ || !punchObserver_ || endpoint.hostCandidates.empty()) return failSession("punch_candidates_missing");
  const SessionInitRequest& request = negotiation_->request();

  // The strongest source available wins: gateway authentication, then the request's PSK, and plain
  // approval only when both are absent.
  TCPPunchSession::Proof proof = TCPPunchSession::ApprovalGrantedWithoutPassword{defaultApprovalPassword_};
  if (viewerAuthentication_) {
    proof = TCPPunchSession::GatewayAuthentication{viewerAuthentication_};
  } else if (!request.pskHex().empty()) {
    proof = TCPPunchSession::PasswordPSK{std::string(request.pskHex())};
  }
  auto session = TCPPunchSession::make(request.sessionID(), request.viewerNumber(), request.hostNumber(),
                                       TCPPunchRole::viewer, proof);
  if (!session) return failSession("punch_invalid_configuration");

  const std::uint64_t generation = sessionGeneration_;
  auto send = [weak = weak_from_this(), queue = queue_, generation](GatewayEvent event,
                                                                     TCPPunchViewerRoute::SendCompletion completion) {
    queue.async([weak, generation, event = std::move(event), completion = std::move(completion)]() mutable {
      auto self = weak.lock();
      // A stale or unsendable message is still answered, with notReady, so the route learns that
      // it did not go out.
      if (!self || self->sessionGeneration_ != generation || !self->registration_->client())
        return completion(GatewayTransportError::notReady);
      // The punch route speaks only the candidate exchange, never the managed relay's control.
      if (event.event.starts_with("managedRelay.")) return completion(ManagedRelayControlError::wrongScope);
      self->registration_->client()->send(std::move(event), [] { return true; }, false, std::move(completion));
    });
  };
  auto route = TCPPunchViewerRoute::make(*session, *punchObserver_, endpoint.hostCandidates, std::move(send),
                                         punchTiming_);
  if (!route) return failSession("punch_invalid_configuration");

  // The first host candidate stands for the route, whichever candidate wins the race.
  const TCPPunchCandidate shown = endpoint.hostCandidates.front();
  punchRoute_ = *route;
  publish(KeloDirectViewerState::connecting(shown.ip, shown.port));
  punchRoute_->start(hop([generation, shown](KeloDirectViewerSession& self, TCPPunchViewerRoute::Result result) {
    // Checked before the reset: a late result from generation 7 must not clear the punch route of
    // generation 8.
    if (self.sessionGeneration_ != generation) return;
    self.punchRoute_.reset();
    if (result) return self.beginCandidate(std::move(*result), shown);
    const TCPPunchError error = result.error();
    // These four errors may pass, so recovery is tried first. If recoverViewer declines, or the
    // error is another one, the session fails with the error's name.
    const bool transient = error == TCPPunchError::network || error == TCPPunchError::notConnected ||
                           error == TCPPunchError::timeout || error == TCPPunchError::nomination;
    if (transient && self.recoverViewer(AppleAutomaticRecoveryFailure::transportLost)) return;
    self.failSession("punch: " + std::string(rawValue(error)));
  }));
}

}  // namespace velmora
