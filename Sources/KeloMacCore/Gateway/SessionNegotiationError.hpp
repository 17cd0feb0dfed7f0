#pragma once

#include <string_view>

namespace velmora {

// Failures of building a session request and of reading the host's acknowledgement.
enum class SessionNegotiationError {
  invalidAccessCode,      // a code is not nine digits, or both codes are the same
  invalidSessionID,       // session id 0
  invalidPSK,             // a password proof the host's policy refuses
  malformedAck,           // host endpoint, port, addresses or candidates unusable
  routeMismatch,          // relay room present or missing against the requested mode
  invalidAuthentication,  // the "tcp_auth" ticket is refused
  encryptionFailed,       // the host's end-to-end answer is refused
};

// The case name; failure reasons are built from it.
std::string_view rawValue(SessionNegotiationError error) noexcept;

}  // namespace velmora
