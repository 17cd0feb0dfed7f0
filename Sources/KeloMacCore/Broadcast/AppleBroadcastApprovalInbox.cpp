/*
 * Holds one pending approval request and matches incoming decisions against it. submit() encodes
 * and stores a request; receive() decodes a decision, compares it, asks current_ without the lock,
 * then locks again to consume the request. The revision ties those two locked parts together, as
 * it is renewed when the pending request is replaced, answered or cancelled. Once active_ is false
 * it stays false.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastApprovalInbox.hpp"

#include <utility>

namespace velmora {
namespace {
using Error = AppleBroadcastControlError;
}

AppleBroadcastControlResult<std::unique_ptr<AppleBroadcastApprovalInbox>> AppleBroadcastApprovalInbox::make(
    UUID owner, UUID run, std::uint32_t host, std::function<std::uint64_t()> now, Current current) {
  auto revision = UUID::random();
  if (!revision || !now || !current) return std::unexpected(Error::retired);
  return std::unique_ptr<AppleBroadcastApprovalInbox>(
      new AppleBroadcastApprovalInbox(owner, run, host, std::move(now), std::move(current), *revision));
}

AppleBroadcastApprovalInbox::AppleBroadcastApprovalInbox(UUID owner, UUID run, std::uint32_t host,
                                                         std::function<std::uint64_t()> now, Current current,
                                                         UUID revision)
    : owner_(owner), run_(run), host_(host), now_(std::move(now)), current_(std::move(current)), revision_(revision) {}

// Call with lock_ held. Without a new revision receive() could not notice a replaced request, so a
// failed random source retires the inbox and drops what is pending.
bool AppleBroadcastApprovalInbox::renewLocked() {
  auto revision = UUID::random();
  if (!revision) {
    active_ = false;
    pending_.reset();
    return false;
  }
  revision_ = *revision;
  return true;
}

AppleBroadcastControlResult<Bytes> AppleBroadcastApprovalInbox::submit(const AppleBroadcastApprovalRequest& request) {
  const std::uint64_t now = now_();
  auto message = AppleBroadcastControl::encode(request);
  std::lock_guard guard(lock_);
  if (!active_) return std::unexpected(Error::retired);
  if (request.owner != owner_ || request.run != run_ || request.host != host_) return std::unexpected(Error::wrongScope);
  if (!request.isFresh(now)) return std::unexpected(Error::expired);
  if (seen_.contains(request.requestID)) return std::unexpected(Error::alreadyUsed);
  // seen_ grows only in receive(), so requests replaced or cancelled undecided do not count
  // towards the limit.
  if (seen_.size() >= maximumRequests) return std::unexpected(Error::exhausted);
  // Checked before anything changes: a request that cannot be encoded leaves the earlier one
  // pending.
  if (!message) return message;
  if (!renewLocked()) return std::unexpected(Error::retired);
  pending_ = request;
  return message;
}

AppleBroadcastControlResult<AppleBroadcastApprovalDecision> AppleBroadcastApprovalInbox::receive(ByteView bytes) {
  auto decision = AppleBroadcastControl::decision(bytes, owner_, run_, now_());
  UUID revision;
  {
    std::lock_guard guard(lock_);
    if (!active_) return std::unexpected(Error::retired);
    if (!decision) return decision;
    if (seen_.contains(decision->request.requestID)) return std::unexpected(Error::alreadyUsed);
    if (!pending_ || !(*pending_ == decision->request)) return std::unexpected(Error::wrongScope);
    // If request A is pending here and submit(B) runs during current_, the revision differs
    // afterwards and A's decision gets wrongScope. The same check stops a second thread that
    // brings the same decision.
    revision = revision_;
  }
  const bool current = current_(decision->request);
  std::lock_guard guard(lock_);
  if (!active_) return std::unexpected(Error::retired);
  // The request asked may have been replaced or cancelled while `current` ran.
  if (!current || revision_ != revision) return std::unexpected(Error::wrongScope);
  seen_.insert(decision->request.requestID);
  pending_.reset();
  // The result is ignored because the decision is already consumed: it is returned even if the
  // inbox retires here.
  renewLocked();
  return decision;
}

void AppleBroadcastApprovalInbox::cancel() {
  std::lock_guard guard(lock_);
  if (!pending_) return;
  pending_.reset();
  renewLocked();
}

void AppleBroadcastApprovalInbox::stop() {
  std::lock_guard guard(lock_);
  active_ = false;
  pending_.reset();
}

std::optional<AppleBroadcastApprovalRequest> AppleBroadcastApprovalInbox::pending() const {
  std::lock_guard guard(lock_);
  return pending_;
}

UUID AppleBroadcastApprovalInbox::revision() const {
  std::lock_guard guard(lock_);
  return revision_;
}

}  // namespace velmora
