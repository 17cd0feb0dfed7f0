/*
 * Takes and watches an flock on an empty marker file in a private directory. tryAcquire() checks
 * the directory, opens and checks the marker, locks it, and then compares everything again before
 * a lease exists. The lease owns both descriptors plus the marker's device and inode, against
 * which isCurrent() later measures the held file and the name in the directory. A failed check or
 * release() sets lost_, which is never cleared.
 */
#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Broadcast/BroadcastPinnedDirectory.hpp"

namespace velmora {

namespace {

using LeaseError = AppleProcessRegistrationLeaseError;

using BroadcastFileRules::privateDirectory;

// A private file with any content is refused as a marker.
bool privateMarker(const struct stat& status) { return BroadcastFileRules::privateFile(status) && status.st_size == 0; }

}  // namespace

std::string AppleProcessRegistrationLeaseError::description() const {
  switch (kind) {
    case Kind::system:
      return broadcastSystemErrorText(error);
    case Kind::unsafeDirectory:
      return "unsafeDirectory";
    case Kind::unsafeMarker:
      return "unsafeMarker";
  }
  return "unknown";
}

std::expected<std::unique_ptr<AppleProcessRegistrationLease>, LeaseError> AppleProcessRegistrationLease::tryAcquire(
    int directoryDescriptor) {
  // The lease works on its own duplicate, so the caller may close its descriptor at any time. The
  // 3 asks for a number above the standard streams.
  const int directory = ::fcntl(directoryDescriptor, F_DUPFD_CLOEXEC, 3);
  if (directory < 0) return std::unexpected(LeaseError::system(errno));
  int marker = -1;
  // Every error path after the duplication ends here, so neither descriptor leaks. The callers'
  // errno is read while building the argument, before close() can overwrite it.
  auto fail = [&](LeaseError error) -> std::expected<std::unique_ptr<AppleProcessRegistrationLease>, LeaseError> {
    if (marker >= 0) ::close(marker);
    ::close(directory);
    return std::unexpected(error);
  };

  struct stat directoryStatus {};
  if (::fstat(directory, &directoryStatus) != 0) return fail(LeaseError::system(errno));
  if (!privateDirectory(directoryStatus)) return fail(LeaseError::unsafeDirectory());
  // O_NOFOLLOW makes a symbolic link under the marker's name fail the open, which surfaces as a
  // system error and not as unsafeMarker. Without O_EXCL an existing marker is simply reused, so a
  // file left by an earlier holder does no harm.
  marker = ::openat(directory, std::string(markerName).c_str(), O_RDWR | O_NONBLOCK | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (marker < 0) return fail(LeaseError::system(errno));
  struct stat markerStatus {};
  if (::fstat(marker, &markerStatus) != 0) return fail(LeaseError::system(errno));
  if (!privateMarker(markerStatus)) return fail(LeaseError::unsafeMarker());
  // flock belongs to the open file, not to the process. Since each call opens the marker anew, a
  // second lease in the same process conflicts like one from another process. That case is no
  // error and returns a null lease.
  if (::flock(marker, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      ::close(marker);
      ::close(directory);
      return nullptr;
    }
    return fail(LeaseError::system(errno));
  }
  // Look again with the lock held: the marker may have been swapped between open and lock.
  struct stat lockedStatus {};
  struct stat namedStatus {};
  // If the name now leads to another inode, a second process could lock that new file while this
  // one holds the old, and both would believe they own the lease. Hence the held file and the
  // named file must both match the marker first opened.
  if (::fstat(marker, &lockedStatus) != 0 ||
      ::fstatat(directory, std::string(markerName).c_str(), &namedStatus, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(directory, &directoryStatus) != 0 || !privateDirectory(directoryStatus) || !privateMarker(lockedStatus) ||
      !privateMarker(namedStatus) || lockedStatus.st_dev != markerStatus.st_dev ||
      lockedStatus.st_ino != markerStatus.st_ino || namedStatus.st_dev != markerStatus.st_dev ||
      namedStatus.st_ino != markerStatus.st_ino)
    return fail(LeaseError::unsafeMarker());
  return std::unique_ptr<AppleProcessRegistrationLease>(
      new AppleProcessRegistrationLease(directory, marker, markerStatus.st_dev, markerStatus.st_ino));
}

// Device and inode suffice here because the open marker_ keeps its inode number from being reused.
// Any failing call counts as a loss too, and the caller must then acquire a new lease, since later
// calls return false without looking.
bool AppleProcessRegistrationLease::isCurrent() {
  std::lock_guard guard(lock_);
  if (lost_ || directory_ < 0 || marker_ < 0) return false;
  struct stat directoryStatus {};
  struct stat markerStatus {};
  struct stat namedStatus {};
  const bool current = ::fstat(directory_, &directoryStatus) == 0 && privateDirectory(directoryStatus) &&
                       ::fstat(marker_, &markerStatus) == 0 &&
                       ::fstatat(directory_, std::string(markerName).c_str(), &namedStatus, AT_SYMLINK_NOFOLLOW) == 0 &&
                       privateMarker(markerStatus) && privateMarker(namedStatus) && markerStatus.st_dev == device_ &&
                       markerStatus.st_ino == inode_ && namedStatus.st_dev == device_ && namedStatus.st_ino == inode_;
  if (!current) lost_ = true;
  return current;
}

// Closing the marker is what drops the flock; the file itself stays for the next holder. The -1
// values make a repeated call, such as the destructor's, do nothing.
void AppleProcessRegistrationLease::release() {
  std::lock_guard guard(lock_);
  if (marker_ >= 0) ::close(marker_);
  if (directory_ >= 0) ::close(directory_);
  marker_ = -1;
  directory_ = -1;
  lost_ = true;
}

}  // namespace velmora
