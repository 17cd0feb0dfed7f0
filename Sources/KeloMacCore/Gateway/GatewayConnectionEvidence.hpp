#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "KeloMacCore/Gateway/GatewayDialPlan.hpp"

namespace velmora {

// Proof of how one live gateway connection is protected. The transport withdraws it (valid()
// turns false) as soon as that connection ends, a new start begins or the transport goes away,
// so a holder can always ask whether it still describes the connection in use.
class GatewayConnectionEvidence {
 public:
  explicit GatewayConnectionEvidence(GatewayConnectionProtection protection) : protection_(protection) {}
  GatewayConnectionEvidence(const GatewayConnectionEvidence&) = delete;
  GatewayConnectionEvidence& operator=(const GatewayConnectionEvidence&) = delete;

  GatewayConnectionProtection protection() const { return protection_; }

  bool valid() const {
    std::lock_guard guard(lock_);
    return active_;
  }

  // Valid, over TLS verified against the system trust store: what alias management, wake
  // requests and the managed relay require.
  bool certificateVerifiedTLS() const { return protection_ == GatewayConnectionProtection::systemTLS && valid(); }

  // The transport's side: the connection this evidence describes is gone.
  void deactivate() {
    std::lock_guard guard(lock_);
    active_ = false;
  }

  // Protection and an opaque connection, nothing more.
  std::string description() const;

 private:
  const GatewayConnectionProtection protection_;
  mutable std::mutex lock_;
  bool active_ = true;
};

}  // namespace velmora
