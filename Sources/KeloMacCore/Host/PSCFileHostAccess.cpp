/*
 * Opens the folder of an authorization's file grant as a shared root and holds the two together. A
 * successful claimGrant is needed before valid can return true, and from then on both the grant
 * and the root must agree. Revoking ends both.
 */
#include "KeloMacCore/Host/PSCFileHostAccess.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"

namespace velmora {

PSCFileHostAccess::PSCFileHostAccess(std::shared_ptr<KeloIncomingFileGrant> grant,
                                     std::shared_ptr<PSCSharedFileRoot> root)
    : grant_(std::move(grant)), root_(std::move(root)) {}

std::expected<std::shared_ptr<PSCFileHostAccess>, PSCDataError> PSCFileHostAccess::make(
    const std::shared_ptr<KeloIncomingAuthorization>& permit) {
  if (!permit) return std::unexpected(PSCDataError::denied);
  auto grant = permit->fileGrant();
  if (!grant || !grant->ownedBy(*permit) || !grant->valid()) return std::unexpected(PSCDataError::denied);
  const std::weak_ptr<KeloIncomingFileGrant> weakGrant = grant;
  // The root asks the grant through a weak reference, so a root that outlives its grant is no
  // longer authorized by it.
  auto root = PSCSharedFileRoot::open(grant->folder(), grant->writable(), [weakGrant] {
    const auto held = weakGrant.lock();
    return held && held->valid();
  });
  if (!root) return std::unexpected(root.error());
  // The first check can go stale while the folder opens, so a root opened too late is revoked, not
  // handed out.
  if (!grant->ownedBy(*permit) || !grant->valid()) {
    (*root)->revoke();
    return std::unexpected(PSCDataError::denied);
  }
  return std::shared_ptr<PSCFileHostAccess>(new PSCFileHostAccess(std::move(grant), std::move(*root)));
}

bool PSCFileHostAccess::claimGrant(const KeloIncomingAuthorization& permit) {
  if (!grant_->claim(permit)) return false;
  std::lock_guard guard(lock_);
  claimed_ = true;
  return true;
}

bool PSCFileHostAccess::valid(const KeloIncomingAuthorization& permit, bool recent) const {
  {
    std::lock_guard guard(lock_);
    if (!claimed_) return false;
  }
  // The grant is asked first, so a withdrawn one gives the answer without consulting the root.
  return grant_->ownedBy(permit) && grant_->valid() && (recent ? root_->stillAuthorized() : root_->authorized());
}

void PSCFileHostAccess::revoke() {
  grant_->revoke();
  root_->revoke();
}

}  // namespace velmora
