#pragma once

#include <string_view>

namespace velmora {

// Failures of every hole-punch operation.
enum class TCPPunchError {
  invalidConfiguration,   // a parameter out of range
  notConnected,           // the stream is not ready, or no usable mapping is left
  wrongPeer,              // the peer's hello has the wrong length, magic, token or role
  unsupportedCapability,  // the peer's hello carries an unknown capability or reserved bits
  nomination,             // the nomination failed or another socket of the session won
  timeout,
  cancelled,
  network,                // the stream failed, or a read came back short or at end of stream
  alreadyConsumed,
  sessionMismatch,
};

std::string_view rawValue(TCPPunchError error) noexcept;

}  // namespace velmora
