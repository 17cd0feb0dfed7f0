#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora {
class ApplePixelBuffer;
}

namespace velmora::peer {

// A picture as packed 8-bit RGB rows: what the driver saves of a decoded frame and what a test
// reads back.
struct RGBImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3

  // 0xRRGGBB of pixel (x, y); the caller keeps inside the picture.
  std::uint32_t rgb(int x, int y) const {
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
  }
  bool operator==(const RGBImage&) const = default;
};

// The frame converted to full-range RGB at its own size.
std::expected<RGBImage, std::string> rgbImage(const ApplePixelBuffer& frame);

// Writes the picture as PNG (libavcodec's encoder), through a temporary file renamed into place,
// so a reader never sees half a file.
std::expected<void, std::string> writePNG(const RGBImage& image, const std::string& path);
std::expected<void, std::string> writePNG(const ApplePixelBuffer& frame, const std::string& path);

// Reads an 8-bit RGB or RGBA PNG (alpha dropped).
std::expected<RGBImage, std::string> readPNG(const std::string& path);

// How a picture of the moving pattern with its bars standing still compares with the colours
// the pattern draws: the picture is split into blocks, and each block's mean colour is compared
// with the mean of the colours drawn under it. Blocks in the stamp band, on a bar edge or not
// wholly inside the picture are left out, since coding blurs edges and the stamp changes.
struct StandingBarsMatch {
  int blocks = 0;   // blocks compared
  int matched = 0;  // blocks whose channels all lie within the tolerance
  int worst = 0;    // the largest channel difference seen
};

// `screenWidth` by `screenHeight` is the host's screen; a picture of another size is taken as
// that screen scaled.
StandingBarsMatch matchStandingBars(const RGBImage& image, int screenWidth, int screenHeight, int tolerance);

}  // namespace velmora::peer
