#include "KeloMacCore/Host/HostFileGate.hpp"

#include "KeloMacCore/Host/HostSendBudget.hpp"
#include "KeloMacCore/Host/HostTransportLog.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {

namespace {

constexpr std::size_t serviceMinimum = 8;
// A file body the gate could ever fit into the send budget, with its header and seal.
constexpr std::size_t sendLimit = HostSendBudget::bytes - 12 - 24;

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

// Asked several times for every file message: the periodic tick takes the fresh look.
bool HostFileGate::isOpen() const { return enabled_ && access_ && access_->stillValid(); }

std::expected<void, std::string> HostFileGate::open(const PeerRef& peer) {
  if (!access_ || !access_->valid()) return {};
  // The service calls from any thread, and may outlive the transport; what it asks for runs on
  // the transport's queue while the transport, and so this gate, lives.
  auto post = link_.poster();
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  HostServiceSender sender = [this, post, weakPeer](Bytes message, std::function<void(bool)> done) {
    auto work = [this, weakPeer, message = std::move(message), done]() mutable {
      send(weakPeer.lock(), std::move(message), std::move(done));
    };
    post(std::move(work), [done] { done(false); });
  };
  if (!access_->valid()) return std::unexpected(describeHostTransportError("PSCDataError", describe(PSCDataError::denied)));
  // The service keeps this callback and an access may keep its service: held weakly, the access is
  // never kept alive by its own service.
  auto service = access_->makeService(std::move(sender), [this, post, weakAccess = std::weak_ptr(access_)] {
    // The grant and the folder close before the queue gets to the rest.
    if (auto access = weakAccess.lock()) access->withdraw();
    post([this] { revoke(); }, nullptr);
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
  if (body.size() < serviceMinimum || body.size() > bodyLimit) {
    // The service could never take it; waiting would only stall the connection.
    hostTransportLog().error(hostTransportFormat("drop file message len=%ld", static_cast<long>(body.size())));
    return true;
  }
  std::weak_ptr<HostTransportPeer> weakPeer = peer;
  auto admission = service_->receive(body, [this, post = link_.poster(), weakPeer] {
    post(
        [this, weakPeer] {
          if (auto peer = weakPeer.lock()) retryRead(peer);
        },
        nullptr);
  });
  if (admission == HostTransportFileService::Admission::refused)
    hostTransportLog().error(hostTransportFormat("drop file message len=%ld", static_cast<long>(body.size())));
  return admission != HostTransportFileService::Admission::busy;
}

void HostFileGate::retryRead(const PeerRef& peer) {
  if (!link_.current(peer) || !pendingRead_ || pendingRead_->first.lock() != peer) return;
  auto waiting = std::exchange(pendingRead_, std::nullopt);
  if (admit(waiting->second, peer)) {
    if (link_.current(peer) && !pendingRead_) link_.readMessage(peer);
  } else {
    pendingRead_ = std::move(waiting);
  }
}

void HostFileGate::send(const PeerRef& peer, Bytes message, std::function<void(bool)> done) {
  if (!link_.current(peer) || !isOpen()) {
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
  if (!link_.current(peer) || !isOpen()) {
    auto write = std::exchange(pendingWrite_, std::nullopt);
    write->completion(false);
    return;
  }
  if (pendingWrite_->body.size() > sendLimit) return;
  if (!link_.fits(peer, pendingWrite_->body.size(), false)) return;
  auto write = std::exchange(pendingWrite_, std::nullopt);
  link_.send(peer, PSCMessageType::file, PSCChannel::control, 0, std::move(write->body),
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
  if (wasOpen) link_.announceWithdrawal();
  if (auto waiting = std::exchange(pendingRead_, std::nullopt)) {
    auto peer = waiting->first.lock();
    if (link_.current(peer)) link_.readMessage(peer);
  }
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
