/*
 * Translates pixel formats and ranges between the app's own types and FFmpeg's, and converts
 * frames through a cached libswscale context. Scaler::scale() describes both frames in a key,
 * rebuilds the context when that key differs from the last one, and then converts. The range and
 * matrix helpers feed both the key and the colour setup, so a change of tagging alone also causes
 * a rebuild.
 */
#include "KeloMacCore/Media/FFmpegSupport.hpp"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace velmora::ffmpeg {

void configureLogging() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

AVPixelFormat pixelFormat(ApplePixelFormat format, ApplePixelRange range) {
  switch (format) {
    case ApplePixelFormat::bgra:
      return AV_PIX_FMT_BGRA;
    case ApplePixelFormat::nv12:
      return AV_PIX_FMT_NV12;
    case ApplePixelFormat::yuv420p:
      // The "J" variant is how the decoders mark full-range 4:2:0.
      return range == ApplePixelRange::full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    case ApplePixelFormat::other:
      break;
  }
  // Reached for `other`, which has no FFmpeg counterpart here.
  return AV_PIX_FMT_NONE;
}

ApplePixelFormat applePixelFormat(int avFormat) {
  switch (avFormat) {
    case AV_PIX_FMT_BGRA:
      return ApplePixelFormat::bgra;
    case AV_PIX_FMT_NV12:
      return ApplePixelFormat::nv12;
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
      return ApplePixelFormat::yuv420p;
    default:
      return ApplePixelFormat::other;
  }
}

bool isFullRange(const AVFrame& frame) {
  switch (frame.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    // Formats without a "J" name carry their range in the frame's tag; an unspecified tag counts
    // as limited range.
    default:
      return frame.color_range == AVCOL_RANGE_JPEG;
  }
}

namespace {

bool isRGB(int format) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  return descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

const int* coefficients(int matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
      return sws_getCoefficients(SWS_CS_ITU601);
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
      return sws_getCoefficients(SWS_CS_BT2020);
    // Untagged sources land here too and are treated as BT.709.
    default:
      return sws_getCoefficients(SWS_CS_ITU709);
  }
}

}  // namespace

Scaler::~Scaler() { sws_freeContext(context_); }

bool Scaler::scale(const AVFrame& source, AVFrame& destination) {
  Key key{source.width, source.height, source.format, isFullRange(source) ? 1 : 0, source.colorspace,
          destination.width, destination.height, destination.format, isFullRange(destination) ? 1 : 0};
  if (context_ == nullptr || !(key == key_)) {
    sws_freeContext(context_);
    context_ = sws_alloc_context();
    if (context_ == nullptr) return false;
    av_opt_set_int(context_, "srcw", key.sourceWidth, 0);
    av_opt_set_int(context_, "srch", key.sourceHeight, 0);
    av_opt_set_int(context_, "src_format", key.sourceFormat, 0);
    av_opt_set_int(context_, "dstw", key.width, 0);
    av_opt_set_int(context_, "dsth", key.height, 0);
    av_opt_set_int(context_, "dst_format", key.format, 0);
    av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(context_, "threads", threads_, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
      // The context is cleared on failure so that the next call builds a new one instead of using
      // a half-initialised one.
      sws_freeContext(context_);
      context_ = nullptr;
      return false;
    }
    // Stored only after a successful init, so the key describes a usable context.
    key_ = key;
    // RGB sides ignore their table; their range is always full.
    const int sourceFull = isRGB(key.sourceFormat) ? 1 : key.sourceFull;
    const int destinationFull = isRGB(key.format) ? 1 : key.full;
    // The trailing values leave the picture unadjusted: brightness 0, then contrast and saturation
    // of 1.0 in 16.16 fixed point, where 1 << 16 is 65536.
    sws_setColorspaceDetails(context_, coefficients(key.sourceMatrix), sourceFull,
                             sws_getCoefficients(SWS_CS_ITU709), destinationFull, 0, 1 << 16, 1 << 16);
  }
  // The two calls report differently: this one returns a negative error code, while sws_scale
  // returns the number of rows written, so zero rows counts as failure.
  if (threads_ > 1) return sws_scale_frame(context_, &destination, &source) >= 0;
  const int rows = sws_scale(context_, source.data, source.linesize, 0, source.height, destination.data,
                             destination.linesize);
  return rows > 0;
}

}  // namespace velmora::ffmpeg
