#include "KeloMacCore/Devices/MainThreadTimer.hpp"

#include <cstdint>
#include <utility>

#include "KeloMacCore/Platform/MainQueue.hpp"

namespace velmora {

// The expiry may already be on its way to the main queue when the work is replaced or cancelled:
// the generation it carries tells it apart.
struct DispatchMainThreadTimer::Pending {
  std::uint64_t generation = 0;
  Work work;
};

DispatchMainThreadTimer::DispatchMainThreadTimer(const DispatchQueue& queue, MainQueue& main)
    : pending_(std::make_shared<Pending>()), timer_(queue), main_(main) {}

DispatchMainThreadTimer::~DispatchMainThreadTimer() { cancel(); }

void DispatchMainThreadTimer::schedule(Clock::Duration after, Work work) {
  const std::uint64_t generation = ++pending_->generation;
  pending_->work = std::move(work);
  timer_.schedule(after, [weak = std::weak_ptr<Pending>(pending_), generation, &main = main_] {
    main.post([weak, generation] {
      auto pending = weak.lock();
      if (!pending || pending->generation != generation || !pending->work) return;
      Work work = std::move(pending->work);
      pending->work = nullptr;
      work();
    });
  });
}

void DispatchMainThreadTimer::cancel() {
  ++pending_->generation;
  pending_->work = nullptr;
  timer_.cancel();
}

}  // namespace velmora
