#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "KeloMacCore/Host/HostTransportGrants.hpp"
#include "KeloMacCore/Host/HostTransportLink.hpp"

namespace velmora {

// The host transport's clipboard gate: owns the clipboard grant's service for one session, hands
// it the viewer's clipboard messages and sends its one message in flight when nothing budgeted is
// queued. Runs on the transport's queue, except revokeGrant().
class HostClipboardGate {
 public:
  using PeerRef = HostTransportLink::PeerRef;

  HostClipboardGate(HostTransportLink& link, std::shared_ptr<HostTransportClipboardAccess> access)
      : link_(link), access_(std::move(access)) {}

  // At creation: claims the grant for this transport. False when another holds it.
  bool claim();
  // Any thread: the clipboard grant ends at once.
  void revokeGrant();
  // Teardown on release.
  void release();

  // After ready: opens the service when the grant holds.
  std::expected<void, std::string> open(const PeerRef& peer);
  bool active() const;  // open and the service active, as the permissions announce it
  bool wasGranted() const { return wasGranted_; }
  void grantAnnounced() { wasGranted_ = true; }
  void inbound(const Bytes& body);
  void drainWrite(const PeerRef& peer);
  // Periodic check: a lapsed grant or a service that stopped sending ends what waits.
  void tick();
  void revoke();
  // Session end.
  void close();

 private:
  struct PendingWrite {
    Bytes body;
    std::function<void(bool)> completion;
  };

  bool isOpen() const;
  bool canWrite(const PeerRef& peer) const;
  void send(const PeerRef& peer, Bytes message, std::function<void(bool)> done);
  void finishWrite(bool ok);

  HostTransportLink& link_;
  std::shared_ptr<HostTransportClipboardAccess> access_;
  bool owns_ = false;
  bool enabled_ = false;
  bool wasGranted_ = false;
  std::shared_ptr<HostTransportClipboardService> service_;
  std::shared_ptr<void> session_;
  std::optional<PendingWrite> pendingWrite_;
  std::function<void(bool)> flight_;
};

}  // namespace velmora
