/*
 * Work posted from any thread waits in a mutex-guarded deque until pump() takes it out and runs it
 * on the calling thread.
 */
#include "Support/PumpMainQueue.hpp"

namespace velmora {

PumpMainQueue::PumpMainQueue() : owner_(std::this_thread::get_id()) {}

void PumpMainQueue::post(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  posted_.notify_all();
}

bool PumpMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

std::size_t PumpMainQueue::pump() {
  std::deque<Work> batch;
  {
    std::lock_guard lock(mutex_);
    // Taking the whole deque at once frees the mutex while work runs, so an item may itself call
    // post() without deadlock.
    batch.swap(queue_);
  }
  std::size_t ran = 0;
  while (!batch.empty()) {
    Work work = std::move(batch.front());
    batch.pop_front();
    work();
    ++ran;
  }
  return ran;
}

bool PumpMainQueue::pumpUntil(const std::function<bool()>& predicate,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (predicate()) return true;
    std::unique_lock lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
      // Unlocked first, since the predicate may call pending(), which takes the same mutex.
      lock.unlock();
      return predicate();
    }
  }
}

std::size_t PumpMainQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace velmora
