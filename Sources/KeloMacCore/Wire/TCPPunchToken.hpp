#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// 64-bit FNV-1a from the system's own offset basis over the session id (least significant byte
// first) and then the PSK text's bytes, with nothing between them. Both sides derive it apart; a
// match shows the peer knows the session's PSK.
std::uint64_t tcpPunchToken(std::uint32_t sessionID, std::string_view psk);

}  // namespace velmora
