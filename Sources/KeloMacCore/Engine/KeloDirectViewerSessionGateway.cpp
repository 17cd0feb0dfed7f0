/*
 * Starts, stops and feeds the session's gateway link. The start calls check their arguments on the
 * caller's thread and then hop to queue_, where running sessions are ended before the registration
 * is restarted. Gateway events then pass through handleEvent, which offers them to devices_,
 * hosts_ and the managed viewer before the plain negotiation sees them. An accepted negotiation
 * goes on to handleAccepted, which sets up the punch, direct or relay route. Stopping runs in the
 * same order as restarting: sessions end first, the registration last.
 */
#include <cmath>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"

namespace velmora {

// ---------------------------------------------------------------- starting

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port) {
  // A bad host or port is refused here, before the fence moves or a running session is touched.
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  return startGateway(*plan, std::nullopt);
}

// Starts only on a channel fit for a code the caller already expects: the code must be well
// formed, managed relay enabled, and the plan must use system TLS on protectedRegistrationPort. A
// plan that parses but misses either of the last two is still refused with untrustedChannel.
std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(std::string_view host, int port,
                                                                          std::string_view expectedAccessCode) {
  if (auto valid = RegisteredGatewayClient::validateExpectedAccessCode(expectedAccessCode); !valid)
    return std::unexpected(make_error_code(valid.error().kind));
  if (!registration_->managedEnabled()) return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  if (plan->protection != GatewayConnectionProtection::systemTLS || plan->port != protectedRegistrationPort)
    return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  // The view is copied into a string because the queued work may run after the caller's buffer is
  // gone.
  return startGateway(*plan, std::string(expectedAccessCode));
}

std::expected<void, std::error_code> KeloDirectViewerSession::startGateway(
    const GatewayDialPlan& plan, std::optional<std::string> expectedAccessCode) {
  // Commands racing with the restart are refused before the hop.
  viewerFence_->advance();
  // Success from this function means only that the restart is queued. A failure of the restart
  // itself arrives later as a published failed state. The weak pointer keeps queued work from
  // extending the session's life.
  queue_.async([weak = weak_from_this(), plan, expectedAccessCode = std::move(expectedAccessCode)]() mutable {
    if (auto self = weak.lock()) self->startGatewayOnQueue(std::move(plan), std::move(expectedAccessCode));
  });
  return {};
}

// The order matters: managed hosts and sessions end while the old client can still carry the news
// to their peers, and only then does restart bring in the new plan.
void KeloDirectViewerSession::startGatewayOnQueue(GatewayDialPlan plan, std::optional<std::string> expectedAccessCode) {
  if (shutDown_) return;
  registration_->prepareRestart(plan);
  hosts_->endManaged(true);
  endSessionsTellingPeers();
  devices_->gatewayRestarted();
  if (auto failure = registration_->restart(plan, std::move(expectedAccessCode)))
    publish(KeloDirectViewerState::failed(*failure));
}

// ---------------------------------------------------------------- what the registration reports

void KeloDirectViewerSession::gatewayOnline(bool codeChanged) {
  // A new access code ends what was built under the old one: hosts are told, pending aliases fail
  // and the viewer session ends. With an unchanged code all of these stay as they are.
  if (codeChanged) {
    hosts_->codeChanged();
    devices_->failAliases(GatewayAliasError::unavailable);
    endViewer(false, false);
  }
  const auto& accessCode = registration_->accessCode();
  hosts_->registered(accessCode, registration_->generation());
  // A repeated report (the public address after the code) publishes `ready` again.
  if (!negotiation_ && !recoveryPending_) {
    // Where managed relay is required, the code alone is not enough. The state stays at
    // registering until handleManagedViewer receives a Ready update and publishes ready itself.
    if (registration_->managedRequired() && !registration_->managedEpoch())
      publish(KeloDirectViewerState::registering());
    else
      publish(KeloDirectViewerState::ready(*accessCode));
  }
}

// With the link gone, the viewer is ended with false where endSessionsTellingPeers passes true, so
// no farewell is attempted.
void KeloDirectViewerSession::gatewayLost(const std::string& reason) {
  devices_->failAliases(GatewayAliasError::unavailable);
  hosts_->gatewayLost();
  endViewer(false, false);
  publish(KeloDirectViewerState::failed(reason));
}

// ---------------------------------------------------------------- stop and quiesce

void KeloDirectViewerSession::stopGatewayState() {
  // The continuation is cleared first and the registration stopped last, because the steps between
  // them still need the client to reach the peers.
  hosts_->clearContinuation();
  hosts_->endManaged(true);
  endSessionsTellingPeers();
  registration_->stop();
  publish(KeloDirectViewerState::stopped());
}

// The peers hear of the end through the current client, before it is retired.
void KeloDirectViewerSession::endSessionsTellingPeers() {
  hosts_->endTellingPeers();
  endViewer(true, false);
  devices_->failAliases(GatewayAliasError::unavailable);
}

void KeloDirectViewerSession::stopGatewayAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion) {
  // Taken before the hop, so time spent waiting in the queue counts against the caller's timeout.
  const std::uint64_t start = uptimeNanos();
  // Both limits are inclusive; NaN and infinity fail. An invalid timeout leaves the fence and the
  // running gateway untouched, and the completion gets invalidTimeout on the queue.
  const bool valid = std::isfinite(timeoutSeconds) && timeoutSeconds >= minQuiescenceTimeout &&
                     timeoutSeconds <= maxQuiescenceTimeout;
  if (valid) viewerFence_->advance();
  queue_.async([weak = weak_from_this(), start, valid, timeoutSeconds, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    const auto deadline = valid ? KeloGatewayRetirement::deadline(start, timeoutSeconds) : std::nullopt;
    if (!deadline) {
      completion(GatewayQuiescenceResult::invalidTimeout);
      return;
    }
    self->stopGatewayState();
    self->registration_->awaitRetired(timeoutSeconds, *deadline, std::move(completion));
  });
}

// ---------------------------------------------------------------- event dispatch

void KeloDirectViewerSession::handleEvent(const GatewayEvent& event, std::uint64_t receivedAt) {
  // The order of these offers decides who owns an event: the first taker ends the dispatch. The
  // managed viewer may decline, and the event then falls through to the plain negotiation below.
  if (devices_->receive(event)) return;
  const bool viewerHeld = recoveryPending_ || negotiation_.has_value();
  if (hosts_->receive(event, viewerHeld, {registration_->accessCode(), registration_->trusted()})) return;
  if (managedViewer_ && offerManagedViewer(event, receivedAt)) return;
  if (!negotiation_) {
    if (auto record = relayDiagnostic(event, KeloControlDiagnostic::Phase::ignoredWithoutOutgoingSession))
      diagnose(*record);
    return;
  }
  // Before the negotiation is active, a gateway error is read as the answer to the connection
  // request. Matching ignores case: "Peer Not Registered" becomes "peer not registered" and gives
  // peer_offline. Data that is not a string leaves the text empty and gives peer_unavailable.
  if (event.event == "error" && !negotiation_->active() && !negotiation_->finished()) {
    const std::string* text = event.data.asString();
    std::string lowered = text ? *text : std::string();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    failSession(lowered.find("not registered") != std::string::npos ? "peer_offline" : "peer_unavailable");
    return;
  }
  // The running punch takes the candidate exchange's answers; the negotiation ignores them.
  if (punchRoute_) punchRoute_->receive(event);
  // The event is tried on a copy, which replaces negotiation_ only on success. A refused event
  // therefore leaves the stored machine as it was while failSession runs.
  auto machine = *negotiation_;
  auto result = machine.receive(event);
  if (!result) {
    diagnose(KeloControlDiagnostic(KeloControlDiagnostic::Phase::sessionProtocolFailed));
    switch (result.error()) {
      case SessionNegotiationError::encryptionFailed: failSession("encryption_required"); break;
      case SessionNegotiationError::invalidAuthentication: failSession("tcp_auth_invalid"); break;
      default: failSession("session_protocol: " + std::string(rawValue(result.error()))); break;
    }
    return;
  }
  negotiation_ = std::move(machine);
  const std::uint32_t sessionID = negotiation_->request().sessionID();
  switch (result->kind) {
    case SessionNegotiationResult::Case::ignored:
      return;
    case SessionNegotiationResult::Case::rejected: {
      KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionRejected);
      record.sessionID = sessionID;
      // The diagnostic takes the reason through reasonOrOther, while the published state carries
      // the peer's own words, escaped.
      record.reason = KeloControlDiagnostic::reasonOrOther(result->reason);
      diagnose(record);
      endViewer(false, false);
      publish(KeloDirectViewerState::failed("peer_rejected: " + PeerText::escaped(result->reason)));
      return;
    }
    case SessionNegotiationResult::Case::ended: {
      KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionEnded);
      record.sessionID = sessionID;
      diagnose(record);
      endViewer(false, false);
      publish(KeloDirectViewerState::ended(PeerText::escaped(result->reason)));
      return;
    }
    case SessionNegotiationResult::Case::accepted:
      handleAccepted(event, receivedAt, *result->endpoint);
      return;
  }
}

void KeloDirectViewerSession::handleAccepted(const GatewayEvent& event, std::uint64_t receivedAt,
                                             const SessionEndpoint& endpoint) {
  // Held by value, so the route choice below does not depend on negotiation_ staying set through
  // the calls in between.
  const SessionInitRequest request = negotiation_->request();
  captureContinuation(event, receivedAt);
  if (const auto fields = SessionNegotiationMachine::object(event.data))
    armStartupRoute(JSONValue(*fields), request);
  viewerAuthentication_ = endpoint.authentication;
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionAccepted);
  record.sessionID = request.sessionID();
  record.route = request.mode();
  diagnose(record);
  cancelTimer();
  textCommitSupported_ = endpoint.textCommitSupported;
  // Emptied for whichever route follows, so addresses from an earlier attempt cannot be dialled
  // again.
  candidates_.clear();
  switch (request.mode()) {
    case SessionRouteMode::tcpPunch:
      beginPunch(endpoint);
      return;
    case SessionRouteMode::direct:
      relay_.reset();
      port_ = endpoint.port;
      // The startup route is tried only when the host appears to sit behind another NAT. If
      // promotion succeeds it takes over, and no direct candidate is dialled.
      if (hostBehindOtherNAT(endpoint.publicIP, endpoint.insideIP, registration_->publicIP()) && promoteStartupRoute()) return;
      // Every LAN address the host lists, in its order, then its public address.
      candidates_ = endpoint.dialCandidates();
      beginCandidate(nullptr, std::nullopt);
      return;
    case SessionRouteMode::relay:
      // The port and room are dereferenced below, so a reply lacking either, or with a missing or
      // empty host, must stop here.
      if (!endpoint.relayHost || endpoint.relayHost->empty() || !endpoint.relayPort || !endpoint.relayRoomID) {
        failSession("relay_endpoint_missing");
        return;
      }
      {
        auto relay = RelayConnection::make(*endpoint.relayHost, *endpoint.relayPort, *endpoint.relayRoomID);
        if (!relay) {
          diagnose(KeloControlDiagnostic(KeloControlDiagnostic::Phase::sessionProtocolFailed));
          failSession("session_protocol: " + std::string(toString(relay.error())));
          return;
        }
        relay_ = std::make_shared<RelayConnection>(std::move(*relay));
      }
      port_ = *endpoint.relayPort;
      // A relay has one address to dial, so the list holds just its host, paired with port_.
      candidates_ = {*endpoint.relayHost};
      beginCandidate(nullptr, std::nullopt);
      return;
  }
}

}  // namespace velmora
