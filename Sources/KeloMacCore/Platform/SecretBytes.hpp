#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

// Wipes secret material from the heap when a buffer is released (also on reallocation).
void secureZero(void* data, std::size_t size);

template <typename T>
struct ZeroizingAllocator {
  using value_type = T;

  ZeroizingAllocator() = default;
  template <typename U>
  constexpr ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  template <typename U>
  friend bool operator==(const ZeroizingAllocator&, const ZeroizingAllocator<U>&) noexcept {
    return true;
  }
};

// Keys, shared secrets and derived key material. Converts to ByteView like Bytes does.
using SecretBytes = std::vector<std::uint8_t, ZeroizingAllocator<std::uint8_t>>;

// Lower-case hex of secret bytes, for secrets kept as text (PSKs, roots), never in a plain string.
SecretBytes hexEncodeSecret(std::span<const std::uint8_t> bytes);

}  // namespace velmora
