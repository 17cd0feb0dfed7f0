/*
 * Converts bytes to lower-case hex and back. Encoding shares one template for plain and secret
 * output, while decoding is strict and gives nothing at the first bad digit.
 */
#include "KeloMacCore/Platform/Bytes.hpp"

#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

namespace {

// Writes straight into the chosen container, so a secret's hex never passes through an ordinary
// std::string. The byte 0xa7 becomes "a7".
template <class Out>
Out hexEncoded(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  Out out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(static_cast<typename Out::value_type>(kDigits[b >> 4]));
    out.push_back(static_cast<typename Out::value_type>(kDigits[b & 0x0f]));
  }
  return out;
}

}  // namespace

std::string hexEncode(ByteView bytes) { return hexEncoded<std::string>(bytes); }

SecretBytes hexEncodeSecret(ByteView bytes) { return hexEncoded<SecretBytes>(bytes); }

std::optional<Bytes> hexDecode(std::string_view hex) {
  // The even length also keeps hex[i + 1] in range below. Empty text decodes to empty Bytes, not
  // nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace velmora
