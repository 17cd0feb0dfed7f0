#include <gtest/gtest.h>

#include <cstring>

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
  EXPECT_EQ(replay->data(0), a->data(0));
  EXPECT_EQ(converter.reused(), 1u);

  struct Row {
    const char* name;
    const ApplePixelBuffer& frame;
    int width;
  };
  const Row converted[] = {
      {"another buffer", equalCopy, 64},
      {"the last image at another size", equalCopy, 32},
      {"an image before the last", first, 32},
  };
  for (const auto& row : converted) {
    SCOPED_TRACE(row.name);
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

TEST(AppleVideoConverter, MatchesTheSingleThreadedConversion) {
  const auto frame = test::syntheticFrame(320, 240, 3);
  AppleVideoConverter threaded(4);
  auto picture = threaded.convert(frame, 320, 240);
  ASSERT_TRUE(picture.has_value());
  auto reference = frame.converted(ApplePixelFormat::yuv420p, 320, 240);
  ASSERT_TRUE(reference.has_value());
  for (int plane = 0; plane < 3; ++plane) {
    for (int y = 0; y < picture->planeHeight(plane); ++y) {
      ASSERT_EQ(0, std::memcmp(picture->data(plane) + y * picture->bytesPerRow(plane),
                               reference->data(plane) + y * reference->bytesPerRow(plane),
                               static_cast<std::size_t>(picture->planeWidth(plane))))
          << "plane " << plane << " row " << y;
    }
  }
}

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
