#pragma once

// For the few sources that open TLS streams: the asio side of a TLSClientContext.
// A standard header before asio's, for the reason DispatchAsio.hpp gives.
#include <cstddef>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <system_error>

#include "KeloMacCore/Platform/TLSClientContext.hpp"

namespace velmora {

asio::ssl::context& nativeContext(const TLSClientContext& context);

// Sets the server name (SNI) and the name check on one new TLS session of the context.
std::error_code prepareClientSession(const TLSClientContext& context, SSL* ssl);

}  // namespace velmora
