#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace velmora {

class KeloIncomingAuthorization;

// The shared-folder right of one authorization: valid only while that authorization is valid,
// claimable once, revocable at any time and never active again afterwards.
class KeloIncomingFileGrant {
 public:
  KeloIncomingFileGrant(std::weak_ptr<KeloIncomingAuthorization> owner, std::filesystem::path folder, bool writable);

  bool valid() const;
  // True once, for the owning authorization, while the grant is valid.
  bool claim(const KeloIncomingAuthorization& permit);
  void revoke();

  bool ownedBy(const KeloIncomingAuthorization& permit) const;
  const std::filesystem::path& folder() const { return folder_; }
  bool writable() const { return writable_; }

 private:
  const std::weak_ptr<KeloIncomingAuthorization> owner_;
  mutable std::mutex lock_;
  bool active_ = true;
  bool claimed_ = false;
  const std::filesystem::path folder_;
  const bool writable_;
};

}  // namespace velmora
