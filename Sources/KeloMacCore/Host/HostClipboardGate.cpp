#include "KeloMacCore/Host/HostClipboardGate.hpp"

#include "KeloMacCore/Host/HostTransportLog.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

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
  return link_.current(peer) && active() && service_->sending();
}

std::expected<void, std::string> HostClipboardGate::open(const PeerRef& peer) {
  if (!access_ || !access_->valid()) return {};
  // The service calls from any thread, and may outlive the transport; what it asks for runs on
  // the transport's queue while the transport, and so this gate, lives.
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  HostServiceSender sender = [this, post = link_.poster(), weakPeer](Bytes message, std::function<void(bool)> done) {
    auto work = [this, weakPeer, message = std::move(message), done]() mutable {
      auto peer = weakPeer.lock();
      if (!peer) {
        done(false);
        return;
      }
      send(peer, std::move(message), std::move(done));
    };
    post(std::move(work), [done] { done(false); });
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
  if (!link_.current(peer) || !isOpen()) {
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
  if (!link_.budgetIdle() || flight_) return;
  auto write = std::exchange(pendingWrite_, std::nullopt);
  flight_ = std::move(write->completion);
  // Checked above, just before it is sealed: once sealed it goes even if the grant ends meanwhile
  // (its sender then hears it failed), since the viewer cannot read past a frame it never got.
  // What the writer runs for this message runs while the transport, and so this gate, lives.
  bool framed = link_.sendUnbudgeted(
      peer, PSCMessageType::clipboard, std::move(write->body),
      [this] {
        if (auto flight = std::exchange(flight_, nullptr)) flight(false);
      },
      [this] { finishWrite(true); });
  if (!framed) {
    if (auto flight = std::exchange(flight_, nullptr)) flight(false);
    revoke();
  }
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
  if (wasOpen) link_.announceWithdrawal();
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
