#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmora {

// The rule both ends apply to composed text sent as one input packet: valid UTF-8 of
// 1 to 2,048 UTF-16 code units, without U+0000.
struct PSCCommittedText {
  PSCCommittedText() = delete;

  static constexpr std::size_t maxUTF16Units = 2048;
  static constexpr std::size_t maxUTF8Bytes = 8192;

  // UTF-16 code units of strict UTF-8 (no overlong forms, surrogates or values past
  // U+10FFFF); nullopt when the bytes are not UTF-8.
  static std::optional<std::size_t> utf16Length(std::string_view utf8);

  static bool isValid(std::string_view utf8);
};

}  // namespace velmora
