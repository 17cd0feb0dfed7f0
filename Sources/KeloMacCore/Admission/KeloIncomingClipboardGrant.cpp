/*
 * Ties clipboard sharing to one authorization: the right is claimed once, a service and a session
 * are attached, and the callback hears of the session or of its end. Fields change under lock_,
 * but the owner, the service and the callback are called only after it is released.
 */
#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"
#include "KeloMacCore/Clipboard/PSCClipboardHostService.hpp"

namespace velmora {

KeloIncomingClipboardGrant::KeloIncomingClipboardGrant(std::weak_ptr<KeloIncomingAuthorization> owner,
                                                       KeloIncomingClipboardSelection::Update update)
    : owner_(std::move(owner)), update_(std::move(update)) {}

bool KeloIncomingClipboardGrant::valid() const {
  {
    std::lock_guard guard(lock_);
    if (!active_) return false;
  }
  const auto owner = owner_.lock();
  return owner && owner->valid();
}

bool KeloIncomingClipboardGrant::ownedBy(const KeloIncomingAuthorization& permit) const {
  return owner_.lock().get() == &permit;
}

bool KeloIncomingClipboardGrant::claim(const KeloIncomingAuthorization& permit) {
  // Both checks run before lock_ is taken, because valid() locks the same non-recursive mutex. A
  // revoke can slip in between, so active_ is tested again under the lock.
  if (!ownedBy(permit) || !valid()) return false;
  std::lock_guard guard(lock_);
  if (!active_ || claimed_) return false;
  claimed_ = true;
  return true;
}

void KeloIncomingClipboardGrant::notify() {
  std::shared_ptr<KeloIncomingClipboardSession> session;
  {
    std::lock_guard guard(lock_);
    if (!active_) return;
    session = session_.lock();
  }
  if (!session || !valid()) return;
  // A live session whose service can't be used is reported as null, the same signal that revoke
  // sends.
  if (update_) update_(session->available() ? session : nullptr);
}

void KeloIncomingClipboardGrant::revoke() {
  bool wasActive = false;
  std::shared_ptr<PSCClipboardHostService> service;
  {
    std::lock_guard guard(lock_);
    wasActive = active_;
    // Clearing active_ and both references in one locked step means a later attach stores nothing.
    active_ = false;
    service = service_.lock();
    service_.reset();
    session_.reset();
  }
  if (service) service->revoke();
  if (wasActive && update_) update_(nullptr);
}

bool KeloIncomingClipboardGrant::attach(const std::shared_ptr<PSCClipboardHostService>& service) {
  std::lock_guard guard(lock_);
  if (!active_) return false;
  service_ = service;
  return true;
}

void KeloIncomingClipboardGrant::attach(const std::shared_ptr<KeloIncomingClipboardSession>& session) {
  std::lock_guard guard(lock_);
  if (active_) session_ = session;
}

}  // namespace velmora
