#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "KeloMacCore/Files/PSCDataError.hpp"

namespace velmora {

// The one folder a host shares, held as an open directory descriptor under a lease. Once the lease
// is off (revoked, or the authorization check said no once) it never comes back, and every
// operation must ask `authorized()` first.
class PSCSharedFileRoot {
 public:
  using Authorize = std::function<bool()>;

  // Asks the check, resolves symbolic links in the path, opens the folder, asks the check again.
  // `denied` when the check says no or the path is not absolute; otherwise an error from errno.
  static std::expected<std::shared_ptr<PSCSharedFileRoot>, PSCDataError> open(const std::filesystem::path& folder,
                                                                              bool writable, Authorize authorized);
  ~PSCSharedFileRoot();
  PSCSharedFileRoot(const PSCSharedFileRoot&) = delete;
  PSCSharedFileRoot& operator=(const PSCSharedFileRoot&) = delete;

  // The lease is on, the check still answers true and the path still names the folder that was
  // opened; the first failure turns the lease off for good.
  bool authorized() const;
  void revoke();
  bool writable() const { return writable_; }
  int descriptor() const { return descriptor_; }
  const std::filesystem::path& rootPath() const { return rootPath_; }

  std::string description() const;

 private:
  bool samePlace() const;
  PSCSharedFileRoot(Authorize authorize, std::filesystem::path rootPath, int descriptor, std::uint64_t device,
                    std::uint64_t inode, bool writable);

  mutable std::mutex leaseLock_;
  mutable bool enabled_ = true;
  const Authorize authorize_;
  const std::filesystem::path rootPath_;
  const int descriptor_;
  const std::uint64_t device_;
  const std::uint64_t inode_;
  const bool writable_;
};

}  // namespace velmora
