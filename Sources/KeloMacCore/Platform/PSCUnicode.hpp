#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The few Unicode operations the file and clipboard rules need, backed by ICU so that no ICU type
// reaches a header. Every function except isValidUTF8 expects valid UTF-8.
struct PSCUnicode {
  // Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
  static bool isValidUTF8(std::string_view text);

  // Calls visit(scalar) for every scalar until it returns false; false when stopped early.
  template <typename Visit>
  static bool everyScalar(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    while (i < text.size()) {
      char32_t scalar = next(text, i);
      if (!visit(scalar)) return false;
    }
    return true;
  }

  // Canonical composition (NFC).
  static std::string nfc(std::string_view text);
  // Full case folding, independent of the user's locale.
  static std::string caseFold(std::string_view text);
  // The name two file names collide under: NFC, then case-folded.
  static std::string folded(std::string_view text) { return caseFold(nfc(text)); }
  // Full upper-casing under the root locale.
  static std::string upper(std::string_view text);
  // True when every scalar is white space or a line break (true for the empty text).
  static bool isBlank(std::string_view text);

 private:
  static std::optional<char32_t> decode(std::string_view text, std::size_t& index);
  static char32_t next(std::string_view text, std::size_t& index);
};

}  // namespace velmora
