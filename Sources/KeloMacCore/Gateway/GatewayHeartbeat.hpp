#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "KeloMacCore/Gateway/GatewayTransportError.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

// Times in this file are monotonic uptime in nanoseconds; sums saturate instead of overflowing.
struct GatewayHeartbeatPolicy {
  std::uint64_t interval;  // between pings
  std::uint64_t grace;     // a ping may stay unanswered this long

  // Durations in seconds: interval 0.05..60, grace from twice the interval up to 180.
  static std::expected<GatewayHeartbeatPolicy, GatewayTransportError> make(double interval, double grace);
  // 10 s between pings, 30 s to answer.
  static GatewayHeartbeatPolicy standard();

  bool operator==(const GatewayHeartbeatPolicy&) const = default;
};

// Says when to ping, which pong counts, and when the connection is dead. Owns no timer.
class GatewayHeartbeat {
 public:
  enum class Action { wait, sendPing, expire };

  struct Timing {
    std::uint32_t tickGapMillis = 0;
    std::uint32_t referenceAgeMillis = 0;
    bool outstanding = false;
    bool hasAcceptedPong = false;
    bool operator==(const Timing&) const = default;
  };

  GatewayHeartbeat(GatewayHeartbeatPolicy policy, std::uint64_t startedAt);

  Action tick(std::uint64_t now);
  // Accepted only as the answer, in time, to the outstanding ping.
  bool pong(std::uint64_t receivedAt, std::uint64_t now);
  Timing timing(std::uint64_t now) const;

  // A pong body is null or an empty object.
  static bool validPong(const JSONValue& data);

  const GatewayHeartbeatPolicy& policy() const { return policy_; }
  bool expired() const { return expired_; }
  bool pending() const { return pending_; }
  std::optional<std::uint64_t> responseDeadline() const { return responseDeadline_; }

 private:
  GatewayHeartbeatPolicy policy_;
  std::uint64_t lastPong_;
  std::uint64_t nextPing_;
  std::uint64_t lastTick_;
  bool pending_ = false;
  bool expired_ = false;
  std::optional<std::uint64_t> responseDeadline_;
  std::optional<std::uint64_t> requestStartedAt_;
  bool hasAcceptedPong_ = false;
};

}  // namespace velmora
