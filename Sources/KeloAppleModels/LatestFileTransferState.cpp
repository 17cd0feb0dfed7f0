/*
 * Holds one waiting state under a lock: submit() replaces it and posts a drain only if none is
 * scheduled, and drain() delivers it with the lock released, so the receiver may submit again.
 */
#include "KeloAppleModels/LatestFileTransferState.hpp"

#include <utility>

namespace velmora {

std::shared_ptr<LatestFileTransferState> LatestFileTransferState::make(Post post, Deliver deliver) {
  return std::shared_ptr<LatestFileTransferState>(new LatestFileTransferState(std::move(post), std::move(deliver)));
}

LatestFileTransferState::LatestFileTransferState(Post post, Deliver deliver)
    : post_(std::move(post)), deliver_(std::move(deliver)) {}

void LatestFileTransferState::submit(const KeloFileTransferState& state) {
  {
    std::lock_guard guard(lock_);
    pending_ = state;
    if (scheduled_) return;
    scheduled_ = true;
  }
  post_([weak = weak_from_this()] {
    if (auto mailbox = weak.lock()) mailbox->drain();
  });
}

void LatestFileTransferState::drain() {
  std::optional<KeloFileTransferState> state;
  {
    std::lock_guard guard(lock_);
    state = std::exchange(pending_, std::nullopt);
    // Cleared together with the take: a state submitted during delivery then posts its own drain
    // instead of waiting for one that has already run.
    scheduled_ = false;
  }
  if (state && deliver_) deliver_(*state);
}

}  // namespace velmora
