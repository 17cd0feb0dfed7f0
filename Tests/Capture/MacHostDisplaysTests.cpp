/*
 * Checks how X11 monitors become a display catalog, which monitor lists are refused, and how a
 * captured image is lent out as a pixel buffer. The catalog tests compare plain values, while the
 * buffer test follows the image's ownership through a weak pointer.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Capture/MacHostDisplays.hpp"

namespace velmora {
namespace {

X11Monitor monitor(std::uint32_t id, int width, int height, int x = 0) {
  return X11Monitor{id, "m" + std::to_string(id), X11Rect{x, 0, width, height}, false};
}

TEST(MacHostDisplaysTest, MonitorsBecomeACatalogInTheirOrder) {
  auto catalog = MacHostDisplays::catalog({monitor(9, 1920, 1080), monitor(1, 1280, 1024, 1920)});
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->count(), 2u);
  // Both monitors are built with false as their last member, yet the first entry is expected to
  // end in true.
  EXPECT_EQ(catalog->displays()[0],
            (AppleHostDisplay{9, "m9", AppleDisplayRect{0, 0, 1920, 1080}, 1920, 1080, 100, true}));
  EXPECT_EQ(catalog->displays()[1],
            (AppleHostDisplay{1, "m1", AppleDisplayRect{1920, 0, 1280, 1024}, 1280, 1024, 100, false}));
  // The accepted extremes, 7680x4320 and 16x16; widths 15 and 7681 and height 4321 are refused in
  // the next test.
  EXPECT_TRUE(MacHostDisplays::catalog({monitor(1, 7680, 4320), monitor(2, 16, 16)}));
}

TEST(MacHostDisplaysTest, UnusableListsFailTheListener) {
  const std::vector<std::vector<X11Monitor>> refused{
      {},
      {monitor(0, 1920, 1080)},
      {monitor(1, 15, 1080)},
      {monitor(1, 7681, 1080)},
      {monitor(1, 1920, 4321)},
      {monitor(1, 1920, 1080), monitor(1, 800, 600)},
      std::vector<X11Monitor>(256, monitor(1, 100, 100)),
  };
  for (const auto& monitors : refused)
    EXPECT_EQ(MacHostDisplays::catalog(monitors).error(), KeloIncomingFailure::listenerFailed) << monitors.size();
}

TEST(MacHostDisplaysTest, PixelBufferSharesTheCapturedPixels) {
  auto image = ScreenImage::allocate(32, 16);
  image->mutablePixels()[0] = 0x11;  // blue
  image->mutablePixels()[1] = 0x22;  // green
  image->mutablePixels()[2] = 0x33;  // red
  std::weak_ptr<ScreenImage> watch = image;
  {
    ApplePixelBuffer buffer = MacHostDisplays::pixelBuffer(image);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.format(), ApplePixelFormat::bgra);
    EXPECT_EQ(buffer.width(), 32);
    EXPECT_EQ(buffer.height(), 16);
    // 32 pixels of 4 bytes each give 128, with no padding at the end of a row.
    EXPECT_EQ(buffer.bytesPerRow(0), 128);
    EXPECT_EQ(buffer.data(0), image->pixels());
    // With the test's own reference gone, only the buffer can keep the image, so leaving the block
    // must free it.
    image.reset();
    EXPECT_FALSE(watch.expired());  // the buffer keeps the frame alive
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(MacHostDisplays::pixelBuffer(nullptr));
}

}  // namespace
}  // namespace velmora
