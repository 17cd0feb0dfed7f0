#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"

#include "KeloMacCore/Host/KeloIncomingHost.hpp"

namespace velmora {

// What the managed relay control reports: first the viewer's side, then, whatever the case, the
// managed incoming host's.
void KeloDirectViewerSession::handleManaged(const ManagedRelayUpdate& update) {
  handleManagedViewer(update);
  if (!managedIncoming_) return;
  const bool otherBusy = recoveryPending_ || negotiation_.has_value() || (incoming_ && incoming_->busy()) ||
                         (webIncoming_ && webIncoming_->busy());
  managedIncoming_->receive(update, otherBusy);
  if (managedIncoming_->holdsTicket()) finishAlias(GatewayAliasError::busy);
}

void KeloDirectViewerSession::handleManagedViewer(const ManagedRelayUpdate& update) {
  if (const auto* ready = std::get_if<ManagedRelayUpdate::Ready>(&update.value)) {
    if (managedEpoch_ != ready->epoch) {
      if (managedEpoch_) finishAlias(GatewayAliasError::unavailable);
      if (managedViewer_) {
        endViewer(false, false);
        publish(KeloDirectViewerState::failed("managed_registration_changed"));
      }
    }
    managedEpoch_ = ready->epoch;
    managedNeedsReconnect_ = false;
    if (accessCode_ && !negotiation_ && !recoveryPending_) publish(KeloDirectViewerState::ready(*accessCode_));
    publishFixtureReadiness();
    return;
  }
  if (const auto* rejected = std::get_if<ManagedRelayUpdate::Rejected>(&update.value)) {
    // Every other refusal is the host side's.
    if (rejected->error != ManagedRelayControlError::notReady) return;
    finishAlias(GatewayAliasError::unavailable);
    if (managedNeedsReconnect_) return;
    managedNeedsReconnect_ = true;
    const bool quiet = !negotiation_ && !recoveryPending_ && !(incoming_ && incoming_->busy()) &&
                       !(webIncoming_ && webIncoming_->busy()) && !(managedIncoming_ && managedIncoming_->holdsTicket());
    if (quiet) publish(KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
    return;
  }
  // Prompts, grants and ends of a viewer's own managed session go to its managed relay viewer,
  // which this engine does not build yet: a route-R request is refused before one would exist.
}

}  // namespace velmora
