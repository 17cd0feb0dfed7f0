#pragma once

#include <chrono>
#include <memory>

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
};

}  // namespace velmora
