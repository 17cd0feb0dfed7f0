/*
 * Builds OpenSSL client contexts that verify the peer, and readies single sessions made from them.
 * Both factories go through makeImpl(), which checks the name and sets the protocol floor and peer
 * verification; each then adds its own source of trust, the default paths or a single certificate.
 * The name and address flag kept in Impl are read later by prepareClientSession(). That call has
 * to come before the handshake of each session, because the context alone checks no host name.
 */
#include "KeloMacCore/Platform/TLSClientContext.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "KeloMacCore/Platform/TLSClientContextAsio.hpp"

namespace velmora {

struct TLSClientContext::Impl {
  Impl(std::string serverName, Trust trust)
      : context(asio::ssl::context::tls_client), serverName(std::move(serverName)), trust(trust) {}
  asio::ssl::context context;
  std::string serverName;
  Trust trust;
  // Decided once in makeImpl(); selects between the IP check and the SNI plus host name check for
  // a session.
  bool ipAddress = false;
};

namespace {

// A length and byte check, not a full host name grammar. Refusing control bytes also keeps out
// NUL, which would cut the name short where it is passed on as a C string. Non-ASCII bytes fail,
// so an international name has to arrive in its ASCII form.
bool validServerName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

std::expected<std::unique_ptr<TLSClientContext::Impl>, TLSContextError> makeImpl(std::string serverName,
                                                                                 TLSClientContext::Trust trust) {
  if (!validServerName(serverName)) return std::unexpected(TLSContextError::invalidServerName);
  std::unique_ptr<TLSClientContext::Impl> impl;
  try {
    impl = std::make_unique<TLSClientContext::Impl>(std::move(serverName), trust);
  } catch (const std::system_error&) {
    return std::unexpected(TLSContextError::setupFailed);
  }
  std::error_code error;
  // Parsing is only a test here: "::1" leaves error clear and marks an address, while "localhost"
  // sets it and is still a valid name.
  asio::ip::make_address(impl->serverName, error);
  impl->ipAddress = !error;

  SSL_CTX* raw = impl->context.native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return std::unexpected(TLSContextError::setupFailed);
  // asio verifies nothing unless told to.
  impl->context.set_verify_mode(asio::ssl::verify_peer, error);
  if (error) return std::unexpected(TLSContextError::setupFailed);
  return impl;
}

}  // namespace

TLSClientContext::TLSClientContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSClientContext::~TLSClientContext() = default;

const std::string& TLSClientContext::serverName() const { return impl_->serverName; }
TLSClientContext::Trust TLSClientContext::trust() const { return impl_->trust; }

std::expected<std::shared_ptr<const TLSClientContext>, TLSContextError> TLSClientContext::system(
    std::string serverName) {
  auto impl = makeImpl(std::move(serverName), Trust::system);
  if (!impl) return std::unexpected(impl.error());
  // Read now, so SSL_CERT_FILE and SSL_CERT_DIR as set when the context is made decide.
  if (SSL_CTX_set_default_verify_paths((*impl)->context.native_handle()) != 1) {
    ERR_clear_error();
    return std::unexpected(TLSContextError::setupFailed);
  }
  return std::make_shared<const TLSClientContext>(std::move(*impl));
}

std::expected<std::shared_ptr<const TLSClientContext>, TLSContextError> TLSClientContext::pinned(
    std::string serverName, ByteView anchorDER) {
  auto impl = makeImpl(std::move(serverName), Trust::anchorOnly);
  if (!impl) return std::unexpected(impl.error());
  if (anchorDER.empty()) return std::unexpected(TLSContextError::invalidAnchor);

  const unsigned char* cursor = anchorDER.data();
  std::unique_ptr<X509, decltype(&X509_free)> anchor(
      d2i_X509(nullptr, &cursor, static_cast<long>(anchorDER.size())), X509_free);
  // d2i_X509 moves cursor past what it parsed, so a 900-byte certificate followed by one stray
  // byte stops at 900 of 901 and is refused.
  if (!anchor || cursor != anchorDER.data() + anchorDER.size()) {
    ERR_clear_error();
    return std::unexpected(TLSContextError::invalidAnchor);
  }

  // A store of its own holding only the anchor: the system roots never take part.
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(TLSContextError::setupFailed);
  SSL_CTX* raw = (*impl)->context.native_handle();
  SSL_CTX_set_cert_store(raw, store);  // the context owns the store from here on
  // The store takes its own reference to the certificate, so anchor can release its one on return.
  if (X509_STORE_add_cert(store, anchor.get()) != 1 ||
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(raw), X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    ERR_clear_error();
    return std::unexpected(TLSContextError::setupFailed);
  }
  return std::make_shared<const TLSClientContext>(std::move(*impl));
}

// asio streams take their context by non-const reference, hence the cast. Connections share the
// context, so its settings must not be changed through the result.
asio::ssl::context& nativeContext(const TLSClientContext& context) {
  return const_cast<asio::ssl::context&>(context.impl().context);
}

std::error_code prepareClientSession(const TLSClientContext& context, SSL* ssl) {
  const auto& impl = context.impl();
  const char* name = impl.serverName.c_str();
  bool ok;
  if (impl.ipAddress) {
    // SNI never carries an address; the certificate must name it as an IP SAN.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name) == 1;
  } else {
    // With this flag a certificate for *.example.com still matches, but one for w*.example.com
    // does not.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set_tlsext_host_name(ssl, name) == 1 && SSL_set1_host(ssl, name) == 1;
  }
  if (ok) return {};
  auto code = ERR_get_error();
  ERR_clear_error();
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

}  // namespace velmora
