#pragma once

#include <cstdint>
#include <mutex>

namespace velmora {

// Counts logical viewer sessions. Work started on another thread stamps itself with the value and
// is dropped on the engine's queue once the value has moved. Starts at 1, never goes back.
class KeloViewerSendFence {
 public:
  std::uint64_t value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Returns the new value.
  std::uint64_t advance() {
    std::lock_guard lock(mutex_);
    return ++value_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_ = 1;
};

}  // namespace velmora
