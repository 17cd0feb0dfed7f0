// Per-frame encode and decode time of the media stack against libavcodec called directly with the
// same settings, in the same run: H.264 and HEVC at 1280x720 and 1920x1080. p50 and p95 per frame
// are reported as counters in milliseconds.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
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
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 1'000'000};
  context->framerate = {settings.fps, 1};
  context->bit_rate = settings.bitRate;
  context->gop_size = settings.keyframeInterval;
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
  if (!settings.x265Params.empty()) {
    av_dict_set(&options, "x265-params", settings.x265Params.c_str(), 0);
  }
  if (avcodec_open2(context, codec, &options) < 0) {
    state.SkipWithError("cannot open encoder");
    return;
  }
  av_dict_free(&options);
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

void BM_Decode_AppleVideoDecoder(benchmark::State& state) {
  const auto& units = stream(codecOf(state), width(state), height(state));
  AppleVideoDecoder decoder;
  std::size_t index = 0;
  timedFrames(state, [&] {
    const auto& unit = units[index++ % units.size()];
    auto frames = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
    return frames.has_value() && frames->size() == 1;
  });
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
