/*
 * Brings a viewer's socket to the host over a direct TCP listener or a nominated punch connection,
 * then proves who is on it. Both routes first create a ticket in auth, report their endpoint or
 * candidates together with its acknowledgement, and hand the resulting stream to acceptStream.
 * From there a peer passes through challenge, response, proof and the end-to-end exchange before
 * its first message is read. Several peers may be in the handshake at once, but the first valid
 * response makes its peer the owner and ends the others. Asynchronous steps hold weak references
 * and check the transport's state again when they resume.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <utility>

#include "KeloMacCore/Host/HostHandshakeSlots.hpp"
#include "KeloMacCore/Host/HostTransportSockets.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

// beginE2E asks for the viewer's reply by this exact size, so it has to match what
// PSCE2EHandshake::append expects.
constexpr std::size_t e2eReplySize = 64;
// About a frame of the default stream (8 Mb/s at 60 fps).
constexpr std::size_t unsentLimit = 16 * 1024;

}  // namespace

using Impl = PSCApprovedHostTransport::Impl;
using Failure = KeloIncomingFailure;
using PermitState = HostTransportPermit::State;

// --- Route D -------------------------------------------------------------------------------

void Impl::start(Completion<Ready> completion) {
  // A refusal answers the argument directly, because readiness may still hold the completion of an
  // earlier start.
  if (stopped || listener || permit.route != SessionRouteMode::direct || !permitHolds()) {
    completion(std::unexpected(Failure::permissionDenied));
    return;
  }
  readiness = std::move(completion);
  auto ticket = PSCSocketHostAuth::create(permit.sessionID, permit.viewerCode, permit.hostCode, lease, clock);
  if (!ticket) {
    finish(Failure::listenerFailed);
    return;
  }
  auth.emplace(std::move(*ticket));

  auto strand = dispatchStrand(queue);
  auto made = std::make_shared<HostListener>(strand);
  std::error_code error;
  // Each step runs only if the one before it succeeded, so error keeps the first failure; an
  // address that is not IPv4 already ends here. Binding to port 0 lets the system choose a free
  // port, which listenerReady reads back.
  auto ip = asio::ip::make_address_v4(address, error);
  if (!error) made->acceptor.open(asio::ip::tcp::v4(), error);
  if (!error) made->acceptor.bind(asio::ip::tcp::endpoint(ip, 0), error);
  if (!error) made->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::error_code ignored;
    made->acceptor.close(ignored);
    finish(Failure::listenerFailed);
    return;
  }
  // Must be set before the first accept: the accept handler and listenerReady both compare
  // listener with the one they were started for and do nothing on a mismatch.
  listener = made;
  timer = std::make_unique<DispatchTimer>(queue);
  scheduleTick();
  acceptNext(made);
  // Posted rather than called, so the completion does not run inside start.
  queue.async([weak = weak_from_this(), made] {
    if (auto self = weak.lock()) self->listenerReady(made);
  });
}

// Keeps one accept outstanding and starts the next after each connection. The handler owns the
// listener but not the transport. Once verifyResponse has picked an owner and cleared listener, a
// handler that arrives late returns at its first check.
void Impl::acceptNext(const std::shared_ptr<HostListener>& made) {
  made->acceptor.async_accept(
      asio::bind_executor(made->strand, [weak = weak_from_this(), made](const std::error_code& error,
                                                                        asio::ip::tcp::socket socket) mutable {
        auto self = weak.lock();
        if (!self || self->stopped || self->listener != made) return;
        if (error == asio::error::operation_aborted || !made->acceptor.is_open()) return;
        if (error) {
          // A connection that died in the backlog is no fault of the listener.
          if (error == asio::error::connection_aborted) {
            self->acceptNext(made);
          } else {
            self->finish(Failure::listenerFailed);
          }
          return;
        }
        // These options only tune the connection, so a failure to set them does not reject the
        // socket.
        std::error_code ignored;
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        // Bytes the kernel holds unsent are standing latency on a slow link: the writer waits
        // instead, and the encoder skips frames while it does.
        const int unsent = static_cast<int>(unsentLimit);
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
        // The remote end may already be gone, in which case the query fails and the source is left
        // empty instead of ending the accept loop.
        std::error_code unknown;
        auto remote = socket.remote_endpoint(unknown);
        auto source = unknown ? std::string() : remote.address().to_string();
        auto stream = std::make_shared<HostTCPStream>(std::move(socket), made->strand);
        self->acceptStream(stream, false, source);
        self->acceptNext(made);
      }));
}

void Impl::listenerReady(const std::shared_ptr<HostListener>& made) {
  if (stopped || listener != made) return;
  std::error_code error;
  auto port = made->acceptor.local_endpoint(error).port();
  if (error || port == 0 || !permitHolds() || !auth) {
    finish(Failure::permissionDenied);
    return;
  }
  // Text commit is offered only when the permit asks for input and a callback exists to receive
  // it.
  bool textCommit = permit.inputRequested && static_cast<bool>(callbacks.onInput);
  auto endpoint = KeloIncomingEndpoint::direct(address, "", port, textCommit);
  if (!endpoint) {
    finish(Failure::authFailed);
    return;
  }
  auto acknowledgement = auth->acknowledgement();
  if (!acknowledgement) {
    finish(Failure::authFailed);
    return;
  }
  // Exchanged with null before the call, so the completion runs at most once even if it leads back
  // into the transport.
  if (auto ready = std::exchange(readiness, nullptr)) ready(Ready{std::move(*endpoint), std::move(*acknowledgement)});
}

// --- Route DP ------------------------------------------------------------------------------

void Impl::preparePunch(Completion<PunchReady> completion) {
  if (stopped || listener || punchRoute || !punchObserver || !permitHolds() ||
      permit.route != SessionRouteMode::tcpPunch) {
    completion(std::unexpected(Failure::permissionDenied));
    return;
  }
  punchReadiness = std::move(completion);
  auto ticket = PSCSocketHostAuth::create(permit.sessionID, permit.viewerCode, permit.hostCode, lease, clock);
  if (!ticket) return finish(Failure::authFailed);
  auth.emplace(std::move(*ticket));
  auto token = auth->punchMarker();
  if (!token) return finish(Failure::authFailed);

  TCPPunchSession session{permit.sessionID, permit.viewerCode, permit.hostCode, TCPPunchRole::host, *token};
  Weak weak = weak_from_this();
  // Captures the permit's state function alone, so the route can ask for it without keeping the
  // transport alive. A missing function counts as not authorized.
  auto authorization = [state = permit.state] { return state && state() == PermitState::valid; };
  auto nominated = [weak, queue = queue](std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
    // The hop matters beyond threading: punchNominated destroys the route, which must not happen
    // inside the route's own callback.
    queue.async([weak, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->punchNominated(std::move(result));
    });
  };
  TCPPunchHostRoute::Timing routeTiming{timing.punchGather, timing.punchCandidateWait, timing.punchRace};
  auto route =
      TCPPunchHostRoute::make(session, *punchObserver, std::move(authorization), std::move(nominated), routeTiming);
  if (!route) return finish(Failure::authFailed);
  punchRoute = std::move(*route);

  timer = std::make_unique<DispatchTimer>(queue);
  scheduleTick();
  // The ticket goes along: the "tcp_auth" object is made from it once the candidates are in.
  punchRoute->prepare([weak, queue = queue](std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
    queue.async([weak, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->punchPrepared(std::move(result));
    });
  });
}

void Impl::punchPrepared(std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
  if (stopped) return;
  if (!permitHolds()) return finishAsPermitDemands();
  if (!result) {
    auto error = result.error();
    // Network trouble is reported as a lost connection, any other error as a denied permission.
    // punchNominated sorts differently: there only a cancellation is a denial, and the remaining
    // errors are authentication failures.
    bool lost = error == TCPPunchError::network || error == TCPPunchError::timeout ||
                error == TCPPunchError::notConnected;
    return finish(lost ? Failure::connectionLost : Failure::permissionDenied);
  }
  auto acknowledgement = auth ? auth->acknowledgement() : std::unexpected(PSCSocketAuthError::invalid);
  if (!acknowledgement) return finish(Failure::authFailed);
  if (auto ready = std::exchange(punchReadiness, nullptr))
    ready(PunchReady{std::move(*result), std::move(*acknowledgement)});
}

void Impl::receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send) {
  // Before the host's own candidates were reported the viewer cannot have had them.
  if (stopped || !permitHolds() || punchReadiness) return;
  // After punchNominated has released the route, late candidates are dropped here.
  if (punchRoute) punchRoute->receive(candidates, std::move(send));
}

void Impl::punchNominated(std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
  if (stopped) return;
  // The route has finished: released, not cancelled.
  punchRoute.reset();
  if (!permitHolds()) return finishAsPermitDemands();
  if (!result) {
    switch (result.error()) {
      case TCPPunchError::network:
      case TCPPunchError::timeout:
      case TCPPunchError::notConnected: return finish(Failure::connectionLost);
      case TCPPunchError::cancelled: return finish(Failure::permissionDenied);
      default: return finish(Failure::authFailed);
    }
  }
  auto stream = (*result)->takeForHost(permit.hostCode, permit.viewerCode, permit.sessionID);
  if (!stream) return finish(Failure::authFailed);
  // A nominated connection is already connected, so acceptStream checks ready() at once instead of
  // starting the stream.
  acceptStream(std::make_shared<PunchedHostStream>(std::move(*stream)), true, {});
}

// --- Acceptance and socket authentication --------------------------------------------------

void Impl::acceptStream(const std::shared_ptr<PSCHostStream>& stream, bool alreadyReady, const std::string& source) {
  // Takes a stream only while no peer is the owner and the ticket is still pending. Each stream
  // gets its own challenge; a refused one is cancelled here, since nothing else will take it up.
  bool accepted = !stopped && permitHolds() && !owner && auth && auth->pending();
  std::optional<Bytes> challenge;
  if (accepted) {
    auto made = auth->challenge();
    if (made) challenge = std::move(*made);
  }
  if (!challenge) {
    stream->cancel();
    return;
  }
  // Runs before the new peer is inserted, so the newcomer cannot be chosen for removal itself. The
  // stop check is repeated in case dropping a peer ended the transport.
  makeHandshakeRoom(source);
  if (stopped) {
    stream->cancel();
    return;
  }
  auto peer = std::make_shared<Peer>();
  peer->stream = stream;
  peer->challenge = std::move(*challenge);
  peer->source = source;
  // The time starts at acceptance, so a slow connect uses up part of the handshake allowance.
  peer->accepted = now();
  peer->deadline = peer->accepted + handshake;
  // The map holds the strong reference while the callbacks hold weak ones, so a removed peer is
  // not kept alive by its pending reads or sends.
  peers.emplace(peer.get(), peer);
  if (!alreadyReady) {
    stream->start([weak = weak_from_this(), weakPeer = WeakPeer(peer), queue = queue](bool ready) {
      queue.async([weak, weakPeer, ready] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer || !self->current(peer)) return;
        if (ready) {
          self->socketReady(peer);
        } else {
          self->drop(peer, true);
        }
      });
    });
    return;
  }
  if (stream->ready()) {
    socketReady(peer);
  } else {
    drop(peer, true);
  }
}

// The newest socket always gets a slot, so silent sockets cannot lock the viewer out.
void Impl::makeHandshakeRoom(const std::string& source) {
  std::vector<PeerRef> held;
  std::vector<HostHandshakeSlots::Holder> holders;
  // Both lists are filled in the same order, so the index returned for holders also selects the
  // peer in held. The map is ordered by pointer, not by age, which is why the accept time is
  // passed along.
  for (const auto& [key, peer] : peers) {
    held.push_back(peer);
    holders.push_back({peer->source, peer->accepted});
  }
  auto index = HostHandshakeSlots::displaced(holders, source, maxHandshakePeers, maxHandshakePeersPerSource);
  if (index) drop(held[*index], false);
}

void Impl::socketReady(const PeerRef& peer) {
  if (!live(peer)) return;
  peer->stream->clearStateHandler();
  // Sends a copy, because verifyResponse needs the challenge again. The response is read only once
  // the challenge has been written.
  rawSend(peer, peer->challenge, nullptr, nullptr, [weak = weak_from_this(), weakPeer = WeakPeer(peer)] {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer) return;
    self->read(peer, PSCSocketHostAuth::responseSize, [weak, weakPeer](Bytes response) {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->verifyResponse(peer, response);
    });
  });
}

void Impl::verifyResponse(const PeerRef& peer, const Bytes& response) {
  if (!live(peer)) return;
  if (owner || !auth) {
    drop(peer, false);
    return;
  }
  auto proof = auth->consume(response, peer->challenge);
  if (!proof) {
    // The ticket stays pending: another socket may still prove the key.
    drop(peer, false);
    return;
  }
  // Ownership is set before the other peers are dropped, so from here acceptStream and
  // verifyResponse turn every other socket away.
  owner = peer;
  // Collected first, so that drop can remove entries from peers without invalidating the loop over
  // it.
  std::vector<PeerRef> others;
  for (auto& [key, other] : peers)
    if (other != peer) others.push_back(other);
  for (auto& other : others) drop(other, false);
  if (stopped) return;
  if (listener) HostListener::close(listener);
  listener.reset();
  peer->phase = Phase::hello;
  rawSend(peer, std::move(*proof), nullptr, nullptr, [weak = weak_from_this(), weakPeer = WeakPeer(peer)] {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer || !self->permitHolds()) return;
    // This continuation runs only after finishE2E has stored a cipher, so onAuthenticated means
    // both the socket proof and the end-to-end exchange succeeded, and no message is read earlier.
    self->beginE2E(peer, [weak, weakPeer] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (!self || !peer || !self->permitHolds()) return;
      if (self->callbacks.onAuthenticated) self->callbacks.onAuthenticated();
      self->readMessage(peer);
    });
  });
}

// --- End-to-end start ----------------------------------------------------------------------

void Impl::beginE2E(const PeerRef& peer, std::function<void()> then) {
  if (!live(peer)) return;
  auto& store = SessionE2EStore::shared();
  const SecretBytes secret = store.secret(permit.sessionID, true);
  if (secret.empty()) {
    finish(Failure::authFailed);
    return;
  }
  auto created = PSCE2EHandshake::create(asText(secret), true);
  if (!created) {
    finish(Failure::authFailed);
    return;
  }
  // Shared because the same handshake state has to outlive this call, through the send and the
  // read, until finishE2E uses it.
  auto handshake = std::make_shared<PSCE2EHandshake>(std::move(*created));
  store.retain(permit.sessionID, true, SessionE2EStore::mediaRetention);
  auto first = handshake->start();
  if (!first) {
    finish(Failure::authFailed);
    return;
  }
  rawSend(peer, std::move(*first), nullptr, nullptr,
          [weak = weak_from_this(), weakPeer = WeakPeer(peer), handshake, then = std::move(then)]() mutable {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer || !self->live(peer)) return;
            self->read(peer, e2eReplySize, [weak, weakPeer, handshake, then = std::move(then)](Bytes reply) {
              auto self = weak.lock();
              auto peer = weakPeer.lock();
              if (self && peer) self->finishE2E(peer, *handshake, reply, then);
            });
          });
}

// Completes the handshake from this single reply: no further read follows, so a reply that does
// not lead to Established drops the peer.
void Impl::finishE2E(const PeerRef& peer, PSCE2EHandshake& handshake, const Bytes& reply,
               const std::function<void()>& then) {
  auto actions = handshake.append(reply);
  if (!actions) {
    drop(peer, false);
    return;
  }
  for (auto& action : *actions) {
    if (auto* send = std::get_if<PSCE2EHandshake::Send>(&action)) {
      // Handshake bytes go out raw, outside the sealed message path.
      rawSend(peer, std::move(send->bytes), nullptr, nullptr, nullptr);
    } else if (auto* established = std::get_if<PSCE2EHandshake::Established>(&action)) {
      peer->aead = established->cipher;
    }
  }
  // Checked again after the sends, since the peer may no longer be the current one and then must
  // not continue.
  if (!current(peer)) return;
  if (peer->aead) {
    then();
  } else {
    drop(peer, false);
  }
}

}  // namespace velmora
