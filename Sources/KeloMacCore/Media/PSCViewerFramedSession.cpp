/*
 * Runs one viewer attempt at a time over a link: incoming bytes become frames, then whole
 * messages, then callbacks, while outgoing messages are budgeted, framed and written. The send
 * methods reserve a ticket before hopping to the session queue, where state and permissions are
 * checked ahead of the shared send(). end() raises a generation number and renews the budget
 * scopes, so late reads, writes and queued sends can tell that their attempt is over. begin() has
 * to come first, because tick() and the queued sends do nothing useful without a welcome.
 */
#include "KeloMacCore/Media/PSCViewerFramedSession.hpp"

#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Platform/MediaStageTrace.hpp"
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "KeloMacCore/Wire/PSCVideoWire.hpp"

namespace velmora {

namespace {

using Ticket = OutboundQueueBudget::Ticket;
using Limits = PSCViewerTransportLimits;
using Timing = PSCViewerTransportTiming;

std::string protocolReason(std::string_view description) { return "protocol: " + std::string(description); }

std::error_code code(PSCViewerTransportError error) { return make_error_code(error); }
std::error_code notStreaming() { return code(PSCViewerTransportError::notStreaming); }
std::error_code stale() { return pscErrorCode(PSCDataError::stale); }

std::shared_ptr<OutboundQueueBudget> budget(std::int64_t count, std::int64_t bytes) {
  return OutboundQueueBudget::make(count, bytes);
}

}  // namespace

// A class ticket and how the wire result becomes its result.
struct PSCViewerFramedSession::ClassSend {
  // Null for the session's own messages, such as pings and probe answers; both methods below then
  // do nothing.
  std::shared_ptr<Ticket> ticket;
  // When empty, the wire result passes through unchanged. Filled ones replace it with an error if
  // the ticket's scope was renewed while the frame was being written.
  std::function<std::error_code(std::error_code)> result;

  // For refusals before the frame reaches the wire: the error is reported as it is, without
  // passing through `result`.
  void complete(std::error_code error) const {
    if (ticket) ticket->complete(error);
  }
  void finish(std::error_code wireResult) const {
    if (ticket) ticket->complete(result ? result(wireResult) : wireResult);
  }
};

// The session must be owned by a shared_ptr, because queued work and link callbacks reach it
// through weak_from_this().
std::shared_ptr<PSCViewerFramedSession> PSCViewerFramedSession::make(DispatchQueue queue, Callbacks callbacks,
                                                                     PSCViewerTransportTiming timing) {
  return std::make_shared<PSCViewerFramedSession>(Key{}, std::move(queue), std::move(callbacks), std::move(timing));
}

PSCViewerFramedSession::PSCViewerFramedSession(Key, DispatchQueue queue, Callbacks callbacks,
                                               PSCViewerTransportTiming timing)
    : queue_(std::move(queue)),
      clipboardQueue_("velmora.apple.clipboard.send-validation"),
      callbacks_(std::move(callbacks)),
      timing_(std::move(timing)),
      budgets_{budget(128, 262'144), budget(128, 8'388'608), budget(64, 2'097'152), budget(8, 8'388'608),
               budget(4, 4'096),     budget(64, 262'144),    budget(1, 4)} {}

// Runs work on the queue while the session lives.
template <typename Work>
void PSCViewerFramedSession::onQueue(Work work) {
  // Only a weak reference is queued, so pending work does not keep the session alive. Once locked,
  // `self` holds it until the work has run.
  queue_.async([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto self = weak.lock()) work(*self);
  });
}

// ---- the attempt

void PSCViewerFramedSession::begin(std::shared_ptr<PSCViewerLink> link, PSCTCPWire::Welcome welcome,
                                   PSCViewerFraming framing, std::vector<PSCTCPMessage> following,
                                   PSCViewerOptions options) {
  // Sends and callbacks below can end the attempt, which raises generation_. Comparing with this
  // copy after each of them stops the rest of begin() from acting on an attempt that is already
  // torn down.
  const std::uint64_t generation = generation_;
  link_ = std::move(link);
  framing_.emplace(std::move(framing));
  welcome_ = welcome;
  codec_ = static_cast<std::uint8_t>(welcome.codec);
  streamOptions_ = options;
  PSCViewerLink::Reader reader;
  // The session owns the link, so a strong capture here could make the two keep each other alive.
  // The captured generation lets bytes from an old link be recognised after a new attempt has
  // begun.
  reader.onBytes = [weak = weak_from_this(), generation](ByteView bytes) {
    if (auto self = weak.lock()) self->received(generation, bytes);
  };
  reader.onEnd = [weak = weak_from_this(), generation](const std::string& reason) {
    if (auto self = weak.lock()) self->ended(generation, reason);
  };
  link_->read(std::move(reader));

  const std::uint64_t now = timing_.now();
  deadline_ = Timing::after(now, Timing::idleTimeout.count());
  auto ready = PSCViewerWire::ready(welcome.sessionID);
  if (ready) send(PSCMessageType::ready, PSCChannel::control, std::move(*ready), generation, {});
  if (generation != generation_) return;
  send(PSCMessageType::keyframeRequest, PSCChannel::control, PSCViewerWire::keyframeRequest(), generation, {});
  if (generation != generation_) return;
  // The opening request counts towards the spacing rule, so a requestKeyframe() right after
  // begin() is refused.
  lastKeyframe_ = now;
  if (callbacks_.onStreaming) callbacks_.onStreaming(welcome);
  if (generation != generation_) return;
  // Messages that arrived behind the welcome are handled last, so onStreaming runs before any
  // callback they cause.
  if (Outcome outcome = consume(std::move(following), generation); !outcome) fail(outcome.error(), generation);
}

void PSCViewerFramedSession::end() {
  // Raised before anything is torn down, so that reads and writes still in flight no longer match
  // the attempt.
  ++generation_;
  for (const auto& budget : {budgets_.input, budgets_.wire, budgets_.file, budgets_.clipboard, budgets_.fileClipboard,
                             budgets_.control, budgets_.keyframe}) {
    // Tickets from the old scope stop being current, which keeps sends already waiting on the
    // queue from going out under the next attempt.
    budget->renewScope();
  }
  link_.reset();
  if (framing_) framing_->close();
  framing_.reset();
  welcome_.reset();
  streamInfo_.reset();
  streamOptions_.reset();
  // Writes still outstanding do not decrement this later: written() returns early when the
  // generation differs, so the next attempt counts from zero.
  pendingSends_ = 0;
  permissionRevision_.reset();
  lastKeyframe_ = 0;
  // The next attempt holds no rights until a permissions message grants them.
  permissions_ = 0;
  clipboardSendBusy_ = false;
}

// The first failure of an attempt wins: end() raises the generation, so later calls with the old
// number return here. The callback runs after the teardown and therefore finds the session already
// cleared.
void PSCViewerFramedSession::fail(const std::string& reason, std::uint64_t generation) {
  if (generation != generation_) return;
  end();
  if (callbacks_.onFailed) callbacks_.onFailed(reason);
}

void PSCViewerFramedSession::tick(std::uint64_t now) {
  if (!welcome_) return;
  const std::uint64_t generation = generation_;
  // begin() and each accepted read move the deadline forward. The comparison is strict, so a tick
  // exactly at the deadline does not yet time out.
  if (now > deadline_) return fail("media_timeout", generation);
  if (now - lastPing_ >= static_cast<std::uint64_t>(Timing::pingInterval.count())) {
    send(PSCMessageType::probe, PSCChannel::control, PSCViewerWire::ping(now / 1000), generation, {});
    // If the ping ended the attempt, the ping time is left alone.
    if (generation != generation_) return;
    lastPing_ = now;
  }
}

// ---- receive path

void PSCViewerFramedSession::received(std::uint64_t generation, ByteView bytes) {
  if (generation != generation_) return;
  if (!inScope()) return fail("relay_scope_revoked", generation);
  deadline_ = Timing::after(timing_.now(), Timing::idleTimeout.count());
  // Taken before the bytes are opened, so the stage reported for video in handle() includes
  // opening, reassembly and parsing.
  readAt_ = std::chrono::steady_clock::now();
  auto frames = framing_->open(bytes);
  if (!frames) return fail(frames.error(), generation);
  if (Outcome outcome = consume(std::move(*frames), generation); !outcome) fail(outcome.error(), generation);
}

void PSCViewerFramedSession::ended(std::uint64_t generation, const std::string& reason) {
  if (generation != generation_) return;
  // A revoked scope takes precedence over the link's own reason for ending.
  if (!inScope()) return fail("relay_scope_revoked", generation);
  fail(reason, generation);
}

// An error returned here is for the caller to pass to fail(). When the attempt has already been
// ended inside the loop, the result is success, so that no second failure is raised.
PSCViewerFramedSession::Outcome PSCViewerFramedSession::consume(std::vector<PSCTCPMessage> frames,
                                                                std::uint64_t generation) {
  for (auto& frame : frames) {
    if (!inScope()) {
      fail("relay_scope_revoked", generation);
      return {};
    }
    auto whole = framing_->reassemble(std::move(frame));
    if (!whole) return std::unexpected(std::move(whole.error()));
    // An empty value means that the message is still missing pieces; the framing keeps what it has
    // until a later frame completes it.
    if (!*whole) continue;
    if (auto handled = handle(**whole, generation); !handled) return handled;
    // A callback may have ended the attempt, which empties framing_. Going on to the next frame
    // would dereference an empty optional.
    if (generation != generation_) return {};
  }
  return {};
}

// Malformed messages return an error that ends the attempt, whereas well-formed ones for which the
// permission is missing are dropped and the attempt continues.
PSCViewerFramedSession::Outcome PSCViewerFramedSession::handle(const PSCTCPMessage& message,
                                                               std::uint64_t generation) {
  const auto invalidMessage = std::unexpected(protocolReason(toString(PSCViewerWireError::invalidMessage)));
  const auto malformed = std::unexpected(protocolReason(describe(PSCDataError::malformed)));
  const auto& cb = callbacks_;
  switch (message.type) {
    case PSCMessageType::video: {
      // Parsing depends on the codec set by the welcome or by the latest stream message, so
      // messages must be handled in arrival order.
      auto unit = PSCVideoWire::parse(message, codec_);
      if (!unit) return std::unexpected(protocolReason(toString(unit.error())));
      MediaStageRecorder::report(MediaStage::receiveAndOpen, unit->captureTimestamp, readAt_);
      if (cb.onVideo) cb.onVideo(std::move(*unit));
      return {};
    }
    case PSCMessageType::audio:
      if (message.channel != PSCChannel::audio) return invalidMessage;
      if ((permissions_ & PSCViewerWire::audioPermission) && cb.onMessage) cb.onMessage(message);
      return {};
    case PSCMessageType::stream: {
      if (message.channel != PSCChannel::control) return invalidMessage;
      auto info = PSCViewerWire::streamInfo(message.body);
      if (!info) return std::unexpected(protocolReason(toString(info.error())));
      codec_ = info->codec;
      streamInfo_ = *info;
      if (cb.onInfo) cb.onInfo(*info);
      return {};
    }
    case PSCMessageType::probe:
      if (message.channel != PSCChannel::control || message.body.size() != PSCViewerWire::pingSize) {
        return invalidMessage;
      }
      // The body is echoed unchanged, so the peer can match the answer to its probe.
      send(PSCMessageType::probeAnswer, PSCChannel::control, message.body, generation, {});
      return {};
    case PSCMessageType::probeAnswer:
      if (message.channel != PSCChannel::control || message.body.size() != PSCViewerWire::pingSize) {
        return invalidMessage;
      }
      // Nothing more to do: received() had already extended the deadline when these bytes came in.
      return {};
    case PSCMessageType::file:
      if (message.channel != PSCChannel::control) return malformed;
      if ((permissions_ & PSCViewerWire::filesPermission) && cb.onMessage) cb.onMessage(message);
      return {};
    case PSCMessageType::clipboard:
      if (message.channel != PSCChannel::control) return malformed;
      if (permissions_ & PSCViewerWire::clipboardPermission) {
        if (cb.onFileClipboardMessage) cb.onFileClipboardMessage(message);
        // The first callback may have ended the attempt, in which case the second must not see the
        // message.
        if (generation == generation_ && cb.onMessage) cb.onMessage(message);
      }
      return {};
    case PSCMessageType::fileClipboardIntent:
    case PSCMessageType::fileClipboardTarget: {
      if (message.channel != PSCChannel::control) return malformed;
      constexpr std::uint32_t both = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
      if ((permissions_ & both) != both) return {};
      // Unlike plain clipboard messages, these go to one receiver: the general callback gets them
      // only if no file clipboard callback is set.
      if (cb.onFileClipboardMessage) {
        cb.onFileClipboardMessage(message);
      } else if (cb.onMessage) {
        cb.onMessage(message);
      }
      return {};
    }
    case PSCMessageType::permissions:
      if (message.channel != PSCChannel::control) return invalidMessage;
      return permissionUpdate(message);
    case PSCMessageType::disconnect:
    case PSCMessageType::error:
      fail("peer_ended_session", generation);
      return {};
    default:
      if (cb.onMessage) cb.onMessage(message);
      return {};
  }
}

PSCViewerFramedSession::Outcome PSCViewerFramedSession::permissionUpdate(const PSCTCPMessage& message) {
  auto update = PSCViewerWire::permission(message.body, welcome_->sessionID);
  if (!update) return std::unexpected(protocolReason(toString(update.error())));
  // Revisions must rise. After revision 5, another 5 or a late 4 is ignored without an error, so
  // an old grant cannot undo a newer withdrawal. The first update is taken whatever its number.
  if (permissionRevision_ && update->revision <= *permissionRevision_) return {};
  const std::uint32_t old = permissions_;
  const std::uint32_t mask = update->mask;
  // True only for a right that was held and is now gone: with old 0b011 and mask 0b001, bit 0b010
  // is withdrawn. A newly granted bit does not count.
  const auto withdrawn = [&](std::uint32_t bit) { return (old & bit) && !(mask & bit); };
  // Sends queued under a withdrawn right find it gone.
  if (withdrawn(PSCViewerWire::inputPermission)) budgets_.input->renewScope();
  if (withdrawn(PSCViewerWire::clipboardPermission)) budgets_.clipboard->renewScope();
  if (withdrawn(PSCViewerWire::filesPermission)) budgets_.file->renewScope();
  constexpr std::uint32_t fileClipboardBits = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
  // The exclusive or also catches gains, so granting either right voids waiting file clipboard
  // queries just as withdrawing one does.
  if ((old ^ mask) & fileClipboardBits) budgets_.fileClipboard->renewScope();
  permissions_ = mask;
  permissionRevision_ = update->revision;
  if (callbacks_.onPermission) callbacks_.onPermission(mask);
  return {};
}

// ---- frame send

void PSCViewerFramedSession::send(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint64_t generation,
                                  const ClassSend& classSend) {
  if (generation != generation_ || !link_) return classSend.complete(notStreaming());
  if (!inScope()) {
    classSend.complete(notStreaming());
    return fail("relay_scope_revoked", generation);
  }
  if (pendingSends_ >= Limits::maxPendingSends) {
    classSend.complete(code(PSCViewerTransportError::queueLimit));
    return fail("send_queue_limit", generation);
  }
  // An oversized body fails by itself and leaves the attempt running.
  if (body.size() > PSCTCPWire::maxBodySize) return classSend.complete(pscErrorCode(PSCTCPWireError::payloadTooLarge));
  // The wire budget is charged for header and body together. Completing the wire ticket runs
  // finish(), which in turn completes the class ticket, so later code only has to complete the
  // wire ticket.
  auto wire = budgets_.wire->reserve(static_cast<std::int64_t>(body.size() + PSCTCPWire::headerSize), notStreaming(),
                                     [classSend](std::error_code result) { classSend.finish(result); });
  if (!wire) {
    classSend.complete(code(PSCViewerTransportError::queueLimit));
    // One large ticketed send that does not fit the bytes left fails alone; running out of
    // frames, or an internal frame that does not fit, ends the attempt.
    const bool byteOverflowOnly = budgets_.wire->usage().count < budgets_.wire->countLimit();
    if (classSend.ticket && byteOverflowOnly) return;
    return fail("send_queue_limit", generation);
  }
  auto frame = framing_->frame(type, channel, std::move(body));
  if (!frame) {
    wire->complete(frame.error().code);
    return fail(frame.error().reason, generation);
  }
  // Counted before the write, so that a completion arriving at once finds this frame included.
  ++pendingSends_;
  link_->write(std::move(*frame), [weak = weak_from_this(), wire, generation](std::error_code error) {
    auto self = weak.lock();
    // The ticket is held by the closure itself, so the sender still gets an answer when the
    // session is gone.
    if (!self) return wire->complete(notStreaming());
    self->written(wire, generation, error);
  });
}

void PSCViewerFramedSession::written(const std::shared_ptr<Ticket>& wire, std::uint64_t generation,
                                     std::error_code error) {
  // A write from an ended attempt must not touch pendingSends_, which by now counts the frames of
  // a newer attempt or has been reset.
  if (!wire->current() || generation != generation_) return wire->complete(notStreaming());
  if (!inScope()) {
    wire->complete(notStreaming());
    return fail("relay_scope_revoked", generation);
  }
  --pendingSends_;
  wire->complete(error);
  // The sender hears the error first; then the whole attempt ends, because one failed write is
  // treated as the loss of the link.
  if (error) fail("send: " + error.message(), generation);
}

// ---- the send classes

void PSCViewerFramedSession::setClipboardEncoder(ClipboardEncoder encoder) {
  // An empty encoder is ignored because sendClipboard() calls the stored one without testing it.
  // An encoding already under way keeps its own copy, so a swap affects later sends only.
  if (!encoder) return;
  onQueue([encoder = std::move(encoder)](PSCViewerFramedSession& self) mutable {
    self.clipboardEncoder_ = std::move(encoder);
  });
}

void PSCViewerFramedSession::sendInput(Bytes message, SendCompletion completion) {
  if (!PSCViewerWire::isSendableInput(message)) {
    if (completion) completion(code(PSCViewerTransportError::invalidInput));
    return;
  }
  // Reserved before the hop, so work waiting on the queue counts against the limit and a flood is
  // refused at once. The completion is passed as a copy because it is still needed here when no
  // ticket is given.
  auto ticket = budgets_.input->reserve(static_cast<std::int64_t>(message.size()), notStreaming(), completion);
  if (!ticket) {
    if (completion) completion(code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, message = std::move(message)](PSCViewerFramedSession& self) mutable {
    // The ticket stops being current if the attempt ended or the input right was withdrawn while
    // this work was waiting.
    if (!ticket->current() || !self.welcome_) return ticket->complete(notStreaming());
    if (!(self.permissions_ & PSCViewerWire::inputPermission)) {
      return ticket->complete(code(PSCViewerTransportError::inputDenied));
    }
    // Checked again when the write finishes: if the right was withdrawn in the meantime, even a
    // successful write is reported as notStreaming.
    ClassSend send{ticket, [ticket](std::error_code result) { return ticket->current() ? result : notStreaming(); }};
    self.send(PSCMessageType::input, PSCChannel::input, std::move(message), self.generation_, send);
  });
}

void PSCViewerFramedSession::requestHostAction(std::uint32_t action, std::uint32_t request,
                                               SendCompletion completion) {
  // Request number 0 is refused before any budget is used.
  if (request == 0) {
    if (completion) completion(code(PSCViewerTransportError::invalidInput));
    return;
  }
  auto ticket = budgets_.control->reserve(PSCViewerWire::hostActionRequestSize, stale(), completion);
  if (!ticket) {
    if (completion) completion(code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, action, request](PSCViewerFramedSession& self) mutable {
    if (!ticket->current() || !self.welcome_) return ticket->complete(stale());
    if (!(self.permissions_ & PSCViewerWire::inputPermission)) {
      return ticket->complete(code(PSCViewerTransportError::inputDenied));
    }
    // Built on the queue because it needs the session ID of the attempt that is current when the
    // work runs.
    auto body = PSCViewerWire::hostActionRequest(self.welcome_->sessionID, request, action);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    self.send(PSCMessageType::hostActionRequest, PSCChannel::control, std::move(*body), self.generation_,
              {ticket, {}});
  });
}

void PSCViewerFramedSession::requestKeyframe() {
  auto ticket = budgets_.keyframe->reserve(4, stale(), {});
  // There is no completion to notify, so a request beyond the budget is dropped silently.
  if (!ticket) return;
  onQueue([ticket](PSCViewerFramedSession& self) mutable {
    const std::uint64_t now = self.timing_.now();
    const auto spacing = static_cast<std::uint64_t>(Timing::keyframeSpacing.count());
    // A last time of 0 means that none was sent in this attempt. With a spacing of 500 and a last
    // request at 1000, for example, one at 1400 is refused and one at 1500 goes out.
    if (!ticket->current() || !self.welcome_ || (self.lastKeyframe_ != 0 && now - self.lastKeyframe_ < spacing)) {
      return ticket->complete(stale());
    }
    // Set before sending, so a request that then fails still uses up its interval.
    self.lastKeyframe_ = now;
    self.send(PSCMessageType::keyframeRequest, PSCChannel::control, PSCViewerWire::keyframeRequest(),
              self.generation_, {ticket, {}});
  });
}

void PSCViewerFramedSession::selectDisplay(int index, SendCompletion completion) {
  auto ticket = budgets_.control->reserve(PSCViewerWire::streamSize, stale(), completion);
  if (!ticket) {
    if (completion) completion(code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, index](PSCViewerFramedSession& self) mutable {
    // The display count and size come from the peer's stream message, so a selection made before
    // the first one arrives is refused.
    if (!ticket->current() || !self.welcome_ || !self.streamInfo_ || !self.streamOptions_) {
      return ticket->complete(notStreaming());
    }
    // The current options and size are sent again with the new index, because the choice of
    // display travels in a full stream message.
    auto body = PSCViewerWire::display(index, self.streamInfo_->displayCount, *self.streamOptions_,
                                       self.streamInfo_->width, self.streamInfo_->height);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    self.send(PSCMessageType::stream, PSCChannel::control, std::move(*body), self.generation_, {ticket, {}});
  });
}

std::expected<void, std::error_code> PSCViewerFramedSession::updateStream(const PSCViewerOptions& options, int width,
                                                                          int height) {
  // Encoded on the caller's side, so bad options are returned directly. Success means only that
  // the update was queued: the ticket has no completion, and a later refusal goes unreported.
  auto body = PSCViewerWire::stream(options, width, height);
  if (!body) return std::unexpected(pscErrorCode(body.error()));
  auto ticket = budgets_.control->reserve(static_cast<std::int64_t>(body->size()), stale(), {});
  if (!ticket) return std::unexpected(code(PSCViewerTransportError::queueLimit));
  onQueue([ticket, options, body = std::move(*body)](PSCViewerFramedSession& self) mutable {
    if (!ticket->current() || !self.welcome_) return ticket->complete(stale());
    // Remembered so that a later selectDisplay() repeats these options instead of the ones given
    // to begin().
    self.streamOptions_ = options;
    self.send(PSCMessageType::stream, PSCChannel::control, std::move(body), self.generation_, {ticket, {}});
  });
  return {};
}

void PSCViewerFramedSession::sendClipboard(PSCClipboardWire::Content content, SendCompletion completion) {
  // The encoded size is not known until the encoder has run, so an upper bound is reserved in its
  // place.
  auto bound = PSCClipboardWire::queuedByteBound(content);
  if (!bound) {
    if (completion) completion(pscErrorCode(bound.error()));
    return;
  }
  auto ticket = budgets_.clipboard->reserve(static_cast<std::int64_t>(*bound), stale(), completion);
  if (!ticket) {
    if (completion) completion(pscErrorCode(PSCDataError::limit));
    return;
  }
  const auto denied = [] { return pscErrorCode(PSCDataError::denied); };
  // One encoding at a time, off the queue; its result is checked again once back.
  onQueue([ticket, content = std::move(content), denied](PSCViewerFramedSession& self) mutable {
    if (!ticket->current()) return ticket->complete(stale());
    if (!self.welcome_ || !(self.permissions_ & PSCViewerWire::clipboardPermission)) return ticket->complete(denied());
    // A second send during an encoding is refused as busy and not queued behind it.
    if (self.clipboardSendBusy_) return ticket->complete(pscErrorCode(PSCDataError::busy));
    self.clipboardSendBusy_ = true;
    const std::uint64_t generation = self.generation_;
    // The encoder and the queue are captured by value, so this work does not touch the session
    // from the other queue.
    self.clipboardQueue_.async([weak = self.weak_from_this(), ticket, content = std::move(content),
                                encoder = self.clipboardEncoder_, generation, queue = self.queue_, denied] {
      std::expected<Bytes, PSCDataError> result = std::unexpected(PSCDataError::stale);
      // If the ticket has lapsed while waiting, the encoding is skipped and the stale error set
      // above stands.
      if (ticket->current()) result = encoder(content);
      queue.async([weak, ticket, generation, result = std::move(result), denied]() mutable {
        auto self = weak.lock();
        if (!self) return;
        // Must come before the busy flag is cleared: end() has already reset it, and by now it may
        // be held by an encoding of the next attempt.
        if (generation != self->generation_) return ticket->complete(stale());
        // Cleared ahead of the checks below, so that none of their early returns can leave
        // clipboard sending blocked.
        self->clipboardSendBusy_ = false;
        if (!ticket->current()) return ticket->complete(stale());
        // Permissions may have changed during the encoding, so the answer given before it no
        // longer counts.
        if (!self->welcome_ || !(self->permissions_ & PSCViewerWire::clipboardPermission)) {
          return ticket->complete(denied());
        }
        if (!result) return ticket->complete(pscErrorCode(result.error()));
        ClassSend send{ticket, [ticket](std::error_code r) { return ticket->current() ? r : stale(); }};
        self->send(PSCMessageType::clipboard, PSCChannel::control, std::move(*result), generation, send);
      });
    });
  });
}

void PSCViewerFramedSession::sendFile(Bytes message, SendCompletion completion) {
  // Only the size is checked here; the content is parsed on the queue, after the permission check.
  if (message.size() < Limits::minFileMessage || message.size() > Limits::maxFileMessage) {
    if (completion) completion(pscErrorCode(PSCDataError::malformed));
    return;
  }
  auto ticket = budgets_.file->reserve(static_cast<std::int64_t>(message.size()), stale(), completion);
  if (!ticket) {
    if (completion) completion(pscErrorCode(PSCDataError::limit));
    return;
  }
  onQueue([ticket, message = std::move(message)](PSCViewerFramedSession& self) mutable {
    if (!ticket->current()) return ticket->complete(stale());
    if (!self.welcome_ || !(self.permissions_ & PSCViewerWire::filesPermission)) {
      return ticket->complete(pscErrorCode(PSCDataError::denied));
    }
    // The parse serves only as a check; the original bytes are what is sent.
    if (auto parsed = PSCFileWire::parse(message); !parsed) return ticket->complete(pscErrorCode(parsed.error()));
    ClassSend send{ticket, [ticket](std::error_code r) { return ticket->current() ? r : stale(); }};
    self.send(PSCMessageType::file, PSCChannel::control, std::move(message), self.generation_, send);
  });
}

// False means that the budget was full and nothing was queued. After true, the outcome arrives
// through the ticket, including a denial found on the queue.
bool PSCViewerFramedSession::sendFileClipboardQuery(PSCViewerFileClipboardQuery query, SendCompletion completion) {
  auto ticket = budgets_.fileClipboard->reserve(8, stale(), std::move(completion));
  if (!ticket) return false;
  onQueue([ticket, query = std::move(query)](PSCViewerFramedSession& self) mutable {
    constexpr std::uint32_t both = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
    // A query without a lease function counts as valid.
    const bool leaseValid = !query.leaseValid || query.leaseValid();
    // The session ID ties the query to the attempt it was made for, so one left over from an
    // earlier session is denied.
    if (!ticket->current() || !leaseValid || !self.welcome_ || query.sessionID != self.welcome_->sessionID ||
        (self.permissions_ & both) != both) {
      return ticket->complete(pscErrorCode(PSCDataError::denied));
    }
    auto body = PSCClipboardFileWire::query(query.id);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    // Copied out because the result function outlives this work. The lease is asked once more when
    // the write finishes, so a query sent successfully after its lease lapsed is reported as
    // stale.
    auto lease = query.leaseValid;
    ClassSend send{
        ticket, [ticket, lease](std::error_code r) { return ticket->current() && (!lease || lease()) ? r : stale(); }};
    self.send(PSCMessageType::fileClipboardQuery, PSCChannel::control, std::move(*body), self.generation_, send);
  });
  return true;
}

}  // namespace velmora
