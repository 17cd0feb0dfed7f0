/*
 * Syncs folders on one worker thread fed by a queue of open descriptors. Each request takes a
 * ticket and either queues its folder or joins a queued entry with the same device and inode. The
 * worker takes entries from the front and syncs and closes them outside the lock, while flush
 * waits until no queued or running entry covers a ticket up to its own.
 */
#include "KeloMacCore/Files/AppleDirectorySync.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace velmora {

AppleDirectorySync& AppleDirectorySync::shared() {
  static AppleDirectorySync instance([](int descriptor) { (void)::fsync(descriptor); });
  return instance;
}

// The thread member is declared last, so the lock, queue and counters exist before run() touches
// them.
AppleDirectorySync::AppleDirectorySync(Sync sync) : sync_(std::move(sync)), thread_([this] { run(); }) {}

AppleDirectorySync::~AppleDirectorySync() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AppleDirectorySync::request(int descriptor) {
  if (descriptor < 0) return;
  struct stat status {};
  const bool known = ::fstat(descriptor, &status) == 0;
  {
    std::lock_guard guard(lock_);
    const std::uint64_t ticket = ++requested_;
    const auto joined = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& pending) {
      return known && pending.known && pending.device == static_cast<std::uint64_t>(status.st_dev) &&
             pending.inode == static_cast<std::uint64_t>(status.st_ino);
    });
    if (joined == pending_.end()) {
      pending_.push_back(Pending{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                                 known, descriptor, ticket});
      // The queue owns the descriptor now; -1 keeps the close below from taking it away.
      descriptor = -1;
    }
  }
  // A sync of the same folder that has not started yet covers this rename too.
  if (descriptor >= 0) ::close(descriptor);
  wake_.notify_one();
}

bool AppleDirectorySync::covered(std::uint64_t ticket) const {
  // An entry counts by its earliest ticket: with tickets 1 and 3 joined in one entry, a flush at
  // ticket 2 waits for it, but an entry that starts at 4 does not hold that flush up.
  if (running_ != 0 && running_ <= ticket) return false;
  return std::none_of(pending_.begin(), pending_.end(), [&](const Pending& pending) { return pending.first <= ticket; });
}

void AppleDirectorySync::flush() {
  std::unique_lock guard(lock_);
  const std::uint64_t ticket = requested_;
  synced_.wait(guard, [&] { return covered(ticket); });
}

void AppleDirectorySync::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping with nothing left
    Pending next = pending_.front();
    // Removed before the sync starts, so a request arriving meanwhile finds nothing to join and
    // queues a new sync. Setting running_ under the same lock keeps the entry visible to flush.
    pending_.pop_front();
    running_ = next.first;
    guard.unlock();
    sync_(next.descriptor);
    ::close(next.descriptor);
    guard.lock();
    running_ = 0;
    synced_.notify_all();
  }
}

}  // namespace velmora
