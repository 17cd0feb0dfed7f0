#pragma once

#include <system_error>

namespace velmora {

// Failures of approval resume.
enum class AppleApprovalResumeError { invalid, expired, wrongScope, consumed, randomFailed };

// As an error code: values are shifted by one, so no case reads as success.
const std::error_category& appleApprovalResumeErrorCategory() noexcept;
std::error_code make_error_code(AppleApprovalResumeError error) noexcept;

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::AppleApprovalResumeError> : std::true_type {};
