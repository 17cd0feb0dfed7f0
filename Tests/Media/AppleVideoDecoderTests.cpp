/*
 * Feeds AppleVideoDecoder with streams from the project's encoder, one picture made directly with
 * libx264, streams in less common layouts and hand-written broken units, then checks the frames,
 * errors and state that come back. Many tests lead one decoder through an ordered sequence,
 * because the parameter sets it has seen decide whether a later unit can be decoded. A keyframe
 * opens the session; a delta frame without matching sets yields no frames and leaves the decoder
 * waiting, which is not an error. The layout tests compare painted colours and range, and use the
 * conversion count to tell a picture passed through from one that was rebuilt.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <vector>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "Support/HexBytes.hpp"
#include "Support/OddVideoStream.hpp"
#include "Support/PixelColour.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora {
namespace {

using test::unhex;
using Kind = AppleVideoDecoderError::Kind;

// A short real stream: a keyframe followed by delta frames.
std::vector<PSCVideoAccessUnit> encodedStream(int width, int height, PSCVideoCodec codec, int count = 3) {
  // One encoder makes the whole stream, so the later units build on the first and cannot be
  // decoded without it.
  AppleVideoEncoder encoder;
  const auto plan = test::nativePlan(width, height, static_cast<std::uint8_t>(codec));
  std::vector<PSCVideoAccessUnit> units;
  for (int i = 0; i < count; ++i) {
    auto unit = encoder.encode(test::syntheticFrame(width, height, i), plan, i * 33'333, 1'000 + i, false);
    EXPECT_TRUE(unit.has_value());
    if (unit) units.push_back(*unit);
  }
  return units;
}

// Splits a unit into its NAL units, keeping only those whose type passes `keep`.
Bytes filtered(const PSCVideoAccessUnit& unit, auto keep) {
  Bytes out;
  const auto units = AnnexB::units(unit.annexB);
  for (const auto& nal : units.value()) {
    // `keep` sees only the first byte of the NAL unit. In H.264 its low five bits hold the unit
    // type.
    if (!keep(nal[0])) continue;
    // Each kept unit gets a four-byte start code, whatever length it had before, so results can be
    // joined end to end and still be valid Annex B.
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// A decode error fails the test as well as returning 0, so a caller that expects 0 frames can tell
// quiet waiting from a refusal.
std::size_t framesOf(AppleVideoDecoder& decoder, const PSCVideoAccessUnit& unit) {
  auto frames = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
  EXPECT_TRUE(frames.has_value());
  return frames ? frames->size() : 0;
}

TEST(AppleVideoDecoder, KeyframeConfiguresAndLaterUnitsUseStoredSets) {
  const auto stream = encodedStream(320, 240, PSCVideoCodec::h264);
  AppleVideoDecoder decoder;
  // A delta frame first gives nothing and keeps waiting.
  EXPECT_EQ(framesOf(decoder, stream[1]), 0u);
  EXPECT_TRUE(decoder.waitingForKeyframe());
  EXPECT_FALSE(decoder.hasSession());

  // The keyframe unit carries its own parameter sets, so it alone is enough to open the session
  // after the delta frame was passed over.
  EXPECT_EQ(framesOf(decoder, stream[0]), 1u);
  EXPECT_FALSE(decoder.waitingForKeyframe());
  // 42 stands in for the unit's capture timestamp here, to show that the presentation time comes
  // from the argument while the sequence comes from the unit.
  auto second = decoder.decode(stream[1], 42);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().presentationTime, 42);
  EXPECT_EQ(second->front().sequence, stream[1].sequence);
  EXPECT_EQ(second->front().pixelBuffer.width(), 320);
}

TEST(AppleVideoDecoder, ChangedParameterSetsWaitForTheirKeyframe) {
  const auto small = encodedStream(320, 240, PSCVideoCodec::h264);
  const auto large = encodedStream(640, 480, PSCVideoCodec::h264);
  AppleVideoDecoder decoder;
  ASSERT_EQ(framesOf(decoder, small[0]), 1u);

  // A delta frame behind new parameter sets cannot be decoded with them.
  PSCVideoAccessUnit mixed = small[1];
  // Types 7 and 8 are the H.264 sequence and picture parameter sets; a header byte of 0x67, for
  // instance, gives 0x67 & 0x1F = 7. The large stream's picture slices are left out, so the
  // decoder learns of the new size without a keyframe to start it.
  mixed.annexB = filtered(large[0], [](std::uint8_t b) { return (b & 0x1F) == 7 || (b & 0x1F) == 8; });
  // Takes over every unit of the small delta frame. They go in after the new sets, so the decoder
  // meets the change before the slice.
  const Bytes slices = filtered(small[1], [](std::uint8_t) { return true; });
  mixed.annexB.insert(mixed.annexB.end(), slices.begin(), slices.end());
  EXPECT_EQ(framesOf(decoder, mixed), 0u);
  EXPECT_TRUE(decoder.waitingForKeyframe());

  // This keyframe repeats the sets the mixed unit has just delivered. The decoder must still build
  // a session for 640x480, even though the sets are no longer news to it.
  auto rebuilt = decoder.decode(large[0], 7);
  ASSERT_TRUE(rebuilt.has_value());
  ASSERT_EQ(rebuilt->size(), 1u);
  EXPECT_EQ(rebuilt->front().pixelBuffer.width(), 640);
  EXPECT_EQ(framesOf(decoder, large[1]), 1u);
}

TEST(AppleVideoDecoder, CodecSwitchDropsTheOldStream) {
  const auto h264 = encodedStream(320, 240, PSCVideoCodec::h264);
  const auto hevc = encodedStream(320, 240, PSCVideoCodec::hevc);
  AppleVideoDecoder decoder;
  ASSERT_EQ(framesOf(decoder, h264[0]), 1u);
  ASSERT_EQ(framesOf(decoder, hevc[0]), 1u);
  EXPECT_EQ(framesOf(decoder, hevc[1]), 1u);
  // Back to H.264 without its sets: nothing until a keyframe brings them again.
  EXPECT_EQ(framesOf(decoder, h264[1]), 0u);
  // The first H.264 keyframe did bring these sets, so waiting here shows that the switch to HEVC
  // discarded them instead of keeping a set per codec.
  EXPECT_TRUE(decoder.waitingForKeyframe());
  EXPECT_EQ(framesOf(decoder, h264[0]), 1u);
}

TEST(AppleVideoDecoder, DelimitersAndSEIAreIgnored) {
  const auto stream = encodedStream(320, 240, PSCVideoCodec::h264);
  PSCVideoAccessUnit unit = stream[0];
  // Header bytes 0x09 and 0x06 are an access unit delimiter and an SEI message. Both go in front
  // of the keyframe's own units, so the decoder has to step over them to reach the parameter sets.
  Bytes annexB = unhex("0000000109f0" "00000001060501ff80");
  annexB.insert(annexB.end(), unit.annexB.begin(), unit.annexB.end());
  unit.annexB = annexB;
  AppleVideoDecoder decoder;
  EXPECT_EQ(framesOf(decoder, unit), 1u);
}

TEST(AppleVideoDecoder, RefusesMalformedUnits) {
  struct Case {
    PSCVideoCodec codec;
    Bytes annexB;
    AppleVideoDecoderError error;
  };
  // The first row has a stray byte where a start code belongs, so it fails while being split and
  // carries the Annex B error along. 0xE5 is an IDR slice header, 0x65, with the top bit set. The
  // third row's second unit has 0 in the low three bits of its second header byte, a value HEVC
  // forbids.
  const Case cases[] = {
      {PSCVideoCodec::h264, unhex("ff00000109"), {Kind::annexB, 0, AnnexBError::invalidStartCode}},
      {PSCVideoCodec::h264, unhex("00000001e5aa"), {Kind::malformedNAL}},   // forbidden bit
      {PSCVideoCodec::hevc, unhex("000000014001" "00000001260000"), {Kind::malformedNAL}},
      {PSCVideoCodec::hevc, unhex("0000000126"), {Kind::malformedNAL}},     // one-byte HEVC unit
  };
  for (const auto& c : cases) {
    // A new decoder for each case keeps the state left by one refusal from deciding the next.
    AppleVideoDecoder decoder;
    PSCVideoAccessUnit unit;
    unit.codec = c.codec;
    unit.annexB = c.annexB;
    auto result = decoder.decode(unit, 0);
    ASSERT_FALSE(result.has_value()) << hexEncode(c.annexB);
    // Compares the whole error, so the status and the Annex B detail have to match as well as the
    // kind.
    EXPECT_EQ(result.error(), c.error) << hexEncode(c.annexB);
  }
}

// The biggest H.264 picture the library will make: 8192 x 4320, one keyframe, straight from libx264.
PSCVideoAccessUnit oversizedKeyframe() {
  // The global-header flag stays unset, so libx264 puts the parameter sets in the packet itself
  // and the unit can be decoded alone.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = 8192;
  context->height = 4320;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  // Without lookahead or reordered frames, one frame sent gives one packet at once, and no flush
  // is needed before receiving.
  av_dict_set(&options, "tune", "zerolatency", 0);
  EXPECT_EQ(avcodec_open2(context, codec, &options), 0);
  // avcodec_open2 takes out the options it used and leaves the rest in the dictionary, which is
  // still the caller's to free.
  av_dict_free(&options);
  AVFrame* frame = av_frame_alloc();
  frame->width = 8192;
  frame->height = 4320;
  frame->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    // Fills whole strides, padding included. The two chroma planes have half the rows, 2160, and
    // 128 in all three planes makes a flat mid grey.
    std::fill_n(frame->data[plane], static_cast<std::size_t>(frame->linesize[plane]) * (plane == 0 ? 4320 : 2160), 128);
  }
  frame->pts = 0;
  PSCVideoAccessUnit unit;
  unit.keyframe = true;
  EXPECT_EQ(avcodec_send_frame(context, frame), 0);
  AVPacket* packet = av_packet_alloc();
  // The bytes are copied out before the packet is freed. If no packet arrives, `annexB` stays
  // empty, and the test checks for that before it decodes.
  if (avcodec_receive_packet(context, packet) == 0) unit.annexB.assign(packet->data, packet->data + packet->size);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return unit;
}

TEST(AppleVideoDecoder, RefusesPicturesAbove8K) {
  const auto unit = oversizedKeyframe();
  ASSERT_FALSE(unit.annexB.empty());
  AppleVideoDecoder decoder;
  // The second attempt brings the same sets again: a refused size must not be remembered as
  // accepted, nor leave a session half open.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = decoder.decode(unit, attempt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::invalidDimensions);
    EXPECT_TRUE(decoder.waitingForKeyframe());
    EXPECT_FALSE(decoder.hasSession());
  }
}

using testing::OddVideoLayout;
using testing::OddVideoPicture;
using testing::OddVideoStream;

const OddVideoPicture kQuadrants{{0xC03020, 0x20A040, 0x3050D0, 0xE0E0E0}};
// Painted for the gray layout, where luma alone is stored: equal red, green and blue survive it,
// while the colours of kQuadrants would not.
const OddVideoPicture kGreys{{0x404040, 0x808080, 0xC0C0C0, 0x202020}};

// Units of `picture` in the stream's layout, or a skip when this build's encoders lack the layout.
#define ODD_UNITS(units, options, picture, count)                                       \
  if (auto why = OddVideoStream::unavailable(options)) GTEST_SKIP() << *why;           \
  auto units = testing::oddVideoUnits(options, picture, count);                       \
  ASSERT_TRUE(units.has_value()) << units.error()

// Whether a decoded picture is one the surfaces draw (8-bit planar 4:2:0 of the stream's size)
// and shows the quadrants' colours, sampled well inside each on whole chroma blocks.
void expectQuadrants(const ApplePixelBuffer& picture, int width, int height, ApplePixelRange range,
                     const OddVideoPicture& painted = kQuadrants) {
  ASSERT_EQ(picture.format(), ApplePixelFormat::yuv420p);
  EXPECT_EQ(picture.width(), width);
  EXPECT_EQ(picture.height(), height);
  EXPECT_EQ(picture.range(), range);
  // Chroma planes round up, so a 17x9 picture has 9x5 chroma samples.
  EXPECT_EQ(picture.planeWidth(1), (width + 1) / 2);
  EXPECT_EQ(picture.planeHeight(1), (height + 1) / 2);
  // Clearing the low bit puts each point on the first pixel of a 2x2 chroma block. At height 36,
  // for example, the rows 9 and 27 become 8 and 26.
  const int xs[] = {(width / 4) & ~1, (3 * width / 4) & ~1};
  const int ys[] = {(height / 4) & ~1, (3 * height / 4) & ~1};
  for (int y : ys) {
    for (int x : xs) {
      const auto shown = testing::colourAt(picture, x, y);
      ASSERT_TRUE(shown.has_value());
      const std::uint32_t wanted = painted.colourAt(x, y, width, height);
      // The streams are lossy and the colour maths rounds, so a near match is all that can be
      // asked for.
      EXPECT_TRUE(testing::nearColour(*shown, wanted, 12))
          << "(" << x << ", " << y << "): " << std::hex << *shown << " for " << wanted;
    }
  }
}

struct LayoutCase {
  PSCVideoCodec codec;
  OddVideoLayout layout;
  int width, height;
  bool fullRange;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << (c.codec == PSCVideoCodec::h264 ? "H.264 " : "HEVC ") << testing::toString(c.layout) << " " << c.width << "x"
      << c.height << (c.fullRange ? " full range" : "");
}

class DecodedLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Whatever layout a host's encoder picked, every decoded picture is one the surfaces draw, of the
// stream's size, its colours and range intact.
TEST_P(DecodedLayouts, ComeOutAsDrawable420) {
  const LayoutCase& c = GetParam();
  const OddVideoStream::Options options{c.codec, c.layout, c.width, c.height, c.fullRange};
  const OddVideoPicture& painted = c.layout == OddVideoLayout::gray ? kGreys : kQuadrants;
  // The macro declares `units` in this scope, and its skip and assertion return from the test
  // itself, which a helper function could not do.
  ODD_UNITS(units, options, painted, 3);
  AppleVideoDecoder decoder;
  for (const auto& unit : *units) {
    SCOPED_TRACE(unit.sequence);
    auto frames = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
    ASSERT_TRUE(frames.has_value()) << int(frames.error().kind) << " " << frames.error().status;
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ(frames->front().sequence, unit.sequence);
    EXPECT_EQ(frames->front().presentationTime, static_cast<std::int64_t>(unit.captureTimestamp));
    expectQuadrants(frames->front().pixelBuffer, c.width, c.height,
                    c.fullRange ? ApplePixelRange::full : ApplePixelRange::video, painted);
  }
  // Only what the surfaces cannot draw is converted.
  const bool drawable = c.layout == OddVideoLayout::yuv420p || (c.layout == OddVideoLayout::gray && c.codec == PSCVideoCodec::h264);
  // Gray counts as drawable from H.264 but not from HEVC, so that layout expects 0 conversions in
  // one codec and 3 in the other, one for each unit.
  EXPECT_EQ(decoder.conversions(), drawable ? 0u : 3u);
}

using enum OddVideoLayout;
constexpr auto h264 = PSCVideoCodec::h264;
constexpr auto hevc = PSCVideoCodec::hevc;

// The odd sizes, 17x9, 33x17 and 65x33, make chroma round up and force the stream to crop, since
// H.264 codes whole 16x16 macroblocks.
INSTANTIATE_TEST_SUITE_P(Layouts, DecodedLayouts,
                         ::testing::Values(LayoutCase{h264, yuv444p, 1280, 720, false},
                                           LayoutCase{h264, yuv444p, 17, 9, false},
                                           LayoutCase{h264, yuv444p, 33, 17, true},
                                           LayoutCase{h264, yuv422p, 320, 240, false},
                                           LayoutCase{h264, yuv420p10, 1280, 720, false},
                                           LayoutCase{h264, yuv444p10, 65, 33, false},
                                           LayoutCase{h264, yuv420p, 320, 240, true},
                                           LayoutCase{h264, yuv420p, 320, 240, false},
                                           LayoutCase{hevc, yuv420p10, 1280, 720, false},
                                           LayoutCase{hevc, yuv444p, 320, 240, false},
                                           LayoutCase{hevc, yuv422p10, 320, 240, true},
                                           LayoutCase{h264, gray, 64, 36, false},
                                           LayoutCase{hevc, gray, 64, 64, false}),
                         [](const auto& info) {
                           // googletest needs unique names made of letters, digits and
                           // underscores. The two H.264 yuv420p cases at 320x240 differ only in
                           // the `_full` suffix.
                           const LayoutCase& c = info.param;
                           return std::string(c.codec == h264 ? "H264_" : "HEVC_") +
                                  std::string(testing::toString(c.layout)) + "_" + std::to_string(c.width) + "x" +
                                  std::to_string(c.height) + (c.fullRange ? "_full" : "");
                         });

// An 8-bit 4:2:0 picture reaches the surfaces as the decoder made it: no copy, no conversion.
TEST(AppleVideoDecoder, PlanarFourTwoZeroPassesWithoutACopy) {
  const auto stream = encodedStream(320, 240, PSCVideoCodec::h264);
  AppleVideoDecoder decoder;
  for (const auto& unit : stream) {
    auto frames = decoder.decode(unit, 5);
    ASSERT_TRUE(frames.has_value());
    ASSERT_EQ(frames->size(), 1u);
    // The decoder's own frame still carries what only the decoder writes into it.
    EXPECT_EQ(frames->front().pixelBuffer.avFrame()->pts, 5);
  }
  EXPECT_EQ(decoder.conversions(), 0u);
}

// A host that changes its encoder's layout mid-stream (new parameter sets with a keyframe) is
// followed at once, both ways.
TEST(AppleVideoDecoder, FollowsALayoutSwitchMidStream) {
  // A solid colour, unlike the quadrants of the other stream, so a picture left over from before
  // the switch would be noticed.
  const auto blue = OddVideoPicture::solid(0x3050D0);
  // The options are in parentheses because the preprocessor would otherwise split the braced list
  // into separate macro arguments at its commas.
  ODD_UNITS(plain, (OddVideoStream::Options{h264, yuv420p, 64, 36, false}), kQuadrants, 2);
  ODD_UNITS(full, (OddVideoStream::Options{h264, yuv444p, 64, 36, true}), blue, 2);
  AppleVideoDecoder decoder;
  std::uint32_t sequence = 0;
  // Takes the units by value because it renumbers them: `*plain` is decoded twice, and the
  // sequence has to keep rising over all six units. The same number also serves as the
  // presentation time.
  const auto decodeAll = [&](std::vector<PSCVideoAccessUnit> units) {
    std::vector<ApplePixelBuffer> pictures;
    for (auto& unit : units) {
      unit.sequence = ++sequence;
      auto frames = decoder.decode(unit, sequence);
      EXPECT_TRUE(frames.has_value());
      // A unit that gives anything but one frame adds no picture, which the size check on
      // `switched` picks up.
      if (frames && frames->size() == 1) pictures.push_back(frames->front().pixelBuffer);
    }
    return pictures;
  };
  for (const auto& picture : decodeAll(*plain)) expectQuadrants(picture, 64, 36, ApplePixelRange::video);
  const auto switched = decodeAll(*full);
  ASSERT_EQ(switched.size(), 2u);
  for (const auto& picture : switched) expectQuadrants(picture, 64, 36, ApplePixelRange::full, blue);
  EXPECT_EQ(decoder.conversions(), 2u);
  for (const auto& picture : decodeAll(*plain)) expectQuadrants(picture, 64, 36, ApplePixelRange::video);
  // Still 2: only the two 4:4:4 pictures were converted, and going back to 4:2:0 adds none.
  EXPECT_EQ(decoder.conversions(), 2u);
}

}  // namespace
}  // namespace velmora
