/*
 * Encodes painted pictures into H.264 or HEVC access units in pixel layouts chosen by the test.
 * Opening a stream checks that the encoder takes the layout, sets it up for one packet per picture
 * and allocates a frame that is reused. Each encode paints that frame from the source's colours,
 * sends it, takes the packet back and converts it to Annex B. The frame's colour range links the
 * two halves: it is copied from the encoder's settings and decides which code values the painter
 * writes.
 */
#include "Support/OddVideoStream.hpp"

#include <algorithm>
#include <cmath>

#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

namespace velmora::testing {

namespace {

AVPixelFormat avFormat(OddVideoLayout layout) {
  switch (layout) {
    case OddVideoLayout::yuv420p:
      return AV_PIX_FMT_YUV420P;
    case OddVideoLayout::yuv422p:
      return AV_PIX_FMT_YUV422P;
    case OddVideoLayout::yuv444p:
      return AV_PIX_FMT_YUV444P;
    case OddVideoLayout::yuv420p10:
      // Little-endian, because the painter stores samples of more than 8 bits as 16-bit integers
      // and refuses big-endian formats.
      return AV_PIX_FMT_YUV420P10LE;
    case OddVideoLayout::yuv422p10:
      return AV_PIX_FMT_YUV422P10LE;
    case OddVideoLayout::yuv444p10:
      return AV_PIX_FMT_YUV444P10LE;
    case OddVideoLayout::gray:
      return AV_PIX_FMT_GRAY8;
  }
  return AV_PIX_FMT_NONE;
}

const char* encoderName(PSCVideoCodec codec) { return codec == PSCVideoCodec::h264 ? "libx264" : "libx265"; }

std::string avError(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// BT.709 luma and colour differences of an RGB colour, each 0...1 (differences centred on 0.5).
struct Ycc {
  double y, cb, cr;
};

Ycc ycc(std::uint32_t rgb) {
  const double r = (rgb >> 16 & 0xFF) / 255.0, g = (rgb >> 8 & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring each difference into
  // -0.5...0.5 before centring. Pure blue has y = 0.0722, so cb = 0.9278 / 1.8556 + 0.5 = 1.
  return {y, (b - y) / 1.8556 + 0.5, (r - y) / 1.5748 + 0.5};
}

// A 0...1 component as a code value of the given depth and range.
int code(double value, bool luma, int bits, bool full) {
  // Limited-range codes are written for 8 bits and scaled up: at 10 bits the factor is 4, so white
  // luma is 235 * 4 = 940 and neutral chroma 128 * 4 = 512.
  const double scale = (1 << (bits - 8));
  double coded = 0;
  if (full) {
    coded = luma ? value * ((1 << bits) - 1) : (value - 0.5) * ((1 << bits) - 1) + (1 << (bits - 1));
  } else {
    coded = luma ? (16 + 219 * value) * scale : (128 + 224 * (value - 0.5)) * scale;
  }
  // The clamp matters for full-range chroma: a value of 1 at 8 bits gives 127.5 + 128 = 255.5,
  // which rounds to 256 and must come back to 255.
  return std::clamp(static_cast<int>(std::lround(coded)), 0, (1 << bits) - 1);
}

}  // namespace

// Fills the planes of a frame whose buffers are already allocated and writable. Formats it cannot
// paint return false before any sample is written; callers must set the frame's format, size and
// colour range first.
bool paintPicture(AVFrame& frame, const OddVideoPicture& source) {
  const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame.format));
  if (descriptor == nullptr || frame.width < 1 || frame.height < 1) return false;
  const bool rgb = (descriptor->flags & AV_PIX_FMT_FLAG_RGB) != 0;
  // A single-component format such as gray does not carry the planar flag, yet its one plane can
  // be painted the same way.
  const bool planar = (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) != 0 || descriptor->nb_components == 1;
  if (!planar || (descriptor->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BE)) != 0) {
    return false;
  }
  // RGB samples span all codes whatever the frame's range field says.
  const bool full = rgb || frame.color_range == AVCOL_RANGE_JPEG;
  const int width = frame.width;
  const int height = frame.height;
  // Gray gets only the luma pass, and a fourth component, alpha, is left as it was.
  const int components = std::min<int>(descriptor->nb_components, 3);
  for (int c = 0; c < components; ++c) {
    const AVComponentDescriptor& component = descriptor->comp[c];
    const int bits = component.depth;
    const bool chroma = !rgb && c > 0;
    const int shiftX = chroma ? descriptor->log2_chroma_w : 0;
    const int shiftY = chroma ? descriptor->log2_chroma_h : 0;
    // Negating around the shift rounds up, so an odd edge still gets a chroma sample: width 5 with
    // shift 1 gives -(-5 >> 1) = 3, where 5 >> 1 would give 2.
    const int planeWidth = -((-width) >> shiftX);
    const int planeHeight = -((-height) >> shiftY);
    for (int py = 0; py < planeHeight; ++py) {
      // The line size is in bytes and may include padding, so rows are found with it and not with
      // the width.
      std::uint8_t* row = frame.data[component.plane] + static_cast<std::ptrdiff_t>(py) * frame.linesize[component.plane];
      for (int px = 0; px < planeWidth; ++px) {
        // The mean of the pixels the sample covers; at an odd edge that is fewer of them.
        double sum = 0;
        int covered = 0;
        for (int y = py << shiftY; y < std::min(height, (py + 1) << shiftY); ++y) {
          // With width 5 and shift 1, sample 2 covers only x = 4. The bounds leave at least one
          // covered pixel per sample, so the division below is never by zero.
          for (int x = px << shiftX; x < std::min(width, (px + 1) << shiftX); ++x) {
            const std::uint32_t rgbColour = source.colourAt(x, y, width, height);
            if (rgb) {
              // The descriptor lists components as red, green, blue, while the plane index says
              // where each is stored, so planes kept in another order still get the right colour.
              sum += (rgbColour >> (c == 0 ? 16 : c == 1 ? 8 : 0) & 0xFF) / 255.0;
            } else {
              const auto value = ycc(rgbColour);
              sum += c == 0 ? value.y : c == 1 ? value.cb : value.cr;
            }
            ++covered;
          }
        }
        const int value = rgb ? static_cast<int>(std::lround(sum / covered * ((1 << bits) - 1)))
                              : code(sum / covered, c == 0, bits, full);
        if (bits > 8) {
          reinterpret_cast<std::uint16_t*>(row)[px] = static_cast<std::uint16_t>(value);
        } else {
          row[px] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return true;
}

std::string_view toString(OddVideoLayout layout) {
  switch (layout) {
    case OddVideoLayout::yuv420p:
      return "yuv420p";
    case OddVideoLayout::yuv422p:
      return "yuv422p";
    case OddVideoLayout::yuv444p:
      return "yuv444p";
    case OddVideoLayout::yuv420p10:
      return "yuv420p10";
    case OddVideoLayout::yuv422p10:
      return "yuv422p10";
    case OddVideoLayout::yuv444p10:
      return "yuv444p10";
    case OddVideoLayout::gray:
      return "gray";
  }
  return "unknown";
}

// The frame and packet are reused by each encode. The sequence is that of the last picture that
// came out successfully, 0 before the first.
struct OddVideoStream::Impl {
  Options options;
  ffmpeg::CodecContext context;
  ffmpeg::Frame picture;
  ffmpeg::Packet packet;
  std::uint32_t sequence = 0;

};

OddVideoStream::OddVideoStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OddVideoStream::~OddVideoStream() = default;

const OddVideoStream::Options& OddVideoStream::options() const { return impl_->options; }

// Returns the reason the options cannot be used, or nothing when they can. An encoder that
// publishes no format list is reported as not taking the layout.
std::optional<std::string> OddVideoStream::unavailable(const Options& options) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(options.codec));
  if (codec == nullptr) return std::string(encoderName(options.codec)) + " is not in this FFmpeg build";
  const AVPixelFormat wanted = avFormat(options.layout);
  if (codec->pix_fmts != nullptr) {
    for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
      if (*format == wanted) return std::nullopt;
    }
  }
  return std::string(encoderName(options.codec)) + " does not take " + std::string(toString(options.layout));
}

std::expected<std::unique_ptr<OddVideoStream>, std::string> OddVideoStream::open(const Options& options) {
  if (auto why = unavailable(options)) return std::unexpected(*why);
  ffmpeg::configureLogging();
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName(options.codec));
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->context.reset(avcodec_alloc_context3(codec));
  impl->picture.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->context || !impl->picture || !impl->packet) return std::unexpected("out of memory");
  AVCodecContext& context = *impl->context;
  context.width = options.width;
  context.height = options.height;
  context.pix_fmt = avFormat(options.layout);
  // Timestamps count microseconds, which the step in encode depends on.
  context.time_base = AVRational{1, 1'000'000};
  context.framerate = AVRational{30, 1};
  // Puts the encoder's periodic keyframes 1000 pictures apart, so that in short streams the
  // keyframe argument of encode decides.
  context.gop_size = 1000;
  // B-frames would make the encoder hold pictures back, and encode expects a packet for each one
  // it sends.
  context.max_b_frames = 0;
  context.thread_count = 1;
  context.color_primaries = AVCOL_PRI_BT709;
  context.color_trc = AVCOL_TRC_BT709;
  context.colorspace = AVCOL_SPC_BT709;
  context.color_range = options.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  // Near-lossless, so that flat colours come back within a few codes.
  AVDictionary* settings = nullptr;
  av_dict_set(&settings, "preset", "ultrafast", 0);
  av_dict_set(&settings, "tune", "zerolatency", 0);
  av_dict_set(&settings, "crf", "10", 0);
  av_dict_set(&settings, "forced-idr", "1", 0);
  if (options.codec == PSCVideoCodec::hevc) {
    // Repeated headers put the parameter sets in front of each keyframe; a single frame thread
    // keeps x265 from delaying output.
    av_dict_set(&settings, "x265-params", "repeat-headers=1:log-level=error:info=0:frame-threads=1:pools=1", 0);
  }
  const int status = avcodec_open2(&context, codec, &settings);
  // Opening leaves the options it did not use in the dictionary, so it is freed before the status
  // check, on success and failure alike.
  av_dict_free(&settings);
  if (status < 0) {
    return std::unexpected(std::string(encoderName(options.codec)) + " refused " + std::string(toString(options.layout)) +
                           " at " + std::to_string(options.width) + "x" + std::to_string(options.height) + ": " +
                           avError(status));
  }
  AVFrame& picture = *impl->picture;
  picture.width = options.width;
  picture.height = options.height;
  picture.format = context.pix_fmt;
  // The painter reads this range, so it has to match the context's, or the samples would
  // contradict what the stream declares.
  picture.color_range = context.color_range;
  picture.color_primaries = context.color_primaries;
  picture.color_trc = context.color_trc;
  picture.colorspace = context.colorspace;
  if (const int allocated = av_frame_get_buffer(&picture, 0); allocated < 0) return std::unexpected(avError(allocated));
  return std::unique_ptr<OddVideoStream>(new OddVideoStream(std::move(impl)));
}

std::expected<PSCVideoAccessUnit, std::string> OddVideoStream::encode(const OddVideoPicture& source, bool keyframe,
                                                                      std::uint64_t captureTimestamp) {
  auto& impl = *impl_;
  // The encoder may still hold a reference to the buffer from the last picture; in that case this
  // gives the frame a copy of its own to paint.
  if (const int status = av_frame_make_writable(impl.picture.get()); status < 0) return std::unexpected(avError(status));
  if (!paintPicture(*impl.picture, source)) return std::unexpected("cannot paint " + std::string(toString(impl.options.layout)));
  // Kept local until the packet has been converted, so a failed call uses up no number: after two
  // good pictures, a failure and a retry both work on 3.
  const std::uint32_t sequence = impl.sequence + 1;
  // About 30 pictures a second in the microsecond time base; picture 3 gets 99,999.
  impl.picture->pts = static_cast<std::int64_t>(sequence) * 33'333;
  // The first picture is intra even when not asked for, since nothing precedes it to predict from.
  impl.picture->pict_type = (keyframe || impl.sequence == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int status = avcodec_send_frame(impl.context.get(), impl.picture.get()); status < 0) {
    return std::unexpected("send: " + avError(status));
  }
  // Zero-latency tuning without B-frames: the picture's packet is ready at once.
  const int status = avcodec_receive_packet(impl.context.get(), impl.packet.get());
  if (status < 0) return std::unexpected("receive: " + avError(status));
  // Taken from the packet, so the unit reports what the encoder produced and not what was
  // requested.
  const bool isKeyframe = (impl.packet->flags & AV_PKT_FLAG_KEY) != 0;
  auto annexB = AppleVideoEncoder::annexB(
      ByteView(impl.packet->data, static_cast<std::size_t>(impl.packet->size)), impl.options.codec, isKeyframe);
  // Released ahead of the error check, so the shared packet is emptied on both paths.
  av_packet_unref(impl.packet.get());
  if (!annexB) return std::unexpected("malformed packet: " + describe(annexB.error()));
  impl.sequence = sequence;
  PSCVideoAccessUnit unit;
  // A capture time of 0 asks for a made-up one, which grows with the sequence: picture 2 gets
  // 2000.
  unit.captureTimestamp = captureTimestamp != 0 ? captureTimestamp : 1000ull * sequence;
  unit.sequence = sequence;
  unit.codec = impl.options.codec;
  unit.keyframe = isKeyframe;
  unit.annexB = std::move(*annexB);
  return unit;
}

std::expected<std::vector<PSCVideoAccessUnit>, std::string> oddVideoUnits(const OddVideoStream::Options& options,
                                                                          const OddVideoPicture& picture,
                                                                          int count) {
  auto stream = OddVideoStream::open(options);
  if (!stream) return std::unexpected(stream.error());
  std::vector<PSCVideoAccessUnit> units;
  // Encodes the same picture each time, starting with a keyframe because the stream is new. A
  // count of 0 or less gives an empty list, and one failure discards the units made so far.
  for (int i = 0; i < count; ++i) {
    auto unit = (*stream)->encode(picture);
    if (!unit) return std::unexpected(unit.error());
    units.push_back(std::move(*unit));
  }
  return units;
}

}  // namespace velmora::testing
