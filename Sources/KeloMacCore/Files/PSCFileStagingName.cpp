/*
 * Builds the temporary names an item carries during a transfer, and recognises them again by
 * prefix and suffix alone.
 */
#include "KeloMacCore/Files/PSCFileStagingName.hpp"

namespace velmora {

std::string PSCFileStagingName::file(const UUID& id) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = ".velmora-";
  unsigned buffer = 0;
  int bits = 0;
  for (auto byte : id.bytes()) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // A UUID's 128 bits make 25 groups of five with 3 left over, which are shifted up to fill
  // character 26.
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out + ".part";
}

std::string PSCFileStagingName::tree(const UUID& id) { return ".velmora-tree-" + id.lowercaseString() + ".part"; }

bool PSCFileStagingName::isStaging(std::string_view name) {
  return name.starts_with(".velmora-") && name.ends_with(".part");
}

}  // namespace velmora
