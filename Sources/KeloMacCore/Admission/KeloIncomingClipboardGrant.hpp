#pragma once

#include <memory>
#include <mutex>

#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"

namespace velmora {

class KeloIncomingAuthorization;
class PSCClipboardHostService;

// The clipboard right of one authorization: valid only while the authorization is valid,
// claimable once, revocable at any time. Holds the service and the session weakly.
class KeloIncomingClipboardGrant {
 public:
  KeloIncomingClipboardGrant(std::weak_ptr<KeloIncomingAuthorization> owner, KeloIncomingClipboardSelection::Update update);

  bool valid() const;
  bool claim(const KeloIncomingAuthorization& permit);
  // Tells the panel whether exchange is available.
  void notify();
  // Revokes the service and tells the panel that nothing is available; only the first call acts.
  void revoke();

  bool ownedBy(const KeloIncomingAuthorization& permit) const;
  const KeloIncomingClipboardSelection::Update& update() const { return update_; }

 private:
  friend class PSCClipboardHostAccess;
  // Attaches a service; false (and nothing stored) when the grant was revoked meanwhile.
  bool attach(const std::shared_ptr<PSCClipboardHostService>& service);
  void attach(const std::shared_ptr<KeloIncomingClipboardSession>& session);

  const std::weak_ptr<KeloIncomingAuthorization> owner_;
  std::weak_ptr<PSCClipboardHostService> service_;
  std::weak_ptr<KeloIncomingClipboardSession> session_;
  const KeloIncomingClipboardSelection::Update update_;
  mutable std::mutex lock_;
  bool active_ = true;
  bool claimed_ = false;
};

}  // namespace velmora
