/*
 * Draws random bytes from OpenSSL. The byte-buffer and integer getters all go through fill, so its
 * error reaches their callers and no partial value is returned.
 */
#include "KeloMacCore/Platform/SecureRandom.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

std::expected<void, CryptoError> SecureRandom::fill(std::span<std::uint8_t> out) {
  std::span<std::uint8_t> rest = out;
  while (!rest.empty()) {
    // RAND_bytes takes an int length, so a span longer than INT_MAX is filled over several rounds.
    const std::size_t n = std::min<std::size_t>(rest.size(), INT_MAX);
    if (RAND_bytes(rest.data(), static_cast<int>(n)) != 1) {
      ERR_clear_error();
      // Wipes out rather than rest, because earlier rounds may already have filled the front.
      secureZero(out.data(), out.size());
      return std::unexpected(CryptoError::randomUnavailable);
    }
    rest = rest.subspan(n);
  }
  return {};
}

std::expected<Bytes, CryptoError> SecureRandom::bytes(std::size_t count) {
  Bytes out(count);
  if (auto filled = fill(out); !filled) return std::unexpected(filled.error());
  return out;
}

namespace {

template <typename T>
std::expected<T, CryptoError> randomValue() {
  std::uint8_t raw[sizeof(T)];
  if (auto filled = SecureRandom::fill(raw); !filled) return std::unexpected(filled.error());
  T value;
  // Copying the bytes avoids the alignment and aliasing trouble of casting raw.
  std::memcpy(&value, raw, sizeof value);
  return value;
}

}  // namespace

std::expected<std::uint32_t, CryptoError> SecureRandom::uint32() { return randomValue<std::uint32_t>(); }
std::expected<std::uint64_t, CryptoError> SecureRandom::uint64() { return randomValue<std::uint64_t>(); }

}  // namespace velmora
