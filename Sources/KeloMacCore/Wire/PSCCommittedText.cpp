#include "KeloMacCore/Wire/PSCCommittedText.hpp"

#include <cstdint>

namespace velmora {

std::optional<std::size_t> PSCCommittedText::utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  std::size_t i = 0;
  const std::size_t n = utf8.size();
  while (i < n) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t minimum = 0;
    if (lead < 0x80) {
      ++units;
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
      return std::nullopt;
    }
    if (n - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    units += value >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

bool PSCCommittedText::isValid(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return false;
  const auto units = utf16Length(utf8);
  return units && *units >= 1 && *units <= maxUTF16Units;
}

}  // namespace velmora
