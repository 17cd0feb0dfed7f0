/*
 * Listens on a Unix-domain socket file in the shared directory and turns accepted connections into
 * channels whose handshake has yet to run. start() opens the endpoint and binds it, clearing a
 * dead socket file if one blocks the name; accept() then waits in short slices, asking for
 * permission between them. Both work on the socket inside descriptor_.use, and stop() makes a
 * waiting accept() end with revoked. Stopping leaves the endpoint to removeOwnedEndpoint(), which
 * has to come after the descriptor has retired.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "KeloMacCore/Broadcast/BroadcastIPCIO.hpp"

namespace velmora {

namespace {

using Error = AppleBroadcastIPCError;

// Whether something still accepts connections on `address`; only a refused connection says no.
bool answers(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without a probe nothing is known, so the file counts as live and is kept.
  if (probe < 0) return true;
  // The probe is non-blocking, so a full backlog fails at once with EAGAIN, which still counts as
  // live. errno is read before close, which could overwrite it.
  const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == ECONNREFUSED;
  ::close(probe);
  return !refused;
}

// A socket file of this user that nobody listens on any more (its owner crashed or failed after
// binding) is removed under the registration lease, so that two starting owners never remove each
// other's live socket. Anything else at the name is left alone and the bind stays refused.
AppleBroadcastIPCResult<void> removeStaleSocket(BroadcastIPCEndpoint& path) {
  auto lease = AppleProcessRegistrationLease::tryAcquire(path.directoryDescriptor());
  if (!lease) {
    return std::unexpected(lease.error().kind == AppleProcessRegistrationLeaseError::Kind::system
                               ? Error::system(lease.error().error)
                               : Error::unsafeDirectory());
  }
  // The attempt itself succeeded but yielded no lease, so the caller gets busy and may try again.
  if (!*lease) return std::unexpected(Error::busy());
  if (!(*lease)->isCurrent() || !path.isCurrent()) return std::unexpected(Error::unsafeDirectory());
  const int directory = path.directoryDescriptor();
  struct stat before {};
  if (::fstatat(directory, path.name().c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    // The file vanished since the failed bind, so the name is free and the caller can bind again.
    if (errno == ENOENT) return {};
    return std::unexpected(Error::system(errno));
  }
  // The stat was taken without following links, so a symlink fails S_ISSOCK. The connection probe
  // comes last and runs only for a singly linked socket of this user.
  const bool stale =
      S_ISSOCK(before.st_mode) && before.st_uid == ::geteuid() && before.st_nlink == 1 && !answers(path.address());
  if (!stale) return std::unexpected(Error::system(EADDRINUSE));
  // The name may have been given to another file during the probe. Device and inode must both
  // match the first stat, or the unlink would hit a file that was never checked.
  struct stat after {};
  if (::fstatat(directory, path.name().c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || !(*lease)->isCurrent())
    return std::unexpected(Error::system(EADDRINUSE));
  if (::unlinkat(directory, path.name().c_str(), 0) != 0) return std::unexpected(Error::system(errno));
  return {};
}

}  // namespace

AppleBroadcastIPCListener::AppleBroadcastIPCListener(int fd, std::unique_ptr<BroadcastIPCEndpoint> path)
    : descriptor_(fd), path_(std::move(path)) {}

AppleBroadcastIPCListener::~AppleBroadcastIPCListener() {
  descriptor_.stop();
  path_->close();
}

AppleBroadcastIPCResult<std::unique_ptr<AppleBroadcastIPCListener>> AppleBroadcastIPCListener::start(
    const std::string& directory, std::string_view endpoint) {
  auto path = BroadcastIPCEndpoint::open(directory, endpoint);
  if (!path) return std::unexpected(path.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::system(errno));
  // From here the listener owns both the socket and the endpoint, so later failures are cleaned up
  // through it.
  std::unique_ptr<AppleBroadcastIPCListener> listener(new AppleBroadcastIPCListener(fd, std::move(*path)));
  auto listening = listener->descriptor_.use([&](int socket) { return listener->bindAndListen(socket); });
  if (!listening) {
    // The socket stops before its file is removed, and the endpoint closes last because the
    // removal works through it. The removal's own result is dropped so that the caller sees the
    // error that made the start fail.
    listener->descriptor_.stop();
    // A socket file this start bound must not stay behind to block the next one.
    (void)listener->path_->removeOwnedSocket();
    listener->path_->close();
    return std::unexpected(listening.error());
  }
  return listener;
}

AppleBroadcastIPCResult<void> AppleBroadcastIPCListener::bindAndListen(int fd) {
  if (auto configured = BroadcastIPCIO::configure(fd); !configured) return configured;
  if (!path_->isCurrent()) return std::unexpected(Error::unsafeDirectory());
  const auto& address = path_->address();
  const auto bindAddress = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0; };
  if (!bindAddress()) {
    if (errno != EADDRINUSE) return std::unexpected(Error::system(errno));
    if (auto removed = removeStaleSocket(*path_); !removed) return removed;
    // One retry only: if another process takes the name in between, its EADDRINUSE is returned.
    if (!bindAddress()) return std::unexpected(Error::system(errno));
  }
  // The file exists once bind succeeds, but clients can connect only after listen, so it is
  // recorded between the two.
  if (auto recorded = path_->recordBoundSocket(); !recorded) return recorded;
  if (!path_->isCurrent() || ::listen(fd, 1) != 0) return std::unexpected(Error::unsafeDirectory());
  return {};
}

void AppleBroadcastIPCListener::stop() { descriptor_.stop(); }

AppleBroadcastIPCResult<void> AppleBroadcastIPCListener::removeOwnedEndpoint() {
  // A call made too early changes nothing and returns busy.
  if (!descriptor_.isRetired()) return std::unexpected(Error::busy());
  return path_->removeOwnedSocket();
}

AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> AppleBroadcastIPCListener::accept(
    AppleBroadcastIPCChannel::Role role, const UUID& owner, const UUID& run, const AppleBroadcastIPCKey& key,
    double timeoutSeconds, AppleBroadcastIPCChannel::Permission allowed) {
  // A second concurrent accept() returns busy at once instead of queueing behind the first.
  std::unique_lock accepting(accepting_, std::try_to_lock);
  if (!accepting.owns_lock()) return std::unexpected(Error::busy());
  return descriptor_.use([&](int fd) -> AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastIPCChannel>> {
    // Fixed once, so retries in the loop never extend the wait. The channel receives
    // timeoutSeconds afresh: with 5, the wait may use up to 5 seconds and the channel still starts
    // with its full 5.
    auto deadline = BroadcastIPCIO::deadline(timeoutSeconds);
    if (!deadline) return std::unexpected(deadline.error());
    if (!allowed) return std::unexpected(Error::invalidConfiguration());
    if (!path_->isCurrent()) return std::unexpected(Error::unsafeDirectory());
    for (;;) {
      if (!descriptor_.isOpen()) return std::unexpected(Error::revoked());
      if (!allowed()) {
        // A single refusal stops the whole listener, not just this call.
        descriptor_.stop();
        return std::unexpected(Error::revoked());
      }
      // The predicate is the caller's code and may take time or stop the listener itself, so
      // openness is checked again before polling.
      if (!descriptor_.isOpen()) return std::unexpected(Error::revoked());
      auto seen = BroadcastIPCIO::pollSlice(fd, POLLIN, *deadline);
      if (!seen) return std::unexpected(seen.error());
      // Without either event the loop starts over and asks permission again. A hang-up goes on to
      // accept4, whose error then tells why.
      if (!(*seen & (POLLIN | POLLHUP))) continue;
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // The callee owns the connection from here, even on failure, so it must not be closed
        // again in this function.
        return AppleBroadcastIPCChannel::takingConnectedDescriptor(connection, role, owner, run, key, timeoutSeconds,
                                                                   allowed);
      }
      // A connection can be gone by the time accept4 runs; waiting resumes only while the
      // directory is still the one opened.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (path_->isCurrent()) continue;
        return std::unexpected(Error::unsafeDirectory());
      }
      // A stopped listening socket answers accept with EINVAL.
      if (!descriptor_.isOpen()) return std::unexpected(Error::revoked());
      return std::unexpected(Error::system(errno));
    }
  });
}

}  // namespace velmora
