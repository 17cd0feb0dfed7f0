#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "KeloMacCore/Wire/PSCClipboardContent.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"

namespace velmora {

// What the clipboard channel accepts, for the application's clipboard adapters: they check what
// they read before it is offered and what they received before it is written.
namespace KeloClipboardRules {

inline constexpr std::size_t maxText = 102400;           // UTF-8 bytes
inline constexpr std::size_t maxPNG = 5242880;           // bytes
inline constexpr std::size_t minPNG = 33;                // signature and IHDR
inline constexpr std::uint32_t maxImageSide = 8192;      // pixels
inline constexpr std::uint64_t maxImagePixels = 16777216;

// The checks of sending `content`: its length, UTF-8 without NUL, and a PNG's chunks and bounded
// decode.
std::expected<void, PSCDataError> check(const PSCClipboardContent& content);

// The file wire's checks of one file name, for the last component of a file copied on this
// computer: a name the peer would refuse is refused before it is offered.
std::expected<void, PSCDataError> checkFileName(std::string_view name);

}  // namespace KeloClipboardRules

}  // namespace velmora
