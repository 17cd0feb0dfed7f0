/*
 * Checks two separate pieces of host capture: the list of displays with its selection rule, and
 * the copy made of a captured picture. The catalog tests build lists from numbered displays and
 * look at which are accepted and where a selection lands. The copy tests try sizes, formats and
 * row lengths against the copy's limits, then compare a copy with its source row by row.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "KeloMacCore/Media/AppleCapturePixelCopy.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"

namespace velmora {
namespace {

// Two calls with the same id give equal displays, which is how the duplicate list is made; the
// final flag is true for id 1 alone.
AppleHostDisplay display(std::uint32_t id) {
  return AppleHostDisplay{id, "DP-" + std::to_string(id), {0, 0, 1920, 1080}, 1920, 1080, 100, id == 1};
}

TEST(AppleHostDisplayCatalog, RefusesEmptyOversizedAndDuplicateLists) {
  EXPECT_FALSE(AppleHostDisplayCatalog::make({}).has_value());
  EXPECT_FALSE(AppleHostDisplayCatalog::make({display(1), display(1)}).has_value());
  std::vector<AppleHostDisplay> many;
  for (std::uint32_t id = 1; id <= 256; ++id) many.push_back(display(id));
  // 256 displays are one too many; dropping the last leaves 255, which must be accepted.
  EXPECT_EQ(AppleHostDisplayCatalog::make(many).error(), AppleVideoEncoderError::invalidDimensions());
  many.pop_back();
  EXPECT_TRUE(AppleHostDisplayCatalog::make(many).has_value());
}

TEST(AppleHostDisplayCatalog, SelectKeepsSelectsOrAdvances) {
  const auto catalog = *AppleHostDisplayCatalog::make({display(1), display(2), display(3)});
  struct Case {
    int current;
    std::uint8_t index, action;
    std::optional<int> result;
  };
  // Action 0 keeps the current display and ignores the index, 1 selects the index, and 2 advances,
  // wrapping from 2 to 0 among three displays. An index or current position outside the list is
  // refused, and so is action 3.
  const Case cases[] = {
      {2, 0, 2, 0},  {1, 2, 1, 2},           {1, 3, 1, std::nullopt}, {3, 0, 0, std::nullopt},
      {0, 9, 0, 0},  {-1, 0, 0, std::nullopt}, {0, 0, 3, std::nullopt}, {1, 0, 2, 2},
  };
  for (const auto& c : cases) {
    auto result = catalog.select(c.current, c.index, c.action);
    // The casts print the bytes as numbers rather than characters.
    SCOPED_TRACE(testing::Message() << c.current << "/" << int(c.index) << "/" << int(c.action));
    if (c.result) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_EQ(result.error(), PSCViewerWireError::invalidMessage);
    }
  }
}

using CopyKind = AppleCapturePixelCopyError::Kind;

// An empty result means the copy succeeded. Row alignment is a parameter because padding counts
// towards the byte limit.
std::optional<CopyKind> copyError(int width, int height, ApplePixelFormat format, int rowAlignment = 64) {
  auto source = ApplePixelBuffer::allocate(width, height, format, ApplePixelRange::video, rowAlignment);
  EXPECT_TRUE(source.has_value());
  auto copied = AppleCapturePixelCopy::copy(*source);
  if (copied) return std::nullopt;
  return copied.error().kind;
}

TEST(AppleCapturePixelCopy, ChecksLayoutFormatAndBudget) {
  EXPECT_EQ(copyError(1921, 1080, ApplePixelFormat::nv12), CopyKind::invalidLayout);
  EXPECT_EQ(copyError(1920, 1080, ApplePixelFormat::yuv420p), CopyKind::unsupportedFormat);
  EXPECT_EQ(copyError(15, 1080, ApplePixelFormat::bgra), CopyKind::invalidLayout);
  // 8,192-byte rows at 1080 lines exceed 8 MiB; 7,680-byte rows fit.
  EXPECT_EQ(copyError(1920, 1080, ApplePixelFormat::bgra, 8192), CopyKind::byteLimit);
  // 7,680 × 1080 is 8,294,400 bytes, just below the limit of 8,388,608.
  EXPECT_EQ(copyError(1920, 1080, ApplePixelFormat::bgra, 256), std::nullopt);
  EXPECT_EQ(copyError(2560, 1440, ApplePixelFormat::bgra), CopyKind::byteLimit);
  // At 12 bits a pixel this takes 5,529,600 bytes, where BGRA at the same size needs 14,745,600.
  EXPECT_EQ(copyError(2560, 1440, ApplePixelFormat::nv12), std::nullopt);
}

TEST(AppleCapturePixelCopy, CopiesPixelsAndColourTags) {
  auto source = *ApplePixelBuffer::allocate(64, 32, ApplePixelFormat::nv12, ApplePixelRange::full, 128);
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < source.planeHeight(plane); ++row) {
      // The value depends on row, column and plane, so shifted rows or swapped planes would
      // differ. Both planes have 64 bytes of pixels in a row, as NV12 interleaves 32 chroma pairs.
      for (int x = 0; x < 64; ++x) source.mutableData(plane)[row * source.bytesPerRow(plane) + x] = static_cast<std::uint8_t>(row * 3 + x + plane);
    }
  }
  source.setColorTags(ApplePixelColorTags::bt709());
  auto copy = AppleCapturePixelCopy::copy(source);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->data(0), source.data(0));
  EXPECT_EQ(copy->format(), ApplePixelFormat::nv12);
  EXPECT_EQ(copy->range(), ApplePixelRange::full);
  EXPECT_EQ(copy->colorTags(), ApplePixelColorTags::bt709());
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < source.planeHeight(plane); ++row) {
      // Compares 64 bytes a row, each side with its own row length, because the copy needn't keep
      // the source's 128-byte rows and padding has no defined content.
      EXPECT_EQ(0, std::memcmp(copy->data(plane) + row * copy->bytesPerRow(plane),
                               source.data(plane) + row * source.bytesPerRow(plane), 64));
    }
  }
}

}  // namespace
}  // namespace velmora
