#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {

// Makes a folder's new names durable off the caller's thread. A committed file is synced before
// its rename; the folder's own sync after the rename only makes the name durable, and doing it in
// line cost every file a second journal commit. Requests for a folder whose sync has not started
// yet join it; a request while that folder's sync runs gets a sync of its own after it, so every
// rename is covered by a sync that started after it. Thread-safe.
class AppleDirectorySync {
 public:
  using Sync = std::function<void(int descriptor)>;

  // The process's instance, syncing with fsync on a thread of its own.
  static AppleDirectorySync& shared();

  explicit AppleDirectorySync(Sync sync);
  // Syncs what is still pending, then joins the thread.
  ~AppleDirectorySync();
  AppleDirectorySync(const AppleDirectorySync&) = delete;
  AppleDirectorySync& operator=(const AppleDirectorySync&) = delete;

  // Takes `descriptor` (an open folder) and closes it once synced or joined to a pending sync.
  void request(int descriptor);
  // Returns once every folder requested before the call has been synced.
  void flush();

 private:
  struct Pending {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool known = false;  // device and inode were read: later requests may join it
    int descriptor = -1;
    std::uint64_t first = 0;  // the earliest request it covers
  };

  void run();
  bool covered(std::uint64_t ticket) const;  // under lock_

  const Sync sync_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable synced_;
  std::deque<Pending> pending_;
  std::uint64_t requested_ = 0;  // tickets handed out
  std::uint64_t running_ = 0;    // the first request of the sync in progress; 0: none
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmora
