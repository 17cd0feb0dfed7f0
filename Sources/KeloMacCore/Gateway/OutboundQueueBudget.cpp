/*
 * Limits how many sends, and how many bytes, may be pending at once. reserve takes a share and
 * wraps it in a Ticket, which gives the share back and runs its completion once, when completed or
 * destroyed. renewScope makes earlier tickets stop being current, though they keep their share
 * until they finish.
 */
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"

namespace velmora {

std::shared_ptr<OutboundQueueBudget> OutboundQueueBudget::make(std::int64_t countLimit, std::int64_t byteLimit) {
  return std::make_shared<OutboundQueueBudget>(Key{}, countLimit, byteLimit);
}

std::shared_ptr<OutboundQueueBudget::Ticket> OutboundQueueBudget::reserve(std::int64_t bytes, std::error_code cancelled,
                                                                         Completion completion) {
  std::uint64_t scope;
  {
    std::lock_guard guard(lock_);
    // Subtracting avoids overflow in the sum: with 90 of 100 bytes used, 10 fit and 11 do not. On
    // refusal the completion is not run.
    if (bytes < 0 || count_ >= countLimit_ || byteLimit_ - bytes_ < bytes) return nullptr;
    ++count_;
    bytes_ += bytes;
    scope = scope_;
  }
  // Built outside the lock: should allocation throw, the share goes back before it propagates.
  try {
    return std::make_shared<Ticket>(Key{}, shared_from_this(), bytes, scope, cancelled, std::move(completion));
  } catch (...) {
    release(bytes);
    throw;
  }
}

void OutboundQueueBudget::renewScope() {
  std::lock_guard guard(lock_);
  ++scope_;
}

OutboundQueueBudget::Usage OutboundQueueBudget::usage() const {
  std::lock_guard guard(lock_);
  return {count_, bytes_};
}

void OutboundQueueBudget::release(std::int64_t bytes) {
  std::lock_guard guard(lock_);
  --count_;
  bytes_ -= bytes;
}

std::uint64_t OutboundQueueBudget::scope() const {
  std::lock_guard guard(lock_);
  return scope_;
}

OutboundQueueBudget::Ticket::Ticket(OutboundQueueBudget::Key, std::shared_ptr<OutboundQueueBudget> budget,
                                    std::int64_t size, std::uint64_t scope, std::error_code cancelled,
                                    Completion completion)
    : budget_(std::move(budget)),
      size_(size),
      scope_(scope),
      cancelled_(cancelled),
      completion_(std::move(completion)) {}

// A ticket dropped unfinished reports its cancelled error; after complete() this does nothing.
OutboundQueueBudget::Ticket::~Ticket() { complete(cancelled_); }

void OutboundQueueBudget::Ticket::complete(std::error_code error) {
  Completion completion;
  {
    std::lock_guard guard(lock_);
    if (finished_) return;
    finished_ = true;
    // Moved out so it runs without the lock and may call back into this ticket.
    completion = std::move(completion_);
    completion_ = nullptr;
  }
  // Released first, so the completion can already reserve the freed share.
  budget_->release(size_);
  if (completion) completion(error);
}

bool OutboundQueueBudget::Ticket::current() const {
  {
    std::lock_guard guard(lock_);
    if (finished_) return false;
  }
  return budget_->scope() == scope_;
}

}  // namespace velmora
