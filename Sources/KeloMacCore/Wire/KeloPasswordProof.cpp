/*
 * Derives the hex PSK text from a connection password and recognises text of that form.
 */
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"

namespace velmora::KeloPasswordProof {

SecretBytes pskSecret(std::string_view password) {
  if (password.empty()) return {};
  Digest256 digest = sha256(asBytes(password));
  SecretBytes psk = hexEncodeSecret(ByteView(digest.data(), digest.size()));
  // The raw digest is the PSK in another encoding, so the stack copy is wiped once the hex text
  // exists.
  secureZero(digest.data(), digest.size());
  return psk;
}

std::string pskHex(std::string_view password) { return std::string(asText(pskSecret(password))); }

bool isPSK(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace velmora::KeloPasswordProof
