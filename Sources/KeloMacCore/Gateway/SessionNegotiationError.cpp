#include "KeloMacCore/Gateway/SessionNegotiationError.hpp"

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
  return "malformedAck";
}

}  // namespace velmora
