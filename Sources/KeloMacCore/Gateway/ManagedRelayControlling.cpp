/*
 * Gives managed relay failures their std::error_code form and holds the base class's default
 * answer to a host continuation request. The category's message casts the number back and reuses
 * rawValue, so both yield the same text.
 */
#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"

#include <string>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"

namespace velmora {

namespace {

class ManagedRelayControlErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "managed_relay_control"; }
  std::string message(int value) const override {
    return std::string(rawValue(static_cast<ManagedRelayControlError>(value)));
  }
};

}  // namespace

std::string_view rawValue(ManagedRelayControlError error) noexcept {
  switch (error) {
    case ManagedRelayControlError::notReady: return "notReady";
    case ManagedRelayControlError::invalidMessage: return "invalidMessage";
    case ManagedRelayControlError::wrongScope: return "wrongScope";
    case ManagedRelayControlError::busy: return "busy";
    case ManagedRelayControlError::expired: return "expired";
    case ManagedRelayControlError::rejected: return "rejected";
    case ManagedRelayControlError::untrustedChannel: return "untrustedChannel";
    case ManagedRelayControlError::wrongRole: return "wrongRole";
    case ManagedRelayControlError::alreadyUsed: return "alreadyUsed";
    case ManagedRelayControlError::reconnecting: return "reconnecting";
  }
  // Reached for a number outside the enum, which message() can pass in from an arbitrary
  // error_code.
  return "unknown";
}

const std::error_category& managedRelayControlErrorCategory() noexcept {
  static const ManagedRelayControlErrorCategory category;
  return category;
}

std::error_code make_error_code(ManagedRelayControlError error) noexcept {
  return {static_cast<int>(error), managedRelayControlErrorCategory()};
}

// Defined here because returning the optional needs the complete AppleHostResumeRequest, which the
// header only forward-declares. A control that does not override this has nothing to continue.
std::optional<AppleHostResumeRequest> ManagedRelayControlling::hostContinuationRequest(const UUID& promptID) const {
  (void)promptID;
  return std::nullopt;
}

}  // namespace velmora
