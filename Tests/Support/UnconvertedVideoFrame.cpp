/*
 * Builds a decoded video frame around a freshly painted libavutil frame whose planar layout is
 * kept as it is. A table maps the layout to a pixel format; the frame then gets its size, format
 * and colour tags, its planes and the picture, and is wrapped in an ApplePixelBuffer. A failed
 * step throws std::runtime_error.
 */
#include "Support/UnconvertedVideoFrame.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <memory>
#include <stdexcept>

namespace velmora::testing {

AppleDecodedVideoFrame unconvertedFrame(OddVideoLayout layout, int width, int height, const OddVideoPicture& picture,
                                        std::uint32_t sequence) {
  static constexpr struct {
    OddVideoLayout layout;
    AVPixelFormat format;
  } kFormats[] = {{OddVideoLayout::yuv420p, AV_PIX_FMT_YUV420P},     {OddVideoLayout::yuv422p, AV_PIX_FMT_YUV422P},
                  {OddVideoLayout::yuv444p, AV_PIX_FMT_YUV444P},     {OddVideoLayout::yuv420p10, AV_PIX_FMT_YUV420P10LE},
                  {OddVideoLayout::yuv422p10, AV_PIX_FMT_YUV422P10LE}, {OddVideoLayout::yuv444p10, AV_PIX_FMT_YUV444P10LE},
                  {OddVideoLayout::gray, AV_PIX_FMT_GRAY8}};
  AVPixelFormat format = AV_PIX_FMT_NONE;
  for (const auto& entry : kFormats)
    if (entry.layout == layout) format = entry.format;
  // The deleter frees the AVFrame on the throwing paths as well as on return.
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (!frame || format == AV_PIX_FMT_NONE) throw std::runtime_error("no frame");
  frame->width = width;
  frame->height = height;
  frame->format = format;
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  // Size and format must be set by now, as libavutil sizes the planes from them; painting is
  // reached only once the planes exist.
  if (av_frame_get_buffer(frame.get(), 0) < 0 || !paintPicture(*frame, picture))
    throw std::runtime_error("cannot paint the frame");
  ApplePixelBuffer buffer = ApplePixelBuffer::referencing(frame.get());
  if (!buffer) throw std::runtime_error("no buffer");
  return {buffer, 0, sequence};
}

}  // namespace velmora::testing
