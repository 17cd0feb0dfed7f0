#pragma once

#include <cstdint>
#include <expected>

#include "KeloMacCore/Wire/SessionE2EError.hpp"

namespace velmora {

class JSONValue;
class SessionE2EStore;

namespace OutgoingRelayBody {

// Puts this device's end-to-end offer (viewer) or answer (host) into the body of an outgoing
// "relay" message, in whichever form the body travels: an object, or JSON text holding one, which
// peers read alike and which stays text. A body in any other form could hide a "session.init"
// whose PSK would leave in clear, so it is refused (`binding`) and must not be sent. On failure the
// body is unchanged.
std::expected<void, SessionE2EError> rewrite(JSONValue& body, SessionE2EStore& store, std::uint32_t selfCode);

}  // namespace OutgoingRelayBody

}  // namespace velmora
