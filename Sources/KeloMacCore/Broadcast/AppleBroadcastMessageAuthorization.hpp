#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"

namespace velmora {

// Nanoseconds on the monotonic clock that every process of the machine reads alike (it stops
// while the machine sleeps). The bridge measures all its windows on it.
std::uint64_t broadcastUptimeNanoseconds() noexcept;

// Where a token reads the time: the uptime clock, or a supplied reading (to drive tokens from
// another clock).
class AppleBroadcastMessageClock {
 public:
  static AppleBroadcastMessageClock system() { return AppleBroadcastMessageClock({}); }
  static AppleBroadcastMessageClock supplied(std::function<std::uint64_t()> reading) {
    return AppleBroadcastMessageClock(std::move(reading));
  }

  bool isSystem() const { return !reading_; }
  std::uint64_t now() const { return reading_ ? reading_() : broadcastUptimeNanoseconds(); }

 private:
  explicit AppleBroadcastMessageClock(std::function<std::uint64_t()> reading) : reading_(std::move(reading)) {}
  std::function<std::uint64_t()> reading_;
};

// An expiring, revocable, single-use permission to send one message. Tokens chain to a parent
// and are valid only while every token up to the root is. The channel claims a token before the
// first byte and hands each piece of the frame to the socket only inside commit(), with the whole
// chain locked, so revoking waits for at most one socket write and stops everything after it.
class AppleBroadcastMessageAuthorization {
 public:
  static constexpr std::uint64_t maximumWindowNanoseconds = 30'000'000'000;

  // A root token on the system clock from now until `deadline` (uptime ns): invalidConfiguration
  // unless now < deadline <= now + 30 s.
  static AppleBroadcastIPCResult<std::shared_ptr<AppleBroadcastMessageAuthorization>> make(std::uint64_t deadline);

  // Any window on any clock, under an optional parent; the approval gate builds its foreground
  // token (window 0 ... max) and its decision tokens this way.
  AppleBroadcastMessageAuthorization(std::shared_ptr<AppleBroadcastMessageAuthorization> parent,
                                     AppleBroadcastMessageClock clock, std::uint64_t issued, std::uint64_t deadline);
  ~AppleBroadcastMessageAuthorization();
  AppleBroadcastMessageAuthorization(const AppleBroadcastMessageAuthorization&) = delete;
  AppleBroadcastMessageAuthorization& operator=(const AppleBroadcastMessageAuthorization&) = delete;

  // Parent valid, active and the clock inside [issued, deadline); a reading outside the window
  // deactivates the token for good.
  bool valid() const;
  // Waits for a send step in progress under this token, then deactivates it for good.
  void revoke();
  // Claims the token for one message: revoked when already claimed, inactive or expired (here or
  // up the chain); busy when any lock of the chain is held elsewhere.
  AppleBroadcastIPCResult<void> begin();
  // Runs `operation` with the whole chain locked and valid; the token must be claimed.
  template <class Operation>
  auto commit(Operation&& operation) -> decltype(operation()) {
    decltype(operation()) result = std::unexpected(AppleBroadcastIPCError::revoked());
    auto locked = synchronized([&]() -> AppleBroadcastIPCResult<void> {
      if (!claimed_) return std::unexpected(AppleBroadcastIPCError::revoked());
      result = operation();
      return {};
    });
    if (!locked) return std::unexpected(locked.error());
    return result;
  }

  const std::shared_ptr<AppleBroadcastMessageAuthorization>& parent() const { return parent_; }
  const AppleBroadcastMessageClock& clock() const { return clock_; }
  std::uint64_t issued() const { return issued_; }
  std::uint64_t deadline() const { return deadline_; }

 private:
  AppleBroadcastIPCResult<void> synchronized(const std::function<AppleBroadcastIPCResult<void>()>& inner);

  std::shared_ptr<AppleBroadcastMessageAuthorization> parent_;
  AppleBroadcastMessageClock clock_;
  std::uint64_t issued_;
  std::uint64_t deadline_;
  mutable std::mutex lock_;
  mutable bool active_ = true;
  bool claimed_ = false;
};

}  // namespace velmora
