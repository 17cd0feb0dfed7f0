#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

enum class TLSContextError {
  invalidServerName = 1,  // empty, or holds bytes a host name cannot hold
  invalidAnchor,          // the anchor is not one DER certificate
  setupFailed,            // OpenSSL refused to build the context
};

// The client side of every TLS connection the engine opens: TLS 1.2 at least, the server name
// sent as SNI (unless it is an IP address) and checked against the certificate, the chain
// verified either against the system trust store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) or against one pinned anchor alone. Nothing is ever fetched from the network
// during verification. Immutable once made; one context serves any number of connections.
class TLSClientContext {
 public:
  enum class Trust { system, anchorOnly };

  static std::expected<std::shared_ptr<const TLSClientContext>, TLSContextError> system(std::string serverName);
  // The anchor is the only trusted root; a chain may end at it even when it is not self-signed
  // (an intermediate or the leaf itself may be pinned).
  static std::expected<std::shared_ptr<const TLSClientContext>, TLSContextError> pinned(std::string serverName,
                                                                                         ByteView anchorDER);

  ~TLSClientContext();
  TLSClientContext(const TLSClientContext&) = delete;
  TLSClientContext& operator=(const TLSClientContext&) = delete;

  const std::string& serverName() const;
  Trust trust() const;

  struct Impl;  // opaque; TLSClientContextAsio.hpp reaches the asio context through it
  const Impl& impl() const { return *impl_; }

  explicit TLSClientContext(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
