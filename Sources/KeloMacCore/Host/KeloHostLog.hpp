#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/PeerText.hpp"

namespace velmora::KeloHostLog {

inline constexpr std::string_view prefix = "Velmora host: ";
inline constexpr std::string_view category = "host";

// One plain host log line; `message` follows the prefix.
void write(std::string_view message);

// Peer text made safe for one log line.
using PeerText::escaped;

}  // namespace velmora::KeloHostLog
