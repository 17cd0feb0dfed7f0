/*
 * Folds the id and then the PSK into one running hash, whose multiplication wraps modulo 2^64.
 */
#include "KeloMacCore/Wire/TCPPunchToken.hpp"

#include "KeloMacCore/Wire/ProtocolLabels.hpp"

namespace velmora {

std::uint64_t tcpPunchToken(std::uint32_t sessionID, std::string_view psk) {
  std::uint64_t h = ProtocolLabels::punchTokenOffsetBasis;
  const auto mix = [&h](std::uint8_t byte) { h = (h ^ byte) * ProtocolLabels::fnv1a64Prime; };
  // Id 0x01020304 enters as 04, 03, 02, 01.
  for (int shift = 0; shift < 32; shift += 8) mix(static_cast<std::uint8_t>(sessionID >> shift));
  for (char c : psk) mix(static_cast<std::uint8_t>(c));
  return h;
}

}  // namespace velmora
