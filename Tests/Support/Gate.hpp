#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora::test {

// Polls until `condition` holds (by default at most five seconds); for work that runs on other queues.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  using namespace std::chrono_literals;
  for (auto waited = 0ms; waited < limit; waited += 1ms) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

// Polls briefly for something that must not happen; true when it did.
template <typename Condition>
bool happens(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(300)) {
  return eventually(std::move(condition), limit);
}

// Holds work on another thread until the test opens it. A test that fails before opening does
// not leave that thread blocked: the gate gives up after `limit`, far beyond any test's own waits.
class Gate {
 public:
  // True when opened, false when the limit passed first.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    const bool opened = changed_.wait_for(lock, limit, [&] { return open_; });
    waiting_ = false;
    return opened;
  }
  // True once some thread waits at the gate.
  bool waitUntilBlocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return waiting_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool waiting_ = false;
};

}  // namespace velmora::test
