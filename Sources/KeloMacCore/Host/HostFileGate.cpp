#include "KeloMacCore/Host/HostFileGate.hpp"

#include "KeloMacCore/Host/PSCApprovedHostTransportImpl.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"

namespace velmora {

namespace {

constexpr std::size_t serviceMinimum = 8;
// A file body the gate could ever fit into the send budget, sealed.
constexpr std::size_t sendLimit = PSCApprovedHostTransport::sendBudgetBytes - 12 - 24;

}  // namespace

bool HostFileGate::claim() {
  if (!access_) return true;
  if (!access_->claim()) return false;
  owns_ = true;
  return true;
}

void HostFileGate::withdraw() {
  if (access_) access_->withdraw();
}

void HostFileGate::release() {
  if (owns_ && access_) access_->withdraw();
  if (service_) service_->revoke();
}

bool HostFileGate::isOpen() const { return enabled_ && access_ && access_->valid(); }

std::expected<void, std::string> HostFileGate::open(const PeerRef& peer) {
  if (!access_ || !access_->valid()) return {};
  std::weak_ptr<Transport> weak = transport_.weak_from_this();
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  HostServiceSender sender = [weak, weakPeer, queue = transport_.queue](Bytes message,
                                                                        std::function<void(bool)> done) {
    queue.async([weak, weakPeer, message = std::move(message), done = std::move(done)]() mutable {
      auto transport = weak.lock();
      if (!transport) {
        done(false);
        return;
      }
      transport->fileGate.send(weakPeer.lock(), std::move(message), std::move(done));
    });
  };
  if (!access_->valid()) return std::unexpected(describeHostTransportError("PSCDataError", describe(PSCDataError::denied)));
  auto service = access_->makeService(std::move(sender), [weak] {
    if (auto transport = weak.lock()) transport->fileGate.disable();
  });
  if (!service) return std::unexpected(describeHostTransportError("PSCDataError", describe(service.error())));
  service_ = std::move(*service);
  enabled_ = true;
  return {};
}

void HostFileGate::inbound(const PeerRef& peer, const Bytes& body) {
  if (!isOpen()) {
    revoke();
    return;
  }
  if (!admit(body, peer)) pendingRead_ = std::make_pair(std::weak_ptr<HostTransportPeer>(peer), body);
}

// True when the message was taken or discarded, false when it must wait.
bool HostFileGate::admit(const Bytes& body, const PeerRef& peer) {
  if (!service_ || !isOpen()) {
    revoke();
    return true;
  }
  if (body.size() < serviceMinimum || body.size() > Transport::fileBodyLimit) {
    // The service could never take it; waiting would only stall the connection.
    hostTransportLog().error(hostTransportFormat("drop file message len=%ld", static_cast<long>(body.size())));
    return true;
  }
  auto admission = service_->receive(body, [weak = transport_.weak_from_this(),
                                            weakPeer = std::weak_ptr<HostTransportPeer>(peer),
                                            queue = transport_.queue] {
    queue.async([weak, weakPeer] {
      auto transport = weak.lock();
      auto peer = weakPeer.lock();
      if (transport && peer) transport->fileGate.retryRead(peer);
    });
  });
  if (admission == HostTransportFileService::Admission::refused)
    hostTransportLog().error(hostTransportFormat("drop file message len=%ld", static_cast<long>(body.size())));
  return admission != HostTransportFileService::Admission::busy;
}

void HostFileGate::retryRead(const PeerRef& peer) {
  if (!transport_.current(peer) || !pendingRead_ || pendingRead_->first.lock() != peer) return;
  auto waiting = std::exchange(pendingRead_, std::nullopt);
  if (admit(waiting->second, peer)) {
    if (transport_.current(peer) && !pendingRead_) transport_.readMessage(peer);
  } else {
    pendingRead_ = std::move(waiting);
  }
}

void HostFileGate::send(const PeerRef& peer, Bytes message, std::function<void(bool)> done) {
  if (!transport_.current(peer) || !isOpen()) {
    done(false);
    return;
  }
  if (pendingWrite_) {
    // The service must wait for each completion before it hands over the next message.
    done(false);
    revoke();
    return;
  }
  pendingWrite_ = PendingWrite{std::move(message), std::move(done)};
  drainWrite(peer);
}

void HostFileGate::drainWrite(const PeerRef& peer) {
  if (!pendingWrite_) return;
  if (!transport_.current(peer) || !isOpen()) {
    auto write = std::exchange(pendingWrite_, std::nullopt);
    write->completion(false);
    return;
  }
  if (pendingWrite_->body.size() > sendLimit) return;
  if (!transport_.fits(peer, pendingWrite_->body.size(), false)) return;
  auto write = std::exchange(pendingWrite_, std::nullopt);
  transport_.send(peer, PSCMessageType::file, PSCChannel::control, 0, std::move(write->body),
                  [completion = std::move(write->completion)] { completion(true); });
}

void HostFileGate::tick() {
  if (enabled_ && !(access_ && access_->valid())) revoke();
}

void HostFileGate::revoke() {
  bool wasOpen = std::exchange(enabled_, false);
  if (access_) access_->withdraw();
  if (service_) service_->revoke();
  service_.reset();
  if (auto write = std::exchange(pendingWrite_, std::nullopt)) write->completion(false);
  if (wasOpen) transport_.announceWithdrawal();
  if (auto waiting = std::exchange(pendingRead_, std::nullopt)) {
    auto peer = waiting->first.lock();
    if (transport_.current(peer)) transport_.readMessage(peer);
  }
}

void HostFileGate::disable() {
  // Any thread: the grant and the folder close before the queue gets to the rest.
  if (access_) access_->withdraw();
  transport_.queue.async([weak = transport_.weak_from_this()] {
    if (auto transport = weak.lock()) transport->fileGate.revoke();
  });
}

void HostFileGate::close() {
  withdraw();
  if (service_) service_->revoke();
  service_.reset();
  pendingRead_.reset();
}

void HostFileGate::failPendingWrite() {
  if (auto write = std::exchange(pendingWrite_, std::nullopt)) write->completion(false);
}

}  // namespace velmora
