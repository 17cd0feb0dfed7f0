#pragma once

#include <cstdint>
#include <future>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora::testing {

// A loopback port nobody listens on (bound once, then released).
std::uint16_t unusedLoopbackPort();

// Holds a queue busy until released, so a test can line work up behind it in a known order.
class QueueBlocker {
 public:
  explicit QueueBlocker(const DispatchQueue& queue);
  ~QueueBlocker();
  QueueBlocker(const QueueBlocker&) = delete;
  QueueBlocker& operator=(const QueueBlocker&) = delete;
  void release();

 private:
  std::promise<void> gate_;
  bool released_ = false;
};

}  // namespace velmora::testing
