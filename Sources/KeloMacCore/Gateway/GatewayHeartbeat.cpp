/*
 * Decides from the times it is given when to ping and when a connection is dead. The owner calls
 * tick() regularly and reports answers through pong(); an accepted pong clears the deadline that
 * the first unanswered ping set. Expiry is final: from then on each tick() returns expire and
 * pong() refuses.
 */
#include "KeloMacCore/Gateway/GatewayHeartbeat.hpp"

#include <cmath>
#include <limits>

namespace velmora {

namespace {

constexpr std::uint64_t maxTime = std::numeric_limits<std::uint64_t>::max();

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return a > maxTime - b ? maxTime : a + b; }

std::uint32_t millisSince(std::uint64_t now, std::uint64_t then) {
  if (now < then) return 0;
  std::uint64_t millis = (now - then) / 1'000'000;
  return millis > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(millis);
}

}  // namespace

std::expected<GatewayHeartbeatPolicy, GatewayTransportError> GatewayHeartbeatPolicy::make(double interval,
                                                                                          double grace) {
  // NaN fails no range comparison, hence the isfinite() tests. The upper bounds also keep the
  // rounded nanoseconds well inside 64 bits.
  if (!std::isfinite(interval) || interval < 0.05 || interval > 60 || !std::isfinite(grace) ||
      grace < 2 * interval || grace > 180) {
    return std::unexpected(GatewayTransportError::invalidEndpoint);
  }
  return GatewayHeartbeatPolicy{static_cast<std::uint64_t>(std::llround(interval * 1e9)),
                                static_cast<std::uint64_t>(std::llround(grace * 1e9))};
}

GatewayHeartbeatPolicy GatewayHeartbeatPolicy::standard() { return {10'000'000'000ULL, 30'000'000'000ULL}; }

GatewayHeartbeat::GatewayHeartbeat(GatewayHeartbeatPolicy policy, std::uint64_t startedAt)
    : policy_(policy), lastPong_(startedAt), nextPing_(plus(startedAt, policy.interval)), lastTick_(startedAt) {}

GatewayHeartbeat::Action GatewayHeartbeat::tick(std::uint64_t now) {
  // A clock that ran backwards or reached the saturation value can no longer be measured against,
  // so the connection counts as dead.
  if (expired_ || now == maxTime || now < lastTick_) {
    expired_ = true;
    return Action::expire;
  }
  lastTick_ = now;
  if (responseDeadline_ && now >= *responseDeadline_) {
    expired_ = true;
    return Action::expire;
  }
  if (now < nextPing_) return Action::wait;
  if (!pending_) {
    requestStartedAt_ = now;
    std::uint64_t fromPong = plus(lastPong_, policy_.grace);
    // The grace normally runs from the last pong: with the standard policy and a pong at 0 s, a
    // ping at 10 s must be answered before 30 s. If ticks came late and the ping goes out at 35 s,
    // that time has passed, so the deadline becomes 65 s.
    responseDeadline_ = fromPong > now ? fromPong : plus(now, policy_.grace);
  }
  // While a ping is unanswered, further pings go out at each interval, but the deadline of the
  // first one stays.
  nextPing_ = plus(now, policy_.interval);
  pending_ = true;
  return Action::sendPing;
}

bool GatewayHeartbeat::pong(std::uint64_t receivedAt, std::uint64_t now) {
  if (expired_ || !pending_ || !responseDeadline_ || !requestStartedAt_) return false;
  // Arrival time is what counts: a pong received before the deadline but handled after it is still
  // accepted, unless a tick() has expired the heartbeat in between.
  if (receivedAt < *requestStartedAt_ || receivedAt <= lastPong_ || now < receivedAt ||
      receivedAt >= *responseDeadline_) {
    return false;
  }
  lastPong_ = receivedAt;
  pending_ = false;
  responseDeadline_.reset();
  requestStartedAt_.reset();
  hasAcceptedPong_ = true;
  return true;
}

GatewayHeartbeat::Timing GatewayHeartbeat::timing(std::uint64_t now) const {
  return {millisSince(now, lastTick_), millisSince(now, lastPong_), pending_, hasAcceptedPong_};
}

bool GatewayHeartbeat::validPong(const JSONValue& data) {
  if (data.isNull()) return true;
  const JSONValue::Object* object = data.asObject();
  return object != nullptr && object->empty();
}

}  // namespace velmora
