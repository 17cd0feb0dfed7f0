#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::PeerText {

// Text a peer or gateway chose, made safe for one log line or a published state: printable ASCII
// stays, "\" and every other byte become \xNN escapes, and the result is cut after `limit` input
// bytes with "..." appended.
std::string escaped(std::string_view peerText, std::size_t limit = 64);

}  // namespace velmora::PeerText
