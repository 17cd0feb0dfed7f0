// TIFF to PNG and the PNG header check on images made here: the byte and dimension limits come
// before any decoding, the orientation is applied, the output is bounded and cancellation stops
// the work at each step.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QRandomGenerator>

#include <functional>
#include <optional>

#include "KeloAppleModels/AppleClipboardImage.hpp"
#include "KeloAppleModels/ClipboardTestImages.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using testing::errorOf;
using testing::tiffImage;

const std::function<bool()> never = [] { return false; };

Bytes rgbPixels(std::size_t count) { return Bytes(count * 3, 0x40); }

TEST(AppleClipboardImage, TIFFBytesAndHeaderAreCheckedBeforeDecoding) {
  const Bytes valid = tiffImage(2, 2, rgbPixels(4));
  Bytes tooLarge = valid;
  tooLarge.resize(AppleClipboardImage::maxTIFF + 1);
  struct Case {
    const char* name;
    Bytes tiff;
    std::optional<PSCDataError> error;
  } cases[] = {
      {"valid", valid, std::nullopt},
      {"empty", {}, PSCDataError::limit},
      {"seven bytes", Bytes(valid.begin(), valid.begin() + 7), PSCDataError::limit},
      {"one byte past the limit", tooLarge, PSCDataError::limit},
      {"eight bytes of nothing", Bytes(8, 0), PSCDataError::malformed},
      {"a PNG", testing::encoded(QImage(2, 2, QImage::Format_RGB32), "png"), PSCDataError::malformed},
      {"two pages", tiffImage(2, 2, rgbPixels(4), 1, 2), PSCDataError::malformed},
      // Claims over a few bytes of pixels: a limit error shows nothing was decoded, since a
      // decode of these bytes fails as malformed.
      {"8193 x 1 claimed", tiffImage(8193, 1, rgbPixels(1)), PSCDataError::limit},
      {"4097 x 4097 claimed", tiffImage(4097, 4097, rgbPixels(1)), PSCDataError::limit},
      {"8192 x 2048 passes the size check", tiffImage(8192, 2048, rgbPixels(1)), PSCDataError::malformed},
      {"orientation 0", tiffImage(2, 2, rgbPixels(4), 0), PSCDataError::malformed},
      {"orientation 9", tiffImage(2, 2, rgbPixels(4), 9), PSCDataError::malformed},
      {"no orientation", tiffImage(2, 2, rgbPixels(4), -1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(AppleClipboardImage::pngFromTIFF(c.tiff, never)), c.error) << c.name;
  }
}

TEST(AppleClipboardImage, TIFFOfExactlyTheByteLimitConverts) {
  Bytes tiff = tiffImage(2, 2, rgbPixels(4));
  tiff.resize(AppleClipboardImage::maxTIFF, 0);  // trailing bytes no directory points at
  auto png = AppleClipboardImage::pngFromTIFF(tiff, never);
  ASSERT_TRUE(png) << describe(png.error());
  EXPECT_EQ(testing::decoded(*png, "png").size(), QSize(2, 2));
}

TEST(AppleClipboardImage, EveryOrientationIsApplied) {
  // A 3 x 2 image, red in its first stored pixel, blue elsewhere: where red ends up names the
  // orientation the conversion applied.
  Bytes rgb;
  for (int i = 0; i < 6; ++i) rgb.insert(rgb.end(), {static_cast<std::uint8_t>(i == 0 ? 255 : 0), 0,
                                                     static_cast<std::uint8_t>(i == 0 ? 0 : 255)});
  struct Case {
    int orientation;
    QSize size;
    QPoint red;
  } cases[] = {
      {1, {3, 2}, {0, 0}}, {2, {3, 2}, {2, 0}}, {3, {3, 2}, {2, 1}}, {4, {3, 2}, {0, 1}},
      {5, {2, 3}, {0, 0}}, {6, {2, 3}, {1, 0}}, {7, {2, 3}, {1, 2}}, {8, {2, 3}, {0, 2}},
  };
  for (const auto& c : cases) {
    auto png = AppleClipboardImage::pngFromTIFF(tiffImage(3, 2, rgb, c.orientation), never);
    ASSERT_TRUE(png) << c.orientation << ": " << describe(png.error());
    const QImage image = testing::decoded(*png, "png");
    EXPECT_EQ(image.size(), c.size) << c.orientation;
    EXPECT_EQ(QColor(image.pixel(c.red)), QColor(Qt::red)) << c.orientation;
  }
}

TEST(AppleClipboardImage, CancellationStopsTheWorkAtEveryStep) {
  const Bytes tiff = testing::encoded(QImage(64, 64, QImage::Format_RGB32), "tiff");
  int asked = 0;
  ASSERT_TRUE(AppleClipboardImage::pngFromTIFF(tiff, [&] { return ++asked, false; }));
  // Before and after decoding, after the colour conversion, on each write of output, at the end.
  ASSERT_GE(asked, 6);
  for (int stopAt = 1; stopAt <= asked; ++stopAt) {
    int calls = 0;
    auto result = AppleClipboardImage::pngFromTIFF(tiff, [&] { return ++calls >= stopAt; });
    EXPECT_EQ(errorOf(result), PSCDataError::stale) << "cancelled at question " << stopAt;
    EXPECT_EQ(calls, stopAt) << "work went on after question " << stopAt;
  }
}

TEST(AppleClipboardImage, PNGThatWouldPassTheLimitIsRefusedNotTruncated) {
  // Noise does not compress: about 5.9 MB of PNG from 1,400 x 1,400 pixels.
  QImage noise(1400, 1400, QImage::Format_RGB32);
  auto* random = QRandomGenerator::global();
  for (int y = 0; y < noise.height(); ++y) {
    auto* line = reinterpret_cast<quint32*>(noise.scanLine(y));
    for (int x = 0; x < noise.width(); ++x) line[x] = random->generate() | 0xff000000u;
  }
  EXPECT_EQ(errorOf(AppleClipboardImage::pngFromTIFF(testing::encoded(noise, "tiff"), never)), PSCDataError::limit);
}

TEST(AppleClipboardImage, PNGHeaderClaimsAreCheckedWithoutDecoding) {
  struct Case {
    const char* name;
    Bytes png;
    std::optional<PSCDataError> error;
  } cases[] = {
      {"8193 x 1", testing::pngClaiming(8193, 1), PSCDataError::limit},
      {"1 x 8193", testing::pngClaiming(1, 8193), PSCDataError::limit},
      {"4097 x 4097", testing::pngClaiming(4097, 4097), PSCDataError::limit},
      {"8192 x 2048", testing::pngClaiming(8192, 2048), std::nullopt},
      {"a real image", testing::encoded(QImage(3, 3, QImage::Format_ARGB32), "png"), std::nullopt},
      {"a TIFF", tiffImage(2, 2, rgbPixels(4)), PSCDataError::malformed},
      {"nothing", {}, PSCDataError::malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(AppleClipboardImage::checkPNGHeader(c.png)), c.error) << c.name;
}

}  // namespace
}  // namespace velmora
