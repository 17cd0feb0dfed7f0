/*
 * Gives the approval resume errors their own std::error_code category, with a name for each case.
 */
#include "KeloMacCore/Admission/AppleApprovalResumeError.hpp"

#include "KeloMacCore/Platform/ShiftedErrorCategory.hpp"

namespace velmora {

namespace {

std::string_view approvalResumeName(AppleApprovalResumeError error) {
  switch (error) {
    case AppleApprovalResumeError::invalid: return "invalid";
    case AppleApprovalResumeError::expired: return "expired";
    case AppleApprovalResumeError::wrongScope: return "wrongScope";
    case AppleApprovalResumeError::consumed: return "consumed";
    case AppleApprovalResumeError::randomFailed: return "randomFailed";
  }
  // Reached only by a value outside the enumerators, which can come from a cast integer.
  return "invalid";
}

}  // namespace

const std::error_category& appleApprovalResumeErrorCategory() noexcept {
  // One static instance serves all codes, because error categories compare by address.
  static const ShiftedErrorCategory<AppleApprovalResumeError, approvalResumeName> category("AppleApprovalResumeError");
  return category;
}

std::error_code make_error_code(AppleApprovalResumeError error) noexcept {
  // invalid, enumerator 0, becomes 1, and randomFailed becomes 5.
  return {static_cast<int>(error) + 1, appleApprovalResumeErrorCategory()};
}

}  // namespace velmora
