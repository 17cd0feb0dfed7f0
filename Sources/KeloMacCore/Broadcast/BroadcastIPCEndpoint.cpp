/*
 * Ties a socket name to a pinned directory and remembers which socket file was bound there. open()
 * builds the address and pins the directory, the owner binds to address(), and recordBoundSocket()
 * then stores the file's status for removeOwnedSocket() to compare. Both look the name up relative
 * to the pinned descriptor, after checking it, and lock_ guards the pin and the stored status.
 */
#include "KeloMacCore/Broadcast/BroadcastIPCEndpoint.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

namespace {

// Device and inode alone do not tell our socket file from one bound after it was removed, since
// the inode number is free for reuse at once; its change time does.
bool sameSocketFile(const struct stat& a, const struct stat& b) {
  return BroadcastFileRules::sameFile(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A second hard link to the socket file is enough to refuse it.
bool ownSocket(const struct stat& status) {
  return S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

}  // namespace

bool BroadcastIPCEndpoint::validName(std::string_view name) {
  // The dot is an allowed character, so "." and ".." need their own test. A slash is not allowed,
  // so a name cannot lead out of the directory.
  if (name.empty() || name.size() > maximumNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

AppleBroadcastIPCResult<std::unique_ptr<BroadcastIPCEndpoint>> BroadcastIPCEndpoint::open(const std::string& directory,
                                                                                          std::string_view name) {
  // A zero byte inside the directory would cut the path short in the system calls, which would
  // then act on a different place than the one checked.
  if (directory.empty() || directory.front() != '/' || directory.find('\0') != std::string::npos || !validName(name))
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());
  std::string path = directory;
  if (path.back() != '/') path += '/';
  path += name;
  // The + 1 counts the closing zero byte: a path of 103 bytes fits the limit of 104, one of 104
  // does not.
  if (path.size() + 1 > maximumPathBytes || path.size() + 1 > sizeof(sockaddr_un::sun_path))
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());

  std::unique_ptr<BroadcastIPCEndpoint> endpoint(new BroadcastIPCEndpoint());
  endpoint->name_ = std::string(name);
  endpoint->address_.sun_family = AF_UNIX;
  // No terminator is copied, because address_ starts zeroed and the length check left room for
  // one.
  std::memcpy(endpoint->address_.sun_path, path.data(), path.size());
  if (!endpoint->pinned_.open(directory)) return std::unexpected(AppleBroadcastIPCError::unsafeDirectory());
  return endpoint;
}

BroadcastIPCEndpoint::~BroadcastIPCEndpoint() { close(); }

void BroadcastIPCEndpoint::close() {
  std::lock_guard guard(lock_);
  pinned_.close();
}

bool BroadcastIPCEndpoint::isCurrent() {
  std::lock_guard guard(lock_);
  return pinned_.check();
}

bool BroadcastIPCEndpoint::hasBoundSocket() {
  std::lock_guard guard(lock_);
  return socketIdentity_.has_value();
}

// Call it after bind and after any change of mode or owner. Such a change moves the file's change
// time, and removeOwnedSocket() would no longer recognise the file.
AppleBroadcastIPCResult<void> BroadcastIPCEndpoint::recordBoundSocket() {
  std::lock_guard guard(lock_);
  struct stat status {};
  if (!pinned_.check() || ::fstatat(pinned_.descriptor(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !ownSocket(status))
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  socketIdentity_ = status;
  return {};
}

// The stored status is forgotten only after a successful unlink, so a failed removal can be tried
// again and a repeated one succeeds without doing anything.
AppleBroadcastIPCResult<void> BroadcastIPCEndpoint::removeOwnedSocket() {
  std::lock_guard guard(lock_);
  if (!socketIdentity_) return {};
  struct stat status {};
  if (!pinned_.check() || ::fstatat(pinned_.descriptor(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !ownSocket(status) || !sameSocketFile(status, *socketIdentity_))
    return std::unexpected(AppleBroadcastIPCError::invalidSocket());
  if (::unlinkat(pinned_.descriptor(), name_.c_str(), 0) != 0)
    return std::unexpected(AppleBroadcastIPCError::system(errno));
  socketIdentity_.reset();
  return {};
}

}  // namespace velmora
