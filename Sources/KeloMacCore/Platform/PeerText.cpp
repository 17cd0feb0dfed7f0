/*
 * Turns peer-supplied bytes into printable ASCII, writing the backslash and all bytes outside 0x20
 * to 0x7e as hex escapes.
 */
#include "KeloMacCore/Platform/PeerText.hpp"

namespace velmora::PeerText {

std::string escaped(std::string_view peerText, std::size_t limit) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The limit counts input bytes, so the output can reach four times that, plus the three dots.
  const std::size_t take = peerText.size() < limit ? peerText.size() : limit;
  for (std::size_t i = 0; i < take; ++i) {
    const auto byte = static_cast<unsigned char>(peerText[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      out += "\\x";
      out.push_back(digits[byte >> 4]);
      out.push_back(digits[byte & 0xf]);
    }
  }
  if (take < peerText.size()) out += "...";
  return out;
}

}  // namespace velmora::PeerText
