#pragma once

// FFmpeg glue for the media sources only; never include this from a public header.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <memory>

#include "KeloMacCore/Media/ApplePixelBuffer.hpp"

struct SwsContext;

namespace velmora::ffmpeg {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Quietens libavcodec's own logging once per process; our callers report errors themselves.
void configureLogging();

AVPixelFormat pixelFormat(ApplePixelFormat format, ApplePixelRange range);
ApplePixelFormat applePixelFormat(int avFormat);
bool isFullRange(const AVFrame& frame);

// One cached libswscale context, rebuilt whenever the source or destination changes. BGRA is taken
// as full-range RGB; YUV sides use BT.709 coefficients unless the source is tagged otherwise.
class Scaler {
 public:
  // threads > 1 splits each picture into slices converted in parallel.
  explicit Scaler(int threads = 1) : threads_(threads) {}
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // Writes the scaled picture into `destination`, which already has its size and format.
  bool scale(const AVFrame& source, AVFrame& destination);

 private:
  struct Key {
    int sourceWidth = 0, sourceHeight = 0, sourceFormat = -1, sourceFull = 0, sourceMatrix = 0;
    int width = 0, height = 0, format = -1, full = 0;
    bool operator==(const Key&) const = default;
  };
  ::SwsContext* context_ = nullptr;
  Key key_;
  int threads_ = 1;
};

}  // namespace velmora::ffmpeg
