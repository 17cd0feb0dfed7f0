#pragma once

#include <system_error>
#include <type_traits>

namespace velmora {

// Failures of the gateway line codec. Values start at 1 so that a std::error_code made
// from one is never mistaken for success.
enum class GatewayWireError {
  invalidEvent = 1,  // event name empty, over 128 bytes or not UTF-8; a non-finite number in the estimate
  oversizedFrame,    // a size, count or nesting limit exceeded
  decoderFailed,     // the decoder was used again after it failed
};

const std::error_category& gatewayWireErrorCategory() noexcept;
std::error_code make_error_code(GatewayWireError error) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::GatewayWireError> : std::true_type {};
