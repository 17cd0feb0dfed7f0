/*
 * Carries messages both ways for a transport's peers. Inbound, one message at a time goes from
 * readMessage through headerStep, readPayload and bodyStep to handle, which picks the handler for
 * the peer's phase; only then is the next header read. A handler's error drops the peer, which for
 * the owner ends the session. Outbound, send charges the shared budget while sendUnbudgeted relies
 * on the packet writer's own limits, and both number their messages per channel and end in
 * rawSend. The session's rights are rechecked along the way and announced as a permission mask.
 */
#include <algorithm>
#include <utility>

#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Host/PSCHostPacketWriter.hpp"
#include "KeloMacCore/Host/PSCHostStream.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {

namespace {

// A 70000-byte payload arrives as pieces of 32768, 32768 and 4464 bytes, and peer and permit are
// checked again between them.
constexpr std::size_t readPiece = 32 * 1024;
constexpr std::size_t sealOverhead = PSCTCPAead::overhead;

// Status of a host-action result: success, device not connected, not supported.

std::uint32_t u32At(const Bytes& body, std::size_t offset) {
  // The offset must lie within the body. Fewer than four bytes after it read as zero, so callers
  // settle the length first.
  ByteReader reader(ByteView(body).subspan(offset));
  return reader.u32().value_or(0);
}

}  // namespace

using Impl = PSCApprovedHostTransport::Impl;
using Failure = KeloIncomingFailure;

// --- Reading -------------------------------------------------------------------------------

void Impl::read(const PeerRef& peer, std::size_t count, std::function<void(Bytes)> done) {
  // Calls done at most once, on the queue, with exactly count bytes. When the peer or the permit
  // is gone, done is never called.
  if (!live(peer)) {
    drop(peer, false);
    return;
  }
  peer->stream->receive(count, [weak = weak_from_this(), weakPeer = WeakPeer(peer), queue = queue, count,
                                done = std::move(done)](std::optional<Bytes> bytes) mutable {
    // The stream may complete on a thread of its own, so the result returns to the queue before
    // any state is touched.
    queue.async([weak, weakPeer, count, done = std::move(done), bytes = std::move(bytes)]() mutable {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      // The peer may have been dropped while the read was under way; its bytes are then ignored.
      if (!self || !peer || !self->current(peer)) return;
      if (!self->permitHolds()) {
        self->finishAsPermitDemands();
        return;
      }
      // A short or failed read counts as network loss, so the owner's session ends with
      // connectionLost, not with the transportFailed of a malformed message.
      if (!bytes || bytes->size() != count) {
        self->drop(peer, true);
        return;
      }
      done(std::move(*bytes));
    });
  });
}

// Starts one message. No other read may be outstanding on the peer, or the two would split a
// message between them.
void Impl::readMessage(const PeerRef& peer) {
  read(peer, PSCTCPWire::headerSize, [weak = weak_from_this(), weakPeer = WeakPeer(peer)](Bytes header) {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (self && peer) self->headerStep(peer, std::move(header));
  });
}

// Judges the header before its body is read, so the length that headerStep reserves is already
// bounded.
bool Impl::headerAllowed(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags,
                   std::uint32_t length) const {
  if (channel > PSCTCPWire::maxChannel) return false;
  bool streaming = peer->phase == Phase::streaming;
  // Input may carry a low flag byte, but only on the input channel. There 0x0003 passes and 0x0103
  // fails; on another channel just 0 passes.
  if (type == PSCMessageType::input)
    return length <= controlBodyLimit && (flags >> 8) == 0 && (channel == PSCChannel::input || flags == 0);
  // Clipboard and file bodies get limits of their own only while streaming and after a grant.
  // Otherwise they fall through to the control limit below.
  if (type == PSCMessageType::clipboard && channel == 0 && streaming && clipboardGate.wasGranted())
    return length <= clipboardBodyLimit && flags == 0;
  if (type == PSCMessageType::file && (channel == 0 || channel == PSCChannel::input) && streaming && fileGate.wasGranted())
    return length <= HostFileGate::bodyLimit && flags == 0;
  return length <= controlBodyLimit && flags == 0;
}

void Impl::headerStep(const PeerRef& peer, Bytes header) {
  ByteReader reader(header);
  std::uint8_t type = reader.u8().value_or(0);
  std::uint8_t channel = reader.u8().value_or(0);
  std::uint16_t flags = reader.u16().value_or(0);
  std::uint32_t length = reader.u32().value_or(0);
  if (!headerAllowed(peer, type, channel, flags, length)) {
    hostTransportLog().error(hostTransportFormat("drop header type=%hhu ch=%hhu flags=%hhu,%hhu len=%ld", type, channel,
                                    static_cast<std::uint8_t>(flags & 0xFF), static_cast<std::uint8_t>(flags >> 8),
                                    static_cast<long>(length)));
    drop(peer, false);
    return;
  }
  // The length field leaves out the seal, so a sealed message with an empty body still has bytes
  // to read. Just an unsealed empty one goes straight on.
  std::size_t expected = length + (peer->aead ? sealOverhead : 0);
  if (expected == 0) {
    bodyStep(peer, header, {});
    return;
  }
  auto body = std::make_shared<Bytes>();
  body->reserve(expected);
  readPayload(peer, std::move(header), body, expected);
}

// The body must still be short of count. Each further piece is requested from a queued callback,
// so a long payload does not deepen the stack.
void Impl::readPayload(const PeerRef& peer, Bytes header, std::shared_ptr<Bytes> body, std::size_t count) {
  std::size_t piece = std::min(count - body->size(), readPiece);
  read(peer, piece,
       [weak = weak_from_this(), weakPeer = WeakPeer(peer), header = std::move(header), body, count](
           Bytes bytes) mutable {
         auto self = weak.lock();
         auto peer = weakPeer.lock();
         if (!self || !peer || !self->live(peer)) return;
         body->insert(body->end(), bytes.begin(), bytes.end());
         if (body->size() == count) {
           self->bodyStep(peer, header, std::move(*body));
         } else {
           self->readPayload(peer, std::move(header), body, count);
         }
       });
}

// Turns one complete frame into a message, has it handled and starts the next read. Here a refusal
// always means dropping the peer.
void Impl::bodyStep(const PeerRef& peer, const Bytes& header, Bytes body) {
  if (!current(peer)) return;
  std::uint8_t type = header[0];
  std::uint8_t channel = header[1];
  long length = static_cast<long>(u32At(header, 4));
  auto refuse = [&](const std::string& error) {
    hostTransportLog().error(hostTransportFormat("drop message type=%hhu ch=%hhu len=%ld error=%s", type, channel, length,
                                    error.c_str()));
    drop(peer, false);
  };
  Bytes plain;
  if (peer->aead) {
    if (body.size() != static_cast<std::size_t>(length) + sealOverhead) {
      refuse("PSCSocketAuthError.invalid");
      return;
    }
    ByteView sealed(body);
    // The sealed body starts with the counter; the rest is what the cipher opens, together with
    // the header as received.
    auto opened = peer->aead->open(header, sealed.first(PSCTCPAead::counterSize),
                                   sealed.subspan(PSCTCPAead::counterSize));
    if (!opened) {
      refuse(describeHostTransportError("SessionE2EError", toString(opened.error())));
      return;
    }
    plain = std::move(*opened);
  } else {
    plain = std::move(body);
  }
  // The header's length counts the plain body, so header and opened bytes together form an
  // ordinary unsealed frame.
  Bytes frame = header;
  frame.insert(frame.end(), plain.begin(), plain.end());
  // A new decoder for each message: exactly one frame goes in, and no leftover bytes can reach the
  // next.
  PSCTCPStreamDecoder decoder;
  auto messages = decoder.append(frame);
  if (!messages) {
    refuse(describeHostTransportError("PSCTCPWireError", toString(messages.error())));
    return;
  }
  if (messages->empty()) {
    drop(peer, false);
    return;
  }
  auto handled = handle(messages->front(), peer);
  if (!handled) {
    refuse(handled.error());
    return;
  }
  // The handler may have ended the session and still returned success, as the disconnect case
  // does. While the file gate holds reads, nothing more is requested, so reading resumes only when
  // readMessage is called again.
  if (!current(peer) || fileGate.holdsReads()) return;
  readMessage(peer);
}

// --- Dispatch ------------------------------------------------------------------------------

Impl::HandleResult Impl::handle(const PSCTCPMessage& message, const PeerRef& peer) {
  const std::string invalid = "PSCSocketAuthError.invalid";
  // Just the elected owner gets past here; a message from any other socket drops that socket.
  if (peer != owner || !permitHolds()) return std::unexpected(invalid);
  // Uses the phase in which the message arrived. With the defaults, the ready message sets a
  // deadline 5 seconds ahead, and the first message while streaming sets one 20 seconds ahead.
  peer->deadline = now() + (peer->phase == Phase::streaming ? timing.streamingSilence : handshake);
  switch (peer->phase) {
    case Phase::authenticating: return std::unexpected(invalid);
    case Phase::hello: return handleHello(message, peer);
    case Phase::ready: return handleReady(message, peer);
    case Phase::streaming: return handleStreaming(message, peer);
  }
  return std::unexpected(invalid);
}

// The index must already be valid: callers pass displayIndex or a result of the catalog's select.
std::expected<AppleHostVideoPlan, std::string> Impl::geometry(int index, int width, int height,
                                                        const PSCViewerOptions& options) const {
  const auto& display = catalog.displays()[static_cast<std::size_t>(index)];
  auto made = AppleHostVideoPlan::make(display.width, display.height, width, height, options);
  if (!made) return std::unexpected(describeHostTransportError("AppleVideoEncoderError", describe(made.error())));
  return *made;
}

Impl::HandleResult Impl::handleHello(const PSCTCPMessage& message, const PeerRef& peer) {
  const std::string invalidHello = describeHostTransportError("PSCHostWireError", toString(PSCHostWireError::invalidHello));
  // The length is tested first, so the read at offset 4 stays inside the body.
  if (message.body.size() != 26 || u32At(message.body, 4) == 0) return std::unexpected(invalidHello);
  auto hello = PSCHostWire::parseHello(message);
  if (!hello) return std::unexpected(describeHostTransportError("PSCHostWire", toString(hello.error())));
  auto made = geometry(displayIndex, hello->width, hello->height, hello->options);
  if (!made) return std::unexpected(made.error());
  // Kept for the ready step, which refuses to stream without it.
  plan = *made;
  peer->phase = Phase::ready;
  auto welcome = PSCHostWire::welcome(permit.sessionID, *plan);
  if (!welcome) return std::unexpected(describeHostTransportError("PSCHostWireError", toString(welcome.error())));
  send(peer, PSCMessageType::welcome, PSCChannel::control, 0, std::move(*welcome), nullptr);
  return {};
}

Impl::HandleResult Impl::handleReady(const PSCTCPMessage& message, const PeerRef& peer) {
  if (auto accepted = PSCHostWire::ready(message, permit.sessionID); !accepted)
    return std::unexpected(describeHostTransportError("PSCHostWireError", toString(accepted.error())));
  if (!plan) return std::unexpected("PSCSocketAuthError.invalid");
  peer->phase = Phase::streaming;
  // Input needs the permit's request, a handler and an authorization that holds right now.
  inputEnabled = permit.inputRequested && callbacks.onInput && callbacks.inputAuthorized &&
                 callbacks.inputAuthorized();
  // The gates open before the permissions go out, because the mask is built from their state.
  if (auto opened = fileGate.open(peer); !opened) return opened;
  if (auto opened = clipboardGate.open(peer); !opened) return opened;
  if (auto sent = sendPermissions(peer); !sent) return sent;
  // Reports a requested right that was never given. revokeInput could not do this, as it returns
  // early while input is off.
  if (permit.inputRequested && !inputEnabled && callbacks.onInputRevoked) callbacks.onInputRevoked();
  if (auto sent = sendStreamInfo(peer); !sent) return sent;
  // The send just before may have finished the transport, which clears the plan that context()
  // dereferences.
  if (!stopped && callbacks.onStreaming) callbacks.onStreaming(context());
  return {};
}

Impl::HandleResult Impl::sendStreamInfo(const PeerRef& peer) {
  // Needs a plan. It runs when streaming starts, after a change, and when a selection is turned
  // down.
  const auto& display = catalog.displays()[static_cast<std::size_t>(displayIndex)];
  auto info = PSCHostWire::streamInfo(*plan, static_cast<std::uint8_t>(displayIndex),
                                      static_cast<std::uint8_t>(catalog.count()), display.scalePercent,
                                      AppleVideoEncoder::encoderName(*plan));
  if (!info) return std::unexpected(describeHostTransportError("PSCViewerWireError", toString(info.error())));
  send(peer, PSCMessageType::stream, PSCChannel::control, 0, std::move(*info), nullptr);
  return {};
}

// An error returned here costs the connection, while an empty result keeps it. Messages that are
// merely tolerated therefore return success.
Impl::HandleResult Impl::handleStreaming(const PSCTCPMessage& message, const PeerRef& peer) {
  const std::string invalid = "PSCSocketAuthError.invalid";
  const bool control = message.channel == PSCChannel::control;
  const bool controlOrInput = control || message.channel == PSCChannel::input;
  const std::size_t size = message.body.size();
  switch (message.type) {
    case PSCMessageType::keyframeRequest:
      // The four bytes are required but not read; any such request asks for a keyframe.
      if (!control || size != 4) return std::unexpected(invalid);
      video.keyframeWanted();
      return {};
    case PSCMessageType::stream: return changeStream(message, peer);
    case PSCMessageType::probe:
      if (!control || size != 8) return std::unexpected(invalid);
      // Returns the eight bytes unchanged.
      send(peer, PSCMessageType::probeAnswer, PSCChannel::control, 0, message.body, nullptr);
      return {};
    case PSCMessageType::input: return handleInput(message);
    case PSCMessageType::file:
      if (!controlOrInput || message.flags != 0) return std::unexpected(invalid);
      fileGate.inbound(peer, message.body);
      return {};
    case PSCMessageType::clipboard:
      if (!control || message.flags != 0) return std::unexpected(invalid);
      clipboardGate.inbound(message.body);
      return {};
    case PSCMessageType::hostActionRequest:
      // No action is carried out here; the reply just gives a status, such as 1167 for
      // hardwareInputBackend. A request that cannot be parsed gets no answer and does not cost the
      // connection.
      if (const auto asked = PSCHostWire::hostActionRequest(message)) {
        const std::uint32_t action = asked->action;
        const std::uint32_t status = action == PSCViewerWire::eventInputBackend      ? 0
                                     : action == PSCViewerWire::hardwareInputBackend ? 1167
                                                                                      : 50;
        send(peer, PSCMessageType::hostActionResult, PSCChannel::control, 0,
             PSCHostWire::hostActionResult(asked->epoch, asked->request, action, status), nullptr);
      }
      return {};
    // Accepted and ignored, but on the control or input channel only; the next group is ignored on
    // whatever channel it came.
    case 0x24:
    case 0x2A:
    case 0x2B:
    case 0x2C:
    case 0x2D:
    case 0x30:
    case 0x34:
      if (!controlOrInput) return std::unexpected(invalid);
      return {};
    case 0x25:
    case 0x27:
    case 0x29: return {};
    case PSCMessageType::disconnect:
    case PSCMessageType::error:
      hostTransportLog().error(hostTransportFormat("viewer sent %s len=%ld",
                                      message.type == PSCMessageType::disconnect ? "DISCONNECT" : "ERROR",
                                      static_cast<long>(size)));
      // After this, bodyStep finds the peer no longer current and starts no further read.
      finish(Failure::transportFailed);
      return {};
    default: return std::unexpected(invalid);
  }
}

Impl::HandleResult Impl::changeStream(const PSCTCPMessage& message, const PeerRef& peer) {
  auto configuration = PSCHostWire::streamConfiguration(message);
  if (!configuration) return std::unexpected(describeHostTransportError("PSCViewerWireError", toString(configuration.error())));
  auto selected = catalog.select(displayIndex, configuration->displayIndex, configuration->displayAction);
  if (!selected) {
    // Back to the display the viewer already has.
    if (plan) return sendStreamInfo(peer);
    return {};
  }
  auto made = geometry(*selected, configuration->width, configuration->height, configuration->options);
  if (!made) return std::unexpected(made.error());
  // A request that changes nothing is absorbed: no new revision, no forced keyframe and no reply.
  if (plan && *plan == *made && *selected == displayIndex) return {};
  // Index, plan and revision change together before anything is sent, since both the stream
  // information and context() read them.
  displayIndex = *selected;
  plan = *made;
  ++revision;
  video.restartAtKeyframe();
  if (auto sent = sendStreamInfo(peer); !sent) return sent;
  if (!stopped && callbacks.onStreaming) callbacks.onStreaming(context());
  return {};
}

Impl::HandleResult Impl::handleInput(const PSCTCPMessage& message) {
  if (message.channel != PSCChannel::input) return std::unexpected("PSCSocketAuthError.invalid");
  // The low four bits of the first byte must agree with the flags. A first byte of 0x23 gives kind
  // 3, so flags 0 and 3 pass and 5 is refused; an empty body allows just 0.
  std::uint16_t kind = message.body.empty() ? 0 : (message.body[0] & 0x0F);
  if (message.flags != 0 && message.flags != kind) return std::unexpected("PSCSocketAuthError.invalid");
  // The authorization is asked for each event, without waiting for the tick. Unauthorized input is
  // swallowed and the connection stays up.
  if (!inputEnabled || !(callbacks.inputAuthorized && callbacks.inputAuthorized()) || !plan) {
    revokeInput();
    return {};
  }
  if (callbacks.onInput) {
    // Passed on with flags 0, so the handler gets the same form whether or not the viewer filled
    // them in.
    PSCTCPMessage input{PSCMessageType::input, PSCChannel::input, 0, message.sequence, message.body};
    callbacks.onInput(input, context());
  }
  return {};
}

// --- Sends ---------------------------------------------------------------------------------

void Impl::send(const PeerRef& peer, std::uint8_t type, std::uint8_t channel, std::uint16_t flags, Bytes body,
                Work written) {
  if (!live(peer)) return;
  PSCTCPMessage message{type, channel, flags, sequences[channel], std::move(body)};
  // Sealed straight from the message: the plain frame is never built.
  std::expected<Bytes, PSCTCPWireError> frame;
  // The default-constructed frame already holds an empty Bytes, which is what lets seal write into
  // it directly.
  if (!peer->aead) {
    frame = PSCTCPWire::encode(message);
  } else if (auto valid = PSCTCPWire::validate(message); !valid) {
    frame = std::unexpected(valid.error());
  } else if (!peer->aead->seal(message, *frame)) {
    frame = std::unexpected(PSCTCPWireError::payloadTooLarge);
  }
  if (!frame) {
    finish(Failure::transportFailed);
    return;
  }
  std::size_t n = frame->size();
  // Failing here is fatal, as a control message is never dropped silently. The sealed frame is
  // then lost, but the session ends with it, so the skipped cipher counter does not matter.
  if (!budget.fits(n, false)) {
    hostTransportLog().error(hostTransportFormat("send budget exceeded writes=%ld bytes=%ld type=%hhu",
                                                 static_cast<long>(budget.pendingWrites()),
                                                 static_cast<long>(budget.pendingBytes()), type));
    finish(Failure::transportFailed);
    return;
  }
  // Advanced only for a frame that is really handed on.
  ++sequences[channel];
  budget.take(n);
  rawSend(peer, std::move(*frame), nullptr, nullptr,
          [weak = weak_from_this(), weakPeer = WeakPeer(peer), n, written = std::move(written)] {
            auto self = weak.lock();
            if (!self) return;
            // Runs once the frame was sent, returning the bytes taken above. The freed room is
            // then offered to waiting file data first and clipboard data second.
            self->budget.give(n);
            if (written) written();
            if (auto peer = weakPeer.lock()) {
              self->fileGate.drainWrite(peer);
              self->clipboardGate.drainWrite(peer);
            }
          });
}

// Queues bytes that are already framed. canStart can hold back a packet that has not begun, and
// rejected hears that nothing of it went out; without a rejected handler the peer is dropped
// instead.
void Impl::rawSend(const PeerRef& peer, Bytes bytes, std::function<bool()> canStart, std::function<void()> rejected,
             std::function<void()> done) {
  if (!live(peer)) {
    drop(peer, false);
    return;
  }
  // Made on first use and shared by all peers, whose packets it tells apart by the peer's address.
  if (!packetWriter) packetWriter = PSCHostPacketWriter::make(queue, clock, timing.writeDeadline);
  Weak weak = weak_from_this();
  WeakPeer weakPeer = peer;
  // These closures hold weak references because the Impl owns the writer that keeps them; strong
  // ones would form a cycle.
  auto startCheck = [weak, weakPeer, canStart] {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer || !self->live(peer)) return false;
    return canStart ? canStart() : true;
  };
  auto write = [weak, weakPeer](Bytes slice, PSCHostPacketWriter::WriteCompletion completion) {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer || !self->live(peer) || !peer->stream) {
      // The writer is told even when the peer has gone, since it is waiting for this completion.
      completion(false);
      return;
    }
    peer->stream->send(std::move(slice), std::move(completion));
  };
  auto result = [weak, weakPeer, rejected, done](PSCHostPacketWriter::Result outcome) {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    // For a peer no longer current, neither done nor rejected is called.
    if (!self || !peer || !self->current(peer)) return;
    switch (outcome) {
      case PSCHostPacketWriter::Result::sent:
        if (done) done();
        break;
      case PSCHostPacketWriter::Result::rejectedBeforeStart:
        if (rejected) {
          rejected();
        } else {
          self->drop(peer, false);
        }
        break;
      // Part of the frame may have gone out, so the viewer could not find the start of another
      // one. The peer is dropped as a network loss.
      case PSCHostPacketWriter::Result::failedAfterStart: self->drop(peer, true); break;
    }
  };
  if (!packetWriter->enqueue(peer.get(), std::move(bytes), std::move(write), std::move(startCheck),
                             std::move(result))) {
    // The result closure took a copy of rejected, so the original can still be called here.
    if (rejected) {
      rejected();
    } else {
      drop(peer, false);
    }
  }
}

bool Impl::sendUnbudgeted(const PeerRef& peer, std::uint8_t type, Bytes body, Work rejected, Work written) {
  // Refused before it is sealed: a sealed frame that never reached the viewer would leave a gap in
  // the cipher's counter that the viewer cannot read past.
  std::size_t size = PSCTCPWire::headerSize + body.size() + (peer->aead ? PSCTCPAead::overhead : 0);
  // False at this point means that no sequence number and no cipher counter was used. True at the
  // end means only that the frame was handed over; its fate comes through written or rejected.
  if (size > PSCHostPacketWriter::maxPacketSize || (packetWriter && !packetWriter->accepts(size))) return false;
  PSCTCPMessage message{type, PSCChannel::control, 0, sequences[PSCChannel::control], std::move(body)};
  auto frame = PSCTCPWire::encode(message);
  if (frame && peer->aead) {
    auto sealed = peer->aead->seal(*frame);
    if (sealed) {
      frame = std::move(*sealed);
    } else {
      frame = std::unexpected(PSCTCPWireError::payloadTooLarge);
    }
  }
  if (!frame) return false;
  ++sequences[PSCChannel::control];
  // No start check of its own: only a socket that went stops it now.
  rawSend(peer, std::move(*frame), nullptr, std::move(rejected), std::move(written));
  return true;
}

// --- Permissions ---------------------------------------------------------------------------

Impl::HandleResult Impl::sendPermissions(const PeerRef& peer) {
  // Built from the current state each time. Input and clipboard give 0x03, input and files 0x11,
  // and all three 0x13.
  std::uint32_t mask = 0;
  if (inputEnabled) mask |= 0x01;
  if (clipboardGate.active()) mask |= 0x02;
  if (fileGate.isOpen()) mask |= 0x10;
  auto body = PSCHostWire::permissions(permit.sessionID, permissionRevision, mask);
  if (!body) return std::unexpected(describeHostTransportError("PSCViewerWireError", toString(body.error())));
  // A gate hears of its grant only if its bit is in the mask and the body could be built.
  if (mask & 0x10) fileGate.grantAnnounced();
  if (mask & 0x02) clipboardGate.grantAnnounced();
  send(peer, PSCMessageType::permissions, PSCChannel::control, 0, std::move(*body), nullptr);
  return {};
}

void Impl::announceWithdrawal() {
  // Counts up even when no viewer is streaming, so the first message sent later already carries
  // the new revision.
  ++permissionRevision;
  if (owner && owner->phase == Phase::streaming) (void)sendPermissions(owner);
}

void Impl::revokeInput() {
  // Lets the tick, an input event and disableInput all call this, while the withdrawal is
  // announced and reported just once.
  if (!inputEnabled) return;
  // Cleared before the announcement, whose mask reads it: 0x13 becomes 0x12.
  inputEnabled = false;
  announceWithdrawal();
  if (callbacks.onInputRevoked) callbacks.onInputRevoked();
}

}  // namespace velmora
