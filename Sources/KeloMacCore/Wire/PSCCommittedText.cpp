/*
 * Measures text in UTF-16 code units while it is still UTF-8, and decides by that length whether
 * it is acceptable.
 */
#include "KeloMacCore/Wire/PSCCommittedText.hpp"

#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

std::optional<std::size_t> PSCCommittedText::utf16Length(std::string_view utf8) {
  if (!PSCUnicode::isValidUTF8(utf8)) return std::nullopt;
  std::size_t units = 0;
  PSCUnicode::everyScalar(utf8, [&units](char32_t scalar) {
    // Scalars from U+10000 up take a surrogate pair, so "a" followed by U+1F600 counts 3.
    units += scalar >= 0x10000 ? 2 : 1;
    return true;
  });
  return units;
}

bool PSCCommittedText::isValid(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return false;
  const auto units = utf16Length(utf8);
  return units && *units >= 1 && *units <= maxUTF16Units;
}

}  // namespace velmora
