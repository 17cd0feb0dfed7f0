#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace velmora::peer {

// Where a driver thread waits for what the engine's queue reports: every report changes the
// guarded state under `mutex` and calls notify(); wait() returns when the predicate holds, the
// time is up or a stop was requested. Keeps the engine's queue free of any waiting.
class PeerWait {
 public:
  enum class Outcome { satisfied, timedOut, stopped };

  template <typename Change>
  void update(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // A change no waiter needs to see yet: the next update() carries it along.
  template <typename Change>
  void note(Change&& change) {
    std::lock_guard lock(mutex_);
    change();
  }

  Outcome wait(std::stop_token stop, std::chrono::steady_clock::duration timeout,
               const std::function<bool()>& predicate) {
    std::unique_lock lock(mutex_);
    const bool held = changed_.wait_for(lock, stop, timeout, predicate);
    if (held) return Outcome::satisfied;
    return stop.stop_requested() ? Outcome::stopped : Outcome::timedOut;
  }

  template <typename Read>
  auto read(Read&& reader) {
    std::lock_guard lock(mutex_);
    return reader();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
};

}  // namespace velmora::peer
