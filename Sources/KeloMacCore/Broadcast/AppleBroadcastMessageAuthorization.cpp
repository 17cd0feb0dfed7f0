/*
 * Keeps sending permissions that expire, can be revoked and may hang under a parent.
 * synchronized() is the core: begin() and the header's commit() both go through it, so claiming
 * and sending meet the same checks with the whole chain locked. A token is claimed once by begin()
 * before commit() will run anything, and active_ only ever goes from true to false.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"

#include <time.h>

namespace velmora {

std::uint64_t broadcastUptimeNanoseconds() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastMessageAuthorization>> AppleBroadcastMessageAuthorization::make(
    std::uint64_t deadline) {
  const std::uint64_t now = broadcastUptimeNanoseconds();
  // Testing deadline <= now first keeps the unsigned subtraction from wrapping and also refuses a
  // window of zero length.
  if (deadline <= now || deadline - now > maximumWindowNanoseconds)
    return std::unexpected(AppleBroadcastIPCError::invalidConfiguration());
  return std::make_shared<AppleBroadcastMessageAuthorization>(nullptr, AppleBroadcastMessageClock::system(), now,
                                                              deadline);
}

AppleBroadcastMessageAuthorization::AppleBroadcastMessageAuthorization(
    std::shared_ptr<AppleBroadcastMessageAuthorization> parent, AppleBroadcastMessageClock clock, std::uint64_t issued,
    std::uint64_t deadline)
    : parent_(std::move(parent)), clock_(std::move(clock)), issued_(issued), deadline_(deadline) {}

// The loop moves parent_ out of a token before dropping it, so that token dies with no parent to
// recurse into. It stops at the first token that someone else still holds.
AppleBroadcastMessageAuthorization::~AppleBroadcastMessageAuthorization() {
  // Unlink a long chain one token at a time instead of letting each destructor recurse.
  auto next = std::move(parent_);
  while (next && next.use_count() == 1) next = std::move(next->parent_);
}

// A snapshot only: the parent's lock is already free again when this token's lock is taken, so the
// answer can be outdated on return. Work that must not outlive a revocation belongs in commit().
bool AppleBroadcastMessageAuthorization::valid() const {
  if (parent_ && !parent_->valid()) return false;
  std::lock_guard guard(lock_);
  if (!active_) return false;
  const std::uint64_t now = clock_.now();
  if (issued_ <= now && now < deadline_) return true;
  active_ = false;
  return false;
}

void AppleBroadcastMessageAuthorization::revoke() {
  std::lock_guard guard(lock_);
  active_ = false;
}

// Test and claim happen under the lock, so two threads cannot both claim. Only this token is
// marked, which lets one parent serve many children.
AppleBroadcastIPCResult<void> AppleBroadcastMessageAuthorization::begin() {
  return synchronized([this]() -> AppleBroadcastIPCResult<void> {
    if (claimed_) return std::unexpected(AppleBroadcastIPCError::revoked());
    claimed_ = true;
    return {};
  });
}

// Each level wraps its own check around `inner` and hands it to its parent. For a token C under P
// under root R, the order is lock and check R, then P, then C, then run `inner`; all three locks
// stay held until it returns.
AppleBroadcastIPCResult<void> AppleBroadcastMessageAuthorization::synchronized(
    const std::function<AppleBroadcastIPCResult<void>()>& inner) {
  auto step = [&]() -> AppleBroadcastIPCResult<void> {
    // A lock held elsewhere gives busy at once instead of a wait, unlike valid() and revoke(),
    // which do wait.
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) return std::unexpected(AppleBroadcastIPCError::busy());
    if (!active_) return std::unexpected(AppleBroadcastIPCError::revoked());
    const std::uint64_t now = clock_.now();
    if (now < issued_ || now >= deadline_) {
      active_ = false;
      return std::unexpected(AppleBroadcastIPCError::revoked());
    }
    return inner();
  };
  // Root first, so every chain takes its locks in one order.
  if (parent_) return parent_->synchronized(step);
  return step();
}

}  // namespace velmora
