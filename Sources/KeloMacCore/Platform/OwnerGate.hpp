#pragma once

#include <mutex>

namespace velmora {

// The door through which an object calls its owner back. Once release() returns no call starts
// and none is still under way; a release made from inside a call does not wait for that call.
class OwnerGate {
 public:
  // Runs `call` unless the owner let go; true when it ran.
  template <class Call>
  bool pass(Call&& call) {
    std::lock_guard lock(mutex_);
    if (released_) return false;
    call();
    return true;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }

 private:
  std::recursive_mutex mutex_;
  bool released_ = false;
};

}  // namespace velmora
