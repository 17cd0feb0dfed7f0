/*
 * Leads one approval request through present() and then decide(), both of which first pass
 * check(). A decision carries a send token tied to the current foreground period, and the gate
 * keeps a copy of the latest decision so that it can revoke that token later. A new presentation,
 * lost foreground, stop() or destruction revokes it. Decided request identifiers stay in `used_`
 * for the gate's whole life, across foreground periods.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastForegroundApprovalGate.hpp"

#include <limits>
#include <utility>

namespace velmora {
namespace {

using Error = AppleBroadcastControlError;

// The window runs from 0 to the largest time, so in practice this token ends by revocation and not
// by the clock.
std::shared_ptr<AppleBroadcastMessageAuthorization> rootToken(const AppleBroadcastMessageClock& clock) {
  return std::make_shared<AppleBroadcastMessageAuthorization>(nullptr, clock, 0,
                                                              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

AppleBroadcastControlResult<std::unique_ptr<AppleBroadcastForegroundApprovalGate>>
AppleBroadcastForegroundApprovalGate::make(UUID owner, UUID run, std::function<bool()> isForeground,
                                           std::function<std::uint64_t()> now,
                                           AppleBroadcastMessageClock publicationClock) {
  // A missing foreground callback is reported as retired as well, because check() calls it without
  // testing it.
  auto epoch = UUID::random();
  if (!epoch || !isForeground) return std::unexpected(Error::retired);
  if (!now) now = [] { return broadcastUptimeNanoseconds(); };
  return std::unique_ptr<AppleBroadcastForegroundApprovalGate>(new AppleBroadcastForegroundApprovalGate(
      owner, run, std::move(isForeground), std::move(now), std::move(publicationClock), *epoch));
}

// Members are initialized in the order of their declaration, so `publicationClock_` has to stay
// declared before `foreground_`, which is built from it.
AppleBroadcastForegroundApprovalGate::AppleBroadcastForegroundApprovalGate(UUID owner, UUID run,
                                                                           std::function<bool()> isForeground,
                                                                           std::function<std::uint64_t()> now,
                                                                           AppleBroadcastMessageClock clock,
                                                                           UUID epoch)
    : owner_(owner),
      run_(run),
      isForeground_(std::move(isForeground)),
      now_(std::move(now)),
      publicationClock_(std::move(clock)),
      epoch_(epoch),
      foreground_(rootToken(publicationClock_)) {}

// Callers may still hold decisions after the gate is gone. Their tokens are shared, so they have
// to be revoked here.
AppleBroadcastForegroundApprovalGate::~AppleBroadcastForegroundApprovalGate() {
  foreground_->revoke();
  if (pending_) pending_->retirePublication();
}

void AppleBroadcastForegroundApprovalGate::withdraw() {
  foreground_->revoke();
  // Retire before the reset: dropping the gate's copy alone would leave the caller's copy of the
  // decision sendable.
  if (pending_) pending_->retirePublication();
  pending_.reset();
  presentation_.reset();
}

void AppleBroadcastForegroundApprovalGate::invalidateForeground() {
  // Withdrawing comes before the new epoch is drawn, so nothing stays pending even if the random
  // source fails.
  withdraw();
  // Without a fresh epoch the gate cannot tell periods apart: it stops rather than reuse one.
  auto epoch = UUID::random();
  if (!epoch) {
    active_ = false;
    return;
  }
  epoch_ = *epoch;
  foreground_ = rootToken(publicationClock_);
}

// A new epoch may still be drawn here, but nothing sets `active_` back to true, so the gate stays
// retired.
void AppleBroadcastForegroundApprovalGate::stop() {
  active_ = false;
  invalidateForeground();
}

AppleBroadcastControlResult<void> AppleBroadcastForegroundApprovalGate::check(
    const AppleBroadcastApprovalRequest& request) {
  if (!active_) return std::unexpected(Error::retired);
  // Asking here also catches a loss of foreground that nobody announced through
  // invalidateForeground(). It precedes the scope test, so even a foreign request triggers the
  // withdrawal.
  if (!isForeground_()) {
    invalidateForeground();
    return std::unexpected(Error::notForeground);
  }
  if (request.owner != owner_ || request.run != run_) return std::unexpected(Error::wrongScope);
  if (!request.isFresh(now_())) return std::unexpected(Error::expired);
  return {};
}

AppleBroadcastControlResult<AppleBroadcastForegroundApprovalGate::Presentation>
AppleBroadcastForegroundApprovalGate::present(const AppleBroadcastApprovalRequest& request) {
  if (auto checked = check(request); !checked) return std::unexpected(checked.error());
  // Only decide() adds to `used_`, so a request that was shown but not decided can be presented
  // again.
  if (used_.contains(request.requestID)) return std::unexpected(Error::alreadyUsed);
  if (used_.size() >= maximumDecisions) return std::unexpected(Error::exhausted);
  if (pending_) pending_->retirePublication();
  pending_.reset();
  auto id = UUID::random();
  if (!id) {
    stop();
    return std::unexpected(Error::retired);
  }
  presentation_ = Presentation{request, *id, epoch_};
  return *presentation_;
}

AppleBroadcastControlResult<AppleBroadcastApprovalDecision> AppleBroadcastForegroundApprovalGate::decide(
    const Presentation& presentation, bool allow) {
  if (auto checked = check(presentation.request); !checked) return std::unexpected(checked.error());
  // The whole presentation must be the one shown now, not just its identifier.
  if (presentation.epoch != epoch_ || !presentation_ || !(*presentation_ == presentation))
    return std::unexpected(Error::wrongScope);
  auto decisionID = UUID::random();
  if (!decisionID) {
    stop();
    return std::unexpected(Error::retired);
  }
  // The insertion both tests and records the identifier. A refusal uses up the request just as an
  // approval does.
  if (!used_.insert(presentation.request.requestID).second) return std::unexpected(Error::alreadyUsed);
  // A refusal gets a token too, since it also has to be sent. The token's window is the request's
  // own.
  auto publication = std::make_shared<BroadcastDecisionPublication>(BroadcastDecisionPublication{
      std::make_shared<AppleBroadcastMessageAuthorization>(foreground_, foreground_->clock(),
                                                           presentation.request.issued,
                                                           presentation.request.deadline)});
  AppleBroadcastApprovalDecision decision{presentation.request, allow,        epoch_, presentation.id,
                                          *decisionID,          publication};
  // Clearing the presentation means a second decide() with the same argument ends as wrongScope,
  // so at most one decision is pending.
  presentation_.reset();
  pending_ = decision;
  return decision;
}

}  // namespace velmora
