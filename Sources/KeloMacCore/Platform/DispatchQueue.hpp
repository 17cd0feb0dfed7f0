#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

using DispatchWork = std::move_only_function<void()>;
using DispatchDuration = std::chrono::steady_clock::duration;

// The process's dispatch pool, owned by `main`: constructing it starts the pool threads; stop()
// (or the destructor) joins them and destroys every closure still queued without running it, so
// that nothing runs while statics are destroyed. Work posted before the start waits for it; work
// posted after the stop is dropped unrun. One per process, started once and never restarted.
class DispatchRuntime {
 public:
  DispatchRuntime();
  ~DispatchRuntime();
  DispatchRuntime(const DispatchRuntime&) = delete;
  DispatchRuntime& operator=(const DispatchRuntime&) = delete;

  // Idempotent. Must not be called from a queue: a pool thread cannot join itself.
  void stop();

  // True between the start and the stop.
  static bool running();
};

// A serial queue: work runs one item at a time, in the order it was posted, on the process-wide
// thread pool. Copies name the same queue. Work still pending when the last copy goes away still
// runs, so closures capture their owner weakly. Work must not throw: an escaping exception ends
// the process, as any uncaught exception does.
class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);

  // A serial queue on a thread of its own rather than the pool, for an owner whose work blocks by
  // nature (the screen grab's round trips to the X server) and must neither hold a pool thread nor
  // wait behind the other queues' items. Timers and sockets bound to it run there too. The thread
  // goes when the last copy of the queue (and every timer made on it) is gone and its pending work
  // ran; the runtime's stop ends it as it ends the pool. `threadName` is cut to 15 characters.
  static DispatchQueue ownThread(std::string label, std::string threadName);

  const std::string& label() const;

  void async(DispatchWork work) const;
  // Runs the work once the delay has passed. Not cancellable: use a DispatchTimer for that.
  void asyncAfter(DispatchDuration delay, DispatchWork work) const;

  // True while the calling thread runs work of this queue.
  bool isCurrent() const;

  // Blocks until the work has run on the queue; rethrows what it threw. For tests only: calling it
  // from the queue itself would deadlock, so that aborts the process. Once the runtime stopped it
  // returns at once, the work dropped.
  void sync(DispatchWork work) const;

  // Number of threads in the running pool.
  static unsigned poolSize();

  struct Impl;  // opaque; DispatchAsio.hpp reaches the strand through it

 private:
  explicit DispatchQueue(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  friend struct DispatchQueueAccess;
};

// A one-shot timer whose handler runs on its queue. Rescheduling replaces the previous deadline
// and handler. Once cancel() returns (or the timer is destroyed, or rescheduled) the old handler
// never runs, even if its expiry had already been queued.
class DispatchTimer {
 public:
  explicit DispatchTimer(const DispatchQueue& queue);
  ~DispatchTimer();
  DispatchTimer(const DispatchTimer&) = delete;
  DispatchTimer& operator=(const DispatchTimer&) = delete;

  void schedule(DispatchDuration after, DispatchWork handler);
  void cancel();
  // True between schedule() and the handler starting (or cancel()).
  bool isArmed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A callback another object may call from anywhere: it holds `owner` weakly, hops to `queue` and
// there runs body(owner, arguments...); dropped once the owner is gone.
template <class Owner, class Body>
auto hopTo(std::weak_ptr<Owner> owner, DispatchQueue queue, Body body) {
  return [owner = std::move(owner), queue = std::move(queue), body = std::move(body)](auto... args) {
    queue.async([owner, body, args...]() mutable {
      if (auto self = owner.lock()) body(*self, args...);
    });
  };
}

}  // namespace velmora
