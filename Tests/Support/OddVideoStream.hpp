#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

struct AVFrame;

namespace velmora::testing {

// Sample layouts a host's encoder may pick besides the usual 8-bit 4:2:0.
enum class OddVideoLayout { yuv420p, yuv422p, yuv444p, yuv420p10, yuv422p10, yuv444p10, gray };

std::string_view toString(OddVideoLayout layout);

// Four flat colours (0xRRGGBB), one per quadrant: top left, top right, bottom left, bottom right.
// The left half is width / 2 pixels wide and the top half height / 2 rows high.
struct OddVideoPicture {
  std::array<std::uint32_t, 4> quadrants{};

  static OddVideoPicture solid(std::uint32_t rgb) { return {{rgb, rgb, rgb, rgb}}; }
  std::uint32_t colourAt(int x, int y, int width, int height) const {
    return quadrants[static_cast<std::size_t>((y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1))];
  }
};

// Paints the picture into an allocated frame of a planar layout (YUV of any subsampling, grey or
// RGB planes; 8 to 16 bits), as BT.709 in the frame's range (RGB planes are always full); each
// chroma sample is the mean of the pixels it covers. False for a layout it cannot paint.
bool paintPicture(AVFrame& frame, const OddVideoPicture& picture);

// A real libx264/libx265 encoder set up as an unusual host's: H.264 or HEVC in any layout above, at
// any size the encoder takes, video or full range, BT.709. Units come out as a host sends them:
// Annex B with 4-byte start codes, parameter sets in front of every keyframe, one unit per picture,
// sequence counting from 1. Not thread-safe.
class OddVideoStream {
 public:
  struct Options {
    PSCVideoCodec codec = PSCVideoCodec::h264;
    OddVideoLayout layout = OddVideoLayout::yuv444p;
    int width = 1280;
    int height = 720;
    bool fullRange = false;
  };

  // Why this build cannot encode the codec in the layout at all (no such encoder, or the encoder
  // does not take the layout); nullopt when it can. A test skips on it.
  static std::optional<std::string> unavailable(const Options& options);
  // A stream ready for its first picture, or why the encoder refused (a size it does not take, say).
  static std::expected<std::unique_ptr<OddVideoStream>, std::string> open(const Options& options);
  ~OddVideoStream();
  OddVideoStream(const OddVideoStream&) = delete;
  OddVideoStream& operator=(const OddVideoStream&) = delete;

  const Options& options() const;
  // One picture as one unit; the first is always a keyframe. captureTimestamp 0 stands for
  // 1000 µs times the unit's sequence.
  std::expected<PSCVideoAccessUnit, std::string> encode(const OddVideoPicture& picture, bool keyframe = false,
                                                       std::uint64_t captureTimestamp = 0);

 private:
  struct Impl;
  explicit OddVideoStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// `count` units of the same picture from a new stream, the first a keyframe.
std::expected<std::vector<PSCVideoAccessUnit>, std::string> oddVideoUnits(const OddVideoStream::Options& options,
                                                                          const OddVideoPicture& picture,
                                                                          int count);

}  // namespace velmora::testing
