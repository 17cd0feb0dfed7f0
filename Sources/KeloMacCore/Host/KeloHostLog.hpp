#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::KeloHostLog {

inline constexpr std::string_view prefix = "Velmora host: ";
inline constexpr std::string_view category = "host";

// One plain host log line; `message` follows the prefix.
void write(std::string_view message);

// Peer text made safe for one log line: printable ASCII stays, "\" and every other byte become
// \xNN escapes, and the result is cut after `limit` input bytes with "..." appended.
std::string escaped(std::string_view peerText, std::size_t limit = 64);

}  // namespace velmora::KeloHostLog
