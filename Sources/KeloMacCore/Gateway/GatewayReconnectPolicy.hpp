#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "KeloMacCore/Gateway/GatewayConnectionFailure.hpp"

namespace velmora {

// Delays between registration attempts after a failure: 1, 2, 4, 8, 16 and 30 s, at most six
// attempts, none after a non-transient failure. A fresh response received once the registration
// has been ready for a while starts the count again. Times are monotonic uptime in nanoseconds.
class GatewayReconnectPolicy {
 public:
  static constexpr std::array<std::chrono::seconds, 6> delays{std::chrono::seconds(1),  std::chrono::seconds(2),
                                                              std::chrono::seconds(4),  std::chrono::seconds(8),
                                                              std::chrono::seconds(16), std::chrono::seconds(30)};
  // How long a registration must have been ready, and how fresh the response must be.
  static constexpr std::uint64_t healthyAfter = 30'000'000'000ULL;

  void registered(std::uint64_t now);
  bool healthyResponse(std::uint64_t receivedAt, std::uint64_t now);
  // The delay before the next attempt, or none when no attempt should follow.
  std::optional<std::chrono::seconds> nextDelay(GatewayConnectionFailure failure, std::uint64_t now);

  std::size_t attempts() const { return attempts_; }
  std::optional<std::uint64_t> readyAt() const { return readyAt_; }

 private:
  std::size_t attempts_ = 0;
  std::optional<std::uint64_t> readyAt_;
};

}  // namespace velmora
