/*
 * Makes, reads and prints 128-bit identifiers and hashes them. Text is handled one hex digit, or
 * nibble, at a time, high half of the byte first. parse() and format() share one rule for the
 * hyphen positions, so they agree on the layout.
 */
#include "KeloMacCore/Platform/UUID.hpp"

#include "KeloMacCore/Platform/SecureRandom.hpp"

namespace velmora {

namespace {

// Positions of the hyphens in the text form.
constexpr bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
constexpr std::size_t kTextLength = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<UUID, CryptoError> UUID::random() {
  Storage bytes{};
  if (auto filled = SecureRandom::fill(bytes); !filled) return std::unexpected(filled.error());
  // Only the top four bits change: 0xAB becomes 0x4B, so the third group of the text starts with
  // 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  Storage bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isHyphenAt(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // Even nibbles are the high half: "4B" sets 0x40, then ors in 0x0B. The 36 characters less 4
    // hyphens give 32 nibbles, which exactly fill the 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 == 0 ? value << 4 : value));
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::format(const char* digits) const {
  std::string out;
  out.reserve(kTextLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens fall on byte boundaries, after 4, 6, 8 and 10 bytes, so one test per byte is enough.
    if (out.size() < kTextLength && isHyphenAt(out.size())) out.push_back('-');
    out.push_back(digits[bytes_[i] >> 4]);
    out.push_back(digits[bytes_[i] & 0x0f]);
  }
  return out;
}

std::string UUID::string() const { return format("0123456789ABCDEF"); }
std::string UUID::lowercaseString() const { return format("0123456789abcdef"); }

}  // namespace velmora

std::size_t std::hash<velmora::UUID>::operator()(const velmora::UUID& uuid) const noexcept {
  // The bytes are already uniformly random for version 4; fold them into one word.
  std::size_t h = 0;
  for (auto b : uuid.bytes()) h = h * 131 + b;
  return h;
}
