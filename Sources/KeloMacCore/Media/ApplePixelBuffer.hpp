#pragma once

#include <cstdint>
#include <memory>
#include <optional>

struct AVFrame;

namespace velmora {

// The pixel layouts the video stack moves around: packed BGRA (what capture produces), NV12 bi-planar
// 4:2:0 (the capture's video formats) and planar 4:2:0 (what the decoders hand out).
enum class ApplePixelFormat { bgra, nv12, yuv420p, other };

// Video (limited) or full range; only meaningful for the YUV formats.
enum class ApplePixelRange { video, full };

// ITU-T H.273 code points, so callers need no codec headers. 2 means unspecified.
struct ApplePixelColorTags {
  std::uint8_t primaries = 2;
  std::uint8_t transfer = 2;
  std::uint8_t matrix = 2;

  static constexpr ApplePixelColorTags bt709() { return {1, 1, 1}; }
  bool operator==(const ApplePixelColorTags&) const = default;
};

// A reference-counted picture. Copies share the pixels: whoever allocates a buffer fills it before
// handing it on, and nobody writes to it afterwards.
class ApplePixelBuffer {
 public:
  ApplePixelBuffer() = default;

  // A new, owned, writable buffer; nullopt when the size is not positive or memory runs out.
  // rowAlignment (a power of two) pads every row to a multiple of it.
  static std::optional<ApplePixelBuffer> allocate(int width, int height, ApplePixelFormat format,
                                                  ApplePixelRange range = ApplePixelRange::video,
                                                  int rowAlignment = 64);

  explicit operator bool() const { return frame_ != nullptr; }

  int width() const;
  int height() const;
  ApplePixelFormat format() const;
  ApplePixelRange range() const;
  ApplePixelColorTags colorTags() const;
  void setColorTags(ApplePixelColorTags tags);

  // 0 for packed BGRA (the whole buffer is plane 0), 2 for NV12, 3 for planar 4:2:0.
  int planeCount() const;
  // Width and height of a plane in samples (an NV12 chroma plane holds w / 2 pairs).
  int planeWidth(int plane) const;
  int planeHeight(int plane) const;
  int bytesPerRow(int plane) const;
  const std::uint8_t* data(int plane) const;
  std::uint8_t* mutableData(int plane);

  // The same picture scaled and converted; nullopt when the conversion cannot be set up.
  std::optional<ApplePixelBuffer> converted(ApplePixelFormat format, int width, int height,
                                            ApplePixelRange range = ApplePixelRange::video) const;

  // For the codec layer: the frame behind the buffer, and a buffer over a new reference to one.
  AVFrame* avFrame() const { return frame_.get(); }
  static ApplePixelBuffer referencing(const AVFrame* frame);

 private:
  explicit ApplePixelBuffer(std::shared_ptr<AVFrame> frame) : frame_(std::move(frame)) {}
  std::shared_ptr<AVFrame> frame_;
};

}  // namespace velmora
