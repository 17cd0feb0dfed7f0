#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/PSCCRC32.hpp"

namespace velmora {
namespace {

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + 3) % 251);
  return bytes;
}

// Lengths around the folding widths of a vectorised checksum, and the two sizes of a file chunk;
// the values are those of zlib's crc32.
TEST(PSCCRC32, MatchesTheStandardChecksumAtEveryLength) {
  struct Case {
    std::size_t size;
    std::uint32_t crc;
  };
  const std::vector<Case> cases{{0, 0},           {1, 0x4b0bbe37},     {15, 0x7c619edc},  {16, 0x191f3d9f},
                                {17, 0x7ba75ee3}, {63, 0x03953ec2},    {64, 0x4b082b09},  {65, 0x3e2a1580},
                                {255, 0xd498a821}, {256, 0x13b76a8e},  {4095, 0x89affc85}, {32768, 0x0f9db054},
                                {32769, 0x3603bd36}, {100003, 0xe1282231}};
  for (const auto& c : cases) EXPECT_EQ(PSCCRC32::of(pattern(c.size)), c.crc) << c.size;
  EXPECT_EQ(PSCCRC32::of(asBytes(std::string_view("123456789"))), 0xcbf43926u);
  EXPECT_EQ(PSCCRC32::of(asBytes(std::string_view("The quick brown fox jumps over the lazy dog"))), 0x414fa339u);
}

// A transfer checks its bytes piece by piece: any split, also at odd offsets, gives the whole's value.
TEST(PSCCRC32, PiecesGiveTheChecksumOfTheWhole) {
  const Bytes whole = pattern(100003);
  for (std::size_t piece : {1u, 3u, 17u, 4096u, 32768u, 65537u}) {
    PSCCRC32 crc;
    for (std::size_t at = 0; at < whole.size(); at += piece)
      crc.update(ByteView(whole).subspan(at, std::min(piece, whole.size() - at)));
    EXPECT_EQ(crc.checksum(), 0xe1282231u) << piece;
  }
  PSCCRC32 empty;
  empty.update({});
  EXPECT_EQ(empty.value(), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace velmora
