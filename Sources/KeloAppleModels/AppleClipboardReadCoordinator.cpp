/*
 * Carries one clipboard read from the main thread to a queue and back. read() claims the single
 * slot with a new lease, captures, and queues the decode; once the slot is claimed, finish() is
 * what frees it, reports idle and hands over a result still wanted. Cancelling works on two
 * levels: the lease is locked and can be asked from the queue, while the revision is plain
 * main-thread data that wanted() compares. All of this sits in a shared State, so a callback may
 * destroy the coordinator in the middle of a read.
 */
#include "KeloAppleModels/AppleClipboardReadCoordinator.hpp"

#include <exception>
#include <new>
#include <utility>

#include "KeloAppleModels/MainThreadPost.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"

namespace velmora {

bool ClipboardReadLease::isValid() const {
  std::lock_guard lock(mutex_);
  return valid_;
}

void ClipboardReadLease::invalidate() {
  std::lock_guard lock(mutex_);
  valid_ = false;
}

// Everything a read needs after its caller may have let the coordinator go: the main-thread end of
// a read holds it weakly, the read itself strongly while it calls out.
struct AppleClipboardReadCoordinator::State {
  std::function<void(bool)> onBusyChange;
  std::shared_ptr<const Decode> decode;
  DispatchQueue queue{"velmora.apple.clipboard.convert"};
  std::shared_ptr<ClipboardReadLease> active;
  std::uint64_t revision = 0;
};

namespace {

using State = AppleClipboardReadCoordinator::State;
using Result = AppleClipboardReadCoordinator::Result;

struct Read {
  std::shared_ptr<ClipboardReadLease> lease;
  std::uint64_t revision = 0;
  std::function<bool()> ownerIsCurrent;
  std::function<void(Result)> completion;

  bool wanted(const State& state) const {
    return lease->isValid() && state.revision == revision && ownerIsCurrent && ownerIsCurrent();
  }
};

// The main-thread end of a read: idle again, busy false, then the result if it is still wanted.
void finish(const std::shared_ptr<State>& state, Read read, Result result) {
  if (state->active != read.lease) return;
  // The slot is free before the callbacks run, so either may start a new read. If busy(false)
  // does, the revision moves on, say from 5 to 6, and the old read's completion is dropped by
  // wanted().
  state->active.reset();
  if (auto busy = state->onBusyChange) busy(false);
  if (read.wanted(*state) && read.completion) read.completion(std::move(result));
}

Result decodeGuarded(const AppleClipboardReadCoordinator::Decode& decode, AppleClipboardAdapter::Snapshot snapshot,
                     const ClipboardReadLease& lease) {
  // Work on a queue must not throw; an allocation that fails is an error of this read only.
  try {
    return decode(std::move(snapshot), lease);
  } catch (const std::exception&) {
    return std::unexpected(PSCDataError::io);
  }
}

}  // namespace

AppleClipboardReadCoordinator::AppleClipboardReadCoordinator(std::function<void(bool)> onBusyChange, Decode decode)
    : state_(std::make_shared<State>()) {
  state_->onBusyChange = std::move(onBusyChange);
  state_->decode = std::make_shared<const Decode>(decode ? std::move(decode) : Decode(&standardDecode));
}

AppleClipboardReadCoordinator::~AppleClipboardReadCoordinator() {
  // Work on the queue holds State weakly and finds it gone; a read() still on the stack holds it
  // strongly and stops at its next wanted().
  if (state_->active) state_->active->invalidate();
}

bool AppleClipboardReadCoordinator::read(std::function<bool()> ownerIsCurrent, Capture capture,
                                         std::function<void(Result)> completion) {
  const std::shared_ptr<State> state = state_;  // callbacks below may let the coordinator go
  if (state->active) return false;
  Read read{std::make_shared<ClipboardReadLease>(), ++state->revision, std::move(ownerIsCurrent),
            std::move(completion)};
  // Set before busy(true), so a read() made from that callback returns false.
  state->active = read.lease;
  if (auto busy = state->onBusyChange) busy(true);

  if (!read.wanted(*state)) {
    finish(state, std::move(read), std::unexpected(PSCDataError::stale));
    return true;
  }
  auto snapshot = capture ? capture() : AppleClipboardAdapter::capture();
  if (!snapshot) {
    finish(state, std::move(read), std::unexpected(snapshot.error()));
    return true;
  }
  if (!read.wanted(*state)) {
    finish(state, std::move(read), std::unexpected(PSCDataError::stale));
    return true;
  }
  // Only a weak reference goes to the queue: a strong one could be the last, and State with its
  // queue would then be destroyed from the queue's own work.
  state->queue.async([owner = std::weak_ptr<State>(state), decode = state->decode, snapshot = std::move(*snapshot),
                      read = std::move(read)]() mutable {
    Result result = read.lease->isValid() ? decodeGuarded(*decode, std::move(snapshot), *read.lease)
                                          : std::unexpected(PSCDataError::stale);
    postToMain([owner, read = std::move(read), result = std::move(result)]() mutable {
      if (auto state = owner.lock()) finish(state, std::move(read), std::move(result));
    });
  });
  return true;
}

void AppleClipboardReadCoordinator::invalidate() {
  ++state_->revision;
  // The slot stays taken until the conversion has come back through finish(), so read() still
  // returns false right after this.
  if (state_->active) state_->active->invalidate();
}

AppleClipboardReadCoordinator::Result AppleClipboardReadCoordinator::standardDecode(
    AppleClipboardAdapter::Snapshot snapshot, const ClipboardReadLease& lease) {
  if (!lease.isValid()) return std::unexpected(PSCDataError::stale);
  auto content = AppleClipboardAdapter::content(std::move(snapshot), [&lease] { return !lease.isValid(); });
  if (!content) return content;
  if (!lease.isValid()) return std::unexpected(PSCDataError::stale);
  return content;
}

}  // namespace velmora
