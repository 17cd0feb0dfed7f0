/*
 * Turns an authorization's clipboard grant into a service and then a session, in the order make,
 * claimGrant, service, activate. The last two steps first check that the grant was claimed,
 * belongs to the given permit and is still valid. Flags under lock_ let each of them succeed once,
 * while calls into the grant are made outside that lock.
 */
#include "KeloMacCore/Host/PSCClipboardHostAccess.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardGrant.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSession.hpp"

namespace velmora {

PSCClipboardHostAccess::PSCClipboardHostAccess(std::shared_ptr<KeloIncomingClipboardGrant> grant)
    : grant_(std::move(grant)) {}

std::expected<std::shared_ptr<PSCClipboardHostAccess>, PSCDataError> PSCClipboardHostAccess::make(
    const std::shared_ptr<KeloIncomingAuthorization>& permit) {
  if (!permit) return std::unexpected(PSCDataError::denied);
  auto grant = permit->clipboardGrant();
  if (!grant || !grant->ownedBy(*permit) || !grant->valid()) return std::unexpected(PSCDataError::denied);
  return std::shared_ptr<PSCClipboardHostAccess>(new PSCClipboardHostAccess(std::move(grant)));
}

PSCClipboardHostAccess::~PSCClipboardHostAccess() {
  bool claimed = false;
  {
    std::lock_guard guard(lock_);
    claimed = claimed_;
  }
  // An access that did not claim leaves the grant as it was.
  if (claimed) grant_->revoke();
}

bool PSCClipboardHostAccess::claimGrant(const KeloIncomingAuthorization& permit) {
  if (!grant_->claim(permit)) return false;
  std::lock_guard guard(lock_);
  // Set only after the grant accepted the claim, so a refused claim keeps usable false.
  claimed_ = true;
  return true;
}

bool PSCClipboardHostAccess::claimed() const {
  std::lock_guard guard(lock_);
  return claimed_;
}

void PSCClipboardHostAccess::revokeGrant() { grant_->revoke(); }

bool PSCClipboardHostAccess::usable(const KeloIncomingAuthorization& permit) const {
  {
    std::lock_guard guard(lock_);
    if (!claimed_) return false;
  }
  return grant_->ownedBy(permit) && grant_->valid();
}

std::expected<std::shared_ptr<PSCClipboardHostService>, PSCDataError> PSCClipboardHostAccess::service(
    const KeloIncomingAuthorization& permit, PSCClipboardHostService::Sender sender,
    PSCClipboardHostService::Changed changed, PSCClipboardHostService::ClockNanos clock,
    PSCClipboardHostService::Decode decode) {
  if (!usable(permit)) return std::unexpected(PSCDataError::denied);
  {
    std::lock_guard guard(lock_);
    if (madeService_) return std::unexpected(PSCDataError::busy);
    // Set before the service is built, so of two concurrent calls one proceeds and the other gets
    // busy. It is not reset, even if the grant then refuses the service.
    madeService_ = true;
  }
  // The closures hold weak references, so the service does not keep the access, permit or grant
  // alive. Once the access or the permit is gone, authorized answers false.
  const std::weak_ptr<PSCClipboardHostAccess> weakAccess = weak_from_this();
  const std::weak_ptr<const KeloIncomingAuthorization> weakPermit = permit.weak_from_this();
  const std::weak_ptr<KeloIncomingClipboardGrant> weakGrant = grant_;
  auto authorized = [weakAccess, weakPermit] {
    const auto access = weakAccess.lock();
    const auto owner = weakPermit.lock();
    return access && owner && access->usable(*owner);
  };
  auto stateChanged = [weakGrant] {
    if (const auto grant = weakGrant.lock()) grant->notify();
  };
  auto created = PSCClipboardHostService::make(std::move(authorized), std::move(sender), std::move(changed),
                                               std::move(clock), std::move(decode), std::move(stateChanged));
  {
    std::lock_guard guard(lock_);
    createdService_ = created;
  }
  // The grant may have lapsed since the usable check. If it does not take the service, the caller
  // still receives it, already revoked.
  if (!grant_->attach(created)) created->revoke();
  return created;
}

std::expected<std::shared_ptr<KeloIncomingClipboardSession>, PSCDataError> PSCClipboardHostAccess::activate(
    const KeloIncomingAuthorization& permit, const std::shared_ptr<PSCClipboardHostService>& service) {
  if (!usable(permit)) return std::unexpected(PSCDataError::denied);
  {
    std::lock_guard guard(lock_);
    // The null test comes first because a released service also locks to null and would otherwise
    // match. A wrong service leaves activated_ unset, so a later call with the right one can still
    // succeed.
    if (activated_ || !service || createdService_.lock() != service) return std::unexpected(PSCDataError::denied);
    activated_ = true;
  }
  auto session = std::make_shared<KeloIncomingClipboardSession>(permit.prompt(), grant_, service);
  // The session is attached before it is announced, and the update callback runs only if one is
  // set and the grant is still valid.
  grant_->attach(session);
  if (grant_->valid() && grant_->update()) grant_->update()(session);
  return session;
}

}  // namespace velmora
