#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "KeloMacCore/Platform/MainQueue.hpp"

namespace velmora {

// A main queue that runs only when the test pumps it, on the thread that created it.
class PumpMainQueue final : public MainQueue {
 public:
  PumpMainQueue();

  void post(Work work) override;
  bool isCurrent() const override;

  // Runs what was queued when the call began (work posted meanwhile waits for the next pump).
  // Returns how many items ran.
  std::size_t pump();

  // Pumps until the predicate holds or the timeout passes, waking whenever work is posted.
  // Returns the predicate's last value.
  bool pumpUntil(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Work> queue_;
  std::thread::id owner_;
};

}  // namespace velmora
