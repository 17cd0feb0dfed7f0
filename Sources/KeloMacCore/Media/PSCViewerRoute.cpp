/*
 * Gets one attempt a usable stream, either by dialling or by adopting one that is already
 * connected. Both ways meet in ready(), which wraps the stream in a link. Without a relay the
 * route is established at once; with one, it writes a registration and feeds the replies to the
 * pairing decoder until that reports the pairing. The route ends by handing the link over in
 * establish() or by giving its reason in fail(), and established_ decides whether release() may
 * still close the stream.
 */
#include "KeloMacCore/Media/PSCViewerRoute.hpp"

#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"

namespace velmora {

using Kind = PSCViewerTransportState::Kind;

std::shared_ptr<PSCViewerRoute> PSCViewerRoute::make(DispatchQueue queue, Callbacks callbacks,
                                                     PSCViewerTransportTiming timing) {
  return std::make_shared<PSCViewerRoute>(Key{}, std::move(queue), std::move(callbacks), std::move(timing));
}

PSCViewerRoute::PSCViewerRoute(Key, DispatchQueue queue, Callbacks callbacks, PSCViewerTransportTiming timing)
    : queue_(std::move(queue)), callbacks_(std::move(callbacks)), timing_(std::move(timing)) {}

void PSCViewerRoute::dial(Dial dial) {
  // A held stream marks the route as taken, so it serves one dial() or one adopt().
  if (ended_ || stream_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  NetworkParameters parameters;
  parameters.noDelay = true;
  parameters.keepAlive = true;
  // Only a relay that asks for it gets TLS. A factory in the timing takes the place of the system
  // context.
  if (dial.relay && dial.relay->requiresTLS()) {
    if (timing_.relayTLS) {
      parameters.tls = timing_.relayTLS(dial.host);
    } else if (auto context = TLSClientContext::system(dial.host)) {
      parameters.tls = *context;
    }
    // Missing TLS settings end the attempt here, before a stream exists, instead of falling back
    // to a plain connection.
    if (!parameters.tls) return fail("tcp: tls_setup_failed");
  }
  stream_ = std::make_shared<AppleTCPStream>(NetworkConnection::make(dial.host, dial.port, std::move(parameters)));
  relay_ = std::move(dial.relay);
  client_ = dial.client;
  attempt_ = dial.attempt;
  peer_ = dial.peer;
  if (relay_) pairing_.emplace(*relay_);
  progress(Kind::connecting);
  // The progress callback may have cancelled the route, and release() has then emptied stream_.
  if (ended_) return;
  // Installed before start(), so that no state change is missed.
  stream_->setStateHandler([weak = weak_from_this(), queue = queue_](NetworkConnectionState state,
                                                                      std::error_code error) {
    queue.async([weak, state, error] {
      if (auto self = weak.lock()) self->connectionState(state, error);
    });
  });
  stream_->start(queue_);
}

void PSCViewerRoute::adopt(std::shared_ptr<AppleTCPStream> stream) {
  // The route takes charge of the stream passed in, so one it cannot use is cancelled and not left
  // open.
  if (ended_ || stream_) return stream->cancel();
  if (!inScope()) {
    stream->cancel();
    return fail("relay_scope_revoked");
  }
  // No state handler is installed on this path before ready(), so a stream still connecting would
  // never be noticed becoming ready.
  if (stream->state() != NetworkConnectionState::ready) {
    stream->cancel();
    return fail("adopted_socket_closed");
  }
  stream_ = std::move(stream);
  progress(Kind::connecting);
  if (ended_) return;
  ready();
}

void PSCViewerRoute::cancel() {
  ended_ = true;
  release();
}

void PSCViewerRoute::progress(Kind kind) {
  if (callbacks_.onProgress) callbacks_.onProgress(kind);
}

void PSCViewerRoute::connectionState(NetworkConnectionState state, std::error_code error) {
  // Once ready, the link watches the stream.
  if (ended_ || link_) return;
  switch (state) {
    case NetworkConnectionState::failed:
      return fail("tcp: " + error.message());
    case NetworkConnectionState::ready:
      return ready();
    case NetworkConnectionState::cancelled:
      return fail("tcp_cancelled");
    default:
      return;  // waiting ends at the attempt's deadline
  }
}

void PSCViewerRoute::ready() {
  if (ended_ || link_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  // From here the link receives the stream's state reports, and connectionState() ignores any
  // still queued.
  link_ = PSCViewerLink::over(stream_, queue_);
  if (!relay_) return establish({});
  progress(Kind::pairingRelay);
  if (ended_) return;
  auto registration = relay_->registration(client_, attempt_, peer_);
  if (!registration) return fail("relay_admission_invalid");
  // Reading starts before the registration is written, so the relay's answer finds the pairing
  // reader in place.
  link_->read(PSCViewerLink::Reader::forwardingTo(weak_from_this(), &PSCViewerRoute::received, &PSCViewerRoute::ended));
  // A quellan relay sends no join reply: the confirmation follows on its own after a pause.
  const bool quellan = relay_->wire == RelayJoinProtocol::quellan;
  writePrelude(std::move(*registration), [weak = weak_from_this(), quellan, queue = queue_,
                                          delay = timing_.quellanConfirmationDelay] {
    if (!quellan) return;
    // The pause runs from the completion of the registration's write. The route may have ended
    // meanwhile, which writePrelude() checks before sending.
    queue.asyncAfter(delay, [weak] {
      if (auto self = weak.lock()) self->sendConfirmation();
    });
  });
}

void PSCViewerRoute::received(ByteView bytes) {
  if (ended_ || established_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  // This reader is installed only when there is a relay, and pairing_ is set together with it and
  // dropped only on establishing or ending, so it is present here.
  auto actions = pairing_->append(bytes);
  if (!actions) return fail("protocol: " + std::string(toString(actions.error())));
  for (auto& action : *actions) {
    if (ended_) return;
    if (std::holds_alternative<RelayPairingDecoder::SendViewerConfirmation>(action)) {
      sendConfirmation();
      continue;
    }
    // Bytes behind the pairing reply are already the host's conversation, so they travel with the
    // link to the next stage.
    Bytes remainder = std::move(std::get<RelayPairingDecoder::Paired>(action).remainder);
    pairing_.reset();
    return establish(std::move(remainder));
  }
}

void PSCViewerRoute::ended(const std::string& reason) {
  if (ended_ || established_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  fail(reason);
}

void PSCViewerRoute::sendConfirmation() {
  writePrelude(Bytes(relayViewerConfirmation.begin(), relayViewerConfirmation.end()), {});
}

// `then` runs only after a successful write, and only while the attempt is alive and in scope.
void PSCViewerRoute::writePrelude(Bytes bytes, std::function<void()> then) {
  if (ended_ || !link_) return;
  if (!inScope()) return fail("relay_scope_revoked");
  link_->write(std::move(bytes), [weak = weak_from_this(), then = std::move(then)](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (!self->inScope()) return self->fail("relay_scope_revoked");
    if (error) return self->fail("relay_prelude_send");
    if (then) then();
  });
}

void PSCViewerRoute::establish(Bytes remainder) {
  // Set before the callback: an owner that cancels the route from inside it must not have the link
  // it just received closed.
  established_ = true;
  if (callbacks_.onEstablished) callbacks_.onEstablished({link_, std::move(remainder)});
}

void PSCViewerRoute::fail(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  release();
  if (callbacks_.onFailed) callbacks_.onFailed(reason);
}

void PSCViewerRoute::release() {
  // A stream handed over belongs to the next stage.
  if (!established_) {
    if (link_) {
      link_->close();
    } else if (stream_) {
      // The handler is cleared first, so the route's own cancel does not come back as a state
      // report. Where a link exists, its close() does the same.
      stream_->setStateHandler({});
      stream_->cancel();
    }
  }
  link_.reset();
  stream_.reset();
  pairing_.reset();
}

}  // namespace velmora
