#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"

namespace velmora {

// The only source of randomness in the system (OpenSSL's CSPRNG). When it fails the caller's
// operation fails: there is deliberately no fallback generator.
class SecureRandom {
 public:
  SecureRandom() = delete;

  // On failure the buffer is zeroed, so no partly random bytes are ever used by mistake.
  static std::expected<void, CryptoError> fill(std::span<std::uint8_t> out);
  static std::expected<Bytes, CryptoError> bytes(std::size_t count);
  static std::expected<std::uint32_t, CryptoError> uint32();
  static std::expected<std::uint64_t, CryptoError> uint64();
};

}  // namespace velmora
