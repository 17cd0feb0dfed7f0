/*
 * Checks the messages a viewer sends and the ones it reads. The builder tests compare bytes with
 * fixed vectors or probe the edges of the accepted ranges; the reader tests assemble bodies with
 * ByteWriter and parse them. Builders such as hello, stream and display take an options value that
 * PSCViewerOptions::make has already checked, so the options helper supplies a valid one to the
 * tests that need it. Several limits are pinned by rows on both sides of them, so moving a limit
 * means changing such a pair together.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/HexBytes.hpp"

namespace velmora {
namespace {

// Vectors as they are usually written: upper-case hex with spaces.
Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text) {
    // Spaces are dropped wherever they stand, so a vector can be grouped by byte or by 32-bit
    // field. The cast to unsigned char is needed because tolower is undefined for a negative char.
    if (c != ' ') compact.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return test::unhex(compact);
}

// The fixed arguments are quality 2, encoder 0 and bitrate 8. value() throws when make refuses, so
// the defaults have to stay within the ranges tested below.
PSCViewerOptions options(std::uint8_t codec = 1, std::uint8_t fps = 60) {
  return PSCViewerOptions::make(codec, fps, 2, 0, 8).value();
}

TEST(PSCViewerOptions, ValidRangesOnly) {
  struct Case {
    std::uint8_t codec, fps, quality, encoder;
    std::uint16_t bitrate;
    bool valid;
  };
  // Frame rates are not a plain range: 20 and 45 pass while 25 and 50, on either side of 45, do
  // not. The other limits show as pairs: quality 3 passes and 4 fails, encoder 4 passes and 5
  // fails, bitrate 1 and 100 pass while 0 and 101 fail.
  const std::vector<Case> cases = {
      {0, 45, 0, 0, 1, true},   {1, 20, 3, 4, 100, true}, {0, 25, 0, 0, 8, false}, {0, 50, 0, 0, 8, false},
      {0, 0, 0, 0, 8, false},   {2, 30, 0, 0, 8, false},  {0, 30, 4, 0, 8, false}, {0, 30, 0, 5, 8, false},
      {0, 30, 0, 0, 0, false},  {0, 30, 0, 0, 101, false},
  };
  for (const auto& c : cases) {
    auto got = PSCViewerOptions::make(c.codec, c.fps, c.quality, c.encoder, c.bitrate);
    EXPECT_EQ(got.has_value(), c.valid) << int(c.codec) << " " << int(c.fps) << " " << c.bitrate;
    if (!c.valid) {
      EXPECT_EQ(got.error(), PSCViewerWireError::invalidOptions);
    }
  }
}

TEST(PSCViewerWireBodies, KnownByteVectors) {
  // Numbers are little-endian. 123456789 is 0x075BCD15 and appears twice as 15 CD 5B 07, the
  // attempt 7 follows as 07 00 00 00, and the body ends with 1280 (0x0500) as 00 05 and 720
  // (0x02D0) as D0 02.
  EXPECT_EQ(PSCViewerWire::hello(123456789, 7, options(), 1280, 720).value(),
            hex("01 03 00 00 15 CD 5B 07 15 CD 5B 07 07 00 00 00 01 3C 02 00 08 00 00 05 D0 02"));
  EXPECT_EQ(PSCViewerWire::ready(0x01020304).value(), hex("03 00 00 00 04 03 02 01"));
  // Usage 4 and modifiers 2 take two bytes apiece after the leading 05, and the final byte is the
  // pressed state.
  EXPECT_EQ(PSCViewerWire::key(4, true, 2).value(), hex("05 04 00 02 00 01"));
  EXPECT_EQ(PSCViewerWire::mouse(100, 200, true).value(), hex("0A 01 64 00 C8 00"));
  // Frame rate before codec, unlike the hello.
  EXPECT_EQ(PSCViewerWire::stream(options(1, 60), 1280, 720).value(), hex("00 05 D0 02 3C 01 02 00 00 00 08 00"));
  EXPECT_EQ(PSCViewerWire::keyframeRequest(), Bytes(4, 0));
  EXPECT_EQ(PSCViewerWire::hostActionRequest(9, 3, 7).value(), hex("01000000 09000000 03000000 07000000"));
  // Wheel steps are signed 16-bit values, so -1 is sent as FF FF.
  EXPECT_EQ(PSCViewerWire::wheel(-1, 2), hex("08 FF FF 02 00"));
  EXPECT_EQ(PSCViewerWire::button(1, true, 10, 20).value(), hex("09 01 01 0A 00 14 00"));
}

TEST(PSCViewerWireBodies, RefusalTable) {
  using E = PSCViewerWireError;
  struct Case {
    const char* name;
    std::expected<Bytes, E> result;
    std::optional<E> error;
  };
  const auto o = options();
  // The builders run while this table is being filled, and the loop below merely compares stored
  // results. Some rows also fix the order of checks: client 0 with a 1x1 size must report
  // invalidInput, so the identifiers are examined before the size. Mouse rows show that a negative
  // position is fine as a relative movement but not as an absolute one, while 40000 exceeds the
  // signed 16-bit maximum of 32767 and fails in both modes. The NUL row passes an explicit length,
  // since a string_view made from the bare literal would stop before the NUL.
  const std::vector<Case> cases = {
      {"hello width 15", PSCViewerWire::hello(1, 1, o, 15, 720), E::invalidSize},
      {"hello width 7681", PSCViewerWire::hello(1, 1, o, 7681, 720), E::invalidSize},
      {"hello 7680x4320", PSCViewerWire::hello(1, 1, o, 7680, 4320), std::nullopt},
      {"hello client 0 with a bad size", PSCViewerWire::hello(0, 1, o, 1, 1), E::invalidInput},
      {"hello attempt 0", PSCViewerWire::hello(1, 0, o, 1280, 720), E::invalidInput},
      {"ready epoch 0", PSCViewerWire::ready(0), E::invalidInput},
      {"stream height 4321", PSCViewerWire::stream(o, 1280, 4321), E::invalidSize},
      {"display 3 of 3", PSCViewerWire::display(3, 3, o, 1280, 720), E::invalidOptions},
      {"display 0 of 256", PSCViewerWire::display(0, 256, o, 1280, 720), E::invalidOptions},
      {"display -1 of 2", PSCViewerWire::display(-1, 2, o, 1280, 720), E::invalidOptions},
      {"display bad size", PSCViewerWire::display(0, 1, o, 1280, 15), E::invalidSize},
      {"key usage 256", PSCViewerWire::key(256, true, 0), E::invalidInput},
      {"key usage 298", PSCViewerWire::key(298, true, 0), std::nullopt},
      {"key usage 299", PSCViewerWire::key(299, false, 0), std::nullopt},
      {"key usage 300", PSCViewerWire::key(300, false, 0), E::invalidInput},
      {"key modifiers 0x0004", PSCViewerWire::key(4, true, 0x0004), E::invalidInput},
      {"key modifiers 0x0003", PSCViewerWire::key(4, true, 0x0003), std::nullopt},
      {"relative mouse -5,3", PSCViewerWire::mouse(-5, 3, false), std::nullopt},
      {"absolute mouse -5,3", PSCViewerWire::mouse(-5, 3, true), E::invalidInput},
      {"relative mouse x 40000", PSCViewerWire::mouse(40000, 3, false), E::invalidInput},
      {"absolute mouse x 40000", PSCViewerWire::mouse(40000, 3, true), E::invalidInput},
      {"button 0", PSCViewerWire::button(0, true, 1, 1), E::invalidInput},
      {"button 4", PSCViewerWire::button(4, true, 1, 1), E::invalidInput},
      {"button x 32768", PSCViewerWire::button(1, true, 32768, 1), E::invalidInput},
      {"button y -1", PSCViewerWire::button(1, true, 1, -1), E::invalidInput},
      {"empty text", PSCViewerWire::committedText(""), E::invalidText},
      {"text 2048 units", PSCViewerWire::committedText(std::string(2048, 'x')), std::nullopt},
      {"text 2049 units", PSCViewerWire::committedText(std::string(2049, 'x')), E::invalidText},
      {"text with NUL", PSCViewerWire::committedText(std::string_view("a\0", 2)), E::invalidText},
      {"host action request 0", PSCViewerWire::hostActionRequest(1, 0, 6), E::invalidInput},
  };
  for (const auto& c : cases) {
    if (c.error) {
      // The assertion has to come first: reading error() from an expected that holds a value is
      // undefined.
      ASSERT_FALSE(c.result.has_value()) << c.name;
      EXPECT_EQ(c.result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(c.result.has_value()) << c.name;
    }
  }
  // Display indexes count from zero, so 2 is the last valid one of 3. It is found in byte 8 of the
  // body.
  const auto chosen = PSCViewerWire::display(2, 3, o, 1280, 720).value();
  EXPECT_EQ(chosen[8], 2);
  EXPECT_EQ(chosen[9], 1);
}

TEST(PSCViewerWireBodies, SendableInputKindsAndLengths) {
  EXPECT_TRUE(PSCViewerWire::isSendableInput(PSCViewerWire::key(4, true, 0).value()));
  EXPECT_TRUE(PSCViewerWire::isSendableInput(Bytes{0x41, 0}));
  EXPECT_FALSE(PSCViewerWire::isSendableInput(Bytes{5}));
  EXPECT_FALSE(PSCViewerWire::isSendableInput(Bytes{6, 0, 0}));
  // Both long bodies start with 0x41, so length alone separates them: 8195 bytes is still sendable
  // and 8196 is not.
  EXPECT_FALSE(PSCViewerWire::isSendableInput(Bytes(8196, 0x41)));
  EXPECT_TRUE(PSCViewerWire::isSendableInput(Bytes(8195, 0x41)));
}

// Produces 51 bytes: four 32-bit sizes (16), three single bytes, two 16-bit values (4), a 16-byte
// name and 12 zeros. The second pair of sizes is twice the first. A short name is padded with
// zeros and a longer one would be cut, which keeps the total fixed.
Bytes streamInfoBody(std::uint32_t width, std::uint32_t height, std::uint8_t codec, std::uint8_t display,
                     std::uint8_t count, Bytes name) {
  ByteWriter w;
  w.u32(width).u32(height).u32(width * 2).u32(height * 2).u8(codec).u8(display).u8(count).u16(144).u16(0);
  name.resize(16, 0);
  w.bytes(name).bytes(Bytes(12, 0));
  return w.take();
}

TEST(PSCViewerWireReaders, StreamInformationTable) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::string> encoder;  // nullopt: refused
  };
  const Bytes sixteen = toBytes("ABCDEFGHIJKLMNOP");
  // Starts from a valid 51-byte body and cuts or pads it, so the 50- and 52-byte rows are wrong in
  // length and nothing else.
  auto sized = [](std::size_t n) {
    auto b = streamInfoBody(1280, 720, 0, 0, 1, toBytes("x"));
    b.resize(n, 0);
    return b;
  };
  // A 16-character name fills its field with no terminating zero and must still be read whole. A
  // non-ASCII name does not refuse the message; it gives an empty encoder. The last row uses
  // height 2161 because the helper doubles it to 4322.
  const std::vector<Case> cases = {
      {"plain", streamInfoBody(1280, 720, 1, 0, 1, toBytes("libx265")), "libx265"},
      {"16-character name", streamInfoBody(1280, 720, 0, 1, 2, sixteen), "ABCDEFGHIJKLMNOP"},
      {"non-ASCII name", streamInfoBody(1280, 720, 0, 0, 1, {'a', 0xC3, 0xA9}), ""},
      {"50 bytes", sized(50), std::nullopt},
      {"52 bytes", sized(52), std::nullopt},
      {"display 1 of 1", streamInfoBody(1280, 720, 0, 1, 1, {}), std::nullopt},
      {"count 0", streamInfoBody(1280, 720, 0, 0, 0, {}), std::nullopt},
      {"codec 2", streamInfoBody(1280, 720, 2, 0, 1, {}), std::nullopt},
      {"width 0", streamInfoBody(0, 720, 0, 0, 1, {}), std::nullopt},
      {"capture height 4322", streamInfoBody(1280, 2161, 0, 0, 1, {}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = PSCViewerWire::streamInfo(c.body);
    if (!c.encoder) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), PSCViewerWireError::invalidMessage) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->encoder, *c.encoder) << c.name;
    }
  }
  auto info = PSCViewerWire::streamInfo(streamInfoBody(1280, 720, 1, 0, 1, toBytes("libx265"))).value();
  EXPECT_EQ(info, (PSCStreamInfo{1280, 720, 2560, 1440, 1, 0, 1, 144, "libx265"}));
}

TEST(PSCViewerWireReaders, PermissionTable) {
  auto body = [](std::uint32_t version, std::uint32_t epoch, std::uint32_t mask, std::uint32_t revision) {
    ByteWriter w;
    w.u32(version).u32(epoch).u32(mask).u32(revision);
    return w.take();
  };
  EXPECT_EQ(PSCViewerWire::permission(body(1, 7, 0x17, 9), 7).value(), (PSCViewerWire::Permission{0x17, 9}));
  EXPECT_EQ(PSCViewerWire::permission(body(1, 7, 0xFF, 0), 7).value(), (PSCViewerWire::Permission{0xFF, 0}));
  // The first three bodies differ from an accepted one in a single field: version 2, epoch 8 where
  // 7 is expected, and mask 256, one above the largest accepted value 0xFF. The last two miss the
  // 16-byte length by one.
  for (const auto& bad : {body(2, 7, 1, 1), body(1, 8, 1, 1), body(1, 7, 256, 1), Bytes(15, 0), Bytes(17, 0)}) {
    EXPECT_EQ(PSCViewerWire::permission(bad, 7).error(), PSCViewerWireError::invalidMessage);
  }
}

TEST(PSCViewerWireReaders, HostActionResultNeedsExactlyTwentyBytes) {
  ByteWriter w;
  // The first two words hold arbitrary values and do not appear in the result, which starts with
  // the third word.
  w.u32(0xDEAD).u32(0xBEEF).u32(5).u32(7).u32(1167);
  const Bytes body = w.take();
  EXPECT_EQ(PSCViewerWire::hostActionResult(body).value(), (PSCViewerWire::HostActionResult{5, 7, 1167}));
  EXPECT_FALSE(PSCViewerWire::hostActionResult(ByteView(body).first(19)).has_value());
  Bytes longer = body;
  longer.push_back(0);
  EXPECT_FALSE(PSCViewerWire::hostActionResult(longer).has_value());
}

}  // namespace
}  // namespace velmora
