/*
 * Counts the watchers of a socket descriptor and closes it when the owner has let go and the count
 * is 0, or at destruction. The closed flag is set under the lock before the close, so only one
 * path gets there.
 */
#include "KeloMacCore/Routes/OwnedTCPDescriptor.hpp"

#include <unistd.h>

namespace velmora {

OwnedTCPDescriptor::~OwnedTCPDescriptor() {
  std::function<void()> before;
  {
    std::lock_guard guard(lock_);
    if (closed_ || value_ < 0) return;
    closed_ = true;
    before = std::move(beforeClose_);
  }
  if (before) before();
  ::close(value_);
}

void OwnedTCPDescriptor::watch() {
  std::lock_guard guard(lock_);
  ++watchers_;
}

void OwnedTCPDescriptor::unwatch() {
  std::unique_lock guard(lock_);
  if (watchers_ > 0) --watchers_;
  closeIfIdle(guard);
}

void OwnedTCPDescriptor::letGo() {
  std::unique_lock guard(lock_);
  // With two watchers this only records the intent; the second unwatch then closes.
  closing_ = true;
  closeIfIdle(guard);
}

bool OwnedTCPDescriptor::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

void OwnedTCPDescriptor::setBeforeClose(std::function<void()> action) {
  std::lock_guard guard(lock_);
  beforeClose_ = std::move(action);
}

// Needs the lock held on entry and returns with it released if it closed. Unlocking first lets the
// action call closed() without deadlocking on the non-recursive mutex.
void OwnedTCPDescriptor::closeIfIdle(std::unique_lock<std::mutex>& guard) {
  if (watchers_ != 0 || !closing_ || closed_ || value_ < 0) return;
  closed_ = true;
  auto before = std::move(beforeClose_);
  beforeClose_ = nullptr;
  guard.unlock();
  if (before) before();
  ::close(value_);
}

}  // namespace velmora
