#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KeloMacCore/Host/HostTransportGrants.hpp"
#include "KeloMacCore/Host/HostTransportLink.hpp"

namespace velmora {

// The host transport's file gate: owns the folder grant's service for one session, admits the
// viewer's file messages to it (holding the connection's reads while the service is busy) and
// sends its replies under the send budget, files ahead of video. Runs on the transport's queue,
// except withdraw().
class HostFileGate {
 public:
  using PeerRef = HostTransportLink::PeerRef;

  // The largest file message the viewer may send; the header check refuses a longer one unread.
  static constexpr std::uint32_t bodyLimit = 32 * 1024 + 16;

  HostFileGate(HostTransportLink& link, std::shared_ptr<HostTransportFileAccess> access)
      : link_(link), access_(std::move(access)) {}

  // At creation: claims the grant for this transport. False when another holds it.
  bool claim();
  // Any thread: the folder closes at once.
  void withdraw();
  // Teardown on release: withdraws a grant this transport claimed.
  void release();

  // After ready: opens the service when the grant holds.
  std::expected<void, std::string> open(const PeerRef& peer);
  bool isOpen() const;  // enabled and the grant still valid
  bool wasGranted() const { return wasGranted_; }
  void grantAnnounced() { wasGranted_ = true; }
  // A viewer file message; may hold the connection's reads until the service takes it.
  void inbound(const PeerRef& peer, const Bytes& body);
  bool holdsReads() const { return pendingRead_.has_value(); }
  // A reply of the service waits for room in the send budget.
  bool writeWaiting() const { return pendingWrite_.has_value(); }
  void drainWrite(const PeerRef& peer);
  // Periodic check: a grant that lapsed closes the gate.
  void tick();
  void revoke();
  // Session end: the service goes, a held read is forgotten.
  void close();
  void failPendingWrite();

 private:
  struct PendingWrite {
    Bytes body;
    std::function<void(bool)> completion;
  };

  bool admit(const Bytes& body, const PeerRef& peer);
  void retryRead(const PeerRef& peer);
  void send(const PeerRef& peer, Bytes message, std::function<void(bool)> done);

  HostTransportLink& link_;
  std::shared_ptr<HostTransportFileAccess> access_;
  bool owns_ = false;
  std::shared_ptr<HostTransportFileService> service_;
  bool enabled_ = false;
  bool wasGranted_ = false;
  std::optional<std::pair<std::weak_ptr<HostTransportPeer>, Bytes>> pendingRead_;
  std::optional<PendingWrite> pendingWrite_;
};

}  // namespace velmora
