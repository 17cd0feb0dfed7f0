#pragma once

#include <string_view>
#include <system_error>
#include <type_traits>

#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWireError.hpp"
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

// Synchronous refusals of the viewer transport's starts and the results of its sends. Values start
// at 1 so that a std::error_code made from one is never mistaken for success.
enum class PSCViewerTransportError {
  invalidEndpoint = 1,
  notStreaming,
  queueLimit,
  inputDenied,
  invalidInput,
};

std::string_view toString(PSCViewerTransportError error);
const std::error_category& pscViewerTransportErrorCategory() noexcept;
std::error_code make_error_code(PSCViewerTransportError error) noexcept;

// Send completions carry std::error_code (the budget tickets do); these codes carry the other
// enumerations a send can end with. Their message() is the case name.
std::error_code pscErrorCode(PSCDataError error) noexcept;
std::error_code pscErrorCode(PSCTCPWireError error) noexcept;
std::error_code pscErrorCode(SessionE2EError error) noexcept;
std::error_code pscErrorCode(PSCViewerWireError error) noexcept;

const std::error_category& pscDataErrorCategory() noexcept;
const std::error_category& pscTCPWireErrorCategory() noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::PSCViewerTransportError> : std::true_type {};
