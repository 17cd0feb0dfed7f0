#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

inline constexpr std::size_t kP256X963Size = 65;       // 0x04, X, Y
inline constexpr std::size_t kP256SharedSecretSize = 32;

// A validated P-256 public key. Cheap to copy (shares the immutable key).
class P256PublicKey {
 public:
  // Only the uncompressed X9.63 form: wrong length → invalidLength; another first byte (compressed,
  // hybrid, the single-byte point at infinity), a coordinate outside the field or a point off the
  // curve → invalidPublicKey.
  static std::expected<P256PublicKey, CryptoError> fromX963(ByteView bytes);

  // 65 bytes: 0x04, X, Y.
  Bytes x963() const;

  friend bool operator==(const P256PublicKey& a, const P256PublicKey& b);

 private:
  struct Impl;
  explicit P256PublicKey(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
  friend class P256PrivateKey;
};

// An ephemeral P-256 key pair for key agreement. Move-only; the private scalar is wiped when freed.
class P256PrivateKey {
 public:
  // Any failure, the secure random source's included, is an error: there is no fallback.
  static std::expected<P256PrivateKey, CryptoError> generate();

  ~P256PrivateKey();
  P256PrivateKey(P256PrivateKey&&) noexcept;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept;

  const P256PublicKey& publicKey() const { return publicKey_; }

  // ECDH: the raw 32-byte X coordinate of the shared point, with no further derivation.
  std::expected<SecretBytes, CryptoError> sharedSecret(const P256PublicKey& peer) const;

 private:
  struct Impl;
  P256PrivateKey(std::unique_ptr<Impl> impl, P256PublicKey publicKey);
  std::unique_ptr<Impl> impl_;
  P256PublicKey publicKey_;
};

}  // namespace velmora
