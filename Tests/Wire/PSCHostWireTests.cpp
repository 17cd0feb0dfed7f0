/*
 * Checks the host's half of the message bodies against the viewer's half: bodies written by the
 * viewer code go through the host's readers, and bodies the host writes come back through the
 * viewer's readers. Field order and offsets are thus tested as an agreement between both ends.
 * Hand-built bodies add zero and out-of-range fields, and the refusal tables vary one good message
 * or its arguments, so that an expected error can be tied to a single detail.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t kViewer = 123456789;
constexpr std::uint32_t kAttempt = 7;

PSCViewerOptions options(std::uint8_t codec = 1, std::uint8_t fps = 60) {
  return PSCViewerOptions::make(codec, fps, 2, 0, 8).value();
}

// The capture size comes first and the encoded size second. Because they differ, a writer that
// mixes them up fails the round trips below.
AppleHostVideoPlan plan(std::uint8_t codec = 1) { return {2560, 1440, 1280, 720, options(codec)}; }

// Builds a 26-byte hello without the viewer's writer. The edits in the refusal table rely on its
// offsets: the two codes start at 4 and 8, the attempt at 12, codec, fps, quality and encoder sit
// at 16 to 19, and bitrate, width and height follow as 16-bit values at 20, 22 and 24.
Bytes helloBody(std::uint8_t codec, std::uint8_t fps, std::uint8_t quality, std::uint8_t encoder,
                std::uint16_t bitrate, std::uint16_t width, std::uint16_t height) {
  ByteWriter w;
  w.u8(1).u8(3).u16(0).u32(kViewer).u32(kViewer).u32(kAttempt);
  w.u8(codec).u8(fps).u8(quality).u8(encoder).u16(bitrate).u16(width).u16(height);
  return w.take();
}

PSCTCPMessage control(std::uint8_t type, Bytes body, std::uint16_t flags = 0, std::uint8_t channel = 0) {
  return {type, channel, flags, 1, std::move(body)};
}

TEST(PSCHostWireHello, ReadsWhatTheViewerWrites) {
  auto body = PSCViewerWire::hello(kViewer, kAttempt, options(), 1920, 1080).value();
  auto hello = PSCHostWire::hello(control(0x01, body), kViewer, kAttempt);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(*hello, (PSCHostWire::Hello{options(), 1920, 1080}));
}

TEST(PSCHostWireHello, ZeroFieldsTakeTheDefaults) {
  // Zero asks for the default and is not an out-of-range value: the same width field refuses 15 in
  // the table below.
  auto hello = PSCHostWire::hello(control(0x01, helloBody(0, 0, 2, 0, 0, 0, 0)), kViewer, kAttempt);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->options.fps(), 30);
  EXPECT_EQ(hello->options.bitrate(), 8);
  EXPECT_EQ(hello->width, 1280);
  EXPECT_EQ(hello->height, 720);
}

TEST(PSCHostWireHello, RefusalTable) {
  using E = PSCHostWire::HelloError;
  // Two error families share one type: wrong identity, framing or size gives invalidHello, while
  // an unsupported option keeps the viewer wire's own error.
  const E hello = PSCHostWireError::invalidHello;
  const E opts = PSCViewerWireError::invalidOptions;
  // Edits a fresh copy, so rows do not affect one another. For example, changed(8, 0x16) raises
  // the low byte of the second code from 0x15, giving 123456790: still nine digits, but no longer
  // equal to the first code.
  auto changed = [](std::size_t at, std::uint8_t value) {
    auto b = helloBody(1, 60, 2, 0, 8, 1280, 720);
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    PSCTCPMessage message;
    std::uint32_t viewer;
    std::uint32_t attempt;
    E error;
  };
  const auto good = helloBody(1, 60, 2, 0, 8, 1280, 720);
  const std::vector<Case> cases = {
      {"viewer code too small", control(0x01, good), 99'999'999, kAttempt, hello},
      {"viewer code too large", control(0x01, good), 1'000'000'000, kAttempt, hello},
      {"attempt 0", control(0x01, good), kViewer, 0, hello},
      {"other attempt", control(0x01, good), kViewer, 8, hello},
      {"second code differs", control(0x01, changed(8, 0x16)), kViewer, kAttempt, hello},
      {"first code differs", control(0x01, changed(4, 0x16)), kViewer, kAttempt, hello},
      {"25 bytes", control(0x01, Bytes(good.begin(), good.end() - 1)), kViewer, kAttempt, hello},
      {"flags 1", control(0x01, good, 1), kViewer, kAttempt, hello},
      {"channel 3", control(0x01, good, 0, 3), kViewer, kAttempt, hello},
      {"kind 2", control(0x01, changed(0, 2)), kViewer, kAttempt, hello},
      {"revision 1", control(0x01, changed(1, 1)), kViewer, kAttempt, hello},
      {"codec 2", control(0x01, changed(16, 2)), kViewer, kAttempt, opts},
      {"fps 25", control(0x01, changed(17, 25)), kViewer, kAttempt, opts},
      {"quality 4", control(0x01, changed(18, 4)), kViewer, kAttempt, opts},
      {"encoder 5", control(0x01, changed(19, 5)), kViewer, kAttempt, opts},
      {"bitrate 101", control(0x01, helloBody(1, 60, 2, 0, 101, 1280, 720)), kViewer, kAttempt, opts},
      {"width 15", control(0x01, helloBody(1, 60, 2, 0, 8, 15, 720)), kViewer, kAttempt, hello},
      {"width 7681", control(0x01, helloBody(1, 60, 2, 0, 8, 7681, 720)), kViewer, kAttempt, hello},
      {"height 4321", control(0x01, helloBody(1, 60, 2, 0, 8, 1280, 4321)), kViewer, kAttempt, hello},
  };
  for (const auto& c : cases) {
    auto got = PSCHostWire::hello(c.message, c.viewer, c.attempt);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name << ": " << toString(got.error());
  }
}

TEST(PSCHostWireReady, AcceptsOnlyTheExactReadyForTheEpoch) {
  const auto body = PSCViewerWire::ready(0x01020304).value();
  EXPECT_TRUE(PSCHostWire::ready(control(0x03, body), 0x01020304).has_value());
  EXPECT_FALSE(PSCHostWire::ready(control(0x03, body), 0x01020305).has_value());
  EXPECT_FALSE(PSCHostWire::ready(control(0x03, body, 1), 0x01020304).has_value());
  // Epoch 0 is refused even though body and argument agree on it.
  EXPECT_FALSE(PSCHostWire::ready(control(0x03, {3, 0, 0, 0, 0, 0, 0, 0}), 0).has_value());
  // The epoch is right here, stored low byte first; the nonzero fourth byte causes the refusal.
  EXPECT_FALSE(PSCHostWire::ready(control(0x03, {3, 0, 0, 1, 4, 3, 2, 1}), 0x01020304).has_value());
  EXPECT_FALSE(PSCHostWire::ready(control(0x02, body), 0x01020304).has_value());
}

TEST(PSCHostWireStreamConfiguration, ReadsFrameRateBeforeCodec) {
  // The frame rate sits at offset 4 and the codec at 5, the reverse of the hello. Codec 1 with
  // rate 45 exposes a swap, which would read as codec 45 at 1 frame per second.
  auto body = PSCViewerWire::display(2, 3, options(1, 45), 1600, 900).value();
  auto config = PSCHostWire::streamConfiguration(control(0x22, body));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, (PSCHostWire::Configuration{options(1, 45), 1600, 900, 2, 1}));
}

TEST(PSCHostWireStreamConfiguration, RefusalTable) {
  // Overwrites one byte of a valid 12-byte body: 4 is the frame rate, 5 the codec, 8 the display
  // index and 9 the action.
  auto body = [](std::size_t at, std::uint8_t value) {
    auto b = PSCViewerWire::stream(options(), 1280, 720).value();
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    PSCTCPMessage message;
    // Empty means that the row must be accepted.
    std::optional<PSCViewerWireError> error;
  };
  const std::vector<Case> cases = {
      {"display index 200 is the catalog's to judge", control(0x22, body(8, 200)), std::nullopt},
      {"action 2", control(0x22, body(9, 2)), std::nullopt},
      {"action 3", control(0x22, body(9, 3)), PSCViewerWireError::invalidMessage},
      {"flags 1", control(0x22, body(9, 0), 1), PSCViewerWireError::invalidMessage},
      {"11 bytes", control(0x22, Bytes(11)), PSCViewerWireError::invalidMessage},
      {"fps 50", control(0x22, body(4, 50)), PSCViewerWireError::invalidOptions},
      {"codec 2", control(0x22, body(5, 2)), PSCViewerWireError::invalidOptions},
  };
  for (const auto& c : cases) {
    auto got = PSCHostWire::streamConfiguration(c.message);
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    }
  }
  // Width 15 needs both bytes: 0x000F.
  auto narrow = PSCViewerWire::stream(options(), 1280, 720).value();
  // 1280 is 0x0500, stored as 00 05. Changing only the low byte would give 0x050F, or 1295, an
  // ordinary width, so the high byte is cleared too.
  narrow[0] = 15;
  narrow[1] = 0;
  EXPECT_EQ(PSCHostWire::streamConfiguration(control(0x22, narrow)).error(), PSCViewerWireError::invalidMessage);
  // Twelve zeros pass, so the 11-byte row above fails on its length alone.
  auto defaults = PSCHostWire::streamConfiguration(control(0x22, Bytes(12, 0)));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->width, 1280);
  EXPECT_EQ(defaults->options.fps(), 30);
}

TEST(PSCHostWireWrites, WelcomeRoundTripsThroughTheViewerReader) {
  EXPECT_EQ(PSCHostWire::welcome(0, plan()).error(), PSCHostWireError::invalidReady);
  auto body = PSCHostWire::welcome(42, plan()).value();
  ASSERT_EQ(body.size(), 28u);
  EXPECT_EQ(body[1], 3);
  // The body is wrapped in a type 0x02 message on channel 0 because this reader checks the
  // envelope as well.
  auto welcome = PSCTCPWire::welcome({0x02, 0, 0, 0, body});
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(*welcome, (PSCTCPWire::Welcome{42, 1280, 720, 1, 2560, 1440}));
}

TEST(PSCHostWireWrites, StreamInfoRangesAndLayout) {
  // The first two rows have a scale out of range, the third has no displays, and the last asks for
  // index 2 of 2, where the highest index is 1.
  for (auto [display, displays, scale] : std::vector<std::tuple<int, int, int>>{{0, 1, 49}, {0, 1, 401}, {0, 0, 100}, {2, 2, 100}}) {
    EXPECT_EQ(PSCHostWire::streamInfo(plan(), static_cast<std::uint8_t>(display), static_cast<std::uint8_t>(displays),
                                      static_cast<std::uint16_t>(scale), "libx264")
                  .error(),
              PSCViewerWireError::invalidMessage);
  }
  // Seventeen bytes are too long for the name field. The next name has only five bytes, so its
  // refusal comes from the non-ASCII letter.
  EXPECT_FALSE(PSCHostWire::streamInfo(plan(), 0, 1, 100, "seventeen-bytes!!").has_value());
  EXPECT_FALSE(PSCHostWire::streamInfo(plan(), 0, 1, 100, "caf\xc3\xa9").has_value());

  auto body = PSCHostWire::streamInfo(plan(0), 1, 2, 200, "VideoToolbox").value();
  ASSERT_EQ(body.size(), 51u);
  EXPECT_EQ(asText(ByteView(body).subspan(23, 12)), "VideoToolbox");
  // The name starts at 23 and takes 12 bytes, so 35 is the first byte after it and must be zero
  // padding.
  EXPECT_EQ(body[35], 0);
  auto info = PSCViewerWire::streamInfo(body);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (PSCStreamInfo{1280, 720, 2560, 1440, 0, 1, 2, 200, "VideoToolbox"}));
}

TEST(PSCHostWireWrites, VideoFlagsSizesAndAnnexBCheck) {
  PSCVideoAccessUnit unit{0x1122334455667788ULL, 900, 17, PSCVideoCodec::hevc, true, {0, 0, 0, 1, 0x26, 0xAA}};
  auto message = PSCHostWire::video(unit).value();
  EXPECT_EQ(message.type, 0x10);
  EXPECT_EQ(message.channel, 1);
  // Bit 0 marks the keyframe and bit 1 HEVC, which together give 3; the H.264 non-keyframe below
  // clears both.
  EXPECT_EQ(message.flags, 3);
  EXPECT_EQ(message.sequence, 17u);
  EXPECT_EQ(message.body.size(), 16u + 6);
  unit.codec = PSCVideoCodec::h264;
  unit.keyframe = false;
  EXPECT_EQ(PSCHostWire::video(unit)->flags, 0);

  unit.annexB.clear();
  EXPECT_EQ(PSCHostWire::video(unit).error(), PSCHostWire::VideoError(PSCHostWireError::invalidFrame));
  // A start code is present at offset 1, but the unit has to begin with one.
  unit.annexB = {0xFF, 0, 0, 1, 9};
  EXPECT_EQ(PSCHostWire::video(unit).error(), PSCHostWire::VideoError(AnnexBError::invalidStartCode));

  // Fills the payload to its limit, then lays the short start code 0, 0, 1 over the front, so that
  // size alone is under test. With the 16-byte prefix the body reaches maxBodySize exactly, and
  // one more byte is refused.
  unit.annexB.assign(PSCHostWire::maxVideoPayload, 0x41);
  unit.annexB[2] = 1;
  unit.annexB[0] = unit.annexB[1] = 0;
  auto largest = PSCHostWire::video(unit);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->body.size(), PSCTCPWire::maxBodySize);
  unit.annexB.push_back(0x41);
  EXPECT_EQ(PSCHostWire::video(unit).error(), PSCHostWire::VideoError(PSCHostWireError::invalidFrame));
}

TEST(PSCHostWireWrites, PermissionBodies) {
  // Four 32-bit fields: a leading 1, the first argument, the permission mask and the second
  // argument. View-only leaves the mask at 0; input permission sets its lowest bit, in byte 8.
  EXPECT_EQ(PSCHostWire::viewOnlyPermissions(7, 2).value(), (Bytes{1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(PSCHostWire::inputPermissions(7, 2, true).value()[8], 1);
  EXPECT_EQ(PSCHostWire::inputPermissions(0, 2, true).error(), PSCViewerWireError::invalidMessage);
  EXPECT_EQ(PSCHostWire::inputPermissions(7, 0, true).error(), PSCViewerWireError::invalidMessage);
  auto full = PSCHostWire::permissions(7, 9, 0x17).value();
  EXPECT_EQ(PSCViewerWire::permission(full, 7).value(), (PSCViewerWire::Permission{0x17, 9}));
}

TEST(PSCHostWireReads, HostActionRequestIsWhatTheViewerWrote) {
  PSCTCPMessage message;
  message.type = PSCMessageType::hostActionRequest;
  message.channel = PSCChannel::control;
  message.body = PSCViewerWire::hostActionRequest(7, 3, PSCViewerWire::hardwareInputBackend).value();
  EXPECT_EQ(PSCHostWire::hostActionRequest(message),
            (PSCHostWire::HostActionRequest{7, 3, PSCViewerWire::hardwareInputBackend}));

  PSCTCPMessage input = message;
  input.channel = PSCChannel::input;
  PSCTCPMessage shorter = message;
  shorter.body.pop_back();
  PSCTCPMessage longer = message;
  longer.body.push_back(0);
  // The copies differ from the accepted message only in channel or by one byte of length. This
  // reader reports a refusal as an empty optional, without an error code.
  for (const auto* refused : {&input, &shorter, &longer}) EXPECT_EQ(PSCHostWire::hostActionRequest(*refused), std::nullopt);
}

TEST(PSCHostWireWrites, HostActionResultIsWhatTheViewerReads) {
  // The viewer's result leaves out the first argument, so the leading 7 does not come back. 1167
  // needs two bytes, so a last field cut to one byte would show.
  auto body = PSCHostWire::hostActionResult(7, 3, 7, 1167);
  EXPECT_EQ(body.size(), 20u);
  EXPECT_EQ(PSCViewerWire::hostActionResult(body).value(), (PSCViewerWire::HostActionResult{3, 7, 1167}));
}

}  // namespace
}  // namespace velmora
