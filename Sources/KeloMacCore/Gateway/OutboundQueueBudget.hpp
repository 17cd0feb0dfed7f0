#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace velmora {

// Bounds what one sender may have queued at once, by count and by bytes. A refused
// reservation fails the send at once; nothing ever waits for room.
//
// Tickets carry std::error_code: each owner reports its own error enumeration through an
// error category (see GatewayWireError), and a default error_code means success.
class OutboundQueueBudget : public std::enable_shared_from_this<OutboundQueueBudget> {
 public:
  class Ticket;
  using Completion = std::function<void(std::error_code)>;

  struct Usage {
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    bool operator==(const Usage&) const = default;
  };

  static std::shared_ptr<OutboundQueueBudget> make(std::int64_t countLimit, std::int64_t byteLimit);

  // Admits `bytes` (not negative) while fewer than countLimit tickets are outstanding and
  // the bytes fit; otherwise returns null and never calls `completion`. Dropping the last
  // reference to an uncompleted ticket completes it with `cancelled`.
  std::shared_ptr<Ticket> reserve(std::int64_t bytes, std::error_code cancelled, Completion completion);

  // Makes every outstanding ticket stale (no longer current); their shares still return
  // when they complete.
  void renewScope();

  Usage usage() const;
  std::int64_t countLimit() const noexcept { return countLimit_; }
  std::int64_t byteLimit() const noexcept { return byteLimit_; }

 private:
  struct Key {};

 public:
  OutboundQueueBudget(Key, std::int64_t countLimit, std::int64_t byteLimit)
      : countLimit_(countLimit), byteLimit_(byteLimit) {}

 private:
  friend class Ticket;
  void release(std::int64_t bytes);
  std::uint64_t scope() const;

  mutable std::mutex lock_;
  const std::int64_t countLimit_;
  const std::int64_t byteLimit_;
  std::int64_t count_ = 0;
  std::int64_t bytes_ = 0;
  // A counter rather than a random identity: it only has to differ from every earlier scope
  // of the same budget.
  std::uint64_t scope_ = 0;
};

// One admitted reservation. Gives its share back exactly once: on the first complete(), or
// when the last reference goes away. The completion runs on the completing thread, after
// every lock is released, so it may reserve again on the same budget.
class OutboundQueueBudget::Ticket {
 public:
  Ticket(OutboundQueueBudget::Key, std::shared_ptr<OutboundQueueBudget> budget, std::int64_t size,
         std::uint64_t scope, std::error_code cancelled, Completion completion);
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  // First call only: returns the share and calls the completion with `error`.
  void complete(std::error_code error = {});
  // Not yet completed, and reserved in the budget's current scope.
  bool current() const;
  std::int64_t size() const noexcept { return size_; }

 private:
  mutable std::mutex lock_;
  const std::shared_ptr<OutboundQueueBudget> budget_;
  const std::int64_t size_;
  const std::uint64_t scope_;
  const std::error_code cancelled_;
  Completion completion_;
  bool finished_ = false;
};

}  // namespace velmora
