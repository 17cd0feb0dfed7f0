/*
 * Counts writes and bytes still queued; fits() reserves nothing, so take() must follow it.
 */
#include "KeloMacCore/Host/HostSendBudget.hpp"

namespace velmora {

bool HostSendBudget::fits(std::size_t n, bool video) const {
  // Video stops at 112 writes or 2,031,616 bytes, leaving the rest for control messages.
  const std::size_t maxWrites = writes - (video ? controlReserveWrites : 0);
  const std::size_t maxBytes = bytes - (video ? controlReserveBytes : 0);
  return pendingWrites_ < maxWrites && n > 0 && pendingBytes_ <= maxBytes && pendingBytes_ + n <= maxBytes;
}

void HostSendBudget::take(std::size_t n) {
  ++pendingWrites_;
  pendingBytes_ += n;
}

void HostSendBudget::give(std::size_t n) {
  --pendingWrites_;
  pendingBytes_ -= n;
}

}  // namespace velmora
