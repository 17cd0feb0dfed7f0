/*
 * Builds the version text for the registration, replacing an absent or malformed version as a
 * whole with a fixed fallback, so only digits and dots ever follow the prefix.
 */
#include "KeloMacCore/Gateway/AppleApplicationVersion.hpp"

#include <algorithm>

#include "KeloMacCore/BuildInfo.hpp"

namespace velmora {

namespace {

// Three pieces of ten digits and two dots come to exactly 32 bytes.
constexpr std::size_t kMaxVersionBytes = 32;
constexpr std::size_t kMaxPieces = 3;
constexpr std::size_t kMaxPieceLength = 10;

bool isShortVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionBytes) return false;
  std::size_t pieces = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty check catches leading, doubled and trailing dots: for "1." start becomes 2, the
    // end of the text, and substr gives an empty piece.
    if (++pieces > kMaxPieces || piece.empty() || piece.size() > kMaxPieceLength) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string AppleApplicationVersion::registration(std::optional<std::string_view> shortVersion) {
  if (!shortVersion || !isShortVersion(*shortVersion)) return "apple-unknown";
  return "apple-" + std::string(*shortVersion);
}

std::string AppleApplicationVersion::registration() { return registration(buildinfo::kShortVersion); }

}  // namespace velmora
