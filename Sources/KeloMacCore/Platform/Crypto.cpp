/*
 * Computes SHA-256 digests, HMACs and HKDF keys through OpenSSL and compares byte strings in
 * constant time. The two streaming classes each own an OpenSSL context that finish() rearms, so
 * one object can serve many messages in turn. HKDF is layered on HmacSha256: extract makes one MAC
 * call, expand reuses one keyed object for its blocks. A refusal by OpenSSL goes to
 * openssl::fatal; the one error returned to callers is a bad HKDF output length.
 */
#include "KeloMacCore/Platform/Crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>

#include "KeloMacCore/Platform/OpenSslSupport.hpp"

namespace velmora {

Digest256 sha256(ByteView data) {
  Digest256 out{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &length, openssl::sha256(), nullptr) != 1 ||
      length != out.size()) {
    openssl::fatal("SHA-256");
  }
  return out;
}

// start() is used both by the constructor and after each finish(), since a finalised context takes
// no more data until it is initialised again.
struct Sha256::Impl {
  openssl::Ptr<EVP_MD_CTX> ctx;

  void start() {
    if (EVP_DigestInit_ex2(ctx.get(), openssl::sha256(), nullptr) != 1) openssl::fatal("SHA-256 init");
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx) openssl::fatal("SHA-256 context");
  impl_->start();
}

// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from object
// holds no Impl and may only be destroyed or assigned to.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    openssl::fatal("SHA-256 update");
  }
  return *this;
}

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    openssl::fatal("SHA-256 final");
  }
  impl_->start();
  return out;
}

struct HmacSha256::Impl {
  openssl::Ptr<EVP_MAC_CTX> ctx;
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MAC_CTX_new(openssl::hmac()));
  if (!impl_->ctx) openssl::fatal("HMAC context");
  // A null key means "keep the previous key" to OpenSSL, so an empty key still gets a pointer.
  static const std::uint8_t kNoKey = 0;
  char digest[] = "SHA256";
  // Length 0 makes OpenSSL measure the digest name with strlen.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(impl_->ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    openssl::fatal("HMAC init");
  }
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

HmacSha256& HmacSha256::update(ByteView data) {
  if (!data.empty() && EVP_MAC_update(impl_->ctx.get(), data.data(), data.size()) != 1) {
    openssl::fatal("HMAC update");
  }
  return *this;
}

Digest256 HmacSha256::finish() {
  Digest256 out{};
  std::size_t length = 0;
  if (EVP_MAC_final(impl_->ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size()) {
    openssl::fatal("HMAC final");
  }
  // Re-initialising without a key restarts with the key already set.
  if (EVP_MAC_init(impl_->ctx.get(), nullptr, 0, nullptr) != 1) openssl::fatal("HMAC reinit");
  return out;
}

Digest256 hmacSha256(ByteView key, ByteView data) { return HmacSha256(key).update(data).finish(); }

SecretBytes hkdfSha256Extract(ByteView salt, ByteView ikm) {
  static constexpr std::array<std::uint8_t, kSha256Size> kZeroSalt{};
  // The salt is the HMAC key and the input keying material is the message.
  Digest256 prk = hmacSha256(salt.empty() ? ByteView(kZeroSalt) : salt, ikm);
  SecretBytes out(prk.begin(), prk.end());
  secureZero(prk.data(), prk.size());
  return out;
}

std::expected<SecretBytes, CryptoError> hkdfSha256Expand(ByteView prk, ByteView info, std::size_t length) {
  // The upper bound also keeps the block counter within its single byte: 255 * 32 = 8160 bytes.
  if (length == 0 || length > kHkdfSha256MaxLength) return std::unexpected(CryptoError::invalidLength);
  SecretBytes out;
  // Reserved in full so that appending blocks does not reallocate and copy key material.
  out.reserve(length);
  HmacSha256 mac(prk);
  Digest256 block{};
  // Each block is the MAC of the previous block, info and the counter. For length 42, block 1
  // gives 32 bytes and block 2 its first 10.
  for (std::size_t counter = 1; out.size() < length; ++counter) {
    if (counter > 1) mac.update(block);
    const std::uint8_t counterByte = static_cast<std::uint8_t>(counter);
    block = mac.update(info).update(ByteView(&counterByte, 1)).finish();
    const std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
  }
  secureZero(block.data(), block.size());
  return out;
}

std::expected<SecretBytes, CryptoError> hkdfSha256(ByteView ikm, ByteView salt, ByteView info,
                                                   std::size_t length) {
  // The extracted key is a temporary that lives until expand returns, so the view of it stays
  // valid.
  return hkdfSha256Expand(hkdfSha256Extract(salt, ikm), info, length);
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // Empty views may carry null pointers, which need not reach CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(asBytes(a), asBytes(b));
}

}  // namespace velmora
