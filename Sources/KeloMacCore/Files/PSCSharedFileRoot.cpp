#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

PSCDataError fromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return PSCDataError::invalidPath;
    case EACCES:
    case EPERM: return PSCDataError::denied;
    default: return PSCDataError::io;
  }
}

}  // namespace

PSCSharedFileRoot::PSCSharedFileRoot(Authorize authorize, std::filesystem::path rootPath, int descriptor,
                                     std::uint64_t device, std::uint64_t inode, bool writable)
    : authorize_(std::move(authorize)),
      rootPath_(std::move(rootPath)),
      descriptor_(descriptor),
      device_(device),
      inode_(inode),
      writable_(writable) {}

PSCSharedFileRoot::~PSCSharedFileRoot() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::expected<std::shared_ptr<PSCSharedFileRoot>, PSCDataError> PSCSharedFileRoot::open(
    const std::filesystem::path& folder, bool writable, Authorize authorized) {
  if (!authorized || !authorized()) return std::unexpected(PSCDataError::denied);
  if (folder.empty() || !folder.is_absolute()) return std::unexpected(PSCDataError::denied);
  char resolved[PATH_MAX];
  if (!::realpath(folder.c_str(), resolved)) return std::unexpected(fromErrno(errno));
  const int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fromErrno(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error ? fromErrno(error) : PSCDataError::invalidPath);
  }
  std::shared_ptr<PSCSharedFileRoot> root(new PSCSharedFileRoot(std::move(authorized), resolved, fd,
                                                                static_cast<std::uint64_t>(info.st_dev),
                                                                static_cast<std::uint64_t>(info.st_ino), writable));
  if (!root->authorized()) return std::unexpected(PSCDataError::denied);
  return root;
}

bool PSCSharedFileRoot::authorized() const {
  {
    std::lock_guard guard(leaseLock_);
    if (!enabled_) return false;
  }
  if (authorize_() && samePlace()) return true;
  std::lock_guard guard(leaseLock_);
  enabled_ = false;
  return false;
}

bool PSCSharedFileRoot::samePlace() const {
  // A folder moved, replaced or re-linked since it was opened is no longer the one the user chose.
  struct stat info {};
  return ::stat(rootPath_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         static_cast<std::uint64_t>(info.st_dev) == device_ && static_cast<std::uint64_t>(info.st_ino) == inode_;
}

void PSCSharedFileRoot::revoke() {
  std::lock_guard guard(leaseLock_);
  enabled_ = false;
}

std::string PSCSharedFileRoot::description() const {
  std::lock_guard guard(leaseLock_);
  return std::string("PSCSharedFileRoot(root: <selected folder>, writable: ") + (writable_ ? "true" : "false") +
         ", active: " + (enabled_ ? "true" : "false") + ")";
}

}  // namespace velmora
