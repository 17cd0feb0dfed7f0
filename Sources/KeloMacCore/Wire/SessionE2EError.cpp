/*
 * Gives error cases their names and folds the crypto primitives' failures into the end-to-end
 * layer's own type. Neither switch has a default label, so a compiler that warns about unhandled
 * enumerators can point at a newly added case. The return after each switch still gives a defined
 * result for a value outside the enumeration.
 */
#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

std::string_view toString(SessionE2EError error) {
  switch (error) {
    case SessionE2EError::encoding: return "encoding";
    case SessionE2EError::binding: return "binding";
    case SessionE2EError::publicKey: return "publicKey";
    case SessionE2EError::authFailed: return "authFailed";
    case SessionE2EError::updateRequired: return "updateRequired";
    case SessionE2EError::requestLimit: return "requestLimit";
    case SessionE2EError::missingOffer: return "missingOffer";
    case SessionE2EError::missingRequest: return "missingRequest";
    case SessionE2EError::ackReplay: return "ackReplay";
    case SessionE2EError::transcriptAuthFailed: return "transcriptAuthFailed";
    case SessionE2EError::counterExhausted: return "counterExhausted";
    case SessionE2EError::counterReplay: return "counterReplay";
    case SessionE2EError::sessionFailed: return "sessionFailed";
    case SessionE2EError::viewerProof: return "viewerProof";
    case SessionE2EError::hostProof: return "hostProof";
    case SessionE2EError::invalidSize: return "invalidSize";
    case SessionE2EError::authenticationFailed: return "authenticationFailed";
    case SessionE2EError::cryptoUnavailable: return "cryptoUnavailable";
  }
  return "unknown";
}

SessionE2EError toSessionE2EError(CryptoError error) {
  switch (error) {
    case CryptoError::invalidPublicKey: return SessionE2EError::publicKey;
    case CryptoError::authenticationFailed: return SessionE2EError::authenticationFailed;
    // These three share one result, so a caller cannot tell a wrong length from a missing random
    // source or a backend failure. The two cases above keep a meaning of their own.
    case CryptoError::invalidLength:
    case CryptoError::randomUnavailable:
    case CryptoError::backendFailure: break;
  }
  return SessionE2EError::cryptoUnavailable;
}

}  // namespace velmora
