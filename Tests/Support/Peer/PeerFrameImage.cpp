/*
 * Converts decoded frames to packed RGB, writes and reads them as PNG through libavcodec, and
 * measures how well a picture shows the still test pattern. A frame goes through rgbImage to the
 * RGBImage form of writePNG, which encodes in memory and then swaps the finished file into place.
 * readPNG brings a file back to the same form, three bytes per pixel and no row padding.
 * matchStandingBars works on that form alone and compares blocks by their mean colour.
 */
#include "Support/Peer/PeerFrameImage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "Support/MovingPattern.hpp"
#include "Support/PatternStamp.hpp"

namespace velmora::peer {
namespace {

std::string averror(int code) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(code, text.data(), text.size());
  return text.data();
}

// Opens libavcodec's PNG encoder or decoder for one picture.
std::expected<ffmpeg::CodecContext, std::string> openPNGCodec(bool encoder, int width = 0, int height = 0) {
  ffmpeg::configureLogging();
  const AVCodec* codec = encoder ? avcodec_find_encoder(AV_CODEC_ID_PNG) : avcodec_find_decoder(AV_CODEC_ID_PNG);
  if (!codec) return std::unexpected("this libavcodec has no PNG codec");
  ffmpeg::CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return std::unexpected("out of memory");
  // The encoder must know size and format before it is opened; the decoder takes them from the
  // file. The time base has to be set for an encoder, though a single picture has no timing.
  if (encoder) {
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGB24;
    context->time_base = {1, 1};
  }
  // With frame threading libavcodec may hold output back until it gets more input or a flush, and
  // writePNG asks for the packet right after its only frame.
  context->thread_count = 1;
  if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
    return std::unexpected("cannot open the PNG codec: " + averror(status));
  }
  return context;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped: after 4096
// of 10000 bytes, 5904 remain. A call interrupted by a signal is repeated.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Writes a temporary file beside the target and renames it over the target. Being in the same
// folder keeps the rename on one file system, where it is atomic, so a reader sees the old file or
// the whole new one.
std::expected<void, std::string> replaceFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp fills in the X characters in place, so `temporary` then holds the real name for the
  // rename and the unlink.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::unexpected("cannot create " + temporary + ": " + std::strerror(errno));
  const bool written = writeAll(fd, data, size) && ::fsync(fd) == 0;
  // Saved at once because close may change errno.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // If the data was written, the rename failed and errno is its own; otherwise the value saved
    // before close applies.
    const int failure = written ? errno : error;
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path + ": " + std::strerror(failure));
  }
  return {};
}

}  // namespace

std::expected<RGBImage, std::string> rgbImage(const ApplePixelBuffer& frame) {
  if (!frame || frame.width() <= 0 || frame.height() <= 0) return std::unexpected("no picture");
  // A frame already in BGRA is read as it is; others are converted at their own size to full
  // range, as RGB bytes use 0 to 255.
  auto bgra = frame.format() == ApplePixelFormat::bgra
                  ? std::optional(frame)
                  : frame.converted(ApplePixelFormat::bgra, frame.width(), frame.height(), ApplePixelRange::full);
  if (!bgra) return std::unexpected("cannot convert the picture to RGB");
  RGBImage image{bgra->width(), bgra->height(), {}};
  // The cast comes first so that the product is computed in size_t and cannot overflow int.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  std::uint8_t* out = image.pixels.data();
  for (int y = 0; y < image.height; ++y) {
    // Rows may be padded, so each start is computed from bytesPerRow and not from the width.
    const std::uint8_t* row = bgra->data(0) + static_cast<std::ptrdiff_t>(y) * bgra->bytesPerRow(0);
    for (int x = 0; x < image.width; ++x, out += 3) {
      // Memory order is blue, green, red, alpha. For x = 1 this reads bytes 6, 5 and 4 and leaves
      // out alpha at 7.
      out[0] = row[4 * x + 2];
      out[1] = row[4 * x + 1];
      out[2] = row[4 * x];
    }
  }
  return image;
}

std::expected<void, std::string> writePNG(const RGBImage& image, const std::string& path) {
  // The row copy below trusts this size: a 2 by 2 picture must have exactly 12 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected("no picture");
  }
  auto context = openPNGCodec(true, image.width, image.height);
  if (!context) return std::unexpected(context.error());
  ffmpeg::Frame frame(av_frame_alloc());
  ffmpeg::Packet packet(av_packet_alloc());
  if (!frame || !packet) return std::unexpected("out of memory");
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = image.width;
  frame->height = image.height;
  // Needs format, width and height to be set already. It may choose a line size above rowBytes,
  // which is why the rows are copied one by one.
  if (av_frame_get_buffer(frame.get(), 0) < 0) return std::unexpected("out of memory");
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                image.pixels.data() + y * rowBytes, rowBytes);
  }
  int status = avcodec_send_frame(context->get(), frame.get());
  if (status >= 0) status = avcodec_receive_packet(context->get(), packet.get());
  if (status < 0) return std::unexpected("cannot encode the PNG: " + averror(status));
  return replaceFile(path, packet->data, static_cast<std::size_t>(packet->size));
}

std::expected<void, std::string> writePNG(const ApplePixelBuffer& frame, const std::string& path) {
  auto image = rgbImage(frame);
  if (!image) return std::unexpected(image.error());
  return writePNG(*image, path);
}

std::expected<RGBImage, std::string> readPNG(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot open " + path);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The upper limit also keeps the size within the int that av_new_packet takes.
  if (bytes.empty() || bytes.size() > (1u << 30)) return std::unexpected(path + " is empty or too large");

  auto context = openPNGCodec(false);
  if (!context) return std::unexpected(context.error());
  ffmpeg::Packet packet(av_packet_alloc());
  ffmpeg::Frame frame(av_frame_alloc());
  // av_new_packet adds the zeroed padding decoders may read past the data, which `bytes` does not
  // have, hence the copy.
  if (!packet || !frame || av_new_packet(packet.get(), static_cast<int>(bytes.size())) < 0) {
    return std::unexpected("out of memory");
  }
  std::memcpy(packet->data, bytes.data(), bytes.size());
  int status = avcodec_send_packet(context->get(), packet.get());
  // A null packet marks the end of the stream, so the decoder hands out the picture without
  // waiting for more.
  if (status >= 0) status = avcodec_send_packet(context->get(), nullptr);
  if (status >= 0) status = avcodec_receive_frame(context->get(), frame.get());
  if (status < 0) return std::unexpected(path + " is not a readable PNG: " + averror(status));

  int channels = 0;
  // Other layouts, such as palette, grey or 16-bit, leave `channels` at 0 and are refused.
  if (frame->format == AV_PIX_FMT_RGB24) channels = 3;
  if (frame->format == AV_PIX_FMT_RGBA) channels = 4;
  if (channels == 0) return std::unexpected(path + " is not 8-bit RGB or RGBA");
  RGBImage image{frame->width, frame->height, {}};
  image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
    for (int x = 0; x < image.width; ++x) {
      // Takes three of each pixel's bytes and so drops alpha: in RGBA, x = 2 copies bytes 8 to 10.
      image.pixels.insert(image.pixels.end(), row + x * channels, row + x * channels + 3);
    }
  }
  return image;
}

namespace {

struct Mean {
  int r = 0, g = 0, b = 0;
  // The largest difference in a single channel, not a sum: (10, 20, 30) and (12, 15, 30) are 5
  // apart.
  int distance(const Mean& other) const {
    return std::max({std::abs(r - other.r), std::abs(g - other.g), std::abs(b - other.b)});
  }
};

constexpr int kBlock = 16;
// A bar edge this close to a block would bleed into it once coded.
constexpr int kEdgeMargin = 3;
// Moving a block by the margin changes its expected mean by less than this unless an edge is near:
// the shading adds about 2, the 8-pixel checker nothing over a 16-pixel block.
constexpr int kEdgeSensitivity = 4;

}  // namespace

// Compares the picture with the still pattern block by block, leaving out blocks where coding
// could blend two bars, and records how many were compared, how many were within tolerance and the
// worst difference.
StandingBarsMatch matchStandingBars(const RGBImage& image, int screenWidth, int screenHeight, int tolerance) {
  StandingBarsMatch result;
  if (image.width <= 0 || image.height <= 0 || screenWidth <= 0 || screenHeight <= 0) return result;
  // Maps picture pixels to screen pixels, so a scaled picture can be compared: at 960 wide for a
  // 1920 screen, x = 100 reads the pattern at 200. The long long keeps the product from
  // overflowing.
  const auto screenX = [&](int x) { return static_cast<int>(static_cast<long long>(x) * screenWidth / image.width); };
  const auto screenY = [&](int y) { return static_cast<int>(static_cast<long long>(y) * screenHeight / image.height); };
  // The mean colour the pattern would give over this block. `seen` does the same for the picture
  // with the same truncating division, so rounding favours neither.
  const auto expected = [&](int x0, int y0) {
    Mean sum;
    for (int y = y0; y < y0 + kBlock; ++y) {
      for (int x = x0; x < x0 + kBlock; ++x) {
        const std::uint32_t rgb = testing::MovingPattern::stillColour(screenX(x), screenY(y), screenWidth);
        sum.r += static_cast<int>(rgb >> 16 & 0xFF);
        sum.g += static_cast<int>(rgb >> 8 & 0xFF);
        sum.b += static_cast<int>(rgb & 0xFF);
      }
    }
    return Mean{sum.r / (kBlock * kBlock), sum.g / (kBlock * kBlock), sum.b / (kBlock * kBlock)};
  };
  const auto seen = [&](int x0, int y0) {
    Mean sum;
    for (int y = y0; y < y0 + kBlock; ++y) {
      for (int x = x0; x < x0 + kBlock; ++x) {
        const std::uint32_t rgb = image.rgb(x, y);
        sum.r += static_cast<int>(rgb >> 16 & 0xFF);
        sum.g += static_cast<int>(rgb >> 8 & 0xFF);
        sum.b += static_cast<int>(rgb & 0xFF);
      }
    }
    return Mean{sum.r / (kBlock * kBlock), sum.g / (kBlock * kBlock), sum.b / (kBlock * kBlock)};
  };

  for (int y0 = 0; y0 + kBlock <= image.height; y0 += kBlock) {
    // Clear of the stamp band (and of whatever the server shows beside the stamp) by a margin.
    if (screenY(y0 - kEdgeMargin) < testing::PatternStamp::height + kEdgeMargin) continue;
    if (y0 + kBlock + kEdgeMargin > image.height) continue;
    // Starting at the margin keeps x0 - kEdgeMargin at 0 or above. A picture 64 wide gives blocks
    // at 3, 19 and 35; one at 51 would need 70 pixels.
    for (int x0 = kEdgeMargin; x0 + kBlock + kEdgeMargin <= image.width; x0 += kBlock) {
      const Mean want = expected(x0, y0);
      // Shifts the block by the margin in each direction and sees whether its expected mean jumps.
      // If one column of 16 enters a bar that differs by 160 in a channel, the mean moves by 160 /
      // 16 = 10, above the limit of 4, and the block is skipped.
      const bool nearEdge = want.distance(expected(x0 - kEdgeMargin, y0)) > kEdgeSensitivity ||
                            want.distance(expected(x0 + kEdgeMargin, y0)) > kEdgeSensitivity ||
                            want.distance(expected(x0, y0 - kEdgeMargin)) > kEdgeSensitivity ||
                            want.distance(expected(x0, y0 + kEdgeMargin)) > kEdgeSensitivity;
      if (nearEdge) continue;
      const int difference = want.distance(seen(x0, y0));
      // Skipped blocks are not counted, so matched against blocks is a share of the compared area,
      // not of the whole picture.
      ++result.blocks;
      if (difference <= tolerance) ++result.matched;
      result.worst = std::max(result.worst, difference);
    }
  }
  return result;
}

}  // namespace velmora::peer
