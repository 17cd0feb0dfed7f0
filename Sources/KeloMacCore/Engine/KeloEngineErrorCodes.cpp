#include <string>

#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationError.hpp"
#include "KeloMacCore/Host/AppleApprovalResumeError.hpp"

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
  return "invalid";
}

// Error codes of the engine's synchronous refusals; value = case + 1.
template <class Error, std::string_view (*Name)(Error)>
class ShiftedCategory final : public std::error_category {
 public:
  explicit ShiftedCategory(const char* name) : name_(name) {}
  const char* name() const noexcept override { return name_; }
  std::string message(int value) const override {
    if (value <= 0) return "unknown";
    return std::string(Name(static_cast<Error>(value - 1)));
  }

 private:
  const char* name_;
};

std::string_view directViewerName(KeloDirectViewerError error) { return rawValue(error); }
std::string_view negotiationName(SessionNegotiationError error) { return rawValue(error); }

}  // namespace

const std::error_category& keloDirectViewerErrorCategory() noexcept {
  static const ShiftedCategory<KeloDirectViewerError, directViewerName> category("KeloDirectViewerError");
  return category;
}

std::error_code make_error_code(KeloDirectViewerError error) noexcept {
  return {static_cast<int>(error) + 1, keloDirectViewerErrorCategory()};
}

const std::error_category& sessionNegotiationErrorCategory() noexcept {
  static const ShiftedCategory<SessionNegotiationError, negotiationName> category("SessionNegotiationError");
  return category;
}

std::error_code make_error_code(SessionNegotiationError error) noexcept {
  return {static_cast<int>(error) + 1, sessionNegotiationErrorCategory()};
}

const std::error_category& appleApprovalResumeErrorCategory() noexcept {
  static const ShiftedCategory<AppleApprovalResumeError, approvalResumeName> category("AppleApprovalResumeError");
  return category;
}

std::error_code make_error_code(AppleApprovalResumeError error) noexcept {
  return {static_cast<int>(error) + 1, appleApprovalResumeErrorCategory()};
}

}  // namespace velmora
