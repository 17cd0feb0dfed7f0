#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <utility>

namespace velmora::testing {

// Waits for one completion handed to the code under test; the limit is a hang guard, not a timing check.
template <typename T, int limitSeconds = 10>
struct Waiter {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  // Not for Waiter<void>: the test sets the promise itself.
  auto callback() {
    return [this](T value) { promise.set_value(std::move(value)); };
  }
  std::optional<T> get(std::chrono::seconds limit = std::chrono::seconds(limitSeconds)) {
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

}  // namespace velmora::testing
