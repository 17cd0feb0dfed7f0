/*
 * Keeps the record of one commit attempt behind a mutex and moves it between statuses. `write`
 * stores an incomplete or submitted record; from submitted it becomes confirmed, stopped or
 * whatever an interruption names. Those later steps leave a record in another status alone, so a
 * late confirmation cannot overwrite an earlier stop. One table maps statuses to their texts in
 * both directions.
 */
#include "KeloMacCore/Files/PSCFileTreeFinalization.hpp"

#include <array>
#include <utility>

namespace velmora {

namespace {

using Status = PSCFileTreeFinalization::Status;

// The count is spelled out, so a new status needs a row here and a larger number; without its row
// `raw` returns an empty text.
constexpr std::array<std::pair<Status, std::string_view>, 7> rawStatuses{{
    {Status::incomplete, "incomplete"},
    {Status::submitted, "submitted"},
    {Status::confirmed, "confirmed"},
    {Status::cancelled, "cancelled"},
    {Status::permissionChanged, "permissionChanged"},
    {Status::stopped, "stopped"},
    {Status::failed, "failed"},
}};

}  // namespace

std::string_view PSCFileTreeFinalization::raw(Status status) {
  for (const auto& [value, text] : rawStatuses)
    if (value == status) return text;
  return {};
}

std::optional<Status> PSCFileTreeFinalization::statusNamed(std::string_view raw) {
  for (const auto& [value, text] : rawStatuses)
    if (text == raw) return value;
  return std::nullopt;
}

void PSCFileTreeFinalizationStore::beginOwner(bool clear) {
  std::lock_guard guard(lock_);
  // Without `clear`, a record whose owner has not ended is kept for the new owner.
  if (!clear && !ownerEnded_) return;
  value_.reset();
  ownerEnded_ = false;
}

std::optional<PSCFileTreeFinalization> PSCFileTreeFinalizationStore::endOwner() {
  std::lock_guard guard(lock_);
  ownerEnded_ = true;
  if (value_ && value_->status == Status::submitted) value_->status = Status::stopped;
  return value_;
}

std::optional<PSCFileTreeFinalization> PSCFileTreeFinalizationStore::interrupt(Status status) {
  std::lock_guard guard(lock_);
  if (value_ && value_->status == Status::submitted) value_->status = status;
  return value_;
}

std::expected<PSCFileTreeFinalization, PSCDataError> PSCFileTreeFinalizationStore::confirm(
    const UUID& id, const std::function<bool()>& ownerCurrent) {
  std::lock_guard guard(lock_);
  if (!ownerCurrent || !ownerCurrent()) return std::unexpected(PSCDataError::stale);
  // The id ties the answer to its attempt: a confirmation meant for a replaced record finds
  // another id and is `stale`.
  if (!value_ || value_->id != id || value_->status != Status::submitted) return std::unexpected(PSCDataError::stale);
  value_->status = Status::confirmed;
  return *value_;
}

std::expected<void, PSCDataError> PSCFileTreeFinalizationStore::write(Record record,
                                                                      const std::function<bool()>& workAllowed) {
  if (record.status != Status::incomplete && record.status != Status::submitted)
    return std::unexpected(PSCDataError::denied);
  std::lock_guard guard(lock_);
  if (!workAllowed || !workAllowed()) return std::unexpected(PSCDataError::denied);
  value_ = std::move(record);
  return {};
}

std::optional<PSCFileTreeFinalization> PSCFileTreeFinalizationStore::value() const {
  std::lock_guard guard(lock_);
  return value_;
}

}  // namespace velmora
