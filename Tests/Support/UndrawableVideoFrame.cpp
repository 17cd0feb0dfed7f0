/*
 * Makes a uniform grey frame in one of a few planar YUV layouts, wrapped as a decoded video frame,
 * and gives those layouts printable names. The pixel format drives the fill: libavutil's
 * descriptor of it tells the sample depth and the chroma subsampling, from which the loop works
 * out each plane's rows and samples.
 */
#include "Support/UndrawableVideoFrame.hpp"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <memory>
#include <stdexcept>

namespace velmora::testing {

std::string_view toString(UndrawableLayout layout) {
  switch (layout) {
    case UndrawableLayout::yuv444p:
      return "yuv444p";
    case UndrawableLayout::yuv422p:
      return "yuv422p";
    case UndrawableLayout::yuv420p10:
      return "yuv420p10";
  }
  return "unknown";
}

AppleDecodedVideoFrame undrawableFrame(UndrawableLayout layout, int width, int height, std::uint32_t sequence) {
  AVPixelFormat format = AV_PIX_FMT_YUV444P;
  if (layout == UndrawableLayout::yuv422p) format = AV_PIX_FMT_YUV422P;
  if (layout == UndrawableLayout::yuv420p10) format = AV_PIX_FMT_YUV420P10LE;
  std::unique_ptr<AVFrame, void (*)(AVFrame*)> frame(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
  if (!frame) throw std::runtime_error("no frame");
  frame->width = width;
  frame->height = height;
  frame->format = format;
  frame->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("no frame buffer");
  // Mid grey: every sample at the middle of its range, whatever its width.
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  const bool wide = descriptor->comp[0].depth > 8;
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma sizes round up, so odd sizes keep their last row and column: a 5x5 picture in
    // yuv420p10 has 5x5 luma samples and 3x3 in each chroma plane.
    const int rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
    const int samples = plane == 0 ? width : AV_CEIL_RSHIFT(width, descriptor->log2_chroma_w);
    for (int row = 0; row < rows; ++row) {
      // Rows start linesize bytes apart, which may be more than the samples fill, because
      // libavutil can pad them for alignment.
      std::uint8_t* line = frame->data[plane] + static_cast<std::ptrdiff_t>(row) * frame->linesize[plane];
      if (!wide) {
        std::memset(line, 128, static_cast<std::size_t>(samples));
        continue;
      }
      // A 10-bit sample takes two bytes, so sample 3 starts at byte 6; 512 is half of 1024, as 128
      // is half of 256.
      for (int i = 0; i < samples; ++i) {
        const std::uint16_t value = 512;
        std::memcpy(line + 2 * i, &value, 2);
      }
    }
  }
  ApplePixelBuffer buffer = ApplePixelBuffer::referencing(frame.get());
  if (!buffer) throw std::runtime_error("no buffer");
  return {buffer, 0, sequence};
}

}  // namespace velmora::testing
