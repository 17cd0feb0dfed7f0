/*
 * Hands out growing reconnect delays and restarts the count once a registration has proved
 * healthy.
 */
#include "KeloMacCore/Gateway/GatewayReconnectPolicy.hpp"

namespace velmora {

void GatewayReconnectPolicy::registered(std::uint64_t now) {
  if (!readyAt_) readyAt_ = now;
}

bool GatewayReconnectPolicy::healthyResponse(std::uint64_t receivedAt, std::uint64_t now) {
  // Ready at 100 s, a response received at 130 s counts if handled before 160 s.
  if (!readyAt_ || receivedAt < *readyAt_ || receivedAt - *readyAt_ < healthyAfter || now < receivedAt ||
      now - receivedAt >= healthyAfter) {
    return false;
  }
  attempts_ = 0;
  return true;
}

std::optional<std::chrono::seconds> GatewayReconnectPolicy::nextDelay(GatewayConnectionFailure failure,
                                                                      std::uint64_t) {
  // The next registration must earn its own healthy period.
  readyAt_.reset();
  if (!isTransient(failure) || attempts_ >= delays.size()) return std::nullopt;
  return delays[attempts_++];
}

}  // namespace velmora
