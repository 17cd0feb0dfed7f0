/*
 * Decides under one lock whether file commands and received bytes are admitted, charging them to
 * two separate budgets. Admission hangs on the current scope, an id with an epoch and an allowed
 * flag; a permission change replaces the id and renews both budgets, so holders of the old scope
 * no longer match. Permission, notice and cancel each keep their latest value and a pending flag.
 * The call that sets the flag reports true, later ones merge into it, and the matching take call
 * clears it.
 */
#include "KeloMacCore/Files/PSCFileAdmission.hpp"

#include <algorithm>

#include <system_error>
#include <utility>

namespace velmora {

namespace {
// The budgets' completions do nothing, so the cancelled error is never read.
std::error_code cancelledTicket() { return std::make_error_code(std::errc::operation_canceled); }
}  // namespace

PSCFileAdmission::PSCFileAdmission()
    : commands_(OutboundQueueBudget::make(commandCountLimit, commandByteLimit)),
      incoming_(OutboundQueueBudget::make(incomingCountLimit, incomingByteLimit)) {
  scope_.id = nextScopeID();
}

bool PSCFileAdmission::permission(std::uint32_t epoch, bool allowed, bool force) {
  std::lock_guard guard(lock_);
  // Epoch 0 can never be allowed, whatever the caller passes.
  const bool effective = allowed && epoch != 0;
  if (!force && epoch == scope_.epoch && effective == scope_.allowed) return false;
  // Within one epoch a block outlives permission being withdrawn and granted again; only a new
  // epoch or `force` lifts it.
  const bool keepBlocked = blocked_ && !force && epoch == scope_.epoch;
  scope_ = Scope{nextScopeID(), epoch, effective};
  blocked_ = keepBlocked;
  renew();
  // False here does not mean nothing changed: the delivery already pending will read the newest
  // scope through takePermission.
  if (permissionPending_) return false;
  permissionPending_ = true;
  return true;
}

bool PSCFileAdmission::current(const Scope& scope, bool requireAllowed) const {
  std::lock_guard guard(lock_);
  if (scope != scope_) return false;
  return !requireAllowed || (scope_.allowed && !blocked_);
}

bool PSCFileAdmission::allows(std::uint32_t epoch, std::optional<UUID> scopeID) const {
  std::lock_guard guard(lock_);
  return scopeID && *scopeID == scope_.id && epoch == scope_.epoch && scope_.allowed && !blocked_;
}

std::int64_t PSCFileAdmission::commandCost(const std::vector<std::string>& metadata) {
  std::int64_t size = commandBaseCost;
  for (const auto& text : metadata) {
    // Capping each text at one above the limit keeps the sum from overflowing. Every list that is
    // too large gets the same cost, commandByteLimit + 1.
    const auto count = static_cast<std::int64_t>(std::min<std::size_t>(text.size(), commandByteLimit + 1));
    if (size + count > commandByteLimit) return commandByteLimit + 1;
    size += count;
  }
  return size;
}

PSCFileAdmission::Admitted PSCFileAdmission::command(const std::vector<std::string>& metadata) {
  const std::int64_t size = commandCost(metadata);
  std::lock_guard guard(lock_);
  // Only the block is tested, not the allowed flag; the returned scope carries that flag to the
  // caller.
  if (blocked_) return {nullptr, scope_, signal(PSCDataError::stale, false)};
  auto ticket = commands_->reserve(size, cancelledTicket(), [](std::error_code) {});
  if (!ticket) return {nullptr, scope_, signal(PSCDataError::limit, false)};
  return {std::move(ticket), scope_, false};
}

PSCFileAdmission::Admitted PSCFileAdmission::receive(std::int64_t bytes, std::uint32_t epoch) {
  std::lock_guard guard(lock_);
  if (!scope_.allowed || epoch != scope_.epoch || blocked_) return {nullptr, scope_, false};
  auto ticket = incoming_->reserve(bytes, cancelledTicket(), [](std::error_code) {});
  if (ticket) return {std::move(ticket), scope_, false};
  // One refused reservation blocks the scope, so later calls stop at the check above without
  // raising another notice.
  blocked_ = true;
  renew();
  return {nullptr, scope_, signal(PSCDataError::limit, true)};
}

// A call with an outdated scope id does nothing, so late work cannot disturb its successor.
// `block` can set the block but never clear it.
void PSCFileAdmission::invalidateWork(std::optional<UUID> scopeID, bool block) {
  std::lock_guard guard(lock_);
  if (!scopeID || *scopeID != scope_.id) return;
  renew();
  blocked_ = blocked_ || block;
}

bool PSCFileAdmission::cancel() {
  std::lock_guard guard(lock_);
  // Updated even when a cancel is already pending, so the delivery sees the latest scope.
  cancelScope_ = scope_;
  if (cancelPending_) return false;
  cancelPending_ = true;
  return true;
}

bool PSCFileAdmission::cancellationPending(std::optional<UUID> scopeID) const {
  std::lock_guard guard(lock_);
  // A cancel recorded for a scope that has since been replaced no longer counts.
  return cancelPending_ && cancelScope_ == scope_ && scopeID && *scopeID == scope_.id;
}

PSCFileAdmission::Scope PSCFileAdmission::takePermission() {
  std::lock_guard guard(lock_);
  permissionPending_ = false;
  return scope_;
}

std::optional<PSCFileAdmission::Notice> PSCFileAdmission::takeNotice() {
  std::lock_guard guard(lock_);
  noticePending_ = false;
  return std::exchange(notice_, std::nullopt);
}

std::optional<PSCFileAdmission::Scope> PSCFileAdmission::takeCancel() {
  std::lock_guard guard(lock_);
  cancelPending_ = false;
  return std::exchange(cancelScope_, std::nullopt);
}

PSCFileAdmission::Scope PSCFileAdmission::scope() const {
  std::lock_guard guard(lock_);
  return scope_;
}

bool PSCFileAdmission::blocked() const {
  std::lock_guard guard(lock_);
  return blocked_;
}

// Callers must already hold lock_. True means no notice was pending, so a delivery is due;
// otherwise the pending one picks up whatever notice_ holds by then.
bool PSCFileAdmission::signal(PSCDataError error, bool fatal) {
  // A fatal notice of the current scope is never overwritten before it is delivered.
  if (!(notice_ && notice_->scope == scope_ && notice_->fatal)) notice_ = Notice{scope_, error, fatal};
  if (noticePending_) return false;
  noticePending_ = true;
  return true;
}

UUID PSCFileAdmission::nextScopeID() {
  UUID::Storage bytes{};
  const std::uint64_t value = nextScope_++;
  // Writes the counter big-endian into the last eight bytes: 258 gives 1 in byte 14 and 2 in byte
  // 15.
  for (std::size_t i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(value >> (8 * i));
  return UUID(bytes);
}

void PSCFileAdmission::renew() {
  commands_->renewScope();
  incoming_->renewScope();
}

}  // namespace velmora
