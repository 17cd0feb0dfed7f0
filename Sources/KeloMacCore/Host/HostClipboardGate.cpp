#include "KeloMacCore/Host/HostClipboardGate.hpp"

#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Wire/PSCTCPAead.hpp"

namespace velmora {

bool HostClipboardGate::claim() {
  if (!access_) return true;
  if (!access_->claim()) return false;
  owns_ = true;
  return true;
}

void HostClipboardGate::revokeGrant() {
  if (access_ && access_->claimed()) access_->revokeGrant();
}

void HostClipboardGate::release() {
  if (owns_) revokeGrant();
  if (service_) service_->revoke();
}

bool HostClipboardGate::isOpen() const { return enabled_ && access_ && access_->valid(); }

bool HostClipboardGate::active() const { return isOpen() && service_ && service_->active(); }

bool HostClipboardGate::canWrite(const PeerRef& peer) const {
  return transport_.current(peer) && active() && service_->sending();
}

std::expected<void, std::string> HostClipboardGate::open(const PeerRef& peer) {
  if (!access_ || !access_->valid()) return {};
  std::weak_ptr<Transport> weak = transport_.weak_from_this();
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  HostServiceSender sender = [weak, weakPeer, queue = transport_.queue](Bytes message,
                                                                        std::function<void(bool)> done) {
    queue.async([weak, weakPeer, message = std::move(message), done = std::move(done)]() mutable {
      auto transport = weak.lock();
      auto peer = weakPeer.lock();
      if (!transport || !peer) {
        done(false);
        return;
      }
      transport->clipboardGate.send(peer, std::move(message), std::move(done));
    });
  };
  auto opened = access_->open(std::move(sender));
  if (!opened) return std::unexpected(describeHostTransportError("PSCDataError", describe(opened.error())));
  service_ = std::move(opened->service);
  session_ = std::move(opened->session);
  enabled_ = true;
  return {};
}

void HostClipboardGate::inbound(const Bytes& body) {
  if (active()) {
    service_->receive(body);
  } else {
    revoke();
  }
}

void HostClipboardGate::send(const PeerRef& peer, Bytes message, std::function<void(bool)> done) {
  if (!transport_.current(peer) || !isOpen()) {
    done(false);
    return;
  }
  if (pendingWrite_ || flight_) {
    done(false);
    revoke();
    return;
  }
  pendingWrite_ = PendingWrite{std::move(message), std::move(done)};
  drainWrite(peer);
}

void HostClipboardGate::drainWrite(const PeerRef& peer) {
  if (!pendingWrite_) return;
  if (!canWrite(peer)) {
    auto write = std::exchange(pendingWrite_, std::nullopt);
    write->completion(false);
    return;
  }
  // Up to 5 MiB goes out only when nothing budgeted is queued, so it never crowds the budget.
  if (!transport_.budget.idle() || flight_) return;
  auto write = std::exchange(pendingWrite_, std::nullopt);
  flight_ = std::move(write->completion);
  PSCTCPMessage message{PSCMessageType::clipboard, PSCChannel::control, 0, transport_.sequences[0],
                        std::move(write->body)};
  auto frame = PSCTCPWire::encode(message);
  if (frame && peer->aead) {
    auto sealed = peer->aead->seal(*frame);
    if (sealed) {
      frame = std::move(*sealed);
    } else {
      frame = std::unexpected(PSCTCPWireError::payloadTooLarge);
    }
  }
  if (!frame) {
    if (auto flight = std::exchange(flight_, nullptr)) flight(false);
    revoke();
    return;
  }
  ++transport_.sequences[0];
  std::weak_ptr<Transport> weak = transport_.weak_from_this();
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  transport_.rawSend(
      peer, std::move(*frame),
      [weak, weakPeer] {
        auto transport = weak.lock();
        auto peer = weakPeer.lock();
        return transport && peer && transport->clipboardGate.canWrite(peer);
      },
      [weak] {
        auto transport = weak.lock();
        if (!transport) return;
        if (auto flight = std::exchange(transport->clipboardGate.flight_, nullptr)) flight(false);
      },
      [weak] {
        if (auto transport = weak.lock()) transport->clipboardGate.finishWrite(true);
      });
}

void HostClipboardGate::finishWrite(bool ok) {
  auto flight = std::exchange(flight_, nullptr);
  if (!flight) return;
  flight(ok && active());
}

void HostClipboardGate::tick() {
  if (enabled_ && !(access_ && access_->valid() && service_ && service_->active())) revoke();
  if (pendingWrite_ && !(service_ && service_->sending())) {
    auto write = std::exchange(pendingWrite_, std::nullopt);
    write->completion(false);
  }
}

void HostClipboardGate::revoke() {
  bool wasOpen = std::exchange(enabled_, false);
  revokeGrant();
  if (service_) service_->revoke();
  service_.reset();
  session_.reset();
  if (auto write = std::exchange(pendingWrite_, std::nullopt)) write->completion(false);
  if (wasOpen) transport_.announceWithdrawal();
}

void HostClipboardGate::close() {
  revokeGrant();
  if (service_) service_->revoke();
  service_.reset();
  session_.reset();
  if (auto write = std::exchange(pendingWrite_, std::nullopt)) write->completion(false);
  if (auto flight = std::exchange(flight_, nullptr)) flight(false);
}

}  // namespace velmora
