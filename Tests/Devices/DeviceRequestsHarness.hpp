#pragma once

#include <future>
#include <mutex>
#include <system_error>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "Support/Waiter.hpp"

namespace velmora::test {

// One completion as a future: the test waits for it with a bound instead of sleeping.
template <typename Result>
struct Outcome {
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();

  std::function<void(Result)> completion() const {
    return [promise = promise](Result result) { promise->set_value(std::move(result)); };
  }
  bool ready(std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    return future.wait_for(wait) == std::future_status::ready;
  }
  // Nothing when the completion did not come in time.
  std::optional<Result> get(std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
    if (!ready(wait)) return std::nullopt;
    return future.get();
  }
};

// The gateway client as the request objects see it: records what they send and lets the test
// finish each write, successfully or not.
class RecordingSender {
 public:
  using Written = std::function<void(std::error_code)>;

  auto send() {
    return [this](GatewayEvent event, Written written) {
      std::lock_guard guard(lock_);
      sent_.push_back(std::move(event));
      writes_.push_back(std::move(written));
    };
  }
  std::vector<GatewayEvent> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }
  std::size_t count() const { return sent().size(); }
  GatewayEvent last() const { return sent().back(); }
  void failLast() {
    Written written;
    {
      std::lock_guard guard(lock_);
      written = writes_.back();
    }
    written(std::make_error_code(std::errc::connection_reset));
  }

 private:
  mutable std::mutex lock_;
  std::vector<GatewayEvent> sent_;
  std::vector<Written> writes_;
};

// Lets every job queued so far run.
inline void drain(const DispatchQueue& queue) {
  EXPECT_TRUE(velmora::testing::drained(queue));
}

}  // namespace velmora::test
