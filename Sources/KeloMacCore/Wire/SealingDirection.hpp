#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "KeloMacCore/Platform/Aes256Gcm.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// One direction of a counter-nonce AES-256-GCM channel: the keyed cipher and the 4-byte nonce
// prefix, from a 36-byte key block (key, then prefix). The nonce of a message is the prefix and
// the message counter's 8 big-endian bytes. Not thread-safe: its owner serialises.
class SealingDirection {
 public:
  static constexpr std::size_t blockSize = 36;
  static constexpr std::size_t prefixSize = 4;
  static constexpr std::size_t counterSize = 8;
  using CounterBytes = std::array<std::uint8_t, counterSize>;

  // The block is HKDF-SHA256(ikm, salt, info = label, 36 bytes).
  static std::expected<SealingDirection, SessionE2EError> derive(ByteView ikm, ByteView salt, std::string_view label);
  static std::expected<SealingDirection, SessionE2EError> fromBlock(ByteView block);

  // Appends ciphertext and tag to out. A failure of the cipher comes back as its E2E case.
  std::expected<void, SessionE2EError> seal(const CounterBytes& counter, ByteView plain, ByteView aad, Bytes& out);
  std::expected<void, SessionE2EError> open(const CounterBytes& counter, ByteView sealed, ByteView aad, Bytes& out);

  static CounterBytes counterBytes(std::uint64_t counter);
  static std::uint64_t readCounter(ByteView eightBytes);

 private:
  SealingDirection(Aes256Gcm aead, ByteView prefix);
  std::array<std::uint8_t, kAesGcmNonceSize> nonce(const CounterBytes& counter) const;

  Aes256Gcm aead_;
  std::array<std::uint8_t, prefixSize> prefix_{};
};

}  // namespace velmora
