/*
 * Checks which pixel buffers drawableVideoLayout accepts for drawing. Each table row builds a
 * buffer, either allocated directly, taken from an odd-layout test frame, or allocated and then
 * given a false row length, and the loop compares the verdict with the expected one. Buffers are
 * mostly 17 by 9, because odd sides make the halved chroma planes round up.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <functional>
#include <string>

#include "KeloAppleUI/DrawableVideoLayout.hpp"
#include "Support/UnconvertedVideoFrame.hpp"

namespace velmora {
namespace {

using testing::OddVideoLayout;

ApplePixelBuffer allocated(ApplePixelFormat format, int width, int height) {
  // A failed allocation is recorded by the EXPECT, and the empty buffer returned instead avoids
  // dereferencing nothing.
  auto buffer = ApplePixelBuffer::allocate(width, height, format);
  EXPECT_TRUE(buffer);
  return buffer ? *buffer : ApplePixelBuffer();
}

ApplePixelBuffer unconverted(OddVideoLayout layout) {
  return testing::unconvertedFrame(layout, 17, 9, testing::OddVideoPicture::solid(0x808080), 1).pixelBuffer;
}

// The same buffer with one plane's rows claimed shorter than its samples.
ApplePixelBuffer shortRows(ApplePixelFormat format, int plane, int bytes) {
  ApplePixelBuffer buffer = allocated(format, 17, 9);
  // Only the claimed stride changes; the samples stay as allocated.
  buffer.avFrame()->linesize[plane] = bytes;
  return buffer;
}

TEST(DrawableVideoLayout, OnlyWhole8BitBGRANV12AndPlanar420AreDrawn) {
  struct Case {
    std::string name;
    // A function rather than a buffer, so it runs inside the loop's trace and a failed allocation
    // is reported under its case name.
    std::function<ApplePixelBuffer()> make;
    bool drawable;
  };
  // At width 17, chroma is 9 samples wide: nv12 needs 18 bytes for its pairs, so 17 fails, and
  // yuv420p needs 9, so 8 fails.
  const Case cases[] = {
      {"bgra", [] { return allocated(ApplePixelFormat::bgra, 17, 9); }, true},
      {"nv12", [] { return allocated(ApplePixelFormat::nv12, 17, 9); }, true},
      {"yuv420p", [] { return allocated(ApplePixelFormat::yuv420p, 17, 9); }, true},
      {"yuv420p one pixel", [] { return allocated(ApplePixelFormat::yuv420p, 1, 1); }, true},
      {"no pixels", [] { return ApplePixelBuffer(); }, false},
      {"yuv444p", [] { return unconverted(OddVideoLayout::yuv444p); }, false},
      {"yuv422p", [] { return unconverted(OddVideoLayout::yuv422p); }, false},
      {"yuv420p10", [] { return unconverted(OddVideoLayout::yuv420p10); }, false},
      {"yuv444p10", [] { return unconverted(OddVideoLayout::yuv444p10); }, false},
      {"gray", [] { return unconverted(OddVideoLayout::gray); }, false},
      {"bgra rows short of 4 bytes a pixel", [] { return shortRows(ApplePixelFormat::bgra, 0, 4 * 17 - 1); }, false},
      {"nv12 chroma rows short of a pair", [] { return shortRows(ApplePixelFormat::nv12, 1, 17); }, false},
      {"yuv420p luma rows short", [] { return shortRows(ApplePixelFormat::yuv420p, 0, 16); }, false},
      {"yuv420p chroma rows short", [] { return shortRows(ApplePixelFormat::yuv420p, 2, 8); }, false},
      {"yuv420p rows upside down", [] { return shortRows(ApplePixelFormat::yuv420p, 0, -64); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drawableVideoLayout(c.make()), c.drawable);
  }
}

}  // namespace
}  // namespace velmora
