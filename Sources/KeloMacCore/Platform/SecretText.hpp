#pragma once

#include <string>

#include "KeloMacCore/Platform/SecretBytes.hpp"

namespace velmora {

// Wipes a secret held as text (its whole buffer, the short-string one included) and empties it.
inline void wipeSecret(std::string& text) {
  secureZero(text.data(), text.capacity());
  text.clear();
}

}  // namespace velmora
