#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::testing {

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

}  // namespace velmora::testing
