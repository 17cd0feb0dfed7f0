#pragma once

#include <string>
#include <string_view>

#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora::KeloPasswordProof {

// The PSK of a connection password: "" for an empty password, else the 64 lower-case hex digits
// of the SHA-256 of its UTF-8 bytes.
std::string pskHex(std::string_view password);
// The same text in a wiping buffer, for PSKs that are kept.
SecretBytes pskSecret(std::string_view password);

// Exactly 64 bytes, each 0-9 or a-f.
bool isPSK(std::string_view text) noexcept;

}  // namespace velmora::KeloPasswordProof
