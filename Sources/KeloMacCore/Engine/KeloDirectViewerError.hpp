#pragma once

#include <system_error>

#include <string_view>

namespace velmora {

// Why the engine refuses a viewer request at once.
enum class KeloDirectViewerError {
  notRegistered,     // no access code yet
  busy,              // another session, request, recovery, alias or wake request is outstanding
  unsupportedRoute,  // hole punching asked for without an observation endpoint
  randomUnavailable, // the secure random source refused what the request needs
};

std::string_view rawValue(KeloDirectViewerError error) noexcept;

// As an error code: values are shifted by one, so no case reads as success.
const std::error_category& keloDirectViewerErrorCategory() noexcept;
std::error_code make_error_code(KeloDirectViewerError error) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::KeloDirectViewerError> : std::true_type {};
