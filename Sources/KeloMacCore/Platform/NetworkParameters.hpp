#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

class TLSClientContext;

// How an outgoing TCP connection is set up: socket options and, when present, TLS.
struct NetworkParameters {
  // How long a connection that could not reach its peer (refused, unreachable, name not
  // resolved) waits before trying again. Such a connection keeps waiting until its owner gives up.
  static constexpr std::chrono::milliseconds defaultWaitingRetryInterval{1000};

  bool noDelay = true;
  bool keepAlive = true;
  std::shared_ptr<const TLSClientContext> tls;  // null: plain TCP
  std::chrono::milliseconds waitingRetryInterval = defaultWaitingRetryInterval;
  // When set, the socket is IPv4 and bound to 0.0.0.0 and this port (0: the system picks one)
  // before it connects; only IPv4 addresses of the host are tried.
  std::optional<std::uint16_t> requiredLocalPort;
  // SO_REUSEADDR and SO_REUSEPORT before the bind, so that other sockets can share the local port.
  bool allowLocalEndpointReuse = false;
};

}  // namespace velmora
