#pragma once

namespace velmora {

// Failures of the crypto and random wrappers. No case carries text or data, so nothing secret can
// leak through an error.
enum class CryptoError {
  invalidLength,         // a key, nonce, tag, public key or requested output of the wrong size
  invalidPublicKey,      // not an uncompressed P-256 point on the curve
  authenticationFailed,  // AES-GCM tag mismatch
  randomUnavailable,     // the secure random source refused; there is no fallback
  backendFailure,        // OpenSSL refused an operation that should have succeeded
};

}  // namespace velmora
