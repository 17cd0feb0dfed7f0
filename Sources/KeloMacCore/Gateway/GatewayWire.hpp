#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <system_error>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayWireError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::GatewayWire {

// The longest line a connection reads or writes, line feed not counted.
inline constexpr std::size_t lineLimit = 1'048'576;
// Ceiling of the size estimate: a full line plus its line feed.
inline constexpr std::size_t boundLimit = lineLimit + 1;
inline constexpr std::size_t maxEventNameBytes = 128;
// Limits of the estimate: values in one message, nesting of `data`, members of one container.
inline constexpr std::size_t maxValues = 4096;
inline constexpr std::size_t maxDepth = 32;
inline constexpr std::size_t maxMembers = 4096;

// 1 to 128 bytes of well-formed UTF-8.
bool validEventName(std::string_view name) noexcept;

// One line: {"data":...,"event":"..."} and a line feed. Fails with a GatewayWireError
// (invalidEvent; oversizedFrame when the text, line feed not counted, exceeds `limit`) or
// the writer's JSONError (notFinite, invalidUTF8).
std::expected<Bytes, std::error_code> encode(const GatewayEvent& event, std::size_t limit = lineLimit);

// An upper bound of encode()'s output, line feed included, computed without writing the text;
// stops at the first limit crossed.
std::expected<std::size_t, GatewayWireError> queuedByteBound(const GatewayEvent& event);

}  // namespace velmora::GatewayWire
