#pragma once

// This device's own alias at the gateway: the change the application asks for, the management
// password's rules, and the local history of confirmed changes (its records and stored document),
// which only the application holds.
#include <string_view>

#include "KeloMacCore/Devices/OwnAliasHistory.hpp"

namespace velmora {

enum class KeloAliasOperation { set, release };

namespace KeloAliasPassword {

// 1 to 64 UTF-16 code units, at most 256 UTF-8 bytes, no NUL, line feed or carriage return.
bool valid(std::string_view password);

}  // namespace KeloAliasPassword

}  // namespace velmora
