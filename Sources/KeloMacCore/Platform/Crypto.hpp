#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/CryptoError.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

inline constexpr std::size_t kSha256Size = 32;
// RFC 5869: at most 255 blocks of the hash length.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * kSha256Size;

using Digest256 = std::array<std::uint8_t, kSha256Size>;

// Digests and MACs cannot fail for any input; if OpenSSL itself refuses (no memory, no provider),
// the process stops rather than hand out a wrong value.

Digest256 sha256(ByteView data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView data);
  Sha256& update(std::string_view text) { return update(asBytes(text)); }
  // Returns the digest of everything fed so far and starts over.
  Digest256 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest256 hmacSha256(ByteView key, ByteView data);

// For messages built from several parts, without concatenating them first.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  HmacSha256& update(ByteView data);
  HmacSha256& update(std::string_view text) { return update(asBytes(text)); }
  // Returns the MAC of everything fed so far and starts over with the same key.
  Digest256 finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF-SHA256 (RFC 5869) on top of HmacSha256. An empty salt is the hash length of zero bytes.
SecretBytes hkdfSha256Extract(ByteView salt, ByteView ikm);
// length 1 ... kHkdfSha256MaxLength, else invalidLength.
std::expected<SecretBytes, CryptoError> hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length);
std::expected<SecretBytes, CryptoError> hkdfSha256(ByteView ikm, ByteView salt, ByteView info,
                                                   std::size_t length);

// Unequal lengths answer false at once; otherwise the time does not depend on where the inputs
// differ.
bool constantTimeEqual(ByteView a, ByteView b);
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace velmora
