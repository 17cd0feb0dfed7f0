#pragma once

#include <string_view>
#include <system_error>
#include <type_traits>

namespace velmora {

// Failures of the gateway transport. Values start at 1 so that a std::error_code made from one is
// never mistaken for success.
enum class GatewayTransportError {
  notReady = 1,     // no usable connection, or the send was overtaken by a new connection or lost its authorization
  invalidEndpoint,  // the dial plan or the port cannot be used
  queueLimit,       // the send budget refused the message
};

const std::error_category& gatewayTransportErrorCategory() noexcept;
std::error_code make_error_code(GatewayTransportError error) noexcept;

// Outcome of waiting for a stopped transport to let go of every connection and queued send.
enum class GatewayQuiescenceResult {
  quiesced,
  timedOut,
  superseded,  // started again before it quiesced
  queueLimit,  // too many waits pending
  invalidTimeout,
};

std::string_view rawValue(GatewayQuiescenceResult result) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::GatewayTransportError> : std::true_type {};
