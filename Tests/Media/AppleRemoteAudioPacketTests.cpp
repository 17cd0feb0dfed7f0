/*
 * Checks the parser for one audio body: a 32-bit number, a 16-bit payload length, a channel byte,
 * a reserved byte, then the Opus bytes. A table covers both sides of each limit.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Media/AppleRemoteAudioPacket.hpp"

namespace velmora {
namespace {

// The length field follows the real payload size unless a case overrides it: audioBody(10, 9)
// declares nine bytes and carries ten.
Bytes audioBody(std::size_t opus, std::optional<std::uint16_t> length = std::nullopt, std::uint8_t channels = 2,
                std::uint8_t reserved = 0) {
  ByteWriter w;
  w.u32(0x01020304).u16(length.value_or(static_cast<std::uint16_t>(opus))).u8(channels).u8(reserved);
  w.bytes(Bytes(opus, 0xFC));
  return w.take();
}

TEST(AppleRemoteAudioPacket, ParseTable) {
  struct Case {
    const char* name;
    Bytes body;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"one byte of opus, stereo", audioBody(1), true},
      {"8192 bytes, mono", audioBody(8192, std::nullopt, 1), true},
      {"8193 bytes", audioBody(8193), false},
      {"header only", audioBody(0), false},
      {"length one short", audioBody(10, 9), false},
      {"length one long", audioBody(10, 11), false},
      {"three channels", audioBody(10, std::nullopt, 3), false},
      {"no channels", audioBody(10, std::nullopt, 0), false},
      {"reserved byte set", audioBody(10, std::nullopt, 2, 1), false},
      {"seven bytes", Bytes(7, 0), false},
  };
  for (const auto& c : cases) {
    auto got = AppleRemoteAudioPacket::parse(c.body);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    // error() may only be read when parsing failed, hence the second condition.
    if (!c.valid && !got) {
      EXPECT_EQ(got.error(), AppleRemoteAudioError::malformed) << c.name;
    }
  }
  auto packet = AppleRemoteAudioPacket::parse(audioBody(3, std::nullopt, 1)).value();
  // Length and reserved byte are checked but not kept in the packet.
  EXPECT_EQ(packet, (AppleRemoteAudioPacket{0x01020304, 1, {0xFC, 0xFC, 0xFC}}));
}

}  // namespace
}  // namespace velmora
