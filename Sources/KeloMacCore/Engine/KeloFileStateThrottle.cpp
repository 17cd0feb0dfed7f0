/*
 * Reduces each file client state to a small Shape and compares it with the last one admitted. A
 * state passes when its shape differs or when the interval since the last admitted one has run
 * out. The mutex guards that shape and its time, which change only together and only when a state
 * passes.
 */
#include "KeloMacCore/Engine/KeloFileStateThrottle.hpp"

#include <utility>

#include "KeloMacCore/Files/PSCFileClientState.hpp"

namespace velmora {

namespace {

std::uint64_t monotonicNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

KeloFileStateThrottle::KeloFileStateThrottle(std::function<std::uint64_t()> uptimeNanos,
                                             std::chrono::nanoseconds interval)
    : uptime_(uptimeNanos ? std::move(uptimeNanos) : monotonicNanos),
      intervalNanos_(static_cast<std::uint64_t>(interval.count())) {}

KeloFileStateThrottle::Shape KeloFileStateThrottle::shapeOf(const PSCFileClientState& state) {
  Shape shape;
  shape.sessionID = state.sessionID;
  shape.busy = state.busy;
  shape.committing = state.committing;
  shape.reconnectRequired = state.reconnectRequired;
  shape.batchActive = state.batchActive;
  shape.cancelled = state.cancelled;
  shape.clipboardTransfer = state.clipboardTransfer;
  shape.batchCount = state.batchCount;
  shape.batchCompleted = state.batchCompleted;
  shape.path = state.path;
  shape.entries = state.entries.size();
  shape.shortcuts = state.shortcuts.size();
  shape.message = state.message;
  shape.requestMessage = state.requestMessage;
  shape.uncertainRemotePath = state.uncertainRemotePath;
  shape.finalization = state.treeFinalization ? static_cast<int>(state.treeFinalization->status) : -1;
  // Kept only as an address to compare, so a new selection object counts as a change.
  shape.selection = state.downloadedSelection.get();
  shape.total = state.total;
  return shape;
}

bool KeloFileStateThrottle::admit(const PSCFileClientState& state) {
  auto shape = shapeOf(state);
  const auto now = uptime_();
  std::lock_guard lock(lock_);
  const bool changed = !last_ || !(*last_ == shape);
  // The clock is read before the lock, so another thread may have stored a later time; that counts
  // as due. With 250 ms and a pass at 1000 ms, an unchanged shape is refused at 1200 ms and passes
  // at 1250 ms.
  const bool due = now < lastPassed_ || now - lastPassed_ >= intervalNanos_;
  if (!changed && !due) return false;
  last_ = std::move(shape);
  lastPassed_ = now;
  return true;
}

}  // namespace velmora
