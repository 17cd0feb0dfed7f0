/*
 * Takes an established link from its first byte to the host's welcome through up to three stages:
 * authentication, encryption and the hello. consume() gives received bytes to whichever stage
 * object is set, and a stage that finishes passes its leftover bytes straight to the next.
 * Callbacks and failed writes can end the attempt in the middle of a step, which is why ended_ is
 * tested again after calls that report. The welcome moves the framing and the frames behind it out
 * to the owner.
 */
#include "KeloMacCore/Media/PSCViewerHandshake.hpp"

#include <utility>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"

namespace velmora {

namespace {

using Kind = PSCViewerTransportState::Kind;

std::string protocolReason(std::string_view description) { return "protocol: " + std::string(description); }

}  // namespace

std::shared_ptr<PSCViewerHandshake> PSCViewerHandshake::make(Credentials credentials, Callbacks callbacks,
                                                             std::shared_ptr<OutboundQueueBudget> wire) {
  return std::make_shared<PSCViewerHandshake>(Key{}, std::move(credentials), std::move(callbacks), std::move(wire));
}

PSCViewerHandshake::PSCViewerHandshake(Key, Credentials credentials, Callbacks callbacks,
                                       std::shared_ptr<OutboundQueueBudget> wire)
    : callbacks_(std::move(callbacks)),
      wire_(std::move(wire)),
      root_(std::move(credentials.e2eRoot)),
      hello_(std::move(credentials.hello)) {
  if (credentials.authentication) authenticator_.emplace(std::move(credentials.authentication));
}

void PSCViewerHandshake::begin(std::shared_ptr<PSCViewerLink> link, Bytes remainder) {
  // A held link marks the handshake as begun, so a second begin() does nothing.
  if (ended_ || link_) return;
  link_ = std::move(link);
  // Authentication waits for the host's challenge; otherwise encryption (or the hello) begins.
  if (authenticator_) {
    progress(Kind::authenticating);
  } else {
    beginEncryption();
  }
  // The progress callback or a refused hello may have ended the attempt and released link_, which
  // is used next.
  if (ended_) return;
  // The reader goes in before the remainder is consumed. If the remainder already holds the
  // welcome, onWelcomed may give the link to another reader, and reading after that would take it
  // back.
  link_->read(
      PSCViewerLink::Reader::forwardingTo(weak_from_this(), &PSCViewerHandshake::received, &PSCViewerHandshake::ended));
  if (remainder.empty()) return;
  if (Outcome outcome = consume(remainder); !outcome) fail(outcome.error());
}

void PSCViewerHandshake::cancel() {
  ended_ = true;
  release();
}

void PSCViewerHandshake::progress(Kind kind) {
  if (callbacks_.onProgress) callbacks_.onProgress(kind);
}

void PSCViewerHandshake::received(ByteView bytes) {
  if (ended_ || welcomed_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  if (Outcome outcome = consume(bytes); !outcome) fail(outcome.error());
}

void PSCViewerHandshake::ended(const std::string& reason) {
  if (ended_ || welcomed_) return;
  // A lost scope takes precedence over the stream's own reason.
  if (!inScope()) return fail("relay_scope_revoked");
  fail(reason);
}

PSCViewerHandshake::Outcome PSCViewerHandshake::consume(ByteView bytes) {
  if (!running()) return {};
  if (authenticator_) {
    auto actions = authenticator_->append(bytes);
    if (!actions) return std::unexpected(std::string("tcp_auth_failed"));
    for (auto& action : *actions) {
      // Tested for each action, because the previous reply may have ended the attempt and released
      // the stage. The actions are a local result, so the loop itself stays valid.
      if (!running()) return {};
      if (auto* response = std::get_if<PSCViewerAuthHandshake::Response>(&action)) {
        writePrelude(std::move(response->bytes));
        continue;
      }
      // Bytes behind the last authentication message belong to the next stage. With authenticator_
      // gone, the nested consume() sends them on to encryption or to the framing, so one chunk can
      // span several stages.
      Bytes remainder = std::move(std::get<PSCViewerAuthHandshake::Authenticated>(action).remainder);
      authenticator_.reset();
      beginEncryption();
      if (ended_) return {};
      return consume(remainder);
    }
    return {};
  }
  if (e2e_) {
    auto actions = e2e_->append(bytes);
    if (!actions) return std::unexpected(std::string("tcp_auth_failed"));
    for (auto& action : *actions) {
      if (!running()) return {};
      if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
        writePrelude(std::move(send->bytes));
        continue;
      }
      auto& established = std::get<PSCE2EHandshake::Established>(action);
      // beginHello() returns at once while e2e_ is set, so the reset comes first. The cipher goes
      // into the framing before the hello, which is therefore sealed.
      e2e_.reset();
      framing_.emplace(established.cipher);
      beginHello();
      if (ended_) return {};
      Bytes remainder = std::move(established.remainder);
      return consume(remainder);
    }
    return {};
  }
  if (!framing_) return {};
  auto frames = framing_->open(bytes);
  if (!frames) return std::unexpected(std::move(frames.error()));
  for (auto frame = frames->begin(); frame != frames->end(); ++frame) {
    if (!inScope()) {
      fail("relay_scope_revoked");
      return {};
    }
    auto whole = framing_->reassemble(std::move(*frame));
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) continue;
    // The first whole message ends the loop. If five frames arrive and the first two make up the
    // welcome, frames three to five are passed on in `following`, still to be reassembled by the
    // next stage.
    return welcome(std::move(**whole), {std::make_move_iterator(frame + 1), std::make_move_iterator(frames->end())});
  }
  return {};
}

// The first whole message must be the welcome.
PSCViewerHandshake::Outcome PSCViewerHandshake::welcome(PSCTCPMessage message,
                                                        std::vector<PSCTCPMessage> following) {
  if (message.flags != 0) return std::unexpected(protocolReason(toString(PSCViewerWireError::invalidMessage)));
  auto welcome = PSCTCPWire::welcome(message);
  if (!welcome) return std::unexpected(protocolReason(toString(welcome.error())));
  // Set before the callback, so that bytes or an end still reaching this object are ignored. The
  // hello's write completion tests only ended_ and can still fail the attempt.
  welcomed_ = true;
  Welcomed welcomed{*welcome, std::move(*framing_), std::move(following)};
  // The cipher has moved out with the framing. Emptying the optional keeps a later release() from
  // closing anything the next stage uses.
  framing_.reset();
  if (callbacks_.onWelcomed) callbacks_.onWelcomed(std::move(welcomed));
  return {};
}

void PSCViewerHandshake::beginEncryption() {
  if (ended_) return;
  if (!root_) return beginHello();
  // Nothing is written here: replies come only from the actions that consume() gets for received
  // bytes. The root serves only to create the handshake and is dropped right after.
  auto handshake = PSCE2EHandshake::create(asText(*root_), false);
  root_.reset();
  if (!handshake) return fail("e2e_root_invalid");
  e2e_.emplace(std::move(*handshake));
  progress(Kind::authenticating);
}

void PSCViewerHandshake::beginHello() {
  // The hello goes out once, and only when both earlier stages are finished or were not needed.
  if (ended_ || authenticator_ || e2e_ || helloStarted_) return;
  helloStarted_ = true;
  // After encryption the framing already exists and holds the cipher; otherwise this makes one for
  // plain frames.
  if (!framing_) framing_.emplace();
  progress(Kind::awaitingWelcome);
  if (ended_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  Bytes hello = std::exchange(hello_, Bytes());
  const auto notStreaming = make_error_code(PSCViewerTransportError::notStreaming);
  // The slot counts the body plus the frame header. Once it is reserved, each way out completes
  // the ticket: a frame that cannot be made, an ended attempt, a lost scope or the write's own
  // result.
  auto wire = wire_->reserve(static_cast<std::int64_t>(hello.size() + PSCTCPWire::headerSize), notStreaming, {});
  if (!wire) return fail("send_queue_limit");
  auto frame = framing_->frame(PSCMessageType::hello, PSCChannel::control, std::move(hello));
  if (!frame) {
    wire->complete(frame.error().code);
    return fail(frame.error().reason);
  }
  // The ticket is captured by value and the handshake weakly, so the slot is given back even when
  // the handshake is gone by the time the write completes.
  link_->write(std::move(*frame), [weak = weak_from_this(), wire, notStreaming](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->ended_) return wire->complete(notStreaming);
    if (!self->inScope()) {
      wire->complete(notStreaming);
      return self->fail("relay_scope_revoked");
    }
    wire->complete(error);
    if (error) self->fail("send: " + error.message());
  });
}

// Writes authentication and encryption replies as raw bytes, with no frame around them and no slot
// taken in wire_.
void PSCViewerHandshake::writePrelude(Bytes bytes) {
  if (ended_ || !link_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  link_->write(std::move(bytes), [weak = weak_from_this()](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (!self->inScope()) return self->fail("relay_scope_revoked");
    if (error) self->fail("relay_prelude_send");
  });
}

void PSCViewerHandshake::fail(const std::string& reason) {
  if (ended_) return;
  // Marked and released before reporting, so a cancel() or another failure from inside the
  // callback causes no second report.
  ended_ = true;
  release();
  if (callbacks_.onFailed) callbacks_.onFailed(reason);
}

void PSCViewerHandshake::release() {
  authenticator_.reset();
  e2e_.reset();
  root_.reset();
  // The framing is held only until the welcome, so a failure after it does not close the session's
  // cipher.
  if (framing_) framing_->close();
  framing_.reset();
  link_.reset();
}

}  // namespace velmora
