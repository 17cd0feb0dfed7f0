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
#include "Support/SyntheticVideo.hpp"

namespace velmora {
namespace {

using test::unhex;
using Kind = AppleVideoDecoderError::Kind;

// A short real stream: a keyframe followed by delta frames.
std::vector<PSCVideoAccessUnit> encodedStream(int width, int height, PSCVideoCodec codec, int count = 3) {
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
    if (!keep(nal[0])) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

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

  EXPECT_EQ(framesOf(decoder, stream[0]), 1u);
  EXPECT_FALSE(decoder.waitingForKeyframe());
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
  mixed.annexB = filtered(large[0], [](std::uint8_t b) { return (b & 0x1F) == 7 || (b & 0x1F) == 8; });
  const Bytes slices = filtered(small[1], [](std::uint8_t) { return true; });
  mixed.annexB.insert(mixed.annexB.end(), slices.begin(), slices.end());
  EXPECT_EQ(framesOf(decoder, mixed), 0u);
  EXPECT_TRUE(decoder.waitingForKeyframe());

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
  EXPECT_TRUE(decoder.waitingForKeyframe());
  EXPECT_EQ(framesOf(decoder, h264[0]), 1u);
}

TEST(AppleVideoDecoder, DelimitersAndSEIAreIgnored) {
  const auto stream = encodedStream(320, 240, PSCVideoCodec::h264);
  PSCVideoAccessUnit unit = stream[0];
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
  const Case cases[] = {
      {PSCVideoCodec::h264, unhex("ff00000109"), {Kind::annexB, 0, AnnexBError::invalidStartCode}},
      {PSCVideoCodec::h264, unhex("00000001e5aa"), {Kind::malformedNAL}},   // forbidden bit
      {PSCVideoCodec::hevc, unhex("000000014001" "00000001260000"), {Kind::malformedNAL}},
      {PSCVideoCodec::hevc, unhex("0000000126"), {Kind::malformedNAL}},     // one-byte HEVC unit
  };
  for (const auto& c : cases) {
    AppleVideoDecoder decoder;
    PSCVideoAccessUnit unit;
    unit.codec = c.codec;
    unit.annexB = c.annexB;
    auto result = decoder.decode(unit, 0);
    ASSERT_FALSE(result.has_value()) << hexEncode(c.annexB);
    EXPECT_EQ(result.error(), c.error) << hexEncode(c.annexB);
  }
}

// The biggest H.264 picture the library will make: 8192 x 4320, one keyframe, straight from libx264.
PSCVideoAccessUnit oversizedKeyframe() {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = 8192;
  context->height = 4320;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "ultrafast", 0);
  av_dict_set(&options, "tune", "zerolatency", 0);
  EXPECT_EQ(avcodec_open2(context, codec, &options), 0);
  av_dict_free(&options);
  AVFrame* frame = av_frame_alloc();
  frame->width = 8192;
  frame->height = 4320;
  frame->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
  for (int plane = 0; plane < 3; ++plane) {
    std::fill_n(frame->data[plane], static_cast<std::size_t>(frame->linesize[plane]) * (plane == 0 ? 4320 : 2160), 128);
  }
  frame->pts = 0;
  PSCVideoAccessUnit unit;
  unit.keyframe = true;
  EXPECT_EQ(avcodec_send_frame(context, frame), 0);
  AVPacket* packet = av_packet_alloc();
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
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = decoder.decode(unit, attempt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::invalidDimensions);
    EXPECT_TRUE(decoder.waitingForKeyframe());
    EXPECT_FALSE(decoder.hasSession());
  }
}

}  // namespace
}  // namespace velmora
