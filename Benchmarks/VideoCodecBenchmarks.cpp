// Per-frame encode and decode time of the media stack against libavcodec called directly with the
// same settings, in the same run: H.264 and HEVC at 1280x720 and 1920x1080. p50 and p95 per frame
// are reported as counters in milliseconds. Also: the colour conversion (the encoder's own and
// libswscale, each on one and on several threads, libyuv where installed), the decoder's
// conversion of unusual layouts to 4:2:0 (libswscale against libyuv) and the picture quality under
// the bounded rate buffer.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#ifdef VELMORA_HAVE_LIBYUV
#include <libyuv/convert.h>
#endif


#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "KeloMacCore/Media/AppleDecodedFrameConformer.hpp"
#include "KeloMacCore/Media/AppleVideoConverter.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "ProcessCpu.hpp"
#include "Support/OddVideoStream.hpp"
#include "Support/SyntheticVideo.hpp"

namespace velmora {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kDistinctFrames = 8;
constexpr int kStreamFrames = 60;

// Times each iteration of `step` and reports p50/p95.
template <typename Step>
void timedFrames(benchmark::State& state, Step step) {
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    if (!step()) {
      state.SkipWithError("codec step failed");
      return;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
  }
  if (millis.empty()) return;
  std::sort(millis.begin(), millis.end());
  auto percentile = [&](double p) { return millis[static_cast<std::size_t>(p * static_cast<double>(millis.size() - 1))]; };
  state.counters["p50_ms"] = percentile(0.50);
  state.counters["p95_ms"] = percentile(0.95);
}

int width(const benchmark::State& state) { return static_cast<int>(state.range(1)); }
int height(const benchmark::State& state) { return static_cast<int>(state.range(2)); }
std::uint8_t codecOf(const benchmark::State& state) { return static_cast<std::uint8_t>(state.range(0)); }

const std::vector<ApplePixelBuffer>& frames(int w, int h) {
  static std::map<std::pair<int, int>, std::vector<ApplePixelBuffer>> cache;
  auto& entry = cache[{w, h}];
  if (entry.empty()) {
    for (int i = 0; i < kDistinctFrames; ++i) entry.push_back(test::syntheticFrame(w, h, i * 5));
  }
  return entry;
}

// A real stream of the wrapper's own output, keyframe first.
const std::vector<PSCVideoAccessUnit>& stream(std::uint8_t codec, int w, int h) {
  static std::map<std::tuple<int, int, int>, std::vector<PSCVideoAccessUnit>> cache;
  auto& entry = cache[{codec, w, h}];
  if (entry.empty()) {
    AppleVideoEncoder encoder;
    const auto plan = test::nativePlan(w, h, codec);
    for (int i = 0; i < kStreamFrames; ++i) {
      auto unit = encoder.encode(frames(w, h)[static_cast<std::size_t>(i % kDistinctFrames)], plan, i * 33'333,
                                 static_cast<std::uint64_t>(i * 33'333), false);
      if (unit) entry.push_back(std::move(*unit));
    }
  }
  return entry;
}

// libavcodec's encoder opened directly with the wrapper's settings; bounded adds its rate buffer.
AVCodecContext* openDirectEncoder(const AppleVideoEncoderSettings& settings, int keyframeInterval, bool bounded) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 1'000'000};
  context->framerate = {settings.fps, 1};
  context->bit_rate = settings.bitRate;
  if (bounded) {
    context->rc_max_rate = settings.maxRate;
    context->rc_buffer_size = static_cast<int>(settings.bufferSize);
  }
  context->gop_size = keyframeInterval;
  context->max_b_frames = 0;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_range = AVCOL_RANGE_MPEG;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", settings.preset.c_str(), 0);
  av_dict_set(&options, "tune", settings.tune.c_str(), 0);
  av_dict_set(&options, "profile", settings.profile.c_str(), 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  if (!settings.x265Params.empty()) av_dict_set(&options, "x265-params", settings.x265Params.c_str(), 0);
  const int opened = avcodec_open2(context, codec, &options);
  av_dict_free(&options);
  if (opened < 0) avcodec_free_context(&context);
  return context;
}

void BM_Encode_AppleVideoEncoder(benchmark::State& state) {
  const auto plan = test::nativePlan(width(state), height(state), codecOf(state));
  const auto& pictures = frames(width(state), height(state));
  AppleVideoEncoder encoder;
  std::int64_t pts = 0;
  timedFrames(state, [&] {
    auto unit = encoder.encode(pictures[static_cast<std::size_t>(pts % kDistinctFrames)], plan, pts * 33'333, 0, false);
    ++pts;
    return unit.has_value();
  });
}

// The same settings through libavcodec and libswscale directly.
void BM_Encode_LibavcodecDirect(benchmark::State& state) {
  const auto plan = test::nativePlan(width(state), height(state), codecOf(state));
  const auto settings = AppleVideoEncoderSettings::forPlan(plan);
  const auto& pictures = frames(width(state), height(state));
  AVCodecContext* context = openDirectEncoder(settings, settings.keyframeInterval, true);
  if (context == nullptr) {
    state.SkipWithError("cannot open encoder");
    return;
  }
  SwsContext* scaler = sws_getContext(settings.width, settings.height, AV_PIX_FMT_BGRA, settings.width,
                                      settings.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  AVFrame* frame = av_frame_alloc();
  frame->width = settings.width;
  frame->height = settings.height;
  frame->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  std::int64_t pts = 0;
  timedFrames(state, [&] {
    av_frame_make_writable(frame);
    const AVFrame* source = pictures[static_cast<std::size_t>(pts % kDistinctFrames)].avFrame();
    sws_scale(scaler, source->data, source->linesize, 0, source->height, frame->data, frame->linesize);
    frame->pts = pts++ * 33'333;
    if (avcodec_send_frame(context, frame) < 0) return false;
    bool got = false;
    while (avcodec_receive_packet(context, packet) == 0) {
      got = true;
      av_packet_unref(packet);
    }
    return got;
  });
  av_packet_free(&packet);
  av_frame_free(&frame);
  sws_freeContext(scaler);
  avcodec_free_context(&context);
}

// The decoder fed `units` round and round, one picture out of each.
void decodeEach(benchmark::State& state, const std::vector<PSCVideoAccessUnit>& units) {
  AppleVideoDecoder decoder;
  std::size_t index = 0;
  timedFrames(state, [&] {
    const auto& unit = units[index++ % units.size()];
    auto frames = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
    return frames.has_value() && frames->size() == 1;
  });
}

void BM_Decode_AppleVideoDecoder(benchmark::State& state) {
  const auto& units = stream(codecOf(state), width(state), height(state));
  decodeEach(state, units);
}

// The native decoder fed the same units directly, with the same flags and threads.
void BM_Decode_LibavcodecDirect(benchmark::State& state) {
  const auto& units = stream(codecOf(state), width(state), height(state));
  const AVCodec* codec = avcodec_find_decoder(codecOf(state) == 0 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  context->thread_type = FF_THREAD_SLICE;
  context->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (avcodec_open2(context, codec, nullptr) < 0) {
    state.SkipWithError("cannot open decoder");
    return;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::size_t index = 0;
  timedFrames(state, [&] {
    const auto& unit = units[index++ % units.size()];
    av_new_packet(packet, static_cast<int>(unit.annexB.size()));
    std::copy(unit.annexB.begin(), unit.annexB.end(), packet->data);
    packet->pts = static_cast<std::int64_t>(unit.captureTimestamp);
    const int sent = avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    if (sent < 0) return false;
    int got = 0;
    while (avcodec_receive_frame(context, frame) == 0) {
      ++got;
      av_frame_unref(frame);
    }
    return got == 1;
  });
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
}

using bench::processCpuMs;

// The encoder fed the same converted picture again and again, as a still screen's replays are:
// process CPU per frame (the codec's own threads included) against a moving picture's.
void BM_Encode_ReplayedPicture(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  const int w = 1920;
  const int h = 1080;
  const auto plan = test::nativePlan(w, h, 0, 60, 8);
  const auto& pictures = frames(w, h);
  AppleVideoConverter converter(1);
  std::vector<ApplePixelBuffer> converted;
  for (const auto& frame : pictures) converted.push_back(*converter.convert(frame, w, h));
  AppleVideoEncoder encoder;
  std::int64_t pts = 0;
  const double start = processCpuMs();
  std::int64_t frames = 0;
  timedFrames(state, [&] {
    const auto& picture = converted[moving ? static_cast<std::size_t>(pts % kDistinctFrames) : 0];
    bool got = false;
    auto submitted = encoder.submitConverted(picture, plan, pts++ * 16'667, 0, false,
                                             [&](AppleVideoEncoder::Result result) { got = result.has_value(); });
    ++frames;
    return submitted.has_value() && got;
  });
  if (frames > 0) state.counters["process_cpu_ms_per_frame"] = (processCpuMs() - start) / static_cast<double>(frames);
}
BENCHMARK(BM_Encode_ReplayedPicture)->ArgNames({"moving"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Colour conversion of a captured frame -----------------------------------------------------

// The encoder's conversion of a screen-sized frame (BGRA to planar 4:2:0, BT.709, in bands on
// the converter's threads); every iteration a different frame, so nothing is reused.
void BM_Convert_Encoder(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const int h = static_cast<int>(state.range(2));
  AppleVideoConverter converter(static_cast<int>(state.range(0)));
  const auto& pictures = frames(w, h);
  std::size_t index = 0;
  timedFrames(state, [&] { return converter.convert(pictures[index++ % pictures.size()], w, h).has_value(); });
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// The same conversion through libswscale on its slice threads, which the encoder used before and
// still uses when it scales.
void BM_Convert_Swscale(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const int h = static_cast<int>(state.range(2));
  ffmpeg::Scaler scaler(static_cast<int>(state.range(0)));
  const auto& pictures = frames(w, h);
  auto target = ApplePixelBuffer::allocate(w, h, ApplePixelFormat::yuv420p, ApplePixelRange::video);
  target->setColorTags(ApplePixelColorTags::bt709());
  std::size_t index = 0;
  timedFrames(state, [&] { return scaler.scale(*pictures[index++ % pictures.size()].avFrame(), *target->avFrame()); });
  state.counters["threads"] = static_cast<double>(state.range(0));
}

#ifdef VELMORA_HAVE_LIBYUV
// libyuv's SIMD conversion for comparison. Debian 12's libyuv converts RGB to YUV only with BT.601
// coefficients, so the stream (tagged BT.709) cannot use it as it is.
void BM_Convert_LibyuvBT601(benchmark::State& state) {
  const int w = static_cast<int>(state.range(1));
  const int h = static_cast<int>(state.range(2));
  const auto& pictures = frames(w, h);
  auto target = ApplePixelBuffer::allocate(w, h, ApplePixelFormat::yuv420p);
  std::size_t index = 0;
  timedFrames(state, [&] {
    const auto& source = pictures[index++ % pictures.size()];
    return libyuv::ARGBToI420(source.data(0), source.bytesPerRow(0), target->mutableData(0), target->bytesPerRow(0),
                              target->mutableData(1), target->bytesPerRow(1), target->mutableData(2),
                              target->bytesPerRow(2), w, h) == 0;
  });
}
#endif

void conversions(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "width", "height"});
  for (int threads : {1, AppleVideoConverter::defaultThreads()}) {
    b->Args({threads, 1920, 1080});
    b->Args({threads, 3840, 2160});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Convert_Encoder)->Apply(conversions);
BENCHMARK(BM_Convert_Swscale)->Apply(conversions);
#ifdef VELMORA_HAVE_LIBYUV
BENCHMARK(BM_Convert_LibyuvBT601)->ArgNames({"threads", "width", "height"})->Args({1, 1920, 1080})->Args({1, 3840, 2160})->Unit(benchmark::kMillisecond);
#endif

// ---- Decoded pictures of unusual layouts --------------------------------------------------------

// Layouts a host's encoder may pick, as the benchmarks' first argument.
constexpr AVPixelFormat kOddLayouts[] = {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV422P};
constexpr testing::OddVideoLayout kOddStreamLayouts[] = {testing::OddVideoLayout::yuv444p,
                                                         testing::OddVideoLayout::yuv420p10,
                                                         testing::OddVideoLayout::yuv422p};

// A few different decoded pictures of the layout, as the decoder hands them out.
std::vector<ApplePixelBuffer> oddPictures(AVPixelFormat format, int w, int h) {
  std::vector<ApplePixelBuffer> pictures;
  for (int i = 0; i < 4; ++i) {
    ffmpeg::Frame frame(av_frame_alloc());
    frame->format = format;
    frame->width = w;
    frame->height = h;
    frame->color_range = AVCOL_RANGE_MPEG;
    const auto colour = static_cast<std::uint32_t>(0x203040 + 0x201008 * i);
    if (av_frame_get_buffer(frame.get(), 0) < 0 ||
        !testing::paintPicture(*frame, testing::OddVideoPicture{{colour, 0xC03020, 0x20A040, 0xE0E0E0}})) {
      return {};
    }
    pictures.push_back(ApplePixelBuffer::referencing(frame.get()));
  }
  return pictures;
}

// The decoder's conversion of a picture to 8-bit 4:2:0 (libswscale on its slice threads); every
// converted picture is let go before the next, as the surfaces do.
void BM_Conform_Decoded(benchmark::State& state) {
  const auto pictures = oddPictures(kOddLayouts[state.range(0)], width(state), height(state));
  AppleDecodedFrameConformer conformer;
  std::size_t index = 0;
  timedFrames(state, [&] { return conformer.conform(pictures[index++ % pictures.size()]).has_value(); });
}

#ifdef VELMORA_HAVE_LIBYUV
// The same conversion with libyuv's plane functions on one thread, into a picture kept for reuse.
void BM_Conform_Libyuv(benchmark::State& state) {
  const int w = width(state);
  const int h = height(state);
  const AVPixelFormat format = kOddLayouts[state.range(0)];
  const auto pictures = oddPictures(format, w, h);
  auto target = ApplePixelBuffer::allocate(w, h, ApplePixelFormat::yuv420p);
  std::size_t index = 0;
  timedFrames(state, [&] {
    const AVFrame& s = *pictures[index++ % pictures.size()].avFrame();
    std::uint8_t* y = target->mutableData(0);
    std::uint8_t* u = target->mutableData(1);
    std::uint8_t* v = target->mutableData(2);
    const int ys = target->bytesPerRow(0), us = target->bytesPerRow(1), vs = target->bytesPerRow(2);
    switch (format) {
      case AV_PIX_FMT_YUV444P:
        return libyuv::I444ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], y, ys,
                                  u, us, v, vs, w, h) == 0;
      case AV_PIX_FMT_YUV422P:
        return libyuv::I422ToI420(s.data[0], s.linesize[0], s.data[1], s.linesize[1], s.data[2], s.linesize[2], y, ys,
                                  u, us, v, vs, w, h) == 0;
      default:
        return libyuv::I010ToI420(reinterpret_cast<const std::uint16_t*>(s.data[0]), s.linesize[0] / 2,
                                  reinterpret_cast<const std::uint16_t*>(s.data[1]), s.linesize[1] / 2,
                                  reinterpret_cast<const std::uint16_t*>(s.data[2]), s.linesize[2] / 2, y, ys, u, us,
                                  v, vs, w, h) == 0;
    }
  });
}
#endif

// Decoding a stream of an unusual layout, conversion included.
void BM_Decode_OddLayout(benchmark::State& state) {
  const testing::OddVideoStream::Options options{PSCVideoCodec::h264, kOddStreamLayouts[state.range(0)], width(state),
                                                 height(state), false};
  auto stream = testing::OddVideoStream::open(options);
  if (!stream) {
    state.SkipWithError(stream.error().c_str());
    return;
  }
  std::vector<PSCVideoAccessUnit> units;
  for (int i = 0; i < 30; ++i) {
    const auto colour = static_cast<std::uint32_t>(0x203040 + 0x050301 * i);
    auto unit = (*stream)->encode(testing::OddVideoPicture{{colour, 0xC03020, 0x20A040, 0xE0E0E0}});
    if (!unit) {
      state.SkipWithError(unit.error().c_str());
      return;
    }
    units.push_back(std::move(*unit));
  }
  decodeEach(state, units);
}

void oddLayouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout", "width", "height"});
  for (int layout : {0, 1, 2}) b->Args({layout, 1920, 1080});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Conform_Decoded)->Apply(oddLayouts);
#ifdef VELMORA_HAVE_LIBYUV
BENCHMARK(BM_Conform_Libyuv)->Apply(oddLayouts);
#endif
BENCHMARK(BM_Decode_OddLayout)->Apply(oddLayouts);

// ---- Rate control and picture quality ------------------------------------------------------------

// Luma PSNR of a decoded picture against the source converted the encoder's way.
double psnrY(const ApplePixelBuffer& decoded, const ApplePixelBuffer& reference) {
  double squared = 0;
  const int w = reference.width();
  const int h = reference.height();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* a = decoded.data(0) + static_cast<std::ptrdiff_t>(y) * decoded.bytesPerRow(0);
    const std::uint8_t* b = reference.data(0) + static_cast<std::ptrdiff_t>(y) * reference.bytesPerRow(0);
    for (int x = 0; x < w; ++x) {
      const double d = static_cast<double>(a[x]) - static_cast<double>(b[x]);
      squared += d * d;
    }
  }
  const double mse = squared / (static_cast<double>(w) * h);
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Two seconds of a moving picture at 60 fps and 8 Mb/s, a keyframe every second: the encoder as it
// runs (with its bounded rate buffer) and, with rate_buffer 0, the same without the bound. Reports
// the mean luma PSNR, the largest unit and how much larger it is than a frame's share of the rate;
// veryfast 1 runs the slower x264 preset for comparison, with the encode CPU per frame.
void BM_Quality_RateBuffer(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  const int w = static_cast<int>(state.range(1));
  const int h = static_cast<int>(state.range(2));
  const auto plan = test::nativePlan(w, h, 0, 60, 8);
  auto settings = AppleVideoEncoderSettings::forPlan(plan);
  if (state.range(3) != 0) settings.preset = "veryfast";
  constexpr int frameCount = 120;
  std::vector<ApplePixelBuffer> sources;
  for (int i = 0; i < frameCount; ++i) sources.push_back(test::syntheticFrame(w, h, i));
  for (auto _ : state) {
    AVCodecContext* context = openDirectEncoder(settings, settings.fps, bounded);
    if (context == nullptr) {
      state.SkipWithError("cannot open encoder");
      return;
    }
    AppleVideoConverter converter(1);
    AppleVideoDecoder decoder;
    AVPacket* packet = av_packet_alloc();
    double psnrSum = 0;
    int decoded = 0;
    std::size_t largest = 0;
    std::size_t total = 0;
    double encodeCpu = 0;
    for (int i = 0; i < frameCount; ++i) {
      auto picture = converter.convert(sources[static_cast<std::size_t>(i)], w, h);
      AVFrame* input = av_frame_clone(picture->avFrame());
      input->pts = i * 16'667;
      const double before = processCpuMs();
      avcodec_send_frame(context, input);
      av_frame_free(&input);
      while (avcodec_receive_packet(context, packet) == 0) {
        encodeCpu += processCpuMs() - before;
        largest = std::max(largest, static_cast<std::size_t>(packet->size));
        total += static_cast<std::size_t>(packet->size);
        PSCVideoAccessUnit unit;
        unit.annexB.assign(packet->data, packet->data + packet->size);
        unit.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        unit.captureTimestamp = static_cast<std::uint64_t>(i);
        auto frames = decoder.decode(unit, i);
        if (frames && !frames->empty()) {
          psnrSum += psnrY(frames->front().pixelBuffer, *picture);
          ++decoded;
        }
        av_packet_unref(packet);
      }
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    const double share = static_cast<double>(settings.bitRate) / 8.0 / settings.fps;
    state.counters["psnr_y_db"] = decoded ? psnrSum / decoded : 0;
    state.counters["largest_unit_bytes"] = static_cast<double>(largest);
    state.counters["largest_unit_frames"] = static_cast<double>(largest) / share;
    state.counters["mean_unit_bytes"] = static_cast<double>(total) / frameCount;
    state.counters["encode_cpu_ms"] = encodeCpu / frameCount;
  }
}
BENCHMARK(BM_Quality_RateBuffer)
    ->ArgNames({"rate_buffer", "width", "height", "veryfast"})
    ->Args({0, 1920, 1080, 0})
    ->Args({1, 1920, 1080, 0})
    ->Args({1, 1920, 1080, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"codec", "width", "height"});
  for (int codec : {0, 1}) {
    b->Args({codec, 1280, 720});
    b->Args({codec, 1920, 1080});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Encode_AppleVideoEncoder)->Apply(shapes);
BENCHMARK(BM_Encode_LibavcodecDirect)->Apply(shapes);
BENCHMARK(BM_Decode_AppleVideoDecoder)->Apply(shapes);
BENCHMARK(BM_Decode_LibavcodecDirect)->Apply(shapes);

}  // namespace
}  // namespace velmora
