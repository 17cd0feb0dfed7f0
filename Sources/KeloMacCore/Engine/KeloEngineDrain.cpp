#include "KeloMacCore/Engine/KeloEngineDrain.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace velmora {

struct KeloEngineDrain::Wait {
  Wait(const DispatchQueue& queue, std::size_t queues) : timer(queue), queuesLeft(queues) {}
  DispatchTimer timer;
  std::atomic<std::size_t> queuesLeft;
  std::chrono::steady_clock::time_point deadline;
  std::function<void(bool)> completion;
};

KeloEngineDrain::KeloEngineDrain(DispatchQueue queue, DispatchDuration poll) : queue_(std::move(queue)), poll_(poll) {}

void KeloEngineDrain::prune() {
  std::erase_if(released_, [](const auto& owner) { return owner.expired(); });
}

void KeloEngineDrain::release(std::weak_ptr<const void> owner) {
  if (owner.expired()) return;
  prune();
  if (released_.size() >= maxReleased) released_.erase(released_.begin());
  released_.push_back(std::move(owner));
}

void KeloEngineDrain::wait(std::vector<DispatchQueue> queues, std::chrono::steady_clock::time_point deadline,
                           std::function<void(bool)> completion) {
  auto wait = std::make_shared<Wait>(queue_, queues.size());
  wait->deadline = deadline;
  wait->completion = std::move(completion);
  // Each marker runs after everything its queue held; the count is read on the drain's queue.
  for (const DispatchQueue& queue : queues) {
    queue.async([wait] { --wait->queuesLeft; });
  }
  check(wait);
}

void KeloEngineDrain::check(const std::shared_ptr<Wait>& wait) {
  prune();
  const bool quiet = released_.empty() && wait->queuesLeft == 0;
  if (quiet || std::chrono::steady_clock::now() >= wait->deadline) {
    wait->timer.cancel();
    if (auto completion = std::exchange(wait->completion, nullptr)) completion(quiet);
    return;
  }
  // The pending wait keeps itself and the drain alive until it completes, at the latest at its deadline.
  wait->timer.schedule(poll_, [self = shared_from_this(), wait] { self->check(wait); });
}

}  // namespace velmora
