#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

// What an engine stopped and still has to see go quiet before the process may end: owners it let
// go of (quiet once destroyed, that is once no socket handler or queued closure holds them) and
// queues of owners it keeps (quiet once they ran what was queued before the wait). Lives on the
// engine's queue; completions run there.
class KeloEngineDrain : public std::enable_shared_from_this<KeloEngineDrain> {
 public:
  static constexpr std::size_t maxReleased = 256;  // beyond it the oldest live entry is forgotten

  KeloEngineDrain(DispatchQueue queue, DispatchDuration poll);

  // An owner that was stopped and released.
  void release(std::weak_ptr<const void> owner);
  // Completes with true once every released owner is gone and each queue ran what it held when
  // this was called; with false at the deadline.
  void wait(std::vector<DispatchQueue> queues, std::chrono::steady_clock::time_point deadline,
            std::function<void(bool)> completion);

 private:
  struct Wait;
  void check(const std::shared_ptr<Wait>& wait);
  void prune();

  DispatchQueue queue_;
  const DispatchDuration poll_;
  std::vector<std::weak_ptr<const void>> released_;
};

}  // namespace velmora
