/*
 * Checks that decoded pictures in many FFmpeg pixel layouts reach the drawing side as something it
 * can draw. Frames are built in memory, wrapped as an ApplePixelBuffer and handed to a conformer,
 * whose answer is compared with the colours painted into the source. The parameterised suite
 * covers layouts that need converting, and the plain tests cover pass-through, refusal and
 * pictures still held by someone else. The conformer's conversion counter ties them together: it
 * must rise once for each converted picture and stay still for passed or refused ones.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixdesc.h>
}

#include "KeloMacCore/Media/AppleDecodedFrameConformer.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "Support/OddVideoStream.hpp"
#include "Support/PixelColour.hpp"

namespace velmora {
namespace {

using testing::colourAt;
using testing::nearColour;
using testing::OddVideoPicture;
using Kind = AppleDecodedFrameConformerError::Kind;

// Four clearly different colours, so a swapped plane, a wrong matrix or a shifted quadrant shows
// up as a wrong colour at some sample point.
const OddVideoPicture kQuadrants{{0xC03020, 0x20A040, 0x3050D0, 0xE0E0E0}};

// A picture of the layout as a decoder would hand it out, painted with `picture`.
ApplePixelBuffer decodedPicture(AVPixelFormat format, int width, int height, bool fullRange,
                                const OddVideoPicture& picture = kQuadrants) {
  // The frame is freed when this function returns, so the picture returned must hold its own
  // reference to the planes.
  ffmpeg::Frame frame(av_frame_alloc());
  // Format and size have to be set before av_frame_get_buffer, which works out the planes and
  // their row lengths from them.
  frame->format = format;
  frame->width = width;
  frame->height = height;
  frame->color_range = fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // As the decoders tag them: RGB planes carry the identity matrix.
  frame->colorspace = (av_pix_fmt_desc_get(format)->flags & AV_PIX_FMT_FLAG_RGB) != 0 ? AVCOL_SPC_RGB : AVCOL_SPC_BT709;
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  // A failed allocation or a layout the painter can't fill gives an empty picture, which the
  // layout suite catches with its assertion on the source.
  if (av_frame_get_buffer(frame.get(), 0) < 0 || !testing::paintPicture(*frame, picture)) return {};
  return ApplePixelBuffer::referencing(frame.get());
}

// Where each quadrant is sampled: well inside it, on a whole 2 × 2 chroma block.
std::array<std::pair<int, int>, 4> samplePoints(int width, int height) {
  // Clearing the lowest bit makes each coordinate even, the start of a chroma block. For 17 × 9
  // the columns are 4 and 12 and the rows 2 and 6; for 1 × 1 all four points fall on (0, 0).
  const int left = (width / 4) & ~1, right = (3 * width / 4) & ~1;
  const int top = (height / 4) & ~1, bottom = (3 * height / 4) & ~1;
  return {{{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
}

// The grey a monochrome picture of the colour shows: its BT.709 luma.
std::uint32_t grey(std::uint32_t rgb) {
  // The shifts bind tighter than the masks, so each term picks out one channel. 0xC03020 gives
  // 40.8 + 34.3 + 2.3 = 77.5 before rounding, just under the half, hence 77 and the grey 0x4D4D4D.
  const double y = 0.2126 * (rgb >> 16 & 0xFF) + 0.7152 * (rgb >> 8 & 0xFF) + 0.0722 * (rgb & 0xFF);
  const auto v = static_cast<std::uint32_t>(std::lround(y));
  return v << 16 | v << 8 | v;
}

struct Case {
  AVPixelFormat format;
  int width, height;
  bool fullRange;
  // Set for the grey layouts, where the expected colour is the luma of the painted one; the other
  // rows leave it out.
  bool monochrome = false;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing case
// instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height << (c.fullRange ? " full range" : "");
}

// Test names must be unique within the suite and hold just letters, digits and underscores, so a
// new row may not repeat a format, size and range. The first 17 × 9 row becomes yuv444p_17x9.
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::string(av_get_pix_fmt_name(info.param.format)) + "_" + std::to_string(info.param.width) +
                     "x" + std::to_string(info.param.height) + (info.param.fullRange ? "_full" : "");
  return name;
}

class ConvertedLayouts : public ::testing::TestWithParam<Case> {};

// Every layout the decoders make besides 8-bit 4:2:0 comes out as 8-bit planar 4:2:0 of the same
// size, its range kept, showing the colours it was painted with.
TEST_P(ConvertedLayouts, BecomePlanar420WithTheirColours) {
  const Case& c = GetParam();
  const auto source = decodedPicture(c.format, c.width, c.height, c.fullRange);
  ASSERT_TRUE(source);
  // Makes sure the row really exercises a conversion; a layout the surfaces already draw would
  // pass straight through.
  ASSERT_EQ(source.format(), ApplePixelFormat::other);
  AppleDecodedFrameConformer conformer;
  auto conformed = conformer.conform(source);
  ASSERT_TRUE(conformed.has_value()) << int(conformed.error().kind);
  EXPECT_EQ(conformer.conversions(), 1u);
  const ApplePixelBuffer& picture = *conformed;
  EXPECT_EQ(picture.format(), ApplePixelFormat::yuv420p);
  EXPECT_EQ(picture.width(), c.width);
  EXPECT_EQ(picture.height(), c.height);
  EXPECT_EQ(picture.planeCount(), 3);
  // RGB planes become video range; YUV keeps its own.
  const bool rgb = (av_pix_fmt_desc_get(c.format)->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  // The colour tags are the same for RGB sources too: the identity matrix they came with must be
  // replaced by BT.709 once the planes hold YUV.
  EXPECT_EQ(picture.range(), c.fullRange && !rgb ? ApplePixelRange::full : ApplePixelRange::video);
  EXPECT_EQ(picture.colorTags(), ApplePixelColorTags::bt709());
  // Chroma sizes round up so that an odd last column or row keeps its colour: 17 × 9 gives 9 × 5,
  // and 1 × 1 gives 1 × 1 rather than nothing. Rows may be longer than the plane is wide, hence
  // the looser check.
  for (int plane = 1; plane < 3; ++plane) {
    EXPECT_EQ(picture.planeWidth(plane), (c.width + 1) / 2);
    EXPECT_EQ(picture.planeHeight(plane), (c.height + 1) / 2);
    EXPECT_GE(picture.bytesPerRow(plane), picture.planeWidth(plane));
  }
  const auto points = samplePoints(c.width, c.height);
  for (std::size_t q = 0; q < points.size(); ++q) {
    const auto [x, y] = points[q];
    const std::uint32_t painted = kQuadrants.colourAt(x, y, c.width, c.height);
    const std::uint32_t expected = c.monochrome ? grey(painted) : painted;
    const auto shown = colourAt(picture, x, y);
    ASSERT_TRUE(shown.has_value());
    // Range, matrix and bit depth changes all round, so an exact match can't be asked for.
    EXPECT_TRUE(nearColour(*shown, expected, 6))
        << "quadrant " << q << " at (" << x << ", " << y << "): " << std::hex << *shown << " for " << expected;
  }
  // The last pixel of an odd size has its chroma too.
  const auto corner = colourAt(picture, c.width - 1, c.height - 1);
  ASSERT_TRUE(corner.has_value());
  // In a 17 × 9 picture this is (16, 8), whose chroma lies in the ninth column and fifth row,
  // which exist only through the rounding up.
  const std::uint32_t cornerPainted = kQuadrants.colourAt(c.width - 1, c.height - 1, c.width, c.height);
  EXPECT_TRUE(nearColour(*corner, c.monochrome ? grey(cornerPainted) : cornerPainted, 6)) << std::hex << *corner;
}

// The odd sizes test the rounding of chroma, and full range is given both ways a decoder may state
// it: by a YUVJ format and by a plain format with the range set on the frame.
INSTANTIATE_TEST_SUITE_P(Layouts, ConvertedLayouts,
                         ::testing::Values(Case{AV_PIX_FMT_YUV444P, 1280, 720, false},
                                           Case{AV_PIX_FMT_YUV444P, 17, 9, false},
                                           Case{AV_PIX_FMT_YUV444P, 1, 1, false},
                                           Case{AV_PIX_FMT_YUVJ444P, 17, 9, true},
                                           Case{AV_PIX_FMT_YUV444P, 64, 36, true},
                                           Case{AV_PIX_FMT_YUV422P, 17, 9, false},
                                           Case{AV_PIX_FMT_YUVJ422P, 64, 36, true},
                                           Case{AV_PIX_FMT_YUV420P10LE, 17, 9, false},
                                           Case{AV_PIX_FMT_YUV420P10LE, 1920, 1080, true},
                                           Case{AV_PIX_FMT_YUV422P10LE, 64, 36, false},
                                           Case{AV_PIX_FMT_YUV444P10LE, 17, 9, false},
                                           Case{AV_PIX_FMT_YUV420P12LE, 64, 36, false},
                                           Case{AV_PIX_FMT_GRAY8, 17, 9, false, true},
                                           Case{AV_PIX_FMT_GRAY10LE, 64, 36, true, true},
                                           Case{AV_PIX_FMT_GBRP, 17, 9, false},
                                           Case{AV_PIX_FMT_GBRP10LE, 64, 36, false}),
                         caseName);

// Layouts the surfaces draw pass as they are: the very same pixels, no conversion.
TEST(AppleDecodedFrameConformer, DrawableLayoutsPassWithoutACopy) {
  AppleDecodedFrameConformer conformer;
  for (const auto& [format, full] : {std::pair{AV_PIX_FMT_YUV420P, false}, std::pair{AV_PIX_FMT_YUVJ420P, true},
                                     std::pair{AV_PIX_FMT_YUV420P, true}, std::pair{AV_PIX_FMT_NV12, false}}) {
    SCOPED_TRACE(av_get_pix_fmt_name(format));
    ffmpeg::Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = 17;
    frame->height = 9;
    frame->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // The planes are left unpainted, since this test compares addresses and never looks at
    // colours.
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const auto source = ApplePixelBuffer::referencing(frame.get());
    auto conformed = conformer.conform(source);
    ASSERT_TRUE(conformed.has_value());
    EXPECT_EQ(conformed->avFrame(), source.avFrame());
    EXPECT_EQ(conformed->data(0), frame->data[0]);
    EXPECT_EQ(conformed->range(), full ? ApplePixelRange::full : ApplePixelRange::video);
  }
  auto bgra = ApplePixelBuffer::allocate(16, 16, ApplePixelFormat::bgra);
  ASSERT_TRUE(bgra);
  auto conformed = conformer.conform(*bgra);
  ASSERT_TRUE(conformed.has_value());
  EXPECT_EQ(conformed->data(0), bgra->data(0));
  // The counter covers all five pictures, the four referenced frames and the allocated BGRA one.
  EXPECT_EQ(conformer.conversions(), 0u);
}

// A picture with a layout nothing can convert never comes out; the conformer stays usable.
TEST(AppleDecodedFrameConformer, RefusesLayoutsItCannotConvert) {
  AppleDecodedFrameConformer conformer;
  EXPECT_EQ(conformer.conform(ApplePixelBuffer()).error().kind, Kind::unsupportedLayout);

  // Builds the frame by hand, because FFmpeg can't allocate planes for a hardware surface or an
  // unknown format. The single buffer is large enough for sixteen rows of 64 bytes and is released
  // along with its last reference.
  const auto opaque = [](int format, int width, int height) {
    ffmpeg::Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = width;
    frame->height = height;
    frame->buf[0] = av_buffer_allocz(4096);
    frame->data[0] = frame->buf[0]->data;
    frame->linesize[0] = 64;
    return ApplePixelBuffer::referencing(frame.get());
  };
  // A hardware surface, a palette, a number no layout has, and an empty picture.
  for (const auto& [format, width, height] : {std::tuple{int(AV_PIX_FMT_VAAPI), 16, 16},
                                              std::tuple{int(AV_PIX_FMT_PAL8), 16, 16},
                                              std::tuple{int(AV_PIX_FMT_NB) + 7, 16, 16},
                                              std::tuple{int(AV_PIX_FMT_YUV444P), 0, 0}}) {
    SCOPED_TRACE(format);
    const auto picture = opaque(format, width, height);
    // The picture itself is not empty, so the refusal below comes from its layout or size and not
    // from a missing frame.
    ASSERT_TRUE(picture);
    auto refused = conformer.conform(picture);
    ASSERT_FALSE(refused.has_value());
    // The error carries the raw format number, even one outside FFmpeg's enum. The 0 × 0 picture
    // is refused the same way although its format is convertible.
    EXPECT_EQ(refused.error(), (AppleDecodedFrameConformerError{Kind::unsupportedLayout, format}));
  }
  EXPECT_TRUE(conformer.conform(decodedPicture(AV_PIX_FMT_YUV444P, 17, 9, false)).has_value());
  // Refused pictures don't count as conversions.
  EXPECT_EQ(conformer.conversions(), 1u);
}

// A converted picture someone still holds (a surface showing it) is never written again; pictures
// of a new size come out at that size.
TEST(AppleDecodedFrameConformer, HeldPicturesStayAsTheyWere) {
  AppleDecodedFrameConformer conformer;
  const auto red = OddVideoPicture::solid(0xC03020);
  const auto blue = OddVideoPicture::solid(0x3050D0);
  auto first = conformer.conform(decodedPicture(AV_PIX_FMT_YUV444P, 64, 36, false, red));
  ASSERT_TRUE(first.has_value());
  // Each blue picture is released at the end of its round, so its memory may be used again, while
  // the red one is held throughout and must keep its own.
  for (int i = 0; i < 4; ++i) {
    auto next = conformer.conform(decodedPicture(AV_PIX_FMT_YUV444P, 64, 36, false, blue));
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->data(0), first->data(0));
    EXPECT_TRUE(nearColour(*colourAt(*next, 10, 10), 0x3050D0, 6));
  }
  EXPECT_TRUE(nearColour(*colourAt(*first, 10, 10), 0xC03020, 6));

  // Size and bit depth change together here. The chroma width is (99 + 1) / 2 = 50, and (98, 50)
  // is the last pixel.
  auto larger = conformer.conform(decodedPicture(AV_PIX_FMT_YUV444P10LE, 99, 51, false, blue));
  ASSERT_TRUE(larger.has_value());
  EXPECT_EQ(larger->width(), 99);
  EXPECT_EQ(larger->planeWidth(1), 50);
  EXPECT_TRUE(nearColour(*colourAt(*larger, 98, 50), 0x3050D0, 6));
  EXPECT_TRUE(nearColour(*colourAt(*first, 10, 10), 0xC03020, 6));
  // One red, four blue and one larger picture.
  EXPECT_EQ(conformer.conversions(), 6u);
}

}  // namespace
}  // namespace velmora
