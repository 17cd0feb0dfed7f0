/*
 * Builds and checks the fixed 16-byte hello that opens a punch socket. Validation does not parse
 * fields: it builds the hello the opposite role would send for the same token and compares the
 * bytes, so sender and checker share one layout.
 */
#include "KeloMacCore/Routes/TCPPunchWire.hpp"

#include <algorithm>

#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchToken.hpp"

namespace velmora {
namespace {

std::array<std::uint8_t, TCPPunchWire::helloSize> helloBytes(std::uint64_t token, TCPPunchRole role) {
  std::array<std::uint8_t, TCPPunchWire::helloSize> out{};
  // Low byte first, whatever the machine's byte order: the magic 0x52545031 goes out as 31 50 54
  // 52. The token follows in the same order at offsets 4 to 11.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(TCPPunchWire::helloMagic >> (8 * i));
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(token >> (8 * i));
  out[12] = static_cast<std::uint8_t>(role);
  out[13] = TCPPunchWire::capability;
  return out;
}

}  // namespace

std::uint64_t TCPPunchWire::token(std::uint32_t sessionID, std::string_view psk) { return tcpPunchToken(sessionID, psk); }

std::array<std::uint8_t, TCPPunchWire::helloSize> TCPPunchWire::hello(const TCPPunchSession& session) {
  return helloBytes(session.token, session.role);
}

std::expected<void, TCPPunchError> TCPPunchWire::validate(std::span<const std::uint8_t> bytes,
                                                          const TCPPunchSession& session) {
  if (bytes.size() != helloSize) return std::unexpected(TCPPunchError::wrongPeer);
  if (bytes[13] != capability) return std::unexpected(TCPPunchError::unsupportedCapability);
  // Tested before the full comparison, which would also fail on these bytes but report wrongPeer.
  if (bytes[14] != 0 || bytes[15] != 0) return std::unexpected(TCPPunchError::unsupportedCapability);
  // Expecting the opposite role also rejects a side's own hello when it is echoed back.
  const auto peerRole = session.role == TCPPunchRole::host ? TCPPunchRole::viewer : TCPPunchRole::host;
  if (!std::ranges::equal(bytes, helloBytes(session.token, peerRole))) return std::unexpected(TCPPunchError::wrongPeer);
  return {};
}

}  // namespace velmora
