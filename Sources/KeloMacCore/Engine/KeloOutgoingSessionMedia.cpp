/*
 * Runs one media attempt at a time for the outgoing viewer session, from choosing an address or
 * adopting a punched connection to streaming, failure or the next address, and carries the
 * viewer's commands to the live transport. Each attempt opens the side channels, starts a decode
 * pipeline, then builds and starts a transport whose callbacks carry a stamp of the attempt. Most
 * callbacks hop to the session's queue and are dropped there once the stamp is out of date, while
 * video goes straight to the pipeline. Commands may come from other threads, so they hop to the
 * same queue and check the session state again there before touching the transport.
 */
#include "KeloMacCore/Engine/KeloOutgoingSession.hpp"

#include "KeloMacCore/Engine/KeloViewerChannels.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

// The size passed to both forms of the transport's start, whether the connection is adopted or
// dialled.
constexpr int helloWidth = 1280;
constexpr int helloHeight = 720;
constexpr double startupRouteTimeout = 2.5;
constexpr double defaultStartupTimeout = 8.0;

// The host action result the engine reports itself when its request could not be sent.
constexpr std::uint32_t hostActionSendFailed = 5;

std::error_code transportError(PSCViewerTransportError error) { return make_error_code(error); }
std::error_code dataError(PSCDataError error) { return pscErrorCode(error); }

}  // namespace

// What every callback of one media attempt carries by value.
struct KeloOutgoingSession::MediaAttempt {
  // Both generations are compared with the session's own counters in attemptCurrent, so a callback
  // from an earlier request or an earlier address of the same request is told apart.
  std::uint64_t sessionGeneration = 0;
  std::uint64_t mediaGeneration = 0;
  // The logical revision at the start of the attempt. The transport's authorization compares the
  // fence with this copy, so it needs nothing from the session object.
  std::uint64_t revision = 0;
  // A copy, so late callbacks still have the session ID and route to report when negotiation_ has
  // changed or gone.
  SessionInitRequest request;
  UUID audioOwner;
};

// The generations catch work of a replaced attempt. The fence catches a stop that another thread
// has announced but the queue has not yet handled, when both generations still match.
bool KeloOutgoingSession::attemptCurrent(const MediaAttempt& attempt) const {
  return attempt.sessionGeneration == sessionGeneration_ && attempt.mediaGeneration == mediaGeneration_ &&
         fence_->value() == logicalRevision_;
}

void KeloOutgoingSession::diagnoseMedia(KeloControlDiagnostic::Phase phase, const SessionInitRequest& request) {
  KeloControlDiagnostic diagnostic(phase);
  diagnostic.sessionID = request.sessionID();
  diagnostic.route = request.mode();
  diagnose(diagnostic);
}

// ---------------------------------------------------------------- candidate start

void KeloOutgoingSession::beginCandidate(std::shared_ptr<NominatedPunchConnection> adopting,
                                             std::optional<TCPPunchCandidate> peer) {
  if (fence_->value() != logicalRevision_) return;  // stopped after this was queued
  // The old attempt is closed before anything new is built, because pipeline_ and media_ are
  // overwritten further down.
  closeMedia();
  if (!negotiation_ || !options_) return failSession("route_endpoints_exhausted");
  const SessionInitRequest request = negotiation_->request();
  const std::uint32_t sid = request.sessionID();

  std::string host;
  // An adopted connection is already made, so the peer's address serves only the published state
  // here; port_ still takes the peer's port.
  if (adopting) {
    if (!peer) return failSession("route_endpoints_exhausted");
    port_ = peer->port;
    host = peer->ip;
  } else {
    // A punched route never dials from the list.
    if (candidates_.empty() || request.mode() == SessionRouteMode::tcpPunch) {
      return failSession("route_endpoints_exhausted");
    }
    // The address leaves the list before it is dialled, so a failure moves on rather than
    // repeating it. With A and B listed, the first attempt dials A and leaves B; if A fails before
    // streaming, mediaFailed may call back here for B, and after B the list is empty and promotion
    // or recovery is next.
    host = candidates_.front();
    candidates_.erase(candidates_.begin());
  }

  auto owner = uuids_();
  if (!owner) return failSession("media_invalid_endpoint");
  const MediaAttempt attempt{sessionGeneration_, mediaGeneration_, logicalRevision_, request, *owner};
  // The channels get a check rather than a fixed answer: it turns false when the session object is
  // gone, the attempt is replaced or the fence advances.
  const bool opened = channels_->open(sid, clipboardContext_, attempt.audioOwner, [weak = weak_from_this(), attempt] {
    auto self = weak.lock();
    return self && self->attemptCurrent(attempt);
  });
  if (!opened) return failSession("media_invalid_endpoint");

  // The session owns the pipeline, so the pipeline's callbacks hold the session weakly; a strong
  // capture would keep both alive in a cycle.
  pipeline_ = AppleVideoPipeline::create(
      queue_,
      [weak = weak_from_this(), attempt](AppleDecodedVideoFrame frame) {
        if (auto self = weak.lock()) self->mediaFrame(attempt, frame);
      },
      [weak = weak_from_this(), queue = queue_, attempt] {
        // media_ is looked up when the hop runs, not captured, because the pipeline is created and
        // started before the transport exists.
        queue.async([weak, attempt] {
          auto self = weak.lock();
          if (self && self->attemptCurrent(attempt) && self->media_) self->media_->requestKeyframe();
        });
      },
      pipelineOptions_ ? pipelineOptions_() : AppleVideoPipelineOptions{});
  pipeline_->start();

  // The transport's seven callbacks; each holds the session weakly.
  const std::weak_ptr<KeloOutgoingSession> weak = weak_from_this();
  const DispatchQueue& queue = queue_;
  const auto& fence = fence_;
  const auto& pipeline = pipeline_;
  // The channels hear of the state, the permissions and the file clipboard on the transport's thread.
  const KeloViewerChannels::TransportHooks hooks = channels_->transportHooks();
  PSCViewerTransport::Callbacks callbacks;
  // The channels' hook runs at once on the calling thread, ahead of the hop. The state is then
  // copied into the queued block, since the reference need not outlive the callback.
  callbacks.onState = [weak, queue, attempt, hook = hooks.state](const PSCViewerTransportState& state) {
    hook(state);
    queue.async([weak, attempt, state] {
      if (auto self = weak.lock()) self->mediaState(attempt, state);
    });
  };
  // The pipeline drops work of a stopped generation itself, so video needs no hop and no fence.
  callbacks.onVideo = [pipeline = std::weak_ptr<AppleVideoPipeline>(pipeline)](PSCVideoAccessUnit unit) {
    if (auto target = pipeline.lock()) target->submit(std::move(unit));
  };
  callbacks.onInfo = [weak, queue, attempt](const PSCStreamInfo& info) {
    queue.async([weak, attempt, info] {
      auto self = weak.lock();
      if (!self || !self->attemptCurrent(attempt)) return;
      if (self->callbacks_.onInfo) self->callbacks_.onInfo(info);
      if (self->callbacks_.onSessionInfo) self->callbacks_.onSessionInfo(attempt.request.sessionID(), info);
    });
  };
  callbacks.onMessage = [weak, queue, attempt](const PSCTCPMessage& message) {
    queue.async([weak, attempt, message] {
      if (auto self = weak.lock()) self->mediaMessage(attempt, message);
    });
  };
  callbacks.onPermission = [weak, queue, attempt, hook = hooks.permission](std::uint32_t mask) {
    hook(mask);
    queue.async([weak, attempt, mask] {
      if (auto self = weak.lock()) self->mediaPermission(attempt, mask);
    });
  };
  callbacks.onFileClipboardMessage = hooks.fileClipboardMessage;
  // Captures the shared fence and the revision by value, so it can be asked off the queue. It
  // turns false as soon as advanceFence moves the value on, before the queue gets to the stop
  // itself.
  callbacks.authorization = [fence, revision = attempt.revision] { return fence->value() == revision; };
  PSCViewerTransportTiming timing;
  if (mediaTiming_) mediaTiming_(timing);
  media_ = PSCViewerTransport::make(std::move(callbacks), std::move(timing));
  // The channels get the transport before it is started, so they already hold it when its first
  // state reaches their hook.
  channels_->attach(media_);

  publish(KeloDirectViewerState::connecting(host, port_));
  diagnoseMedia(KeloControlDiagnostic::Phase::mediaConnecting, request);

  SessionE2EStore& store = e2e_ ? *e2e_ : SessionE2EStore::shared();
  SecretBytes root = store.secret(sid, false);
  // No media connection is ever opened without end-to-end keys.
  if (root.empty()) return failSession("encryption_required");
  store.retain(sid, false, SessionE2EStore::mediaRetention);

  // Both codes were checked as nine-digit texts when the request was made.
  const std::uint32_t client = request.viewerNumber();
  const std::uint32_t hostCode = request.hostNumber();
  auto ticket = viewerAuthentication_;

  std::expected<void, PSCViewerTransportStartError> started;
  if (adopting) {
    started = media_->start(*adopting, client, hostCode, sid, *options_, helloWidth, helloHeight, ticket,
                            std::move(root));
  } else {
    // Only a direct attempt of the session the startup route was recorded for gets the limit of
    // 2.5; the relay, or a session with another ID, keeps 8.0. The shorter limit brings the
    // failure, and with it a possible promotion to the relay, sooner.
    const bool shortened = request.mode() == SessionRouteMode::direct && startupRoute_ && startupRoute_->sid == sid;
    // The relay is copied for this attempt, which leaves relay_ in place for a later address.
    std::optional<RelayConnection> relay;
    if (relay_) relay = *relay_;
    started = media_->start(host, port_, client, sid, *options_, helloWidth, helloHeight, std::move(relay), hostCode,
                            ticket, std::move(root), shortened ? startupRouteTimeout : defaultStartupTimeout);
  }
  // A start refused outright fails the session here without trying the addresses that remain,
  // unlike a failure reported later through mediaState.
  if (!started) failSession("media_invalid_endpoint");
}


// ---------------------------------------------------------------- media callbacks

void KeloOutgoingSession::mediaFrame(const MediaAttempt& attempt, const AppleDecodedVideoFrame& frame) {
  // Frames decoded before the streaming state has been handled on the queue are dropped, so the
  // application does not see a picture ahead of that state.
  if (!attemptCurrent(attempt) || !streaming_) return;
  // Automatic recovery hears of the frame before the application does, and only for frames that
  // passed the check above.
  if (automatic_) automatic_->presented(attempt.request.sessionID());
  if (callbacks_.onFrame) callbacks_.onFrame(frame);
  if (callbacks_.onSessionFrame) callbacks_.onSessionFrame(attempt.request.sessionID(), frame);
}

// Acts on two kinds of state, streaming and failed; the others end here without a published state.
void KeloOutgoingSession::mediaState(const MediaAttempt& attempt, const PSCViewerTransportState& state) {
  if (!attemptCurrent(attempt)) return;
  using Kind = PSCViewerTransportState::Kind;
  if (state.kind == Kind::streaming) {
    diagnoseMedia(KeloControlDiagnostic::Phase::mediaStreaming, attempt.request);
    streaming_ = true;
    channels_->streaming();
    return publish(KeloDirectViewerState::streaming(state.welcome));
  }
  if (state.kind != Kind::failed) return;
  if (endGrace_) return;  // already holding this session's close

  // The host ending a session closes its socket, which usually gets here before the gateway
  // brings its "session.end": a streaming session's close waits a moment for that end, so that an
  // end the host meant reads as an end rather than as a loss to recover from.
  const std::string& reason = state.reason;
  // Three exact reasons and three prefixes count as a closed socket. The colon and space matter:
  // "tcp: reset" matches, while "tcp_auth_failed" does not and goes to mediaFailed without a wait.
  const bool closed = reason == "peer_closed" || reason == "tcp_cancelled" || reason == "adopted_socket_closed" ||
                      reason.starts_with("tcp: ") || reason.starts_with("receive: ") || reason.starts_with("send: ");
  if (streaming_ && closed) {
    // The wait is tied to the request by its generation, so a timer left from an earlier request
    // does nothing. With the default grace of 1500 ms, a close at 10.0 s reaches mediaFailed at
    // 11.5 s if nothing ends the session first.
    const std::uint64_t generation = sessionGeneration_;
    endGrace_ = std::make_unique<DispatchTimer>(queue_);
    endGrace_->schedule(timing_.endGrace, [weak = weak_from_this(), generation, request = attempt.request, reason] {
      auto self = weak.lock();
      if (!self || self->sessionGeneration_ != generation || !self->endGrace_) return;
      self->endGrace_.reset();
      // A stop already on its way ends this session; the close is no failure of its own.
      if (self->fence_->value() != self->logicalRevision_) return;
      self->mediaFailed(request, reason);
    });
    return;
  }
  mediaFailed(attempt.request, reason);
}

// Tries the ways on in order: the next listed address, then promotion or recovery, then the
// failure of the session.
void KeloOutgoingSession::mediaFailed(const SessionInitRequest& request, const std::string& reason) {
  diagnoseMedia(KeloControlDiagnostic::Phase::mediaFailed, request);
  // A ticket whose key a socket claimed, or that expired, cannot authenticate another socket.
  const bool ticketUsable = !viewerAuthentication_ || viewerAuthentication_->pending();
  // Another address is tried only before streaming has begun. A refused authentication also skips
  // the rest of the list, however many addresses remain.
  if (reason != "tcp_auth_failed" && ticketUsable && !streaming_ && !candidates_.empty()) {
    return beginCandidate(nullptr, std::nullopt);
  }
  // Promotion before streaming, else recovery of a lost or timed-out connection.
  if (continueAfterMediaFailure(reason)) return;
  failSession("media: " + reason);
}

void KeloOutgoingSession::mediaMessage(const MediaAttempt& attempt, const PSCTCPMessage& message) {
  if (!attemptCurrent(attempt)) return;
  switch (message.type) {
    case PSCMessageType::audio:
    case PSCMessageType::file:
    case PSCMessageType::clipboard:
      channels_->receive(message);
      return;
    case PSCMessageType::hostActionResult:
    {
      if (message.channel != PSCChannel::control) return;
      const auto result = PSCViewerWire::hostActionResult(message.body);
      // Only the answer to the latest request counts. If requests 7 and 8 go out in quick
      // succession, the answer to 7 is dropped and the answer to 8 is reported.
      if (!result || result->request != hostActionRequest_ || !onHostResult_) return;
      onHostResult_(result->action, result->result);
      return;
    }
    default:
      return;
  }
}

void KeloOutgoingSession::mediaPermission(const MediaAttempt& attempt, std::uint32_t mask) {
  if (!attemptCurrent(attempt)) return;
  const std::uint32_t old = permissionMask_;
  // Picks out the bits that were set and no longer are. Going from binary 011 to 101 leaves 010, a
  // withdrawn right, so recovery is dropped; going from 001 to 101 leaves 0 and keeps it.
  if (old & ~mask) {
    // A withdrawn right is never resumed automatically.
    if (automatic_) automatic_->clear();
    automatic_.reset();
  }
  // Runs only on the change from having the input right to lacking it, and renews the scope of the
  // budget that sendInput reserves from.
  if ((old & PSCViewerWire::inputPermission) && !(mask & PSCViewerWire::inputPermission)) inputSends_->renewScope();
  // Stored before the channels and the application are told, so a queued command that follows is
  // judged by the new mask.
  permissionMask_ = mask;
  const std::uint32_t sid = attempt.request.sessionID();
  channels_->permission(mask);
  if (callbacks_.onInputState) callbacks_.onInputState(sid, mask, textCommitSupported_);
}

// ---------------------------------------------------------------- viewer commands

void KeloOutgoingSession::sendInput(Bytes body, Completion completion) {
  // Checked on the caller's thread, so a body that cannot be sent takes no room in the budget and
  // no place on the queue.
  if (!PSCViewerWire::isSendableInput(body)) {
    if (completion) completion(transportError(PSCViewerTransportError::invalidInput));
    return;
  }
  // Room is reserved before the hop, which bounds the input waiting on the queue as well as in the
  // transport. From here the result goes through the ticket; only a refused reservation calls the
  // completion directly.
  auto ticket = inputSends_->reserve(static_cast<std::int64_t>(body.size()),
                                     transportError(PSCViewerTransportError::notStreaming), completion);
  if (!ticket) {
    if (completion) completion(transportError(PSCViewerTransportError::queueLimit));
    return;
  }
  queue_.async([weak = weak_from_this(), ticket, body = std::move(body)]() mutable {
    const auto notStreaming = transportError(PSCViewerTransportError::notStreaming);
    auto self = weak.lock();
    // The session may have stopped or lost its transport between the reservation and this block,
    // so everything is checked again here.
    if (!self || !ticket->current() || !self->streaming_ || !self->media_) return ticket->complete(notStreaming);
    self->media_->sendInput(std::move(body), [ticket, notStreaming](std::error_code result) {
      // A ticket that went out of date during the send reports notStreaming, even if the transport
      // reported success.
      ticket->complete(ticket->current() ? result : notStreaming);
    });
  });
}

void KeloOutgoingSession::requestInputBackend(bool hardware) {
  queue_.async([weak = weak_from_this(), hardware] {
    auto self = weak.lock();
    if (!self) return;
    const std::uint32_t action = hardware ? PSCViewerWire::hardwareInputBackend : PSCViewerWire::eventInputBackend;
    // Success is not reported here, because the host's own answer arrives later through
    // mediaMessage. A failure hops back to the queue, where onHostResult_ is read and replaced.
    auto report = [weak, action](std::error_code result) {
      if (!result) return;
      auto self = weak.lock();
      if (!self) return;
      self->queue_.async([weak, action] {
        if (auto self = weak.lock(); self && self->onHostResult_) self->onHostResult_(action, hostActionSendFailed);
      });
    };
    // Already on the queue, so the refusal is reported directly. Input permission is needed as
    // well as a running stream.
    if (!self->streaming_ || !self->media_ || !(self->permissionMask_ & PSCViewerWire::inputPermission)) {
      if (self->onHostResult_) self->onHostResult_(action, hostActionSendFailed);
      return;
    }
    // Never 0: 0 is no request at all.
    self->hostActionRequest_ = self->hostActionRequest_ == UINT32_MAX ? 1 : self->hostActionRequest_ + 1;
    // The number is stored before the request goes out, so mediaMessage can match the answer
    // whenever it comes.
    self->media_->requestHostAction(action, self->hostActionRequest_, report);
  });
}

void KeloOutgoingSession::requestKeyframe() {
  // A keyframe request has no completion, so one that finds no room in its budget is dropped
  // silently.
  auto ticket = keyframeRequests_->reserve(4, dataError(PSCDataError::stale), {});
  if (!ticket) return;
  queue_.async([weak = weak_from_this(), ticket] {
    auto self = weak.lock();
    if (self && ticket->current() && self->media_) self->media_->requestKeyframe();
    // The ticket is completed whether or not a request went out.
    ticket->complete();
  });
}

void KeloOutgoingSession::selectDisplay(int index, Completion completion) {
  // Display changes have a budget of their own, so waiting input or keyframe requests do not use
  // up their room.
  auto ticket = displayRequests_->reserve(12, dataError(PSCDataError::stale), completion);
  if (!ticket) {
    if (completion) completion(transportError(PSCViewerTransportError::queueLimit));
    return;
  }
  queue_.async([weak = weak_from_this(), ticket, index] {
    auto self = weak.lock();
    // The fence is checked here as well, so a display change queued before a stop is refused even
    // while streaming_ is still true.
    if (!self || !ticket->current() || !self->streaming_ || self->fence_->value() != self->logicalRevision_ ||
        !self->media_) {
      return ticket->complete(transportError(PSCViewerTransportError::notStreaming));
    }
    self->media_->selectDisplay(index, [ticket](std::error_code result) {
      // The transport's own refusal of its control budget is queueLimit, as ours is.
      ticket->complete(ticket->current() ? result : dataError(PSCDataError::stale));
    });
  });
}

// The completion runs on the session's queue, and gets no value when no attempt currently holds a
// pipeline.
void KeloOutgoingSession::videoSnapshot(std::function<void(std::optional<AppleVideoPipelineSnapshot>)> completion) {
  queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self || !completion) return;
    if (!self->pipeline_) return completion(std::nullopt);
    completion(self->pipeline_->snapshot());
  });
}

void KeloOutgoingSession::setOnHostResult(std::function<void(std::uint32_t, std::uint32_t)> onHostResult) {
  // The handler is replaced on the queue because it is read there, so a result handled before this
  // block runs still goes to the old one. An empty function turns reporting off, as each use tests
  // it first.
  queue_.async([weak = weak_from_this(), onHostResult = std::move(onHostResult)]() mutable {
    if (auto self = weak.lock()) self->onHostResult_ = std::move(onHostResult);
  });
}

}  // namespace velmora
