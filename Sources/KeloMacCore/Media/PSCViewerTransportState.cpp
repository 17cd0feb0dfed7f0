/*
 * Gives each state kind a fixed text name; the switch has no default label, so a compiler that
 * warns about unhandled enumerators can point out a kind added without a name.
 */
#include "KeloMacCore/Media/PSCViewerTransportState.hpp"

namespace velmora {

std::string_view rawValue(PSCViewerTransportState::Kind kind) noexcept {
  using Kind = PSCViewerTransportState::Kind;
  switch (kind) {
    case Kind::streaming:
      return "streaming";
    case Kind::failed:
      return "failed";
    case Kind::stopped:
      return "stopped";
    case Kind::connecting:
      return "connecting";
    case Kind::pairingRelay:
      return "pairingRelay";
    case Kind::authenticating:
      return "authenticating";
    case Kind::awaitingWelcome:
      return "awaitingWelcome";
  }
  return "stopped";
}

}  // namespace velmora
