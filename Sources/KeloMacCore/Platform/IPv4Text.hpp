#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

// Exactly four dot-separated decimal pieces, each non-empty, without a leading zero (unless it is
// "0") and at most 255; anything else, IPv6 and host names included, is nullopt.
std::optional<std::array<std::uint8_t, 4>> parseCanonicalIPv4(std::string_view text) noexcept;

// An address a peer may announce for dialing: canonical IPv4 text, never the unspecified 0.0.0.0.
bool isDialableIPv4(std::string_view text) noexcept;

}  // namespace velmora
