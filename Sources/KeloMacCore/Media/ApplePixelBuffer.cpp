/*
 * Wraps a reference-counted FFmpeg frame as a picture with format, range, colour tags and plane
 * access. Pictures come from allocate(), from referencing() over a codec's frame, or from
 * converted(), which allocates a target and scales into it. Copies share one AVFrame, so a change
 * to tags or pixels through one copy shows in the others. An empty buffer answers with zeros, null
 * pointers or defaults.
 */
#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

#include "KeloMacCore/Media/FFmpegSupport.hpp"

namespace velmora {

namespace {

std::shared_ptr<AVFrame> share(AVFrame* frame) {
  return std::shared_ptr<AVFrame>(frame, [](AVFrame* f) { av_frame_free(&f); });
}

}  // namespace

std::optional<ApplePixelBuffer> ApplePixelBuffer::allocate(int width, int height, ApplePixelFormat format,
                                                           ApplePixelRange range, int rowAlignment) {
  const AVPixelFormat avFormat = ffmpeg::pixelFormat(format, range);
  // A power of two shares no bits with the number below it: 64 & 63 is 0, while 48 & 47 is 32 and
  // is refused.
  if (width <= 0 || height <= 0 || avFormat == AV_PIX_FMT_NONE || rowAlignment <= 0 ||
      (rowAlignment & (rowAlignment - 1)) != 0) {
    return std::nullopt;
  }
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr) return std::nullopt;
  // Owned from here on, so the failure return below frees the frame.
  auto shared = share(frame);
  frame->width = width;
  frame->height = height;
  frame->format = avFormat;
  // RGB samples use the full range, so BGRA is marked full whatever the caller passed.
  frame->color_range = (format == ApplePixelFormat::bgra || range == ApplePixelRange::full) ? AVCOL_RANGE_JPEG
                                                                                             : AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(frame, rowAlignment) < 0) return std::nullopt;
  return ApplePixelBuffer(std::move(shared));
}

// Takes a new reference to the source's pixel data instead of copying it when the source is
// reference-counted. Failure gives an empty buffer.
ApplePixelBuffer ApplePixelBuffer::referencing(const AVFrame* source) {
  AVFrame* frame = av_frame_alloc();
  if (frame == nullptr || av_frame_ref(frame, source) < 0) {
    // Also correct when the allocation failed, since av_frame_free accepts a null frame.
    av_frame_free(&frame);
    return {};
  }
  return ApplePixelBuffer(share(frame));
}

int ApplePixelBuffer::width() const { return frame_ ? frame_->width : 0; }
int ApplePixelBuffer::height() const { return frame_ ? frame_->height : 0; }

ApplePixelFormat ApplePixelBuffer::format() const {
  return frame_ ? ffmpeg::applePixelFormat(frame_->format) : ApplePixelFormat::other;
}

ApplePixelRange ApplePixelBuffer::range() const {
  return frame_ && ffmpeg::isFullRange(*frame_) ? ApplePixelRange::full : ApplePixelRange::video;
}

ApplePixelColorTags ApplePixelBuffer::colorTags() const {
  if (!frame_) return {};
  return {static_cast<std::uint8_t>(frame_->color_primaries), static_cast<std::uint8_t>(frame_->color_trc),
          static_cast<std::uint8_t>(frame_->colorspace)};
}

void ApplePixelBuffer::setColorTags(ApplePixelColorTags tags) {
  if (!frame_) return;
  frame_->color_primaries = static_cast<AVColorPrimaries>(tags.primaries);
  frame_->color_trc = static_cast<AVColorTransferCharacteristic>(tags.transfer);
  frame_->colorspace = static_cast<AVColorSpace>(tags.matrix);
}

int ApplePixelBuffer::planeCount() const {
  switch (format()) {
    case ApplePixelFormat::nv12:
      return 2;
    case ApplePixelFormat::yuv420p:
      return 3;
    default:
      return 0;
  }
}

int ApplePixelBuffer::planeWidth(int plane) const {
  if (!frame_ || plane < 0) return 0;
  // Answered before planeCount() is asked, because that is 0 for BGRA although plane 0 holds the
  // picture.
  if (plane == 0) return frame_->width;
  // Chroma is halved and rounded up so an odd edge keeps its sample: 1,921 gives 961.
  return plane < planeCount() ? (frame_->width + 1) / 2 : 0;
}

int ApplePixelBuffer::planeHeight(int plane) const {
  if (!frame_ || plane < 0) return 0;
  if (plane == 0) return frame_->height;
  return plane < planeCount() ? (frame_->height + 1) / 2 : 0;
}

// The stride includes padding, so rows must be stepped by this and not by width: 10 BGRA pixels
// fill 40 bytes of a 64-byte row.
int ApplePixelBuffer::bytesPerRow(int plane) const {
  if (!frame_ || plane < 0 || plane >= AV_NUM_DATA_POINTERS) return 0;
  return frame_->linesize[plane];
}

const std::uint8_t* ApplePixelBuffer::data(int plane) const {
  if (!frame_ || plane < 0 || plane >= AV_NUM_DATA_POINTERS) return nullptr;
  return frame_->data[plane];
}

std::uint8_t* ApplePixelBuffer::mutableData(int plane) {
  if (!frame_ || plane < 0 || plane >= AV_NUM_DATA_POINTERS) return nullptr;
  return frame_->data[plane];
}

// Produces a separate buffer even when format and size already match; the source is left
// unchanged.
std::optional<ApplePixelBuffer> ApplePixelBuffer::converted(ApplePixelFormat format, int width, int height,
                                                            ApplePixelRange range) const {
  if (!frame_) return std::nullopt;
  auto destination = allocate(width, height, format, range);
  if (!destination) return std::nullopt;
  ffmpeg::Scaler scaler;
  if (!scaler.scale(*frame_, *destination->frame_)) return std::nullopt;
  // YUV results are tagged BT.709 and BGRA results unspecified; the source's tags are not carried
  // over.
  destination->setColorTags(format == ApplePixelFormat::bgra ? ApplePixelColorTags{} : ApplePixelColorTags::bt709());
  return destination;
}

}  // namespace velmora
