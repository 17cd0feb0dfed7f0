#pragma once

#include <system_error>
#include <type_traits>

namespace velmora {

// Synchronous errors of the admission types. Values start at 1 so that an error_code made from
// one is never mistaken for success.
enum class KeloIncomingFailureError {
  revoked = 1,      // the authorization acted for is no longer active or in scope
  invalidEndpoint,  // an endpoint failed validation
};

const std::error_category& keloIncomingFailureErrorCategory() noexcept;
std::error_code make_error_code(KeloIncomingFailureError error) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::KeloIncomingFailureError> : std::true_type {};
