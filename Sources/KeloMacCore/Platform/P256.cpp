/*
 * Wraps OpenSSL's EC keys for P-256 key agreement: it imports and checks public points, generates
 * key pairs and derives the raw shared secret. Public keys are built only by fromX963, even the
 * one read back from a freshly generated pair, so each has passed the same checks. Errors reported
 * by OpenSSL leave through failure(), which empties the thread's error queue first.
 */
#include "KeloMacCore/Platform/P256.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include "KeloMacCore/Platform/OpenSslSupport.hpp"

namespace velmora {

namespace {

std::unexpected<CryptoError> failure(CryptoError error) {
  // Leave nothing on the thread's error queue for the TLS code to misread later.
  ERR_clear_error();
  return std::unexpected(error);
}

}  // namespace

struct P256PublicKey::Impl {
  openssl::Ptr<EVP_PKEY> key;
  // The encoding given to fromX963, kept so that x963() and operator== need not ask OpenSSL. Only
  // one encoding of a point is accepted, so equal bytes mean equal keys.
  Bytes x963;
};

P256PublicKey::P256PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

std::expected<P256PublicKey, CryptoError> P256PublicKey::fromX963(ByteView bytes) {
  // Comes first so that reading bytes[0] below is valid for empty input.
  if (bytes.size() != kP256X963Size) return std::unexpected(CryptoError::invalidLength);
  // OpenSSL would also take compressed and hybrid forms; the wire carries only uncompressed points.
  if (bytes[0] != 0x04) return std::unexpected(CryptoError::invalidPublicKey);

  openssl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return failure(CryptoError::backendFailure);
  char group[] = "prime256v1";
  // The parameters only point at group and bytes, so both must stay alive until EVP_PKEY_fromdata
  // returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(bytes.data()),
                                        bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return failure(CryptoError::invalidPublicKey);
  }
  // EVP_PKEY_fromdata hands over ownership of the key, so it is wrapped at once and freed on every
  // early return below.
  openssl::Ptr<EVP_PKEY> key(raw);
  // Decoding already refuses points off the curve; the full check also covers the identity and
  // the subgroup, independent of how a given OpenSSL version decodes.
  openssl::Ptr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return failure(CryptoError::backendFailure);
  if (EVP_PKEY_public_check(check.get()) != 1) return failure(CryptoError::invalidPublicKey);

  auto impl = std::make_shared<Impl>();
  impl->key = std::move(key);
  impl->x963.assign(bytes.begin(), bytes.end());
  return P256PublicKey(std::move(impl));
}

Bytes P256PublicKey::x963() const { return impl_->x963; }

bool operator==(const P256PublicKey& a, const P256PublicKey& b) { return a.impl_->x963 == b.impl_->x963; }

struct P256PrivateKey::Impl {
  openssl::Ptr<EVP_PKEY> key;  // EVP_PKEY_free wipes the private scalar
};

P256PrivateKey::P256PrivateKey(std::unique_ptr<Impl> impl, P256PublicKey publicKey)
    : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to destroy it.
P256PrivateKey::~P256PrivateKey() = default;
P256PrivateKey::P256PrivateKey(P256PrivateKey&&) noexcept = default;
P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&&) noexcept = default;

std::expected<P256PrivateKey, CryptoError> P256PrivateKey::generate() {
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!impl->key) return failure(CryptoError::backendFailure);

  std::uint8_t point[kP256X963Size];
  std::size_t length = 0;
  // A compressed point would take 33 bytes; requiring 65 admits only the form fromX963 reads.
  if (EVP_PKEY_get_octet_string_param(impl->key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != kP256X963Size) {
    return failure(CryptoError::backendFailure);
  }
  auto publicKey = P256PublicKey::fromX963(ByteView(point, length));
  // A fresh key that does not pass the import is the library's failure, not bad input, so the
  // specific error is replaced by backendFailure.
  if (!publicKey) return failure(CryptoError::backendFailure);
  return P256PrivateKey(std::move(impl), std::move(*publicKey));
}

std::expected<SecretBytes, CryptoError> P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
  openssl::Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return failure(CryptoError::backendFailure);
  // The final 1 asks OpenSSL to validate the peer key again before it is used.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.impl_->key.get(), 1) != 1) {
    return failure(CryptoError::invalidPublicKey);
  }
  SecretBytes secret(kP256SharedSecretSize);
  // Goes in as the buffer's capacity and comes back as the count of bytes written; anything but 32
  // is refused, so a partly filled secret is never returned.
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != kP256SharedSecretSize) {
    return failure(CryptoError::backendFailure);
  }
  return secret;
}

}  // namespace velmora
