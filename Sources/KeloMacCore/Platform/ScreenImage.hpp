#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora {

// One captured frame: 32-bit pixels in memory order B, G, R, X (the fourth byte is padding),
// rows `stride` bytes apart. The pixels live in whatever `owner` keeps alive (a shared-memory
// segment, a server reply, a heap block), so frames pass by reference and are never copied.
class ScreenImage {
 public:
  static constexpr int bytesPerPixel = 4;

  ScreenImage(int width, int height, std::size_t stride, std::uint8_t* pixels, std::shared_ptr<void> owner)
      : width_(width), height_(height), stride_(stride), pixels_(pixels), owner_(std::move(owner)) {}

  // A zero-filled image on the heap.
  static std::shared_ptr<ScreenImage> allocate(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t stride() const { return stride_; }
  const std::uint8_t* pixels() const { return pixels_; }
  std::uint8_t* mutablePixels() { return pixels_; }

  // 0xRRGGBB of one pixel; the caller keeps x and y inside the image.
  std::uint32_t rgb(int x, int y) const {
    const std::uint8_t* p = pixels_ + static_cast<std::size_t>(y) * stride_ + static_cast<std::size_t>(x) * 4;
    return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  }

 private:
  int width_;
  int height_;
  std::size_t stride_;
  std::uint8_t* pixels_;
  std::shared_ptr<void> owner_;
};

inline std::shared_ptr<ScreenImage> ScreenImage::allocate(int width, int height) {
  const std::size_t stride = static_cast<std::size_t>(width) * bytesPerPixel;
  std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[stride * static_cast<std::size_t>(height)]());
  std::uint8_t* pixels = block.get();
  return std::make_shared<ScreenImage>(width, height, stride, pixels, std::shared_ptr<void>(block, pixels));
}

}  // namespace velmora
