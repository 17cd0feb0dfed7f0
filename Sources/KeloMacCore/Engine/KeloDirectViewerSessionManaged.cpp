/*
 * Connects the session to the managed relay control, for both its viewer and its incoming host.
 * Control updates come in through handleManaged and gateway replies through offerManagedViewer;
 * both drive managedViewer_, whose results applyManagedViewer turns into a dial, a rejection or an
 * end. The registration's epoch ties this together: a managed viewer is made for one epoch and
 * ended when another is reported. The incoming host gets callbacks that look up the current client
 * when they are called.
 */
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Host/KeloManagedIncomingHost.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"

namespace velmora {

// What the managed relay control reports: first the viewer's side, then, whatever the case, the
// managed incoming host's.
void KeloDirectViewerSession::handleManaged(const ManagedRelayUpdate& update) {
  handleManagedViewer(update);
  // Worked out after the viewer's step, so the host side sees the viewer as that step left it.
  hosts_->receive(update, recoveryPending_ || negotiation_.has_value());
}

// Ready and Rejected concern the registration and are handled even without a managed viewer. The
// updates after them need one and are dropped otherwise.
void KeloDirectViewerSession::handleManagedViewer(const ManagedRelayUpdate& update) {
  if (const auto* ready = std::get_if<ManagedRelayUpdate::Ready>(&update.value)) {
    // Must be compared before managedReady stores the new epoch. A first epoch fails no aliases; a
    // move from one epoch to another does, and ends a managed viewer made under the old one. A
    // repeat of the same epoch does neither.
    if (registration_->managedEpoch() != ready->epoch) {
      if (registration_->managedEpoch()) devices_->failAliases(GatewayAliasError::unavailable);
      if (managedViewer_) {
        endViewer(false, false);
        publish(KeloDirectViewerState::failed("managed_registration_changed"));
      }
    }
    registration_->managedReady(ready->epoch);
    const auto& accessCode = registration_->accessCode();
    // Completes the registering state gatewayOnline leaves where managed relay is required. A
    // viewer negotiating or recovering keeps its own state on show.
    if (accessCode && !negotiation_ && !recoveryPending_) publish(KeloDirectViewerState::ready(*accessCode));
    return;
  }
  if (const auto* rejected = std::get_if<ManagedRelayUpdate::Rejected>(&update.value)) {
    // Every other refusal is the host side's.
    if (rejected->error != ManagedRelayControlError::notReady) return;
    devices_->failAliases(GatewayAliasError::unavailable);
    // Only the first notReady goes past this point, so repeats fail aliases again but do not
    // publish the failure again.
    if (registration_->needsReconnect()) return;
    registration_->markNeedsReconnect();
    // The reconnect notice is held back while a viewer or host request is in progress, so it does
    // not replace that request's state.
    const bool quiet = !negotiation_ && !recoveryPending_ && !hosts_->holdsRequest();
    if (quiet) publish(KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
    return;
  }
  if (!managedViewer_) return;
  if (const auto* prepared = std::get_if<ManagedRelayUpdate::Prepared>(&update.value)) {
    // A prompt for the host role is left to hosts_, which handleManaged calls next with the same
    // update.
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
    // This update names only a session ID, so it counts only until the viewer has a prompt. From
    // then on an end must come as SessionEnded and match the prompt through acceptsEnd.
    if (managedViewer_->request().sessionID() == ended->sessionID && !managedViewer_->hasPrompt())
      endManagedViewer(ended->reason);
    return;
  }
  if (const auto* ended = std::get_if<ManagedRelayUpdate::SessionEnded>(&update.value)) {
    if (ended->prompt && managedViewer_->acceptsEnd(*ended->prompt)) endManagedViewer(ended->reason);
  }
}

std::expected<std::shared_ptr<ManagedRelayViewer>, std::error_code> KeloDirectViewerSession::makeManagedViewer(
    const SessionInitRequest& request) {
  const auto& epoch = registration_->managedEpoch();
  // A null pointer here is a success: managed relay is off, no epoch is known or the route is not
  // a relay. An error means that a managed viewer was called for but could not be made.
  if (!registration_->managedEnabled() || !epoch || request.mode() != SessionRouteMode::relay) return nullptr;
  auto made = ManagedRelayViewer::make(request, *epoch, {relayNodes_, relayNodePort_}, e2e_, clock_);
  if (!made) return std::unexpected(make_error_code(made.error()));
  return std::shared_ptr<ManagedRelayViewer>(std::move(*made));
}

// No reason publishes ended; notReady marks the registration for reconnecting and asks for that in
// the failed state; other reasons publish failed with managed_relay_ended.
void KeloDirectViewerSession::endManagedViewer(std::optional<ManagedRelayControlError> reason) {
  if (reason == ManagedRelayControlError::notReady) registration_->markNeedsReconnect();
  endViewer(false, false);
  if (!reason) return publish(KeloDirectViewerState::ended("managed_relay_ended"));
  publish(KeloDirectViewerState::failed(*reason == ManagedRelayControlError::notReady
                                            ? "managed_session_unavailable_reconnect"
                                            : "managed_relay_ended"));
}

// The host's replies to a managed request go to its managed relay viewer; a plain relay
// assignment may replace the managed path only where the managed relay is optional.
bool KeloDirectViewerSession::offerManagedViewer(const GatewayEvent& event, std::uint64_t receivedAt) {
  if (!managedViewer_->concerns(event)) return false;
  if (registration_->managedOptional() && managedViewer_->mayUseLegacyAssignment(event)) {
    // The member is emptied before the control is closed and the viewer stopped, so a call back
    // into the session finds no managed viewer. Returning false then lets handleEvent give this
    // same event to the plain negotiation.
    if (auto managed = std::exchange(managedViewer_, nullptr)) {
      if (auto* client = registration_->client()) client->closeManagedViewer(managed->request(), false);
      managed->stop();
    }
    return false;
  }
  auto result = managedViewer_->receive(event, receivedAt);
  if (!result) {
    // The event counts as taken even though it failed; returning false would pass it to the plain
    // negotiation after the session had ended.
    failSession("managed_relay_protocol");
    return true;
  }
  applyManagedViewer(*result);
  return true;
}

void KeloDirectViewerSession::applyManagedViewer(const ManagedViewerUpdate& update) {
  // A selected relay follows the same path as the relay case of handleAccepted, with endpoint and
  // relay supplied by the managed viewer.
  if (const auto* selected = std::get_if<ManagedViewerUpdate::Selected>(&update.value)) {
    // The pair holds the acknowledging event and its arrival time, the same two values
    // handleAccepted passes on.
    if (auto ack = managedViewer_->takeContinuationACK()) captureContinuation(ack->first, ack->second);
    viewerAuthentication_ = selected->endpoint.authentication;
    cancelTimer();
    textCommitSupported_ = selected->endpoint.textCommitSupported;
    relay_ = std::make_shared<RelayConnection>(selected->relay);
    port_ = selected->relay.port;
    candidates_ = {selected->relay.host};
    beginCandidate(nullptr, std::nullopt);
  } else if (const auto* rejected = std::get_if<ManagedViewerUpdate::Rejected>(&update.value)) {
    endViewer(false, false);
    publish(KeloDirectViewerState::failed("peer_rejected: " + rejected->reason));
  } else if (const auto* ended = std::get_if<ManagedViewerUpdate::Ended>(&update.value)) {
    endViewer(false, false);
    publish(KeloDirectViewerState::ended(ended->reason));
  }
}

// The managed host runs on this queue and reaches the relay control through the current client.
std::shared_ptr<KeloEngineManagedHost> KeloDirectViewerSession::makeManagedIncomingHost(
    KeloManagedHostPrepare prepare, std::function<void(const KeloIncomingState&)> onState,
    std::shared_ptr<AppleHostIncomingContinuation> continuation) {
  using Completion = KeloManagedIncomingHost::Completion;
  // The callbacks hold the session weakly, so a host kept by the session does not keep the session
  // alive in turn.
  std::weak_ptr<KeloDirectViewerSession> weak = weak_from_this();
  KeloManagedIncomingHost::Configuration host;
  host.queue = queue_;
  host.prepare = std::move(prepare);
  host.onState = std::move(onState);
  host.approveControl = [weak](UUID id, bool inputRequested, Completion completion) {
    auto self = weak.lock();
    // Looked up on each call, since a restart may have changed the client. Without one the
    // completion still runs, with notReady, so the host is not left waiting.
    auto* client = self ? self->registration_->client() : nullptr;
    if (!client) return completion(make_error_code(ManagedRelayControlError::notReady));
    client->approveManagedRelay(id, inputRequested, std::move(completion));
  };
  host.acknowledge = [weak](ManagedRelayHostSession session, Completion completion) {
    auto self = weak.lock();
    auto* client = self ? self->registration_->client() : nullptr;
    if (!client) return completion(make_error_code(ManagedRelayControlError::notReady));
    client->acknowledgeManagedHost(std::move(session), std::move(completion));
  };
  host.closeControl = [weak](UUID id, std::optional<KeloIncomingFailure> failure) {
    auto self = weak.lock();
    // There is no completion to answer here, so without a client the close is simply skipped.
    if (auto* client = self ? self->registration_->client() : nullptr) client->closeManagedHost(id, failure);
  };
  host.continuation = std::move(continuation);
  host.lookupContinuation = [weak](UUID id, std::function<void(std::optional<AppleHostResumeRequest>)> completion) {
    auto self = weak.lock();
    auto* client = self ? self->registration_->client() : nullptr;
    // Without a client the lookup answers that there is nothing to resume.
    if (!client) return completion(std::nullopt);
    client->managedHostContinuation(id, std::move(completion));
  };
  host.timing.approval = timing_.incomingApproval;
  return KeloManagedIncomingHost::make(std::move(host));
}

}  // namespace velmora
