#pragma once

#include <system_error>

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

// As an error code: values are shifted by one, so no case reads as success.
const std::error_category& sessionNegotiationErrorCategory() noexcept;
std::error_code make_error_code(SessionNegotiationError error) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::SessionNegotiationError> : std::true_type {};
