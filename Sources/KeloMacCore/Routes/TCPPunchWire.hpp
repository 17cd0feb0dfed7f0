#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

struct TCPPunchSession;

// Byte-level pieces of route DP that both roles must compute identically.
struct TCPPunchWire {
  TCPPunchWire() = delete;

  static constexpr std::size_t helloSize = 16;
  static constexpr std::uint32_t helloMagic = 0x52545031;
  static constexpr std::uint8_t capability = 0x4F;
  static constexpr std::uint8_t nominationByte = 0x4E;
  static constexpr std::uint8_t acceptanceByte = 0x41;

  // The punch token (tcpPunchToken).
  static std::uint64_t token(std::uint32_t sessionID, std::string_view psk);

  // The 16 bytes each side sends first on every connected punch socket: magic, token, own role,
  // capability, two reserved zero bytes.
  static std::array<std::uint8_t, helloSize> hello(const TCPPunchSession& session);

  // Checks the peer's hello against the local session: the length (wrongPeer), then the
  // capability and reserved bytes (unsupportedCapability), then magic, token and the opposite
  // role (wrongPeer).
  static std::expected<void, TCPPunchError> validate(std::span<const std::uint8_t> bytes,
                                                     const TCPPunchSession& session);
};

}  // namespace velmora
