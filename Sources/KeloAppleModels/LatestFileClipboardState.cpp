/*
 * Holds one waiting snapshot under a lock: submit() overwrites it and posts a drain only if none
 * is scheduled, and drain() takes it out and delivers it with the lock released. Context and owner
 * are checked at both ends, since either can change in between.
 */
#include "KeloAppleModels/LatestFileClipboardState.hpp"

#include <utility>

namespace velmora {

std::shared_ptr<LatestFileClipboardState> LatestFileClipboardState::make(Post post, Deliver deliver) {
  return std::shared_ptr<LatestFileClipboardState>(new LatestFileClipboardState(std::move(post), std::move(deliver)));
}

LatestFileClipboardState::LatestFileClipboardState(Post post, Deliver deliver)
    : post_(std::move(post)), deliver_(std::move(deliver)) {}

void LatestFileClipboardState::setContext(std::optional<UUID> context) {
  std::lock_guard guard(lock_);
  context_ = context;
  // scheduled_ is left alone: a drain already posted still runs and finds nothing, or a snapshot
  // of the new context.
  pending_.reset();
  lastOwner_.reset();
  sequence_ = 0;
}

void LatestFileClipboardState::submit(const KeloFileClipboardState& state) {
  {
    std::lock_guard guard(lock_);
    if (!context_ || state.context != context_ || !state.ownerValid()) return;
    // Snapshots of one exchange race each other here; the older of two never follows the newer.
    const bool sameExchange = lastOwner_ && lastOwner_->identity() == state.owner->identity();
    // After sequence 7, a late 6 or a second 7 is dropped; another exchange is accepted at any
    // number.
    if (sameExchange && state.sequence <= sequence_) return;
    lastOwner_ = state.owner;
    sequence_ = state.sequence;
    pending_ = state;
    if (scheduled_) return;
    scheduled_ = true;
  }
  post_([weak = weak_from_this()] {
    if (auto mailbox = weak.lock()) mailbox->drain();
  });
}

void LatestFileClipboardState::drain() {
  std::optional<KeloFileClipboardState> state;
  std::optional<UUID> context;
  {
    std::lock_guard guard(lock_);
    state = std::exchange(pending_, std::nullopt);
    scheduled_ = false;
    context = context_;
  }
  if (!state || !context || state->context != context || !state->ownerValid()) return;
  if (deliver_) deliver_(*state);
}

}  // namespace velmora
