#pragma once

namespace velmora {

// Failures of approval resume.
enum class AppleApprovalResumeError { invalid, expired, wrongScope, consumed, randomFailed };

}  // namespace velmora
