/*
 * Opens a directory by path and keeps checking that the path still leads to what was opened.
 * open() compares the descriptor's view with the path's view and records device and inode; check()
 * repeats both looks against that record. The stat predicates serve both, so a change of owner,
 * mode or identity fails the next check.
 */
#include "KeloMacCore/Broadcast/BroadcastPinnedDirectory.hpp"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace velmora {

namespace BroadcastFileRules {

bool privateDirectory(const struct stat& status) {
  // The mask 07777 takes in the setuid, setgid and sticky bits, so mode 02700 is refused although
  // its rwx bits are 0700.
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

bool privateFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600 &&
         status.st_nlink == 1;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace BroadcastFileRules

BroadcastPinnedDirectory::BroadcastPinnedDirectory(BroadcastPinnedDirectory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      lost_(other.lost_) {}

BroadcastPinnedDirectory& BroadcastPinnedDirectory::operator=(BroadcastPinnedDirectory&& other) noexcept {
  if (this != &other) {
    close();
    // Leaving -1 in the source keeps its destructor from closing the descriptor this object now
    // owns.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    lost_ = other.lost_;
  }
  return *this;
}

bool BroadcastPinnedDirectory::open(const std::string& path) {
  close();
  lost_ = false;
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat opened {};
  struct stat named {};
  // lstat does not follow a final link, and the inode comparison catches a path that was renamed
  // or replaced after ::open.
  if (::fstat(fd_, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
      !BroadcastFileRules::privateDirectory(opened) || !BroadcastFileRules::privateDirectory(named) ||
      !BroadcastFileRules::sameFile(opened, named)) {
    close();
    return false;
  }
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  return true;
}

bool BroadcastPinnedDirectory::check() {
  if (fd_ < 0 || lost_) return false;
  struct stat opened {};
  struct stat named {};
  const bool current = ::fstat(fd_, &opened) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                       BroadcastFileRules::privateDirectory(opened) && BroadcastFileRules::privateDirectory(named) &&
                       opened.st_dev == device_ && opened.st_ino == inode_ &&
                       BroadcastFileRules::sameFile(opened, named);
  // The failure sticks: putting the old directory back does not help, only a new open() clears it.
  if (!current) lost_ = true;
  return current;
}

void BroadcastPinnedDirectory::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velmora
