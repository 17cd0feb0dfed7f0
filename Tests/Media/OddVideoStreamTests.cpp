/*
 * Encodes short solid-colour clips in several mixes of codec, chroma layout, bit depth and range,
 * then decodes the first unit with libavcodec to see which pixel format comes out. Each row of the
 * table at the end becomes one test: its first five fields are the encoder's options and the last
 * is what the decoder must report. A row the local build cannot encode is skipped with the reason,
 * not failed.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"
#include "Support/OddVideoStream.hpp"

namespace velmora {
namespace {

using testing::OddVideoLayout;
using testing::OddVideoPicture;
using testing::OddVideoStream;

struct Case {
  PSCVideoCodec codec;
  OddVideoLayout layout;
  int width, height;
  bool fullRange;
  // For full-range 4:4:4 H.264 libavcodec reports a J format, so the range shows here as well as
  // in color_range.
  AVPixelFormat decoded;
};

// Found by googletest through the namespace of Case; without it a failing row would be printed as
// raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.codec == PSCVideoCodec::h264 ? "H.264 " : "HEVC ") << testing::toString(c.layout) << " " << c.width << "x"
      << c.height << (c.fullRange ? " full range" : "");
}

// What libavcodec's own decoder makes of the stream: the layout asked for, so the viewer's tests
// really meet it.
class OddVideoStreamLayouts : public ::testing::TestWithParam<Case> {};

TEST_P(OddVideoStreamLayouts, DecodeToTheLayoutAskedFor) {
  const Case& c = GetParam();
  const OddVideoStream::Options options{c.codec, c.layout, c.width, c.height, c.fullRange};
  if (auto why = OddVideoStream::unavailable(options)) GTEST_SKIP() << *why;
  auto units = testing::oddVideoUnits(options, OddVideoPicture::solid(0x3080C0), 3);
  ASSERT_TRUE(units.has_value()) << units.error();
  ASSERT_EQ(units->size(), 3u);
  EXPECT_TRUE(units->at(0).keyframe);
  EXPECT_FALSE(units->at(1).keyframe);
  // Units count from 1, so the third carries 3.
  EXPECT_EQ(units->at(2).sequence, 3u);
  // The keyframe opens with its parameter sets, as a host sends it.
  const auto nals = AnnexB::units(units->at(0).annexB);
  ASSERT_TRUE(nals.has_value());
  // H.264 keeps the unit type in the low five bits of the first byte, HEVC in the six bits above
  // the lowest: 0x67 & 0x1F is 7, a sequence parameter set, and 0x40 >> 1 & 0x3F is 32, a video
  // parameter set.
  const int first = c.codec == PSCVideoCodec::h264 ? (nals->front()[0] & 0x1F) : (nals->front()[0] >> 1 & 0x3F);
  EXPECT_EQ(first, c.codec == PSCVideoCodec::h264 ? 7 : 32);

  ffmpeg::CodecContext decoder(
      avcodec_alloc_context3(avcodec_find_decoder(c.codec == PSCVideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC)));
  ASSERT_TRUE(decoder);
  ASSERT_EQ(avcodec_open2(decoder.get(), decoder->codec, nullptr), 0);
  ffmpeg::Packet packet(av_packet_alloc());
  ffmpeg::Frame frame(av_frame_alloc());
  // av_new_packet adds the zeroed padding that libavcodec's readers may run into past the payload,
  // so the unit is copied in.
  ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(units->at(0).annexB.size())), 0);
  std::copy(units->at(0).annexB.begin(), units->at(0).annexB.end(), packet->data);
  ASSERT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
  // The null packet starts draining. A decoder that holds pictures back for reordering could
  // otherwise answer the receive with EAGAIN.
  ASSERT_EQ(avcodec_send_packet(decoder.get(), nullptr), 0);
  ASSERT_EQ(avcodec_receive_frame(decoder.get(), frame.get()), 0);
  EXPECT_EQ(frame->format, c.decoded) << av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
  EXPECT_EQ(frame->width, c.width);
  EXPECT_EQ(frame->height, c.height);
  EXPECT_EQ(frame->color_range, c.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG);
}

using enum OddVideoLayout;
constexpr auto h264 = PSCVideoCodec::h264;
constexpr auto hevc = PSCVideoCodec::hevc;

INSTANTIATE_TEST_SUITE_P(
    Layouts, OddVideoStreamLayouts,
    ::testing::Values(Case{h264, yuv420p, 64, 36, false, AV_PIX_FMT_YUV420P},
                      Case{h264, yuv444p, 17, 9, false, AV_PIX_FMT_YUV444P},
                      Case{h264, yuv444p, 64, 36, true, AV_PIX_FMT_YUVJ444P},
                      Case{h264, yuv422p, 64, 36, false, AV_PIX_FMT_YUV422P},
                      Case{h264, yuv420p10, 64, 36, false, AV_PIX_FMT_YUV420P10LE},
                      // libavcodec paints monochrome H.264 grey in 4:2:0, monochrome HEVC not.
                      Case{h264, gray, 64, 36, false, AV_PIX_FMT_YUV420P},
                      Case{hevc, gray, 64, 64, false, AV_PIX_FMT_GRAY8},
                      Case{hevc, yuv420p10, 64, 64, false, AV_PIX_FMT_YUV420P10LE},
                      Case{hevc, yuv444p, 64, 64, false, AV_PIX_FMT_YUV444P}),
    [](const auto& info) {
      // Test names must be unique and may hold only letters, digits and underscores, so a new row
      // has to differ from the others in codec, layout, size or range.
      const Case& c = info.param;
      return std::string(c.codec == h264 ? "H264_" : "HEVC_") + std::string(testing::toString(c.layout)) + "_" +
             std::to_string(c.width) + "x" + std::to_string(c.height) + (c.fullRange ? "_full" : "");
    });

}  // namespace
}  // namespace velmora
