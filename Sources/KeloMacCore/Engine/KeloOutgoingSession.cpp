/*
 * Runs one viewer session from the connect request through negotiation to the chosen route, and
 * tears it down again. connect() hops to the queue, where the request is checked and sent; gateway
 * events then drive a negotiation machine, and an acceptance starts a punch, a direct dial or a
 * relay dial. Two counters keep late work out: the fence marks the whole logical session and is
 * advanced by a full end, while the session generation marks a single request and moves at its
 * start and end. Failures and ends pass through endViewer() before their state is published.
 */
#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"

#include <cctype>
#include <utility>

#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Engine/KeloViewerGateway.hpp"
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"
#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Platform/PeerText.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

// Used for the startup route's id. The cast to unsigned char is needed because std::tolower is
// undefined for negative values.
std::string lowerUUIDText(const UUID& id) {
  std::string text = id.string();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

KeloControlDiagnostic refusal(KeloControlDiagnostic::Reason reason) {
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerRequestRejected);
  record.reason = reason;
  return record;
}

}  // namespace

// The session has to be owned by a shared_ptr from the start, because the queue and timer
// callbacks use weak_from_this().
std::shared_ptr<KeloOutgoingSession> KeloOutgoingSession::make(Configuration configuration) {
  return std::make_shared<KeloOutgoingSession>(Key{}, std::move(configuration));
}

KeloOutgoingSession::KeloOutgoingSession(Key, Configuration configuration)
    : queue_(std::move(configuration.queue)),
      gateway_(std::move(configuration.gateway)),
      channels_(std::move(configuration.channels)),
      callbacks_(std::move(configuration.callbacks)),
      timing_(configuration.timing),
      deviceID_(std::move(configuration.deviceID)),
      defaultApprovalPassword_(std::move(configuration.defaultApprovalPassword)),
      punchObserver_(std::move(configuration.punchObserver)),
      punchTiming_(configuration.punchTiming),
      mediaTiming_(std::move(configuration.mediaTiming)),
      pipelineOptions_(std::move(configuration.pipelineOptions)),
      relayNodes_(std::move(configuration.relayNodes)),
      relayNodePort_(configuration.relayNodePort),
      clock_(configuration.clock ? configuration.clock : &SystemClock::shared()),
      e2e_(configuration.e2e),
      uuids_(configuration.uuids ? std::move(configuration.uuids) : UUID::random),
      inputSends_(OutboundQueueBudget::make(64, 262'144)),
      keyframeRequests_(OutboundQueueBudget::make(1, 4)),
      displayRequests_(OutboundQueueBudget::make(8, 96)) {}

// Nothing is published and nobody is told: a polite end is end()'s work, which the engine runs
// before it lets go.
KeloOutgoingSession::~KeloOutgoingSession() {
  // Advanced first: a pending send authorization shares the fence, not the session, and from here
  // on refuses to let its bytes leave.
  fence_->advance();
  if (automatic_) automatic_->clear();
  timer_.reset();
  if (media_) media_->stop();
  if (pipeline_) pipeline_->stop();
}

std::uint64_t KeloOutgoingSession::uptimeNanos() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count());
}

void KeloOutgoingSession::publish(const KeloDirectViewerState& state) {
  if (callbacks_.onState) callbacks_.onState(withFileFinalization(state, *this));
}

std::shared_ptr<const PSCFileTreeFinalization> KeloOutgoingSession::takeFileFinalization() {
  return channels_->takeFileFinalization();
}

KeloDirectViewerState withFileFinalization(KeloDirectViewerState state, KeloOutgoingSession& session) {
  using Case = KeloDirectViewerState::Case;
  // A session that ends without recovering still owes the user its unconfirmed commit.
  if (state.kind == Case::ended || state.kind == Case::failed || state.kind == Case::stopped ||
      state.kind == Case::ready) {
    // A state that already carries a finalization keeps it, and the channels are then not asked
    // for theirs.
    if (!state.fileFinalization) state.fileFinalization = session.takeFileFinalization();
  }
  return state;
}

void KeloOutgoingSession::diagnose(const KeloControlDiagnostic& diagnostic) {
  if (callbacks_.onDiagnostic) callbacks_.onDiagnostic(diagnostic);
}

// ---------------------------------------------------------------- connect

void KeloOutgoingSession::connect(std::string hostCode, std::string password, std::uint32_t sessionID,
                                  std::optional<PSCViewerOptions> options, SessionRouteMode mode, bool automatic,
                                  UUID logicalOwner, std::optional<UUID> clipboardContext, Completion completion) {
  // Read on the caller's side, before the hop. If end() runs between this call and the queued
  // block, the fence has moved on and connectOnQueue() refuses, so a cancelled connect cannot
  // start late.
  const std::uint64_t fence = fence_->value();
  queue_.async([weak = weak_from_this(), hostCode = std::move(hostCode), password = std::move(password), sessionID,
                options, mode, automatic, logicalOwner, clipboardContext, fence,
                completion = std::move(completion)]() mutable {
    // The queued block does not keep the session alive, but the caller still gets its completion,
    // with notReady, when the session is gone.
    auto self = weak.lock();
    if (!self) {
      if (completion) completion(GatewayTransportError::notReady);
      return;
    }
    self->connectOnQueue(std::move(hostCode), std::move(password), sessionID, options, mode, automatic, logicalOwner,
                         clipboardContext, fence, std::move(completion));
  });
}

void KeloOutgoingSession::connectOnQueue(std::string hostCode, std::string password, std::uint32_t sessionID,
                                         std::optional<PSCViewerOptions> options, SessionRouteMode mode,
                                         bool automatic, UUID logicalOwner, std::optional<UUID> clipboardContext,
                                         std::uint64_t fence, Completion completion) {
  // Captures completion by reference, which is fine only because it is called before this function
  // returns.
  auto done = [&completion](std::error_code error) {
    if (completion) completion(error);
  };
  if (fence_->value() != fence) return done(GatewayTransportError::notReady);
  const auto& accessCode = gateway_->accessCode();
  if (!accessCode) {
    diagnose(refusal(KeloControlDiagnostic::Reason::not_registered));
    return done(KeloDirectViewerError::notRegistered);
  }
  if (held() || (callbacks_.othersBusy && callbacks_.othersBusy())) {
    diagnose(refusal(KeloControlDiagnostic::Reason::busy));
    return done(KeloDirectViewerError::busy);
  }
  // An automatic connect needs the punch observer even when it starts on another route, so a
  // missing observer is refused now and not in the middle of a recovery.
  if ((mode == SessionRouteMode::tcpPunch || automatic) && !punchObserver_) {
    diagnose(refusal(KeloControlDiagnostic::Reason::unsupported_route));
    return done(KeloDirectViewerError::unsupportedRoute);
  }
  // Managed relay is required when it is enabled and not optional. A relay request then needs a
  // current epoch and no pending reconnect; other modes pass this test.
  const bool managedRequired = gateway_->managedEnabled() && !gateway_->managedOptional();
  if (managedRequired && mode == SessionRouteMode::relay && (!gateway_->managedEpoch() || gateway_->needsReconnect()))
    return done(ManagedRelayControlError::notReady);
  // The codes, mode and password are checked while the session is still untouched, so a refusal up
  // to this point leaves its earlier state as it was.
  auto request = SessionInitRequest::make(*accessCode, hostCode, sessionID, mode, password);
  if (!request) return done(request.error());

  // The startup route's id goes to the host: without randomness the request is refused.
  std::optional<UUID> startupID;
  // Only an automatic connect that starts off the relay, with managed relay not required, gets a
  // startup route; otherwise the one from an earlier connect is dropped below.
  if (automatic && mode != SessionRouteMode::relay && !managedRequired) {
    auto drawn = uuids_();
    if (!drawn) return done(KeloDirectViewerError::randomUnavailable);
    startupID = *drawn;
  }

  const PSCViewerOptions streamOptions = options.value_or(PSCViewerOptions::make(0, 30, 2, 0, 8).value());
  if (callbacks_.starting) callbacks_.starting();
  // Takes the fence value from the call, not the present one. Should the starting callback have
  // ended the session, the two differ and beginRequest() refuses.
  logicalRevision_ = fence;
  logicalOwner_ = logicalOwner;
  // Collects the session ids whose keys endViewer() must forget, beginning with this request's.
  automaticIDs_ = {sessionID};
  if (startupID)
    startupRoute_ = StartupRoute{lowerUUIDText(*startupID), sessionID, mode, std::nullopt, true};
  else
    startupRoute_.reset();
  if (automatic) {
    auto recovery = AppleAutomaticRecovery::make(logicalOwner_, *request, gateway_->generation(),
                                                 SessionRoutePolicy::automatic, *clock_);
    if (!recovery) return done(recovery.error());
    automatic_ = std::move(*recovery);
  } else {
    automatic_.reset();
  }
  auto begun = beginRequest(*request, streamOptions, clipboardContext, std::nullopt, nullptr);
  // Success means that the request was begun, not that the host accepted it; the outcome arrives
  // later as a published state.
  done(begun ? std::error_code() : begun.error());
}

// ---------------------------------------------------------------- the request

std::expected<void, std::error_code> KeloOutgoingSession::beginRequest(
    const SessionInitRequest& request, const PSCViewerOptions& options, std::optional<UUID> clipboardContext,
    std::optional<GatewayEvent> event, std::shared_ptr<AppleAutomaticRecoveryPlan> plan) {
  if (fence_->value() != logicalRevision_) return std::unexpected(make_error_code(ManagedRelayControlError::notReady));
  const bool managedRoute = request.mode() == SessionRouteMode::relay;
  const bool managedRequired = gateway_->managedEnabled() && !gateway_->managedOptional();
  if (managedRequired && managedRoute && (!gateway_->managedEpoch() || gateway_->needsReconnect()))
    return std::unexpected(make_error_code(ManagedRelayControlError::notReady));
  // Built before any member changes, so a failure here leaves the running generation and
  // negotiation alone.
  auto managed = makeManagedViewer(request);
  if (!managed) return std::unexpected(managed.error());

  recoveryPending_ = false;
  // Callbacks carry the generation they were made under. A timer armed under generation 4 finds 5
  // after this line and does nothing.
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

  // The managed route decides first, so a managed request with a password still gets the managed
  // limit. Otherwise an empty pskHex selects the limit without a password.
  armTimeout(managedViewer_                ? timing_.negotiationManaged
             : request.pskHex().empty() ? timing_.negotiationWithoutPassword
                                        : timing_.negotiationWithPassword,
             "session_init_timeout");

  // Checked by the gateway client right before the bytes leave.
  auto authorization = [fence = fence_, revision = logicalRevision_, plan] {
    // Compares through the shared fence, so the test still works after the session is destroyed. A
    // recovery request also needs its plan's scope to be valid, while a first request has no plan
    // and rests on the fence alone.
    return fence->value() == revision && (!plan || plan->scopeValid());
  };
  // Without a client nothing leaves; the time limit ends the request.
  if (!gateway_->connected()) return {};
  auto sent = hop([generation](KeloOutgoingSession& self, std::error_code error) { self.requestSent(generation, error); });
  if (managedViewer_) {
    gateway_->requestManagedViewer(request, std::move(event), std::move(authorization), std::move(sent));
    return {};
  }
  // A ready-made event is sent as it is; only without one is the startup event built, with the
  // startup route if there is one.
  GatewayEvent outgoing = event ? std::move(*event) : KeloViewerMessages::startupEvent(request, startupRoute_, deviceID_);
  gateway_->send(std::move(outgoing), std::move(authorization), plan != nullptr, std::move(sent));
  return {};
}

// The timer keeps the bare pointer, so reason must outlive it; the caller in this file passes a
// string literal.
void KeloOutgoingSession::armTimeout(DispatchDuration limit, const char* reason) {
  const std::uint64_t generation = sessionGeneration_;
  timer_ = std::make_unique<DispatchTimer>(queue_);
  timer_->schedule(limit, [weak = weak_from_this(), generation, reason] {
    auto self = weak.lock();
    // A limit that fires after its request was replaced or ended must not fail the current one,
    // hence the comparison with the generation it was armed under.
    if (self && self->sessionGeneration_ == generation) self->failSession(reason);
  });
}

void KeloOutgoingSession::requestSent(std::uint64_t generation, std::error_code error) {
  if (!error || sessionGeneration_ != generation) return;
  // An active negotiation, media or a running punch shows that the session got past its request,
  // so a late send error no longer counts.
  if ((negotiation_ && negotiation_->active()) || media_ || punchRoute_) return;
  if (error == ManagedRelayControlError::notReady) {
    // Marked before the failure is published, so a connect made in response already meets the
    // mark.
    gateway_->markNeedsReconnect();
    failSession("managed_session_unavailable_reconnect");
    return;
  }
  failSession("session_init_send_failed");
}

// ---------------------------------------------------------------- the negotiation

void KeloOutgoingSession::receive(const GatewayEvent& event, std::uint64_t receivedAt) {
  // The managed viewer gets the first look; an event it does not take goes on to the ordinary
  // negotiation.
  if (managedViewer_ && offerManagedViewer(event, receivedAt)) return;
  if (!negotiation_) {
    if (auto record = relayDiagnostic(event, KeloControlDiagnostic::Phase::ignoredWithoutOutgoingSession))
      diagnose(*record);
    return;
  }
  // An error event counts only while the answer is still awaited. Its text is compared in lower
  // case: "Peer Not Registered" gives peer_offline, and any other text, or data that is not a
  // string, gives peer_unavailable.
  if (event.event == "error" && !negotiation_->active() && !negotiation_->finished()) {
    const std::string* text = event.data.asString();
    std::string lowered = text ? *text : std::string();
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    failSession(lowered.find("not registered") != std::string::npos ? "peer_offline" : "peer_unavailable");
    return;
  }
  // The running punch takes the candidate exchange's answers; the negotiation ignores them.
  if (punchRoute_) punchRoute_->receive(event);
  // The event is tried on a copy. On an error negotiation_ keeps its last good state, and
  // failSession() still needs its request to tell the peer; the copy is taken over only after
  // success.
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
  // Taken out now because endViewer() resets the negotiation.
  const std::uint32_t sessionID = negotiation_->request().sessionID();
  switch (result->kind) {
    case SessionNegotiationResult::Case::ignored:
      return;
    case SessionNegotiationResult::Case::rejected: {
      KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionRejected);
      record.sessionID = sessionID;
      record.reason = KeloControlDiagnostic::reasonOrOther(result->reason);
      diagnose(record);
      // The host ended this itself, so it is not told again. The state goes out after the
      // teardown, and the peer's text is escaped before it reaches the user.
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

void KeloOutgoingSession::handleAccepted(const GatewayEvent& event, std::uint64_t receivedAt,
                                         const SessionEndpoint& endpoint) {
  // A copy, because failSession() in the branches below resets the negotiation this request
  // belongs to.
  const SessionInitRequest request = negotiation_->request();
  captureContinuation(event, receivedAt);
  if (const auto fields = SessionNegotiationMachine::object(event.data); fields && startupRoute_)
    startupRoute_->arm(JSONValue(*fields), request, deviceID_, uptimeNanos());
  // Kept for the route that will authenticate with it; endViewer() claims the key if the session
  // ends first.
  viewerAuthentication_ = endpoint.authentication;
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::sessionAccepted);
  record.sessionID = request.sessionID();
  record.route = request.mode();
  diagnose(record);
  // The time limit covered the wait for an answer only. Left running, it would fail the accepted
  // session, whose generation has not changed.
  cancelTimer();
  textCommitSupported_ = endpoint.textCommitSupported;
  candidates_.clear();
  switch (request.mode()) {
    case SessionRouteMode::tcpPunch:
      beginPunch(endpoint);
      return;
    case SessionRouteMode::direct:
      relay_.reset();
      port_ = endpoint.port;
      // A host that appears to sit behind another NAT is first tried over the startup route. If
      // the promotion succeeds, no address is dialled here; if it returns false, the direct dial
      // goes ahead.
      if (KeloViewerMessages::hostBehindOtherNAT(endpoint.publicIP, endpoint.insideIP, gateway_->publicIP()) &&
          promoteStartupRoute())
        return;
      // Every LAN address the host lists, in its order, then its public address.
      candidates_ = endpoint.dialCandidates();
      beginCandidate(nullptr, std::nullopt);
      return;
    case SessionRouteMode::relay:
      // The optionals are dereferenced below, so an acceptance without a host, port or room id
      // ends here.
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
      // The relay is the sole candidate: the host's own addresses are not dialled in this mode.
      candidates_ = {*endpoint.relayHost};
      beginCandidate(nullptr, std::nullopt);
      return;
  }
}

// ---------------------------------------------------------------- teardown

void KeloOutgoingSession::end(bool notifyPeer) { endViewer(notifyPeer, false); }

void KeloOutgoingSession::failSession(const std::string& reason) {
  if (reason == "session_init_timeout") {
    KeloControlDiagnostic record(KeloControlDiagnostic::Phase::viewerTimeout);
    record.reason = KeloControlDiagnostic::Reason::session_init_timeout;
    diagnose(record);
  }
  // Teardown comes first, so the callback that receives the failure sees a session already cleared
  // and can start a new one without finding this one in the way.
  endViewer(true, false);
  publish(KeloDirectViewerState::failed(reason));
}

void KeloOutgoingSession::endViewer(bool notifyPeer, bool preservingAutomatic) {
  // With preservingAutomatic set, only the current request is taken down: the fence, the recovery
  // and the keys remain, so a following request of the same logical session still passes the fence
  // test in beginRequest().
  if (!preservingAutomatic) {
    fence_->advance();
    if (automatic_) {
      automatic_->clear();
      automatic_.reset();
    }
    // The keys of every request of this session go with it: media keeps them for a day, and a
    // viewer left open would otherwise run out of room for new sessions.
    SessionE2EStore& store = e2e_ ? *e2e_ : SessionE2EStore::shared();
    for (const std::uint32_t id : automaticIDs_) store.forget(id, false);
    // The current request's id is forgotten separately, in case it is not in the list.
    if (negotiation_) store.forget(negotiation_->request().sessionID(), false);
    automaticIDs_.clear();
    recoveryPending_ = false;
    recoveryAcknowledged_ = false;
  }
  // Input is reported as off while the negotiation still exists, since the session id comes from
  // it.
  if (negotiation_ && callbacks_.onInputState) callbacks_.onInputState(negotiation_->request().sessionID(), 0, false);
  // A managed session is closed through the gateway whether or not the peer is told; an ordinary
  // one sends an end event only when notifyPeer is set and a client is connected.
  if (auto managed = std::exchange(managedViewer_, nullptr)) {
    gateway_->closeManagedViewer(managed->request(), notifyPeer);
    managed->stop();
  } else if (notifyPeer && negotiation_ && gateway_->connected()) {
    // Fire and forget: a refused or failed send changes nothing here.
    gateway_->send(negotiation_->request().endEvent(KeloViewerMessages::viewerClosedReason), [] { return true; },
                   false, [](std::error_code) {});
  }
  // From here on, timers and send results of the ended request no longer match and are ignored.
  ++sessionGeneration_;
  if (auto grace = std::exchange(endGrace_, nullptr)) grace->cancel();
  if (viewerAuthentication_) {
    (void)viewerAuthentication_->claimKey();  // a discarded ticket can no longer be taken
    viewerAuthentication_.reset();
  }
  // The member is emptied before the release, so anything called back from it finds no punch
  // running. The callback then receives the route itself.
  if (auto route = std::exchange(punchRoute_, nullptr)) {
    route->release();
    if (callbacks_.released) callbacks_.released(route);
  }
  // The startup route stays: the next connect replaces it, and it only ever applies to a request
  // of its own session id.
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

void KeloOutgoingSession::closeMedia() {
  // The channels close before the media and pipeline below are stopped.
  channels_->close();
  inputSends_->renewScope();
  keyframeRequests_->renewScope();
  displayRequests_->renewScope();
  permissionMask_ = 0;
  // Moves separately from the session generation, so media can be closed without ending the
  // request.
  ++mediaGeneration_;
  streaming_ = false;
  bool hadMedia = false;
  // Emptied before stop(), so a second close finds nothing to stop and does not report the media
  // as released twice.
  if (auto media = std::exchange(media_, nullptr)) {
    media->stop();
    if (callbacks_.released) callbacks_.released(media);
    hadMedia = true;
  }
  if (auto pipeline = std::exchange(pipeline_, nullptr)) {
    pipeline->stop();
    if (callbacks_.released) callbacks_.released(pipeline);
    hadMedia = true;
  }
  // The decoder and its frames go once the last holder lets go; a viewer stays open for days.
  if (hadMedia) returnFreedMemorySoon();
}

// Does nothing when no timer is armed, so teardown may call it in any state.
void KeloOutgoingSession::cancelTimer() {
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

}  // namespace velmora
