/*
 * Admits or refuses input by refilling two token buckets from the elapsed time and checking them,
 * with the outstanding count and bytes, under one lock, so a refused message takes nothing.
 */
#include "KeloMacCore/Input/HostInputIngress.hpp"

#include <algorithm>

namespace velmora {

bool HostInputIngress::reserve(int bytes, int cost, double now) {
  std::lock_guard lock(mutex_);
  if (cost < 1 || cost > maxCost || bytes < 1 || bytes > maxBytes || !std::isfinite(now) || now < 0) return false;
  if (last_) {
    if (now < *last_) return false;
    // After five idle seconds the gap counts as 2, which adds 8000 cost tokens and 262144 byte
    // tokens, each cut off at its capacity.
    const double gap = std::min(now - *last_, longestRefill);
    tokens_ = std::min(tokens_ + costPerSecond * gap, costCapacity);
    byteTokens_ = std::min(byteTokens_ + bytesPerSecond * gap, byteCapacity);
  }
  // The refill and the clock reading stay even when a later check refuses.
  last_ = now;
  if (count_ >= maxOutstanding || bytes_ + bytes > maxOutstandingBytes || tokens_ < cost || byteTokens_ < bytes)
    return false;
  ++count_;
  bytes_ += bytes;
  tokens_ -= cost;
  byteTokens_ -= bytes;
  return true;
}

void HostInputIngress::release(int bytes) {
  std::lock_guard lock(mutex_);
  count_ = std::max(count_ - 1, 0);
  bytes_ = std::max(bytes_ - bytes, 0);
}

HostInputIngress::Snapshot HostInputIngress::snapshot() const {
  std::lock_guard lock(mutex_);
  return Snapshot{count_, bytes_, tokens_, byteTokens_, last_};
}

}  // namespace velmora
