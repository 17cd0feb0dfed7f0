#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"

namespace velmora {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// AES-256-GCM under one key, for any number of messages: the key schedule and the OpenSSL context
// are set up once, which is what the per-frame path needs. Not thread-safe; owners serialise.
// Sealed form everywhere: ciphertext followed by the 16-byte tag.
class Aes256Gcm {
 public:
  // A key of other than 32 bytes: invalidLength.
  static std::expected<Aes256Gcm, CryptoError> create(ByteView key);

  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&&) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept;

  // Appends ciphertext and tag to out (the inputs must not point into out). A nonce of other than
  // 12 bytes: invalidLength. On any error out is left as it was.
  std::expected<void, CryptoError> seal(ByteView nonce, ByteView plaintext, ByteView aad, Bytes& out);
  std::expected<Bytes, CryptoError> seal(ByteView nonce, ByteView plaintext, ByteView aad = {});

  // Appends the plaintext to out only when the tag verifies; on any error out is left as it was and
  // no decrypted byte survives. Input shorter than the tag: invalidLength; wrong tag, ciphertext,
  // nonce or additional data: authenticationFailed.
  std::expected<void, CryptoError> open(ByteView nonce, ByteView sealed, ByteView aad, Bytes& out);
  std::expected<Bytes, CryptoError> open(ByteView nonce, ByteView sealed, ByteView aad = {});

 private:
  struct Impl;
  explicit Aes256Gcm(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One-off forms; they set up a fresh context per call, so use Aes256Gcm for repeated messages.
std::expected<Bytes, CryptoError> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                                ByteView aad = {});
std::expected<Bytes, CryptoError> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                                                ByteView aad = {});

}  // namespace velmora
