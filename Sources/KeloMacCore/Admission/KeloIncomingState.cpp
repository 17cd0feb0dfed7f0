/*
 * Turns each state case into a fixed text name. The switch has no default, so compilers can warn
 * about an unhandled case; a value outside the enum gives "idle".
 */
#include "KeloMacCore/Admission/KeloIncomingState.hpp"

namespace velmora {

std::string_view rawValue(KeloIncomingState::Case kind) noexcept {
  using C = KeloIncomingState::Case;
  switch (kind) {
    case C::awaitingApproval: return "awaitingApproval";
    case C::preparing: return "preparing";
    case C::listening: return "listening";
    case C::active: return "active";
    case C::punchWaiting: return "punchWaiting";
    case C::punching: return "punching";
    case C::ended: return "ended";
    case C::idle: return "idle";
  }
  return "idle";
}

}  // namespace velmora
