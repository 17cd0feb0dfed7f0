/*
 * Keeps an outgoing session going when its route or connection fails. continueAfterMediaFailure()
 * first tries promoteStartupRoute(), which moves a session that has not streamed yet to the relay
 * under its own session ID. Otherwise a lost connection goes to recoverViewer(), which tears the
 * viewer down, announces a new session ID and waits for an answer. recoveryAnswered() then ends
 * the old session at the gateway and begins the new request. Later steps compare
 * sessionGeneration_ and the fence with values captured earlier, so an answer or send result from
 * a replaced session has no effect.
 */
#include <atomic>

#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Engine/KeloViewerGateway.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

// ---------------------------------------------------------------- startup route promotion

bool KeloOutgoingSession::promoteStartupRoute() {
  // Every refusal comes before the first change to the session, so after false the caller can
  // still try another way out.
  if (!startupRoute_ || !negotiation_) return false;
  StartupRoute& route = *startupRoute_;
  // Refers into negotiation_, which emplace() replaces further down; from there on the request
  // must be read from promoted.
  const SessionInitRequest& current = negotiation_->request();
  if (current.sessionID() != route.sid || streaming_) return false;
  // The deadline itself is already too late: with a deadline of 5'000, an uptime of 4'999 passes
  // and 5'000 is refused.
  if (!route.deadline || route.awaitingAck || uptimeNanos() >= *route.deadline) return false;
  if (route.route == SessionRouteMode::relay || !gateway_->connected()) return false;
  if (fence_->value() != logicalRevision_) return false;
  auto promoted = current.continued(route.sid, SessionRouteMode::relay);
  if (!promoted) return false;

  // Together with the relay check above, this limits a startup route to one promotion.
  route.route = SessionRouteMode::relay;
  route.awaitingAck = true;
  closeMedia();
  candidates_.clear();
  relay_.reset();
  if (viewerAuthentication_) {
    (void)viewerAuthentication_->claimKey();  // the ticket of the direct route dies with it
    viewerAuthentication_.reset();
  }
  // The host's next acknowledgement must carry a relay room.
  negotiation_.emplace(*promoted, e2e_, clock_);

  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerRequested);
  record.sessionID = promoted->sessionID();
  record.destinationCode = promoted->hostNumber();
  record.route = SessionRouteMode::relay;
  diagnose(record);
  publish(KeloDirectViewerState::negotiating(promoted->hostCode(), promoted->sessionID()));

  cancelTimer();
  // Ties the send result to this generation, so a late error cannot fail a session that has since
  // taken its place.
  const std::uint64_t generation = sessionGeneration_;
  armTimeout(timing_.negotiationWithPassword, "session_init_timeout");
  gateway_->send(KeloViewerMessages::routeEvent(*promoted, route, deviceID_), [] { return true; }, false,
                 hop([generation](KeloOutgoingSession& self, std::error_code error) {
                   if (error && self.sessionGeneration_ == generation) self.failSession("startup_route_send_failed");
                 }));
  // True means that the promotion is under way; the host has yet to acknowledge it.
  return true;
}

// ---------------------------------------------------------------- viewer recovery

void KeloOutgoingSession::captureContinuation(const GatewayEvent& event, std::uint64_t receivedAt) {
  if (!automatic_ || !automatic_->active()) return;
  // The integer division drops the remainder: 2'500'999'999 becomes 2'500.
  auto taken = automatic_->receiveAcknowledgement(event, receivedAt / 1'000'000u);
  if (taken) return;
  // A token that cannot be trusted ends automatic recovery; the session itself goes on.
  automatic_->clear();
  // With automatic_ empty, recoverViewer() refuses at its first check.
  automatic_.reset();
}

// Prepares the whole replacement session before touching the running one. True means that the old
// viewer is down and an answer is awaited; false leaves the failure to the caller.
bool KeloOutgoingSession::recoverViewer(AppleAutomaticRecoveryFailure failure) {
  if (recoveryPending_ || !automatic_ || !negotiation_ || !options_ || !gateway_->connected()) return false;
  if (fence_->value() != logicalRevision_) return false;
  const SessionInitRequest failed = negotiation_->request();

  std::uint32_t next = 0;
  // Zero and IDs of earlier recoveries are drawn again: with 7 already in automaticIDs_, the draws
  // 0, 7, 9 give 9.
  while (next == 0 || automaticIDs_.contains(next)) {
    auto drawn = SecureRandom::uint32();
    if (!drawn) return false;  // no randomness, no new session id: the caller fails the session
    next = *drawn;
  }

  // Used when a step fails for good: it gives up automatic recovery, so later failures are refused
  // at the first check too.
  auto dropAutomatic = [this] {
    automatic_->clear();
    automatic_.reset();
  };
  auto recovered = automatic_->recover(failure, failed.sessionID(), next);
  if (!recovered) {
    dropAutomatic();
    return false;
  }
  // An empty result without an error is a plain refusal, so automatic_ is kept, unlike on the
  // error path above.
  if (!*recovered) return false;
  auto plan = std::make_shared<AppleAutomaticRecoveryPlan>(std::move(**recovered));
  auto request = failed.continued(plan->sessionID(), plan->mode());
  if (!request || request->sessionID() == failed.sessionID()) {
    dropAutomatic();
    return false;
  }
  auto event = plan->takeEvent(*request, logicalOwner_, gateway_->generation());
  if (!event) {
    dropAutomatic();
    return false;
  }

  // The file client's stop comes with the media teardown below.
  auto clipboardContext = uuids_();
  if (!clipboardContext) {
    dropAutomatic();
    return false;
  }
  const PSCViewerOptions options = *options_;
  // The point of no return: every step that can refuse lies above, and from here the method
  // returns true.
  endViewer(false, true);
  automaticIDs_.insert(next);
  recoveryPending_ = true;
  recoveryAcknowledged_ = false;
  // Both values are read after endViewer(), so recoveryAnswered() compares with the state that the
  // teardown left.
  const std::uint64_t generation = sessionGeneration_;
  const std::uint64_t revision = logicalRevision_;

  const KeloViewerRecovery announcement{logicalOwner_, failed.sessionID(), next, plan->mode(), *clipboardContext,
                                        channels_->fileFinalization()};
  publish(KeloDirectViewerState::recovering(announcement));

  // Armed before the callback gets reply, so that an answer that does not come ends in a timeout.
  armTimeout(timing_.recoveryReply, "viewer_recovery_timeout");

  // Shared, so that copies of reply use one flag, and atomic, so that of two simultaneous calls
  // from different threads one gets through.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto reply = [answered, weak = weak_from_this(), queue = queue_, generation, revision, failed,
                request = *request, options, plan, event = std::move(*event),
                context = *clipboardContext](bool proceed) mutable {
    if (answered->exchange(true)) return;  // only the first answer counts
    // The weak reference lets the session go away while someone still holds an unanswered reply.
    queue.async([weak, generation, revision, failed, request, options, plan, event, context, proceed]() mutable {
      auto self = weak.lock();
      if (!self) return;
      self->recoveryAnswered(proceed, generation, revision, failed, request, options, plan, std::move(event),
                             context);
    });
  };
  if (callbacks_.onRecovery)
    callbacks_.onRecovery(announcement, std::move(reply));
  return true;
}

// Returns true when a promotion or a recovery has taken over. For example, "tcp: reset" leads to
// transportLost and "media_timeout" to connectionTimeout, while an unlisted reason returns false
// without a recovery.
bool KeloOutgoingSession::continueAfterMediaFailure(const std::string& reason) {
  if (!streaming_ && promoteStartupRoute()) return true;
  const bool lost = reason == "peer_closed" || reason == "media_timeout" || reason == "adopted_socket_closed" ||
                    reason.starts_with("tcp: ") || reason.starts_with("receive: ") || reason.starts_with("send: ");
  if (!lost) return false;
  return recoverViewer(reason == "media_timeout" ? AppleAutomaticRecoveryFailure::connectionTimeout
                                                 : AppleAutomaticRecoveryFailure::transportLost);
}

void KeloOutgoingSession::recoveryAnswered(bool proceed, std::uint64_t generation, std::uint64_t revision,
                                               const SessionInitRequest& failed, const SessionInitRequest& request,
                                               const PSCViewerOptions& options,
                                               std::shared_ptr<AppleAutomaticRecoveryPlan> plan, GatewayEvent event,
                                               UUID clipboardContext) {
  // A late answer returns silently instead of failing, since failSession() would hit whichever
  // session is current now.
  if (sessionGeneration_ != generation || fence_->value() != revision || recoveryAcknowledged_) return;
  if (!proceed || !plan->scopeValid()) return failSession("viewer_recovery_cancelled");
  if (!gateway_->connected()) return failSession("viewer_recovery_send_failed");
  recoveryAcknowledged_ = true;
  // Captures the fence and the plan but not the session, so the gateway can ask whether sending is
  // still allowed without reaching into session state.
  auto authorization = [fence = fence_, revision, plan] {
    return fence->value() == revision && plan->scopeValid();
  };
  // The old session ends as a reconnection, so the host keeps the approval for the new one.
  gateway_->send(failed.endEvent("viewer_reconnecting"), std::move(authorization), false,
                 hop([generation, revision, request, options, plan, event = std::move(event),
                      clipboardContext](KeloOutgoingSession& self, std::error_code error) mutable {
                   if (self.sessionGeneration_ != generation || self.fence_->value() != revision) return;
                   // The scope is checked again because it may have ended while the event was
                   // being sent.
                   if (error || !plan->scopeValid()) return self.failSession("viewer_recovery_send_failed");
                   // Stops the reply timeout from recoverViewer(), which must not run on into the
                   // new session.
                   self.cancelTimer();
                   auto begun = self.beginRequest(request, options, clipboardContext, std::move(event), plan);
                   if (!begun) self.failSession("viewer_recovery_unavailable");
                 }));
}

}  // namespace velmora
