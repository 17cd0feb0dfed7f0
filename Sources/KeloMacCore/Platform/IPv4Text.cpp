/*
 * Splits the text at its dots and checks every piece strictly; isDialableIPv4 adds one more
 * refusal on top of that parse.
 */
#include "KeloMacCore/Platform/IPv4Text.hpp"

namespace velmora {

std::optional<std::array<std::uint8_t, 4>> parseCanonicalIPv4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A count of 4 here means a fifth piece has begun, so this test also keeps numbers[count++] in
    // bounds. The three-character limit holds value to 999, so it cannot overflow.
    if (count == 4 || piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0')) {
      return std::nullopt;
    }
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    numbers[count++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return std::nullopt;
  return numbers;
}

bool isDialableIPv4(std::string_view text) noexcept {
  auto parsed = parseCanonicalIPv4(text);
  return parsed && *parsed != std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

}  // namespace velmora
