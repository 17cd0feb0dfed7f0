/*
 * Takes one outgoing viewer session from the connect command to the sent request, and tears it
 * down again. connect hops to the queue, where connectOnQueue checks the preconditions and builds
 * the request; beginViewerRequest arms the timeout and hands the request to the gateway client. A
 * failed send or an expired timer goes through failSession into endViewer. Two counters tell late
 * work from current work: viewerFence_ is also touched before the hop and cancels whole commands,
 * while sessionGeneration_ lets timer and send callbacks recognise that their session has been
 * replaced.
 */
#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Engine/PSCFileSender.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Host/AppleHostIncomingContinuation.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

namespace {

std::string lowerUUIDText(const UUID& id) {
  std::string text = id.string();
  // The cast matters because std::tolower is undefined for a negative char value.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

KeloControlDiagnostic refusal(KeloControlDiagnostic::Reason reason) {
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerRequestRejected);
  record.reason = reason;
  return record;
}

}  // namespace

// ---------------------------------------------------------------- connect

void KeloDirectViewerSession::connect(std::string hostCode, std::string password, std::uint32_t sessionID,
                                      std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic,
                                      UUID logicalOwner, std::optional<UUID> clipboardContext, Completion completion) {
  // Read before the hop: if stopViewer or stop is called while the block still waits, the value no
  // longer matches and connectOnQueue refuses the command.
  const std::uint64_t fence = viewerFence_->value();
  queue_.async([weak = weak_from_this(), hostCode = std::move(hostCode), password = std::move(password), sessionID,
                options, mode, automatic, logicalOwner, clipboardContext, fence,
                completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) {
      // The completion is answered even when the session is gone, so the caller is not left
      // waiting.
      if (completion) completion(GatewayTransportError::notReady);
      return;
    }
    self->connectOnQueue(std::move(hostCode), std::move(password), sessionID, options, mode, automatic, logicalOwner,
                         clipboardContext, fence, std::move(completion));
  });
}

// A negotiation counts as busy for the whole life of its session, not just until the host answers,
// because negotiation_ stays set until endViewer resets it. Pending recoveries, alias or wake
// requests and a busy host side block a new connect as well.
bool KeloDirectViewerSession::viewerBusy() const {
  return recoveryPending_ || devices_->aliasPending() || devices_->wakePending() || negotiation_ ||
         hosts_->busy();
}

// Refusals come first: up to the drawing of the startup id, a return leaves the session's own
// fields as they were. Only then are the owner, revision, startup route and recovery written, and
// beginViewerRequest relies on them.
void KeloDirectViewerSession::connectOnQueue(std::string hostCode, std::string password, std::uint32_t sessionID,
                                             std::optional<PSCViewerOptions> options, SessionRouteMode mode,
                                             bool automatic, UUID logicalOwner, std::optional<UUID> clipboardContext,
                                             std::uint64_t fence, Completion completion) {
  auto done = [&completion](std::error_code error) {
    if (completion) completion(error);
  };
  if (viewerFence_->value() != fence) return done(GatewayTransportError::notReady);
  const auto& accessCode = registration_->accessCode();
  if (!accessCode) {
    diagnose(refusal(KeloControlDiagnostic::Reason::not_registered));
    return done(KeloDirectViewerError::notRegistered);
  }
  if (viewerBusy()) {
    diagnose(refusal(KeloControlDiagnostic::Reason::busy));
    return done(KeloDirectViewerError::busy);
  }
  // An automatic connect needs the observer whatever mode it starts in, so automatic with relay is
  // refused without one, while a plain relay connect is not.
  if ((mode == SessionRouteMode::tcpPunch || automatic) && !punchObserver_) {
    diagnose(refusal(KeloControlDiagnostic::Reason::unsupported_route));
    return done(KeloDirectViewerError::unsupportedRoute);
  }
  // beginViewerRequest makes the same test, but by then the fields below would already be
  // overwritten.
  if (registration_->managedRequired() && mode == SessionRouteMode::relay &&
      (!registration_->managedEpoch() || registration_->needsReconnect()))
    return done(ManagedRelayControlError::notReady);
  auto request = SessionInitRequest::make(*accessCode, hostCode, sessionID, mode, password);
  if (!request) return done(request.error());

  // The startup route's id goes to the host: without randomness the request is refused.
  std::optional<UUID> startupID;
  // For example, an automatic direct connect draws an id when the managed relay is disabled or
  // optional; with it enabled and not optional no id is drawn, and startupRoute_ is reset below.
  if (automatic && mode != SessionRouteMode::relay && (!registration_->managedEnabled() || registration_->managedOptional())) {
    auto drawn = uuids_();
    if (!drawn) return done(KeloDirectViewerError::randomUnavailable);
    startupID = *drawn;
  }

  // value_or evaluates its argument even when options are given, so make must accept these
  // defaults: value() throws on a failed result.
  const PSCViewerOptions streamOptions = options.value_or(PSCViewerOptions::make(0, 30, 2, 0, 8).value());
  hosts_->clearContinuation();
  // Binds the request to this command: beginViewerRequest compares the fence with this revision,
  // and the authorization given to the client does so again.
  logicalRevision_ = fence;
  logicalOwner_ = logicalOwner;
  automaticIDs_ = {sessionID};
  if (startupID)
    startupRoute_ = StartupRoute{lowerUUIDText(*startupID), sessionID, mode, std::nullopt, true};
  else
    startupRoute_.reset();
  if (automatic) {
    // The recovery is built from the first request and the current registration generation;
    // automatic_ is replaced only once that has succeeded.
    auto recovery = AppleAutomaticRecovery::make(logicalOwner_, *request, registration_->generation(),
                                                 SessionRoutePolicy::automatic, *clock_);
    if (!recovery) return done(recovery.error());
    automatic_ = std::move(*recovery);
  } else {
    automatic_.reset();
  }
  auto begun = beginViewerRequest(*request, streamOptions, clipboardContext, std::nullopt, nullptr);
  // Success means that the request was handed to the client, not that it was sent or answered.
  // Later failures reach the user as a published failed state.
  done(begun ? std::error_code() : begun.error());
}

// ---------------------------------------------------------------- the request

GatewayEvent KeloDirectViewerSession::startupEvent(const SessionInitRequest& request) const {
  return KeloViewerMessages::startupEvent(request, startupRoute_, deviceID_);
}

// All checks that can return an error come before recoveryPending_ is cleared, so a refused call
// leaves the current session fields alone. After that point the function succeeds, and trouble is
// reported through requestSent or the timer.
std::expected<void, std::error_code> KeloDirectViewerSession::beginViewerRequest(
    const SessionInitRequest& request, const PSCViewerOptions& options, std::optional<UUID> clipboardContext,
    std::optional<GatewayEvent> event, std::shared_ptr<AppleAutomaticRecoveryPlan> plan) {
  if (viewerFence_->value() != logicalRevision_)
    return std::unexpected(make_error_code(ManagedRelayControlError::notReady));
  const bool managedRoute = request.mode() == SessionRouteMode::relay;
  if (registration_->managedRequired() && managedRoute &&
      (!registration_->managedEpoch() || registration_->needsReconnect()))
    return std::unexpected(make_error_code(ManagedRelayControlError::notReady));
  // A successful result can still hold null; the request then takes the ordinary event path at the
  // end.
  auto managed = makeManagedViewer(request);
  if (!managed) return std::unexpected(managed.error());

  // Nothing could be sent: say so instead of letting a request that never left time out.
  auto* client = registration_->client();
  if (!client) return std::unexpected(make_error_code(GatewayTransportError::notReady));

  recoveryPending_ = false;
  // The timer and the send callback carry this number, and endViewer raises it again, which turns
  // both into no-ops for a session that has ended.
  const std::uint64_t generation = ++sessionGeneration_;
  options_ = options;
  managedViewer_ = std::move(*managed);
  clipboardContext_ = clipboardContext;
  negotiation_.emplace(request, e2e_, clock_);

  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerRequested);
  record.sessionID = request.sessionID();
  record.destinationCode = request.hostNumber();
  record.route = request.mode();
  diagnose(record);
  publish(KeloDirectViewerState::negotiating(request.hostCode(), request.sessionID()));

  // The managed limit wins over the password: a managed request with a password gets
  // negotiationManaged, and an unmanaged one with an empty pskHex gets negotiationWithoutPassword.
  const DispatchDuration limit = managedViewer_                ? timing_.negotiationManaged
                                 : request.pskHex().empty() ? timing_.negotiationWithoutPassword
                                                            : timing_.negotiationWithPassword;
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(limit, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (self && self->sessionGeneration_ == generation) self->failSession("session_init_timeout");
  });

  // Checked by the gateway client right before the bytes leave.
  auto authorization = [fence = viewerFence_, revision = logicalRevision_, plan] {
    // Works on captured copies rather than on the session, so a stopViewer call blocks the send at
    // once, even before its teardown has run on the queue. A recovery plan must also still be in
    // scope.
    return fence->value() == revision && (!plan || plan->scopeValid());
  };
  auto sent = hop([generation](KeloDirectViewerSession& self, std::error_code error) {
    self.requestSent(generation, error);
  });
  if (managedViewer_) {
    // A missing event stays missing here; only the ordinary path fills it in with the startup
    // event.
    client->requestManagedViewer(request, std::move(event), std::move(authorization), std::move(sent));
    return {};
  }
  GatewayEvent outgoing = event ? std::move(*event) : startupEvent(request);
  client->send(std::move(outgoing), std::move(authorization), plan != nullptr, std::move(sent));
  return {};
}

void KeloDirectViewerSession::requestSent(std::uint64_t generation, std::error_code error) {
  if (!error || sessionGeneration_ != generation) return;
  // Once the negotiation is active, or media or a punch route exists, the session has moved past
  // the request, so a late send error must not end it.
  if ((negotiation_ && negotiation_->active()) || media_ || punchRoute_) return;
  if (error == ManagedRelayControlError::notReady) {
    // Marked before failing, so that later relay requests are refused while management is
    // required.
    registration_->markNeedsReconnect();
    failSession("managed_session_unavailable_reconnect");
    return;
  }
  failSession("session_init_send_failed");
}

// ---------------------------------------------------------------- teardown

void KeloDirectViewerSession::failSession(const std::string& reason) {
  if (reason == "session_init_timeout") {
    KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerTimeout);
    record.reason = KeloControlDiagnostic::Reason::session_init_timeout;
    diagnose(record);
  }
  // Teardown precedes publishing, so a listener that hears of the failure finds the session fields
  // already cleared.
  endViewer(true, false);
  publish(KeloDirectViewerState::failed(reason));
}

// notifyPeer decides whether the other side is told. preservingAutomatic keeps the fence, the
// recovery and its ids, so the next attempt can run under the same logicalRevision_; without it
// the fence advances and requests not yet sent lose their authorization. The notices need
// negotiation_ and the managed viewer, so they come before the resets.
void KeloDirectViewerSession::endViewer(bool notifyPeer, bool preservingAutomatic) {
  if (!preservingAutomatic) {
    viewerFence_->advance();
    if (automatic_) {
      automatic_->clear();
      automatic_.reset();
    }
    automaticIDs_.clear();
    recoveryPending_ = false;
    recoveryAcknowledged_ = false;
  }
  if (negotiation_ && callbacks_.onInputState) callbacks_.onInputState(negotiation_->request().sessionID(), 0, false);
  // A managed viewer is closed through the client even when the peer is not to be told; the flag
  // is passed along. The separate session end is for unmanaged sessions only.
  if (auto managed = std::exchange(managedViewer_, nullptr)) {
    if (auto* client = registration_->client()) client->closeManagedViewer(managed->request(), notifyPeer);
    managed->stop();
  } else if (notifyPeer && negotiation_ && registration_->client()) {
    sendSessionEnd(negotiation_->request(), KeloViewerMessages::viewerClosedReason);
  }
  ++sessionGeneration_;
  if (viewerAuthentication_) {
    (void)viewerAuthentication_->claimKey();  // a discarded ticket can no longer be taken
    viewerAuthentication_.reset();
  }
  if (auto route = std::exchange(punchRoute_, nullptr)) {
    // Cancelled first, then given to the drain, which holds it weakly and lets shutdown wait until
    // its last owner has let go.
    route->cancel();
    released(route);
  }
  // The record belongs to the session that ends here; a recovery starts under a new session id.
  startupRoute_.reset();
  cancelTimer();
  closeMedia();
  negotiation_.reset();
  candidates_.clear();
  port_ = 0;
  options_.reset();
  textCommitSupported_ = false;
  relay_.reset();
  clipboardContext_.reset();
}

void KeloDirectViewerSession::sendSessionEnd(const SessionInitRequest& request, std::string_view reason) {
  // Fire and forget: a refused or failed send changes nothing here.
  registration_->send(request.endEvent(reason), [] { return true; }, false, [](std::error_code) {});
}

// Renewing the scopes and raising mediaGeneration_ separates work of the closed media from that of
// the next. Media and pipeline leave their members before being stopped, so the members are
// already null during the stop calls.
void KeloDirectViewerSession::closeMedia() {
  channels_->close();
  inputSends_->renewScope();
  keyframeRequests_->renewScope();
  displayRequests_->renewScope();
  permissionMask_ = 0;
  ++mediaGeneration_;
  streaming_ = false;
  if (auto media = std::exchange(media_, nullptr)) {
    media->stop();
    released(media);
  }
  if (auto pipeline = std::exchange(pipeline_, nullptr)) {
    pipeline->stop();
    released(pipeline);
  }
}

void KeloDirectViewerSession::cancelTimer() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

// ---------------------------------------------------------------- stop commands

void KeloDirectViewerSession::stopViewer() {
  viewerFence_->advance();
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Alias requests are failed as cancelled, because here the user ended them; the gateway paths
    // use unavailable instead.
    self->devices_->failAliases(GatewayAliasError::cancelled);
    self->endViewer(true, false);
    // A needed reconnect outranks the access code, since ready would hide that managed sessions
    // are unavailable. With neither, nothing is published.
    if (self->registration_->needsReconnect())
      self->publish(KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
    else if (const auto& accessCode = self->registration_->accessCode())
      self->publish(KeloDirectViewerState::ready(*accessCode));
  });
}

void KeloDirectViewerSession::stop() {
  viewerFence_->advance();
  queue_.async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stopGatewayState();
  });
}

}  // namespace velmora
