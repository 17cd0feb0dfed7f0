#include "KeloMacCore/Broadcast/BroadcastIPCEndpoint.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {

bool privateDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Device and inode alone do not tell our socket file from one bound after it was removed, since
// the inode number is free for reuse at once; its change time does.
bool sameSocketFile(const struct stat& a, const struct stat& b) {
  return sameFile(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool ownSocket(const struct stat& status) {
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

}  // namespace

bool BroadcastIPCEndpoint::validName(std::string_view name) {
  if (name.empty() || name.size() > maximumNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

AppleBroadcastIPCResult<std::unique_ptr<BroadcastIPCEndpoint>> BroadcastIPCEndpoint::open(const std::string& directory,
                                                                                         std::string_view name) {
  if (directory.empty() || directory.front() != '/' || directory.find('\0') != std::string::npos || !validName(name))
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += name;
  if (path.size() + 1 > maximumPathBytes || path.size() + 1 > sizeof(sockaddr_un::sun_path))
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());

  std::unique_ptr<BroadcastIPCEndpoint> endpoint(new BroadcastIPCEndpoint());
  endpoint->directory_ = directory;
  endpoint->name_ = std::string(name);
  endpoint->address_.sun_family = AF_UNIX;
  std::memcpy(endpoint->address_.sun_path, path.data(), path.size());

  endpoint->fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (endpoint->fd_ < 0) {
    endpoint->closed_ = true;
    return std::unexpected(AppleBroadcastIPCError::unsafeDirectory());
  }
  struct stat opened{};
  struct stat named{};
  if (::fstat(endpoint->fd_, &opened) != 0 || ::lstat(directory.c_str(), &named) != 0 || !privateDirectory(opened) ||
      !privateDirectory(named) || !sameFile(opened, named)) {
    endpoint->close();
    return std::unexpected(AppleBroadcastIPCError::unsafeDirectory());
  }
  endpoint->device_ = opened.st_dev;
  endpoint->inode_ = opened.st_ino;
  return endpoint;
}

BroadcastIPCEndpoint::~BroadcastIPCEndpoint() { close(); }

void BroadcastIPCEndpoint::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
  fd_ = -1;
}

bool BroadcastIPCEndpoint::isCurrent() {
  std::lock_guard guard(lock_);
  return checkCurrentLocked();
}

bool BroadcastIPCEndpoint::checkCurrentLocked() {
  if (closed_ || lost_) return false;
  struct stat opened{};
  struct stat named{};
  const bool current = ::fstat(fd_, &opened) == 0 && ::lstat(directory_.c_str(), &named) == 0 &&
                       privateDirectory(opened) && privateDirectory(named) && opened.st_dev == device_ &&
                       opened.st_ino == inode_ && sameFile(opened, named);
  if (!current) lost_ = true;
  return current;
}

bool BroadcastIPCEndpoint::hasBoundSocket() {
  std::lock_guard guard(lock_);
  return socketIdentity_.has_value();
}

AppleBroadcastIPCResult<void> BroadcastIPCEndpoint::recordBoundSocket() {
  std::lock_guard guard(lock_);
  struct stat status{};
  if (!checkCurrentLocked() || ::fstatat(fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !ownSocket(status))
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  socketIdentity_ = status;
  return {};
}

AppleBroadcastIPCResult<void> BroadcastIPCEndpoint::removeOwnedSocket() {
  std::lock_guard guard(lock_);
  if (!socketIdentity_) return {};
  struct stat status{};
  if (!checkCurrentLocked() || ::fstatat(fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !ownSocket(status) || !sameSocketFile(status, *socketIdentity_))
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  if (::unlinkat(fd_, name_.c_str(), 0) != 0) return std::unexpected(AppleBroadcastIPCError::system(errno));
  socketIdentity_.reset();
  return {};
}

}  // namespace velmora
