/*
 * Closes a shared socket number exactly once: stop() does so when uses_ is zero, otherwise the
 * leave() that brings uses_ to zero does.
 */
#include "KeloMacCore/Broadcast/BroadcastIPCDescriptor.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

// Does not look at uses_, so the object must outlive every use() call still running.
BroadcastIPCDescriptor::~BroadcastIPCDescriptor() {
  std::lock_guard guard(lock_);
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

void BroadcastIPCDescriptor::stop() {
  std::lock_guard guard(lock_);
  if (stopped_) return;
  stopped_ = true;
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (uses_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void BroadcastIPCDescriptor::leave() {
  std::lock_guard guard(lock_);
  --uses_;
  if (stopped_ && uses_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool BroadcastIPCDescriptor::isOpen() const {
  std::lock_guard guard(lock_);
  return !stopped_ && fd_ >= 0;
}

bool BroadcastIPCDescriptor::isRetired() const {
  std::lock_guard guard(lock_);
  return stopped_ && fd_ < 0 && uses_ == 0;
}

}  // namespace velmora
