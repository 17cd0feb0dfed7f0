#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora::test {

// Bytes from lower-case hex written in a test (published vectors, fixtures).
inline Bytes unhex(std::string_view hex) {
  auto bytes = hexDecode(hex);
  if (!bytes) ADD_FAILURE() << "bad hex literal in test: " << hex;
  return bytes.value_or(Bytes{});
}

inline Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

}  // namespace velmora::test
