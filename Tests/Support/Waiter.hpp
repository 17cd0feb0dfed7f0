#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora::testing {

// How long a test waits for something that should come at once; a hang guard, not a timing check.
inline constexpr std::chrono::seconds kWaitLimit{10};

// Waits for one completion handed to the code under test; the limit is a hang guard, not a timing check.
// Callbacks hold the promise, not the Waiter: one that comes after the test gave up and the Waiter
// is gone still sets a live promise. Hand-written callbacks capture `promise` by value likewise.
template <typename T, int limitSeconds = 10>
struct Waiter {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  // Not for Waiter<void>: the test sets the promise itself.
  auto callback() {
    return [promise = promise](T value) { promise->set_value(std::move(value)); };
  }
  std::optional<T> get(std::chrono::seconds limit = std::chrono::seconds(limitSeconds)) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

// True once the future (or shared future) is ready; false when the limit passed first.
template <typename Future>
bool arrives(const Future& future, std::chrono::milliseconds limit = kWaitLimit) {
  return future.wait_for(limit) == std::future_status::ready;
}

// The future's value, or nothing when it did not come within the limit.
template <typename T>
std::optional<T> within(std::future<T>& future, std::chrono::milliseconds limit = kWaitLimit) {
  if (!arrives(future, limit)) return std::nullopt;
  return future.get();
}

// True once the queue ran everything posted to it before; false when it stayed busy past the limit.
inline bool drained(const DispatchQueue& queue, std::chrono::milliseconds limit = kWaitLimit) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  queue.async([done] { done->set_value(); });
  return arrives(future, limit);
}

// Hands `work` to `post` (which runs it on some other thread) and waits for it; false when it did
// not start within the limit, and then the work is dropped, since it may use the caller's locals.
// Work that has already started is waited for, for the same reason.
template <typename Post, typename Work>
bool runPosted(Post&& post, Work& work, std::chrono::milliseconds limit = kWaitLimit) {
  struct Turn {
    enum class Step { queued, running, done, dropped };
    std::mutex mutex;
    std::condition_variable changed;
    Step step = Step::queued;
  };
  auto turn = std::make_shared<Turn>();
  post([turn, &work] {
    {
      std::lock_guard lock(turn->mutex);
      if (turn->step == Turn::Step::dropped) return;
      turn->step = Turn::Step::running;
    }
    work();
    {
      std::lock_guard lock(turn->mutex);
      turn->step = Turn::Step::done;
    }
    turn->changed.notify_all();
  });
  std::unique_lock lock(turn->mutex);
  const auto finished = [&] { return turn->step == Turn::Step::done; };
  if (turn->changed.wait_for(lock, limit, finished)) return true;
  if (turn->step == Turn::Step::queued) {
    turn->step = Turn::Step::dropped;
    return false;
  }
  turn->changed.wait(lock, finished);
  return false;
}

// Runs `work` on the queue and waits for it, as runPosted does; false when the queue stayed busy.
template <typename Work>
bool onQueue(const DispatchQueue& queue, Work&& work, std::chrono::milliseconds limit = kWaitLimit) {
  return runPosted([&queue](DispatchWork job) { queue.async(std::move(job)); }, work, limit);
}

}  // namespace velmora::testing
