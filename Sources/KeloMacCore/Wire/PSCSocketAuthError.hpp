#pragma once

#include <string_view>

namespace velmora {

// Socket-authentication failures, thrown by the host's ticket and the viewer's handshake alike.
enum class PSCSocketAuthError {
  invalid,       // malformed input or a proof that does not verify
  expired,       // deadline passed or key absent
  consumed,      // the ticket or handshake was already used
  randomFailed,  // the secure random source failed or returned a wrong length
};

constexpr std::string_view toString(PSCSocketAuthError error) {
  switch (error) {
    case PSCSocketAuthError::invalid: return "invalid";
    case PSCSocketAuthError::expired: return "expired";
    case PSCSocketAuthError::consumed: return "consumed";
    case PSCSocketAuthError::randomFailed: return "randomFailed";
  }
  return "unknown";
}

}  // namespace velmora
