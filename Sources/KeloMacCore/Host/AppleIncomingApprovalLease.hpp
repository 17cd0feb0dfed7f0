#pragma once

#include <mutex>

namespace velmora {

// The lease of one manual approval, shared by the engine's continuation and the session's
// authorization. Once inactive it stays inactive.
class AppleIncomingApprovalLease {
 public:
  bool active() const {
    std::lock_guard guard(lock_);
    return active_;
  }
  void deactivate() {
    std::lock_guard guard(lock_);
    active_ = false;
  }

 private:
  mutable std::mutex lock_;
  bool active_ = true;
};

}  // namespace velmora
