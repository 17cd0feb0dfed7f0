#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace velmora {

// What the bridge accepts of the files its two processes share.
namespace BroadcastFileRules {
// A directory of this process's effective user with permission bits exactly 0700.
bool privateDirectory(const struct stat& status);
// A regular file of the effective user with permission bits exactly 0600 and one link.
bool privateFile(const struct stat& status);
bool sameFile(const struct stat& a, const struct stat& b);
}  // namespace BroadcastFileRules

// The shared directory, opened once without following a final symbolic link and pinned by device
// and inode; every check looks again through both the descriptor and the path. Its owner
// serialises the calls.
class BroadcastPinnedDirectory {
 public:
  BroadcastPinnedDirectory() = default;  // closed
  BroadcastPinnedDirectory(BroadcastPinnedDirectory&& other) noexcept;
  BroadcastPinnedDirectory& operator=(BroadcastPinnedDirectory&& other) noexcept;
  ~BroadcastPinnedDirectory() { close(); }

  // False unless `path` is a private directory, the same one through descriptor and path.
  bool open(const std::string& path);
  // Still that directory; false for good once a check failed or after close().
  bool check();
  void close();

  int descriptor() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool lost_ = false;
};

}  // namespace velmora
