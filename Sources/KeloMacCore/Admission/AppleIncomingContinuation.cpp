/*
 * Checks the form of a continuation acknowledgement, without looking at whether its token is
 * known.
 */
#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"

#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora {

bool AppleIncomingContinuation::validACK(const JSONValue& value, std::uint32_t sessionID) {
  const auto* object = value.asObject();
  // Together with the four required keys below, the exact count rules out any additional key.
  if (!object || object->size() != 4) return false;
  const auto version = value.findInteger("version");
  const auto previous = value.findInteger("previousSessionId");
  const auto* token = value.findString("token");
  const auto ttl = value.findInteger("ttlMs");
  // The session ID is widened to 64 bits, so values above the signed 32-bit range still compare
  // correctly.
  return version == 2 && previous == static_cast<std::int64_t>(sessionID) && token &&
         KeloPasswordProof::isPSK(*token) && ttl && *ttl >= 1 && *ttl <= 45'000;
}

}  // namespace velmora
