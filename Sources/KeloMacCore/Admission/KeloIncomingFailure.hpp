#pragma once

#include <optional>
#include <string_view>

namespace velmora {

// Why the host side of a session ended or was refused; the raw values travel and are logged.
enum class KeloIncomingFailure {
  rejected,
  approvalTimeout,
  busy,
  authFailed,
  passwordRequired,
  unsupportedTransport,
  listenerFailed,
  permissionDenied,
  transportFailed,
  connectionLost,
  authorizationClosed,
  encryptionRequired,
};

std::string_view rawValue(KeloIncomingFailure failure);
std::optional<KeloIncomingFailure> keloIncomingFailure(std::string_view rawValue);

}  // namespace velmora
