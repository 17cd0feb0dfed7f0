/*
 * Gives each negotiation failure a stable case name and wraps it as a std::error_code, whose
 * category is built on the same name function.
 */
#include "KeloMacCore/Gateway/SessionNegotiationError.hpp"

#include "KeloMacCore/Platform/ShiftedErrorCategory.hpp"

namespace velmora {

std::string_view rawValue(SessionNegotiationError error) noexcept {
  switch (error) {
    case SessionNegotiationError::invalidAccessCode: return "invalidAccessCode";
    case SessionNegotiationError::invalidSessionID: return "invalidSessionID";
    case SessionNegotiationError::invalidPSK: return "invalidPSK";
    case SessionNegotiationError::malformedAck: return "malformedAck";
    case SessionNegotiationError::routeMismatch: return "routeMismatch";
    case SessionNegotiationError::invalidAuthentication: return "invalidAuthentication";
    case SessionNegotiationError::encryptionFailed: return "encryptionFailed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "malformedAck";
}

namespace {
std::string_view negotiationName(SessionNegotiationError error) { return rawValue(error); }
}  // namespace

const std::error_category& sessionNegotiationErrorCategory() noexcept {
  // Built once on first use and then shared, because std::error_category objects compare equal by
  // address.
  static const ShiftedErrorCategory<SessionNegotiationError, negotiationName> category("SessionNegotiationError");
  return category;
}

std::error_code make_error_code(SessionNegotiationError error) noexcept {
  // For example, invalidAccessCode (0) becomes 1 and encryptionFailed (6) becomes 7.
  return {static_cast<int>(error) + 1, sessionNegotiationErrorCategory()};
}

}  // namespace velmora
