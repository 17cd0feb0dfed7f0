#pragma once

#include <string_view>

#include "KeloMacCore/Platform/CryptoError.hpp"

namespace velmora {

// The one failure type of the end-to-end layer: gateway key agreement, socket handshake, sealed
// frames and the web cipher. No case carries text or data.
enum class SessionE2EError {
  encoding,              // hex of the wrong length or with a character outside 0-9 a-f
  binding,               // a request field or binding rule fails; any field error of a web offer
  publicKey,             // not a valid uncompressed P-256 point
  authFailed,            // a viewer proof matches none of the host's passwords
  updateRequired,        // "e2e" missing or of another shape or version; wrong handshake magic
  requestLimit,          // the store is full (for this role)
  missingOffer,          // ack without a matching host entry
  missingRequest,        // finish without a matching viewer entry
  ackReplay,             // a second, different answer for a finished session
  transcriptAuthFailed,  // the host's gateway proof does not verify
  counterExhausted,      // sealing after a failure or close, or no counter left
  counterReplay,         // a sealed counter out of order, repeated or too old
  sessionFailed,         // opening after a failure or close; handshake fed out of order
  viewerProof,           // the viewer's socket proof fails at the host
  hostProof,             // the host's socket proof fails at the viewer
  invalidSize,           // a frame or message of impossible size or header
  // What the platform's crypto reports, passed on:
  authenticationFailed,  // an AES-GCM tag did not verify
  cryptoUnavailable,     // key generation, the random source or the crypto library refused
};

// The case name, for failure reasons.
std::string_view toString(SessionE2EError error);

// Maps a failure of the crypto primitives; an invalid public key stays `publicKey`.
SessionE2EError toSessionE2EError(CryptoError error);

}  // namespace velmora
