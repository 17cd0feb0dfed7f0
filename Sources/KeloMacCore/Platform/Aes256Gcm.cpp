/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. create loads the key
 * into one context, and each seal or open then resets that context with a new nonce and a
 * direction, so calls on one object must not overlap. Both work directly in the caller's buffer:
 * they grow it, write behind the existing content and shrink it back on failure. The nonce is the
 * caller's duty: nothing here notices one that is used twice for sealing under the same key, which
 * breaks GCM's protection.
 */
#include "KeloMacCore/Platform/Aes256Gcm.hpp"

#include <openssl/err.h>

#include <algorithm>

#include "KeloMacCore/Platform/OpenSslSupport.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

namespace {

// EVP takes int lengths; GCM streams, so larger inputs go through in pieces.
bool feed(EVP_CIPHER_CTX* ctx, std::uint8_t* out, ByteView in) {
  // The piece size fits an int: an input of 2.5 GiB goes through as 1, 1 and 0.5 GiB. Empty input
  // makes no call and succeeds.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kPiece);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in.data(), static_cast<int>(n)) != 1) return false;
    // A null out marks additional data, which is authenticated but yields no output. For text, the
    // written count must equal the piece, or the next piece would land at the wrong offset.
    if (out != nullptr) {
      if (static_cast<std::size_t>(written) != n) return false;
      out += n;
    }
    in = in.subspan(n);
  }
  return true;
}

}  // namespace

struct Aes256Gcm::Impl {
  openssl::Ptr<EVP_CIPHER_CTX> ctx;
};

Aes256Gcm::Aes256Gcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr can delete Impl only where the type is
// complete. A moved-from object has no Impl and must not be used to seal or open.
Aes256Gcm::~Aes256Gcm() = default;
Aes256Gcm::Aes256Gcm(Aes256Gcm&&) noexcept = default;
Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&&) noexcept = default;

std::expected<Aes256Gcm, CryptoError> Aes256Gcm::create(ByteView key) {
  // EVP takes the key as a bare pointer and reads 32 bytes from it, so the length has to be
  // checked first.
  if (key.size() != kAes256KeySize) return std::unexpected(CryptoError::invalidLength);
  auto impl = std::make_unique<Impl>();
  impl->ctx.reset(EVP_CIPHER_CTX_new());
  // The context keeps the expanded key; EVP_CIPHER_CTX_free wipes it.
  if (!impl->ctx ||
      EVP_CipherInit_ex2(impl->ctx.get(), openssl::aes256Gcm(), key.data(), nullptr, 1, nullptr) != 1) {
    // OpenSSL keeps errors in a per-thread queue; what stays there could be mistaken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return std::unexpected(CryptoError::backendFailure);
  }
  return Aes256Gcm(std::move(impl));
}

std::expected<void, CryptoError> Aes256Gcm::seal(ByteView nonce, ByteView plaintext, ByteView aad,
                                                 Bytes& out) {
  if (nonce.size() != kAesGcmNonceSize) return std::unexpected(CryptoError::invalidLength);
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  const std::size_t start = out.size();
  // With 5 bytes in out and 10 of plaintext, the size becomes 31: the ciphertext starts at offset
  // 5 and the tag at 15. The pointers are taken after the resize because it may move the storage.
  out.resize(start + plaintext.size() + kAesGcmTagSize);
  std::uint8_t* body = out.data() + start;
  std::uint8_t* tag = body + plaintext.size();
  int finalLength = 0;
  // Only the nonce changes; a null key keeps the key schedule.
  const bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
                  feed(ctx, nullptr, aad) && feed(ctx, body, plaintext) &&
                  EVP_CipherFinal_ex(ctx, tag, &finalLength) == 1 && finalLength == 0 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAesGcmTagSize), tag) == 1;
  if (!ok) {
    ERR_clear_error();
    out.resize(start);
    return std::unexpected(CryptoError::backendFailure);
  }
  return {};
}

std::expected<Bytes, CryptoError> Aes256Gcm::seal(ByteView nonce, ByteView plaintext, ByteView aad) {
  Bytes out;
  // Reserves the exact final size, so the appending form doesn't reallocate.
  out.reserve(plaintext.size() + kAesGcmTagSize);
  if (auto sealed = seal(nonce, plaintext, aad, out); !sealed) return std::unexpected(sealed.error());
  return out;
}

std::expected<void, CryptoError> Aes256Gcm::open(ByteView nonce, ByteView sealed, ByteView aad, Bytes& out) {
  if (nonce.size() != kAesGcmNonceSize || sealed.size() < kAesGcmTagSize) {
    return std::unexpected(CryptoError::invalidLength);
  }
  EVP_CIPHER_CTX* ctx = impl_->ctx.get();
  // A sealed input of 26 bytes holds 10 of ciphertext and 16 of tag; one of exactly 16 is a valid
  // empty message.
  const ByteView ciphertext = sealed.first(sealed.size() - kAesGcmTagSize);
  // OpenSSL only reads the tag; the control call is not const-correct.
  auto* tag = const_cast<std::uint8_t*>(sealed.last(kAesGcmTagSize).data());
  const std::size_t start = out.size();
  out.resize(start + ciphertext.size());
  std::uint8_t* body = out.data() + start;
  std::uint8_t trailer[kAesGcmTagSize];
  int finalLength = 0;
  // The 0 turns the context to decryption, while seal passes 1, so one object can do both. The
  // expected tag must be set before EVP_CipherFinal_ex, which does the comparison.
  const bool prepared = EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAesGcmTagSize), tag) == 1 &&
                        feed(ctx, nullptr, aad) && feed(ctx, body, ciphertext);
  const bool verified = prepared && EVP_CipherFinal_ex(ctx, trailer, &finalLength) == 1;
  if (!verified) {
    ERR_clear_error();
    // feed has already written unverified plaintext into out. It is wiped before the resize, since
    // shrinking a vector leaves the old bytes in its storage.
    secureZero(body, ciphertext.size());
    out.resize(start);
    // If every step before the final one worked, the failure is a tag mismatch; otherwise OpenSSL
    // itself failed.
    return std::unexpected(prepared ? CryptoError::authenticationFailed : CryptoError::backendFailure);
  }
  return {};
}

std::expected<Bytes, CryptoError> Aes256Gcm::open(ByteView nonce, ByteView sealed, ByteView aad) {
  Bytes out;
  if (auto opened = open(nonce, sealed, aad, out); !opened) return std::unexpected(opened.error());
  return out;
}

std::expected<Bytes, CryptoError> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext,
                                                ByteView aad) {
  auto cipher = Aes256Gcm::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->seal(nonce, plaintext, aad);
}

std::expected<Bytes, CryptoError> aes256GcmOpen(ByteView key, ByteView nonce, ByteView sealed,
                                                ByteView aad) {
  auto cipher = Aes256Gcm::create(key);
  if (!cipher) return std::unexpected(cipher.error());
  return cipher->open(nonce, sealed, aad);
}

}  // namespace velmora
