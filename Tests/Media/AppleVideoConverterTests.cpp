/*
 * Converts generated pictures with AppleVideoConverter and judges the planar 4:2:0 result three
 * ways: against a floating-point BT.709 formula, against the pixel buffer's own `converted`, and
 * against a second converter built with another band count. The reuse test keeps one converter
 * through an ordered series of calls, because what counts as a replay depends on the image and
 * size converted just before. The colour, noise and libswscale comparisons build new converters
 * for each case, so nothing carries over between them. Samples are read through `sample`, which
 * steps by each plane's stride.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "KeloMacCore/Media/AppleVideoConverter.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora {
namespace {

// A still screen replays the image it captured last: converting it again would only burn CPU.
TEST(AppleVideoConverter, TheImageConvertedLastIsNotConvertedAgain) {
  AppleVideoConverter converter(2);
  const auto first = test::syntheticFrame(64, 48, 0);
  const auto equalCopy = test::syntheticFrame(64, 48, 0);  // same pixels, another buffer

  auto a = converter.convert(first, 64, 48);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->format(), ApplePixelFormat::yuv420p);
  EXPECT_EQ(a->range(), ApplePixelRange::video);
  auto replay = converter.convert(first, 64, 48);
  ASSERT_TRUE(replay.has_value());
  // Compares the plane pointers, not the pixels: a replay has to hand back the same storage, and
  // an equal picture in a new buffer would fail here.
  EXPECT_EQ(replay->data(0), a->data(0));
  EXPECT_EQ(converter.reused(), 1u);

  struct Row {
    const char* name;
    const ApplePixelBuffer& frame;
    int width;
  };
  // The order matters. Each row differs from the conversion just before it in one thing only: the
  // buffer, then the size, then the buffer again. None may be taken for a replay, so the reuse
  // count stays at 1.
  const Row converted[] = {
      {"another buffer", equalCopy, 64},
      {"the last image at another size", equalCopy, 32},
      {"an image before the last", first, 32},
  };
  for (const auto& row : converted) {
    SCOPED_TRACE(row.name);
    // The height keeps the 4:3 shape: width 64 gives 24 * 64 / 32 = 48 and width 32 gives 24.
    auto picture = converter.convert(row.frame, row.width, 24 * row.width / 32);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width(), row.width);
    EXPECT_EQ(converter.reused(), 1u);
  }
  // The picture a reader still holds is never written over by a later conversion.
  const Bytes held(a->data(0), a->data(0) + a->bytesPerRow(0) * 48);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(converter.convert(test::syntheticFrame(64, 48, i), 64, 48).has_value());
  EXPECT_EQ(Bytes(a->data(0), a->data(0) + a->bytesPerRow(0) * 48), held);
}

// A BGRA picture of the given size; `pixel(x, y)` gives its blue, green and red.
template <typename Pixel>
ApplePixelBuffer bgraPicture(int width, int height, Pixel pixel) {
  auto frame = ApplePixelBuffer::allocate(width, height, ApplePixelFormat::bgra);
  EXPECT_TRUE(frame.has_value());
  for (int y = 0; y < height; ++y) {
    // Rows are found through the stride, as an allocated row may be longer than 4 * width bytes.
    auto* row = frame->mutableData(0) + y * frame->bytesPerRow(0);
    for (int x = 0; x < width; ++x) {
      const auto [b, g, r] = pixel(x, y);
      row[4 * x] = b, row[4 * x + 1] = g, row[4 * x + 2] = r, row[4 * x + 3] = 255;
    }
  }
  return *frame;
}

std::uint8_t sample(const ApplePixelBuffer& picture, int plane, int x, int y) {
  return picture.data(plane)[y * picture.bytesPerRow(plane) + x];
}

// BT.709 in limited range straight from its definition.
struct Reference {
  double y, u, v;
};
// The chroma divisors are 2 * (1 - 0.0722) = 1.8556 and 2 * (1 - 0.2126) = 1.5748, which keep U
// and V within 128 ± 112. Pure red gives Y = 16 + 219 * 0.2126 = 62.6, U = 128 - 25.7 = 102.3 and
// V = 128 + 112 = 240, the rounded 63, 102, 240 of the colour table below.
Reference bt709(double r, double g, double b) {
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {16 + 219 * luma / 255, 128 + 224 * (b - luma) / (255 * 1.8556), 128 + 224 * (r - luma) / (255 * 1.5748)};
}

struct Bgr {
  int b, g, r;
};

TEST(AppleVideoConverter, ScreenSizedPicturesFollowBt709LimitedRange) {
  struct Colour {
    const char* name;
    Bgr bgr;
    int y, u, v;
  };
  const Colour colours[] = {
      {"black", {0, 0, 0}, 16, 128, 128},     {"white", {255, 255, 255}, 235, 128, 128},
      {"grey", {128, 128, 128}, 126, 128, 128}, {"red", {0, 0, 255}, 63, 102, 240},
      {"green", {0, 255, 0}, 173, 42, 26},    {"blue", {255, 0, 0}, 32, 240, 118},
  };
  for (const auto& colour : colours) {
    SCOPED_TRACE(colour.name);
    AppleVideoConverter converter(1);
    auto picture = converter.convert(bgraPicture(6, 4, [&](int, int) { return colour.bgr; }), 6, 4);
    ASSERT_TRUE(picture.has_value());
    // A 6x4 picture has 3x2 chroma planes, so (5, 3) and (2, 1) are the last samples of their
    // planes, where an edge left unwritten would show.
    EXPECT_EQ(sample(*picture, 0, 5, 3), colour.y);
    EXPECT_EQ(sample(*picture, 1, 2, 1), colour.u);
    EXPECT_EQ(sample(*picture, 2, 2, 1), colour.v);
  }

  // Noise at odd and even sizes: every luma sample, and every chroma sample as its block's mean
  // (a missing column or row repeats the last), within one step of the definition, whatever the
  // number of bands.
  const auto noise = [](int x, int y) {
    // The unsigned product wraps, which makes a repeatable hash: the loops below call `noise`
    // again for the expected colours instead of reading the frame back.
    const auto h = static_cast<unsigned>(x * 7919 + y * 104729) * 2654435761u;
    return Bgr{static_cast<int>(h >> 24), static_cast<int>((h >> 16) & 255), static_cast<int>((h >> 8) & 255)};
  };
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {3, 3}, {17, 9}, {64, 48}, {333, 101}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    const auto frame = bgraPicture(width, height, noise);
    AppleVideoConverter single(1);
    AppleVideoConverter banded(4);
    auto picture = single.convert(frame, width, height);
    auto bandedPicture = banded.convert(frame, width, height);
    ASSERT_TRUE(picture.has_value() && bandedPicture.has_value());
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto [b, g, r] = noise(x, y);
        ASSERT_NEAR(sample(*picture, 0, x, y), bt709(r, g, b).y, 1.0) << x << "," << y;
        // Band counts must agree exactly, without the tolerance given to the formula, so a seam
        // between bands cannot hide in rounding. The 1x1 picture has fewer rows than the 4 asked
        // for.
        ASSERT_EQ(sample(*picture, 0, x, y), sample(*bandedPicture, 0, x, y));
      }
    }
    for (int y = 0; y < (height + 1) / 2; ++y) {
      for (int x = 0; x < (width + 1) / 2; ++x) {
        double r = 0, g = 0, b = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // At width 17 the last chroma column is x = 8, covering columns 16 and 17. The clamp
            // turns 17 into 16, so the block still averages four samples.
            const auto p = noise(std::min(2 * x + dx, width - 1), std::min(2 * y + dy, height - 1));
            r += p.r / 4.0, g += p.g / 4.0, b += p.b / 4.0;
          }
        }
        ASSERT_NEAR(sample(*picture, 1, x, y), bt709(r, g, b).u, 1.0) << x << "," << y;
        ASSERT_NEAR(sample(*picture, 2, x, y), bt709(r, g, b).v, 1.0) << x << "," << y;
        for (int plane : {1, 2}) ASSERT_EQ(sample(*picture, plane, x, y), sample(*bandedPicture, plane, x, y));
      }
    }
  }
}

// Scaled pictures go through libswscale on its slice threads; both ways agree with the
// single-threaded libswscale conversion the stream was tuned with.
TEST(AppleVideoConverter, AgreesWithLibswscale) {
  const auto frame = test::syntheticFrame(320, 240, 3);
  for (const auto& [width, height] : {std::pair{320, 240}, std::pair{160, 120}}) {
    SCOPED_TRACE(width);
    AppleVideoConverter threaded(4);
    auto picture = threaded.convert(frame, width, height);
    ASSERT_TRUE(picture.has_value());
    auto reference = frame.converted(ApplePixelFormat::yuv420p, width, height);
    ASSERT_TRUE(reference.has_value());
    for (int plane = 0; plane < 3; ++plane) {
      double difference = 0;
      int largest = 0;
      for (int y = 0; y < picture->planeHeight(plane); ++y) {
        for (int x = 0; x < picture->planeWidth(plane); ++x) {
          const int d = std::abs(sample(*picture, plane, x, y) - sample(*reference, plane, x, y));
          difference += d;
          largest = std::max(largest, d);
        }
      }
      difference /= picture->planeWidth(plane) * picture->planeHeight(plane);
      EXPECT_LE(difference, 1.0) << "plane " << plane;
      // At the source size two different conversions are compared, so a single sample may be off
      // by 8 while the plane's mean stays within 1. At 160x120 both sides scale with libswscale
      // and must match exactly, whatever the thread count.
      EXPECT_LE(largest, width == 320 ? 8 : 0) << "plane " << plane;
    }
  }
}

// Each refusal is a result without a value: for a buffer holding no picture, for a source that is
// already planar 4:2:0 even at an unchanged size, and for a target width of 0.
TEST(AppleVideoConverter, RefusesWhatItCannotConvert) {
  AppleVideoConverter converter(1);
  EXPECT_FALSE(converter.convert(ApplePixelBuffer(), 64, 48).has_value());
  auto planar = ApplePixelBuffer::allocate(64, 48, ApplePixelFormat::yuv420p);
  ASSERT_TRUE(planar.has_value());
  EXPECT_FALSE(converter.convert(*planar, 64, 48).has_value());
  EXPECT_FALSE(converter.convert(test::syntheticFrame(64, 48, 0), 0, 48).has_value());
}

}  // namespace
}  // namespace velmora
