#include "KeloMacCore/Media/AppleDecodedFrameConformer.hpp"

#include <algorithm>
#include <thread>

#include "KeloMacCore/Media/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>

namespace velmora {

namespace {

using Error = AppleDecodedFrameConformerError;

constexpr int rowAlignment = 64;

int alignUp(int value) { return (value + rowAlignment - 1) / rowAlignment * rowAlignment; }

const std::uint16_t* samples(const AVFrame& frame, int plane) {
  return reinterpret_cast<const std::uint16_t*>(frame.data[plane]);
}

// The layouts the decoders commonly make, with libyuv's plane functions: several times faster
// than libswscale (the codec benchmark), and nothing but subsampling and depth changes, the
// matrix and range left as they are. False for a layout it does not cover.
bool convertCommon(const AVFrame& s, AVFrame& t, int& status) {
  std::uint8_t* y = t.data[0];
  std::uint8_t* u = t.data[1];
  std::uint8_t* v = t.data[2];
  const int ys = t.linesize[0], us = t.linesize[1], vs = t.linesize[2];
  const int w = s.width, h = s.height;
  switch (s.format) {
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P:
      status = libyuv::I444ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], y, ys,
                                  u, us, v, vs, w, h);
      return true;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
      status = libyuv::I422ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], y, ys,
                                  u, us, v, vs, w, h);
      return true;
    case AV_PIX_FMT_GRAY8:
      status = libyuv::I400ToI420(s.data[0], s.linesize[0], y, ys, u, us, v, vs, w, h);
      return true;
    case AV_PIX_FMT_YUV420P10LE:
    case AV_PIX_FMT_YUV422P10LE:
    case AV_PIX_FMT_YUV444P10LE: {
      // Strides in samples; the codec library's rows always hold whole samples.
      const auto converter = s.format == AV_PIX_FMT_YUV420P10LE   ? libyuv::I010ToI420
                             : s.format == AV_PIX_FMT_YUV422P10LE ? libyuv::I210ToI420
                                                                  : libyuv::I410ToI420;
      status = converter(samples(s, 0), s.linesize[0] / 2, samples(s, 1), s.linesize[1] / 2, samples(s, 2),
                         s.linesize[2] / 2, y, ys, u, us, v, vs, w, h);
      return true;
    }
    default:
      return false;
  }
}

struct PoolDeleter {
  void operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }
};

}  // namespace

struct AppleDecodedFrameConformer::Impl {
  // For the rarer layouts. A few slices cut the conversion's latency; the decoder's own threads
  // are idle meanwhile.
  ffmpeg::Scaler scaler{static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u))};
  // Pixels of the pictures made; a buffer comes back once every holder of its picture let go, so a
  // picture a surface still shows is never written again.
  std::unique_ptr<AVBufferPool, PoolDeleter> pool;
  int poolWidth = 0;
  int poolHeight = 0;

  // An 8-bit planar 4:2:0 frame of the size over pooled pixels; nullptr when memory runs out.
  ffmpeg::Frame make(int width, int height) {
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int strides[3] = {alignUp(width), alignUp(chromaWidth), alignUp(chromaWidth)};
    const std::size_t lumaBytes = static_cast<std::size_t>(strides[0]) * height;
    const std::size_t chromaBytes = static_cast<std::size_t>(strides[1]) * chromaHeight;
    // The padding lets vector code read past the last row, as the codec library's own frames do.
    const std::size_t total = lumaBytes + 2 * chromaBytes + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!pool || poolWidth != width || poolHeight != height) {
      pool.reset(av_buffer_pool_init(total, av_buffer_allocz));
      poolWidth = width;
      poolHeight = height;
    }
    if (!pool) return nullptr;
    ffmpeg::Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->buf[0] = av_buffer_pool_get(pool.get());
    if (frame->buf[0] == nullptr) return nullptr;
    std::uint8_t* base = frame->buf[0]->data;
    frame->data[0] = base;
    frame->data[1] = base + lumaBytes;
    frame->data[2] = base + lumaBytes + chromaBytes;
    for (int plane = 0; plane < 3; ++plane) frame->linesize[plane] = strides[plane];
    frame->width = width;
    frame->height = height;
    frame->format = AV_PIX_FMT_YUV420P;
    return frame;
  }
};

AppleDecodedFrameConformer::AppleDecodedFrameConformer() : impl_(std::make_unique<Impl>()) {}
AppleDecodedFrameConformer::~AppleDecodedFrameConformer() = default;

std::expected<ApplePixelBuffer, AppleDecodedFrameConformerError> AppleDecodedFrameConformer::conform(
    const ApplePixelBuffer& picture) {
  const AVFrame* source = picture.avFrame();
  if (source == nullptr) return std::unexpected(Error{Error::Kind::unsupportedLayout, -1});
  if (picture.format() != ApplePixelFormat::other) return picture;

  const auto format = static_cast<AVPixelFormat>(source->format);
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
  constexpr auto unconvertible = AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM;
  if (descriptor == nullptr || (descriptor->flags & unconvertible) != 0 || sws_isSupportedInput(format) <= 0 ||
      source->width < 1 || source->height < 1 || source->data[0] == nullptr) {
    return std::unexpected(Error{Error::Kind::unsupportedLayout, source->format});
  }

  auto target = impl_->make(source->width, source->height);
  if (!target) return std::unexpected(Error{Error::Kind::conversionFailed, source->format});
  // The surfaces draw both ranges, so a full-range picture keeps its precision; RGB planes are
  // turned into BT.709 video range, as the host's encoder would have.
  const bool rgb = (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  target->color_range = !rgb && ffmpeg::isFullRange(*source) ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  target->color_primaries = source->color_primaries;
  target->color_trc = source->color_trc;
  target->colorspace = rgb ? AVCOL_SPC_BT709 : source->colorspace;
  int status = 0;
  const bool converted = convertCommon(*source, *target, status) ? status == 0 : impl_->scaler.scale(*source, *target);
  if (!converted) return std::unexpected(Error{Error::Kind::conversionFailed, source->format});
  auto conformed = ApplePixelBuffer::referencing(target.get());
  if (!conformed) return std::unexpected(Error{Error::Kind::conversionFailed, source->format});
  ++conversions_;
  return conformed;
}

}  // namespace velmora
