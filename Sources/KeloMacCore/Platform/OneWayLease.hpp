#pragma once

#include <atomic>

namespace velmora {

// A lease that starts active and, once deactivated, stays inactive; safe from any thread.
class OneWayLease {
 public:
  bool active() const { return active_.load(std::memory_order_acquire); }
  void deactivate() { active_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> active_{true};
};

}  // namespace velmora
