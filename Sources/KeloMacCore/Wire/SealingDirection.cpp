/*
 * Expands key material into a cipher and a nonce prefix for one direction, then seals and opens
 * messages under nonces built from a caller's counter bytes. derive passes its block to fromBlock,
 * the one place that calls the private constructor. No counter is stored here: the caller must not
 * seal two messages with the same counter, because repeating a nonce under one key breaks AES-GCM.
 */
#include "KeloMacCore/Wire/SealingDirection.hpp"

#include <algorithm>

#include "KeloMacCore/Wire/SessionE2E.hpp"

namespace velmora {

SealingDirection::SealingDirection(Aes256Gcm aead, ByteView prefix) : aead_(std::move(aead)) {
  std::copy(prefix.begin(), prefix.end(), prefix_.begin());
}

std::expected<SealingDirection, SessionE2EError> SealingDirection::derive(ByteView ikm, ByteView salt,
                                                                          std::string_view label) {
  auto block = SessionE2E::hkdf(ikm, salt, asBytes(label), blockSize);
  if (!block) return std::unexpected(block.error());
  return fromBlock(*block);
}

std::expected<SealingDirection, SessionE2EError> SealingDirection::fromBlock(ByteView block) {
  // The exact size makes both slices sound: bytes 0 to 31 become the key, and 32 to 35 fill the
  // prefix, which the constructor copies without a check of its own.
  if (block.size() != blockSize) return std::unexpected(SessionE2EError::invalidSize);
  auto aead = Aes256Gcm::create(block.first(kAes256KeySize));
  if (!aead) return std::unexpected(toSessionE2EError(aead.error()));
  return SealingDirection(std::move(*aead), block.subspan(kAes256KeySize));
}

std::array<std::uint8_t, kAesGcmNonceSize> SealingDirection::nonce(const CounterBytes& counter) const {
  std::array<std::uint8_t, kAesGcmNonceSize> out{};
  std::copy(prefix_.begin(), prefix_.end(), out.begin());
  std::copy(counter.begin(), counter.end(), out.begin() + prefixSize);
  return out;
}

std::expected<void, SessionE2EError> SealingDirection::seal(const CounterBytes& counter, ByteView plain,
                                                            ByteView aad, Bytes& out) {
  auto sealed = aead_.seal(nonce(counter), plain, aad, out);
  if (!sealed) return std::unexpected(toSessionE2EError(sealed.error()));
  return {};
}

std::expected<void, SessionE2EError> SealingDirection::open(const CounterBytes& counter, ByteView sealed,
                                                            ByteView aad, Bytes& out) {
  auto opened = aead_.open(nonce(counter), sealed, aad, out);
  if (!opened) return std::unexpected(toSessionE2EError(opened.error()));
  return {};
}

SealingDirection::CounterBytes SealingDirection::counterBytes(std::uint64_t counter) {
  CounterBytes out{};
  for (std::size_t i = 0; i < counterSize; ++i) {
    // The shift runs from 56 down to 0, so counter 258 ends in the bytes 01 02 after six zeros.
    out[i] = static_cast<std::uint8_t>(counter >> (8 * (counterSize - 1 - i)));
  }
  return out;
}

std::uint64_t SealingDirection::readCounter(ByteView eightBytes) {
  std::uint64_t value = 0;
  // An empty view gives 0, a shorter one reads as a smaller big-endian number, and bytes past the
  // eighth are ignored.
  for (std::size_t i = 0; i < counterSize && i < eightBytes.size(); ++i) value = (value << 8) | eightBytes[i];
  return value;
}

}  // namespace velmora
