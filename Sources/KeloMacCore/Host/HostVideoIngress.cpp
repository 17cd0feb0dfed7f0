/*
 * Keeps the unit count and byte total under one mutex, so a reservation checks and changes both in
 * a single step.
 */
#include "KeloMacCore/Host/HostVideoIngress.hpp"

namespace velmora {

bool HostVideoIngress::reserve(std::size_t size, std::uint32_t sequence) {
  std::lock_guard guard(lock_);
  if (size >= 1 && size <= maxBytes && count_ < maxUnits && bytes_ + size <= maxBytes) {
    ++count_;
    bytes_ += size;
    return true;
  }
  // Only the latest refused sequence is kept.
  dropped_ = sequence;
  return false;
}

void HostVideoIngress::release(std::size_t size) {
  std::lock_guard guard(lock_);
  if (count_ > 0) --count_;
  // Clamped at zero, since an unsigned subtraction below it would wrap to a huge total and block
  // later units.
  bytes_ = size > bytes_ ? 0 : bytes_ - size;
}

std::size_t HostVideoIngress::units() const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(count_);
}

std::optional<std::uint32_t> HostVideoIngress::dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

void HostVideoIngress::clearDropped(std::optional<std::uint32_t> seen) {
  std::lock_guard guard(lock_);
  if (dropped_ == seen) dropped_.reset();
}

}  // namespace velmora
