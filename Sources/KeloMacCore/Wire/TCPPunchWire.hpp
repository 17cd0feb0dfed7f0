#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// Byte-level pieces of route DP that both roles must compute identically.
struct TCPPunchWire {
  TCPPunchWire() = delete;

  // 64-bit FNV-1a from the system's own offset basis over the session id (least significant byte
  // first) and then the PSK text's bytes, with nothing between them. Both sides derive it apart; a
  // match shows the peer knows the session's PSK.
  static std::uint64_t token(std::uint32_t sessionID, std::string_view psk);
};

}  // namespace velmora
