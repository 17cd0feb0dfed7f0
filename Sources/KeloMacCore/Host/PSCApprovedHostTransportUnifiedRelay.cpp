/*
 * Runs the relay side of an approved session: one channel, one peer and one byte stream used in
 * place of a socket. Join, pair and end events are posted to the queue and reach the session
 * through weak references, so an event that comes after the session is gone is dropped. The peer's
 * deadline is replaced at each stage, first for joining, then pairing, then the handshake. The
 * permit is checked again at each stage because it can lapse in between.
 */
#include "KeloMacCore/Host/HostRelayIngress.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"

namespace velmora {

using Impl = PSCApprovedHostTransport::Impl;
using Failure = KeloIncomingFailure;
using ChannelError = UnifiedRelayHostChannelError;

// Route R with a grant: one relay peer without a socket of its own. The channel joins the granted
// room; once the node pairs the viewer, the peer owns the session and the end-to-end handshake
// starts on the relayed stream.
void Impl::startRelay(Completion<void> completion) {
  // A refused start answers its own completion and leaves relayReadiness alone, so a second call
  // cannot displace the completion of a start already under way.
  if (stopped || listener || relayChannel || lineRelay || !unifiedRelay || permit.route != SessionRouteMode::relay ||
      !permitHolds()) {
    return completion(std::unexpected(Failure::permissionDenied));
  }
  relayReadiness = std::move(completion);
  Weak weak = weak_from_this();
  auto stream = std::make_shared<HostRelayIngressStream>([weak, queue = queue] {
    queue.async([weak] {
      if (auto self = weak.lock()) self->finish(Failure::transportFailed);
    });
  });
  auto peer = std::make_shared<Peer>();
  peer->stream = stream;
  peer->accepted = now();
  peer->deadline = peer->accepted + timing.relayJoin;
  // This entry keeps the peer alive after the method returns; the event closures below hold it
  // weakly.
  peers.emplace(peer.get(), peer);

  WeakPeer weakPeer = peer;
  UnifiedRelayHostChannel::Events events;
  events.onJoined = [weak, weakPeer, queue = queue] {
    queue.async([weak, weakPeer] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->relayJoined(peer);
    });
  };
  events.onPaired = [weak, weakPeer, queue = queue] {
    queue.async([weak, weakPeer] {
      auto self = weak.lock();
      auto peer = weakPeer.lock();
      if (self && peer) self->relayPaired(peer);
    });
  };
  // Bytes skip the queue and go to the stream on the thread the channel calls from, with resume
  // passed along beside them.
  events.onBytesConsumed = [weakStream = std::weak_ptr<HostRelayIngressStream>(stream)](
                               Bytes bytes, std::function<void()> resume) {
    if (auto held = weakStream.lock()) held->deliver(std::move(bytes), std::move(resume));
  };
  events.onEnd = [weak, queue = queue](std::optional<ChannelError> error) {
    queue.async([weak, error] {
      if (auto self = weak.lock()) self->relayEnded(error);
    });
  };
  auto made = UnifiedRelayHostChannel::make(unifiedRelay->admission, permit.hostCode, permit.viewerCode,
                                            permit.sessionID, unifiedRelay->node, std::move(events),
                                            timing.relayChannel, clock);
  // The completion has been moved into relayReadiness by now, so this failure goes through finish
  // instead.
  if (!made) return finish(Failure::authFailed);
  relayChannel = std::move(*made);
  // The stream has its channel and the tick is scheduled before start, so the first event finds
  // both in place.
  stream->attach(relayChannel);
  timer = std::make_unique<DispatchTimer>(queue);
  scheduleTick();
  relayChannel->start();
}

// A false result can mean that the session was just ended here for a lapsed permit, so callers
// return without touching the peer.
bool Impl::relayPeerHolds(const PeerRef& peer) {
  if (!current(peer)) return false;
  if (!permitHolds()) {
    finishAsPermitDemands();
    return false;
  }
  return true;
}

void Impl::relayJoined(const PeerRef& peer) {
  if (!relayPeerHolds(peer)) return;
  peer->deadline = now() + timing.relayPair;
  // The exchange empties the field before the call, so a repeated join cannot complete the start
  // twice.
  if (auto ready = std::exchange(relayReadiness, nullptr)) ready({});
}

void Impl::relayPaired(const PeerRef& peer) {
  if (!relayPeerHolds(peer)) return;
  owner = peer;
  peer->phase = Phase::hello;
  peer->deadline = now() + handshake;
  beginE2E(peer, [weak = weak_from_this(), weakPeer = WeakPeer(peer)] {
    auto self = weak.lock();
    auto peer = weakPeer.lock();
    if (!self || !peer || !self->relayPeerHolds(peer)) return;
    if (self->callbacks.onAuthenticated) self->callbacks.onAuthenticated();
    // onAuthenticated may end the session, so the peer is checked again before the first read.
    if (self->relayPeerHolds(peer)) self->readMessage(peer);
  });
}

void Impl::relayEnded(std::optional<ChannelError> error) {
  if (stopped) return;
  // A lapsed permit takes precedence over whatever the channel reported. Otherwise no error is a
  // normal end, a timeout becomes connectionLost, and an error other than network or timeout
  // becomes transportFailed.
  if (!permitHolds()) return finishAsPermitDemands();
  if (!error) return finish(std::nullopt);
  const bool lost = *error == ChannelError::network || *error == ChannelError::timeout;
  finish(lost ? Failure::connectionLost : Failure::transportFailed);
}

}  // namespace velmora
