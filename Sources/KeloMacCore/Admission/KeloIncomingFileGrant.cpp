/*
 * Holds the right to one folder, which ends with its own revoke or when the owning authorization
 * stops being valid or is destroyed.
 */
#include "KeloMacCore/Admission/KeloIncomingFileGrant.hpp"

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"

namespace velmora {

KeloIncomingFileGrant::KeloIncomingFileGrant(std::weak_ptr<KeloIncomingAuthorization> owner,
                                             std::filesystem::path folder, bool writable)
    : owner_(std::move(owner)), folder_(std::move(folder)), writable_(writable) {}

bool KeloIncomingFileGrant::valid() const {
  {
    std::lock_guard guard(lock_);
    if (!active_) return false;
  }
  const auto owner = owner_.lock();
  return owner && owner->valid();
}

bool KeloIncomingFileGrant::ownedBy(const KeloIncomingAuthorization& permit) const {
  const auto owner = owner_.lock();
  // An expired owner yields null, which matches no permit.
  return owner.get() == &permit;
}

bool KeloIncomingFileGrant::claim(const KeloIncomingAuthorization& permit) {
  if (!ownedBy(permit) || !valid()) return false;
  std::lock_guard guard(lock_);
  // Checked again because a revoke or a rival claim may have come after valid() let go of the
  // lock.
  if (!active_ || claimed_) return false;
  claimed_ = true;
  return true;
}

void KeloIncomingFileGrant::revoke() {
  std::lock_guard guard(lock_);
  active_ = false;
}

}  // namespace velmora
