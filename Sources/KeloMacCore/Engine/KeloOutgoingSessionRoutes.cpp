/*
 * Turns a chosen route into a media candidate, either by TCP hole punching or through a managed
 * relay. beginPunch() builds the proof, session and route, then passes the winning connection to
 * beginCandidate(), or a failure to recoverViewer() or failSession(). On the managed side,
 * receiveManaged() and offerManagedViewer() feed managedViewer_ and pass its results to
 * applyManagedViewer(), which fills in the relay, port and candidate before calling
 * beginCandidate(). managedViewer_ marks whether the managed path is in use; managed updates are
 * ignored without it.
 */
#include <utility>

#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"
#include "KeloMacCore/Engine/KeloViewerGateway.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

// ---------------------------------------------------------------- hole punching

void KeloOutgoingSession::beginPunch(const SessionEndpoint& endpoint) {
  // A changed fence means that this call belongs to an earlier logical session, so it returns
  // without reporting a failure.
  if (fence_->value() != logicalRevision_) return;
  // The check for an empty list also protects the front() call further down.
  if (!negotiation_ || !punchObserver_ || endpoint.hostCandidates.empty()) return failSession("punch_candidates_missing");
  const SessionInitRequest& request = negotiation_->request();

  // The proof is chosen by precedence: gateway authentication first, then a password key from the
  // request, and the approval without password when neither is present.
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
  // The route may call this from elsewhere, so the work hops to the queue and checks the session
  // there. Each early exit still calls completion, so the route learns that its event was not
  // sent.
  auto send = [weak = weak_from_this(), queue = queue_, generation](GatewayEvent event,
                                                                     TCPPunchViewerRoute::SendCompletion completion) {
    queue.async([weak, generation, event = std::move(event), completion = std::move(completion)]() mutable {
      auto self = weak.lock();
      if (!self || self->sessionGeneration_ != generation || !self->gateway_->connected())
        return completion(GatewayTransportError::notReady);
      // The punch route speaks only the candidate exchange, never the managed relay's control.
      if (event.event.starts_with("managedRelay.")) return completion(ManagedRelayControlError::wrongScope);
      self->gateway_->send(std::move(event), [] { return true; }, false, std::move(completion));
    });
  };
  auto route = TCPPunchViewerRoute::make(*session, *punchObserver_, endpoint.hostCandidates, std::move(send),
                                         punchTiming_);
  if (!route) return failSession("punch_invalid_configuration");

  // The first host candidate stands for the route, whichever candidate wins the race.
  const TCPPunchCandidate shown = endpoint.hostCandidates.front();
  // Stored before start(), so that the reset in the result handler applies to this route.
  punchRoute_ = *route;
  publish(KeloDirectViewerState::connecting(shown.ip, shown.port));
  punchRoute_->start(hop([generation, shown](KeloOutgoingSession& self, TCPPunchViewerRoute::Result result) {
    // A result of an earlier generation must return before the reset, or it would drop the route
    // of a newer session.
    if (self.sessionGeneration_ != generation) return;
    self.punchRoute_.reset();
    if (result) return self.beginCandidate(std::move(*result), shown);
    const TCPPunchError error = result.error();
    // These four errors may pass with a new attempt. A timeout, for instance, goes to
    // recoverViewer() as transportLost; if that refuses, or for another error, the session fails
    // with the "punch: " prefix.
    const bool transient = error == TCPPunchError::network || error == TCPPunchError::notConnected ||
                           error == TCPPunchError::timeout || error == TCPPunchError::nomination;
    if (transient && self.recoverViewer(AppleAutomaticRecoveryFailure::transportLost)) return;
    self.failSession("punch: " + std::string(rawValue(error)));
  }));
}

// ---------------------------------------------------------------- the managed relay viewer

void KeloOutgoingSession::managedRegistrationChanged() {
  // A session without a managed viewer does not depend on the registration and carries on.
  if (!managedViewer_) return;
  endViewer(false, false);
  publish(KeloDirectViewerState::failed("managed_registration_changed"));
}

// Sorts a managed relay update by kind. Prompts and grants for another role are ignored, whereas
// one that managedViewer_ refuses fails the session.
void KeloOutgoingSession::receiveManaged(const ManagedRelayUpdate& update) {
  if (!managedViewer_) return;
  if (const auto* prepared = std::get_if<ManagedRelayUpdate::Prepared>(&update.value)) {
    if (!prepared->prompt || prepared->prompt->role != ManagedRelayRole::viewer) return;
    auto result = managedViewer_->prepare(*prepared->prompt);
    if (!result) return failSession("managed_relay_protocol");
    return applyManagedViewer(*result);
  }
  if (const auto* grant = std::get_if<ManagedRelayUpdate::Grant>(&update.value)) {
    if (!grant->grant || grant->grant->prompt().role != ManagedRelayRole::viewer) return;
    auto result = managedViewer_->receiveGrant(grant->grant);
    if (!result) return failSession("managed_relay_admission");
    return applyManagedViewer(*result);
  }
  if (const auto* ended = std::get_if<ManagedRelayUpdate::Ended>(&update.value)) {
    // This update is matched by session ID alone, so it counts while no prompt has arrived. Once
    // there is one, the end must carry a prompt that acceptsEnd() recognises, as in the branch
    // below.
    if (managedViewer_->request().sessionID() == ended->sessionID && !managedViewer_->hasPrompt())
      endManagedViewer(ended->reason);
    return;
  }
  if (const auto* ended = std::get_if<ManagedRelayUpdate::SessionEnded>(&update.value)) {
    if (ended->prompt && managedViewer_->acceptsEnd(*ended->prompt)) endManagedViewer(ended->reason);
  }
}

// Has three outcomes: a viewer, an error, or a null pointer without an error. Null means that the
// managed relay does not apply here, because it is disabled, has no epoch or the request is not in
// relay mode.
std::expected<std::shared_ptr<ManagedRelayViewer>, std::error_code> KeloOutgoingSession::makeManagedViewer(
    const SessionInitRequest& request) {
  const auto& epoch = gateway_->managedEpoch();
  if (!gateway_->managedEnabled() || !epoch || request.mode() != SessionRouteMode::relay) return nullptr;
  auto made = ManagedRelayViewer::make(request, *epoch, {relayNodes_, relayNodePort_}, e2e_, clock_);
  if (!made) return std::unexpected(make_error_code(made.error()));
  return std::shared_ptr<ManagedRelayViewer>(std::move(*made));
}

// No reason counts as a normal end and is published as ended; any reason is published as failed.
// notReady also marks the gateway for a reconnect and gets its own text, so the user can be told
// to reconnect.
void KeloOutgoingSession::endManagedViewer(std::optional<ManagedRelayControlError> reason) {
  if (reason == ManagedRelayControlError::notReady) gateway_->markNeedsReconnect();
  endViewer(false, false);
  if (!reason) return publish(KeloDirectViewerState::ended("managed_relay_ended"));
  publish(KeloDirectViewerState::failed(*reason == ManagedRelayControlError::notReady
                                            ? "managed_session_unavailable_reconnect"
                                            : "managed_relay_ended"));
}

// While a managed relay viewer lives it takes every gateway message, its own or not: what it
// ignores must not reach the plain negotiation, which would read looser answers (codes as text,
// no viewer code) and could join a plain relay the managed policy forbids. Only where the managed
// relay is optional may a plain relay assignment replace it; the negotiation then reads that.
bool KeloOutgoingSession::offerManagedViewer(const GatewayEvent& event, std::uint64_t receivedAt) {
  // Requires managedViewer_ to be set. A return of false lets the event go on to the plain
  // negotiation, while true means that it was used up here.
  if (gateway_->managedOptional() && managedViewer_->mayUseLegacyAssignment(event)) {
    // The member is emptied before the calls below, so anything they trigger that looks at
    // managedViewer_ already finds it gone.
    if (auto managed = std::exchange(managedViewer_, nullptr)) {
      gateway_->closeManagedViewer(managed->request(), false);
      managed->stop();
    }
    return false;
  }
  auto result = managedViewer_->receive(event, receivedAt);
  // A refused message still counts as taken; returning false would pass it on to the plain
  // negotiation after the session has failed.
  if (!result) {
    failSession("managed_relay_protocol");
    return true;
  }
  applyManagedViewer(*result);
  return true;
}

// Carries out what managedViewer_ decided. An update that is none of the three kinds below changes
// nothing.
void KeloOutgoingSession::applyManagedViewer(const ManagedViewerUpdate& update) {
  if (const auto* selected = std::get_if<ManagedViewerUpdate::Selected>(&update.value)) {
    // Handed over before the media starts, so that automatic recovery already has the
    // acknowledgement if the connection fails later.
    if (auto ack = managedViewer_->takeContinuationACK()) captureContinuation(ack->first, ack->second);
    viewerAuthentication_ = selected->endpoint.authentication;
    cancelTimer();
    textCommitSupported_ = selected->endpoint.textCommitSupported;
    // The relay, its port and its host as sole candidate must be in place before beginCandidate().
    // That call gets nullptr where beginPunch() passes a finished connection, as none exists yet.
    relay_ = std::make_shared<RelayConnection>(selected->relay);
    port_ = selected->relay.port;
    candidates_ = {selected->relay.host};
    beginCandidate(nullptr, std::nullopt);
  } else if (const auto* rejected = std::get_if<ManagedViewerUpdate::Rejected>(&update.value)) {
    // The viewer is taken down before the state is published, so the rejection is the last state
    // reported here.
    endViewer(false, false);
    publish(KeloDirectViewerState::failed("peer_rejected: " + rejected->reason));
  } else if (const auto* ended = std::get_if<ManagedViewerUpdate::Ended>(&update.value)) {
    endViewer(false, false);
    publish(KeloDirectViewerState::ended(ended->reason));
  }
}

}  // namespace velmora
