/*
 * Turns captured or already converted pictures into Annex B access units with libx264 or libx265.
 * Both ways in validate the picture, open a new session if the plan differs from the configured
 * one, send the picture and drain the codec, matching each packet by timestamp to the completion
 * queued for its frame. Completions therefore run inside calls to the encoder, its destructor
 * included, on the calling thread. Closing a session gives missingOutput to the completions still
 * waiting. Sequence numbers continue across sessions until reset() sets them back.
 */
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>
#include <thread>

#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "KeloMacCore/Wire/AnnexB.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace velmora {

namespace {

using Error = AppleVideoEncoderError;
using SteadyClock = std::chrono::steady_clock;

// The H.264 type is the low five bits of the header, so 0x67 is 7, an SPS. In HEVC it is the six
// bits below the top one, so 0x42 is 33, also an SPS.
bool isParameterSet(std::uint8_t header, PSCVideoCodec codec) {
  if (codec == PSCVideoCodec::h264) {
    const int type = header & 0x1F;
    return type == 7 || type == 8;
  }
  const int type = (header >> 1) & 0x3F;
  return type >= 32 && type <= 34;
}

int parameterSetType(std::uint8_t header, PSCVideoCodec codec) {
  return codec == PSCVideoCodec::h264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

constexpr int vbvFrames = 2;

PSCVideoCodec codecOf(const AppleHostVideoPlan& plan) {
  return plan.options.codec() == 1 ? PSCVideoCodec::hevc : PSCVideoCodec::h264;
}

}  // namespace

std::string describe(const AppleVideoEncoderError& error) {
  // With no default case, a compiler can warn when a kind is added and not handled here.
  switch (error.kind) {
    case Error::Kind::videoToolbox:
      return "encoder status " + std::to_string(error.status);
    case Error::Kind::coreVideo:
      return "pixel buffer status " + std::to_string(error.status);
    case Error::Kind::invalidDimensions:
      return "invalid dimensions";
    case Error::Kind::invalidTimestamp:
      return "invalid timestamp";
    case Error::Kind::invalidPixelBuffer:
      return "invalid pixel buffer";
    case Error::Kind::missingOutput:
      return "missing output";
    case Error::Kind::malformedOutput:
      return "malformed output";
    case Error::Kind::outputLimit:
      return "output limit";
  }
  return "unknown";
}

AppleVideoEncoderSettings AppleVideoEncoderSettings::forPlan(const AppleHostVideoPlan& plan) {
  AppleVideoEncoderSettings settings;
  const bool hevc = codecOf(plan) == PSCVideoCodec::hevc;
  settings.encoder = hevc ? "libx265" : "libx264";
  // x265's faster presets are the only ones that keep up with a desktop stream on a few cores.
  // For x264, superfast halves the encode time of veryfast for about 0.4 dB of luma under the
  // bounded rate (the codec benchmark's quality run shows both).
  settings.preset = hevc ? "ultrafast" : "superfast";
  // This tuning turns off lookahead and frame reordering, so a packet can normally be collected
  // right after its frame is sent.
  settings.tune = "zerolatency";
  settings.profile = hevc ? "main" : "baseline";
  settings.width = plan.width;
  settings.height = plan.height;
  settings.fps = plan.options.fps();
  // The plan counts in megabits per second. Widening before the multiplication matters: 3,000 ×
  // 1,000,000 does not fit in 32 bits.
  settings.bitRate = static_cast<std::int64_t>(plan.options.bitrate()) * 1'000'000;
  // Two frame intervals of the rate: a keyframe costs about two frames' time on the link.
  settings.maxRate = settings.bitRate;
  // At 20 Mbit/s and 60 fps this is 20,000,000 × 2 / 60 = 666,666 bits. The lower bound of one
  // keeps a zero frame rate from dividing by zero.
  settings.bufferSize = settings.bitRate * vbvFrames / std::max<int>(settings.fps, 1);
  // Two seconds of frames, so 120 at 60 fps; forced keyframes can come in between.
  settings.keyframeInterval = settings.fps * 2;
  settings.maxBFrames = 0;
  // In-band parameter sets before every keyframe, one frame thread (no frame of delay), quiet.
  if (hevc) settings.x265Params = "repeat-headers=1:log-level=error:info=0:frame-threads=1";
  // Zero latency tuning cuts every picture into one slice per thread, and a picture is done when
  // its last slice is: left to itself x264 takes a thread per core, and on a busy machine the
  // slowest of them set the pace (the encode stage's median about halved with four on eight
  // cores). A few slices keep the latency low; more only compete with the rest of the road.
  if (!hevc) settings.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return settings;
}

// Checks one codec packet and rewrites it with four-byte start codes, moving a keyframe's
// parameter sets to the front. The result is either the complete unit or an error, never a partial
// one.
std::expected<Bytes, AppleVideoEncoderError> AppleVideoEncoder::annexB(ByteView packet, PSCVideoCodec codec,
                                                                        bool keyframe) {
  if (packet.empty() || packet.size() > maximumFrameBytes) return std::unexpected(Error::outputLimit());
  auto units = AnnexB::unitViews(packet);
  if (!units) return std::unexpected(Error::malformedOutput());
  if (codec == PSCVideoCodec::hevc) {
    for (auto unit : *units) {
      // HEVC headers take two bytes; a shorter unit cannot be valid.
      if (unit.size() < 2) return std::unexpected(Error::malformedOutput());
    }
  }

  std::vector<ByteView> parameterSets;
  if (keyframe) {
    for (auto unit : *units) {
      if (isParameterSet(unit[0], codec)) parameterSets.push_back(unit);
    }
    // A keyframe must carry every set its decoder needs.
    const std::vector<int> required = codec == PSCVideoCodec::h264 ? std::vector<int>{7, 8} : std::vector<int>{32, 33, 34};
    for (int type : required) {
      if (std::none_of(parameterSets.begin(), parameterSets.end(),
                       [&](ByteView set) { return parameterSetType(set[0], codec) == type; })) {
        return std::unexpected(Error::malformedOutput());
      }
    }
    // Repeated sets of a type are accepted as long as there are no more than eight in all.
    if (parameterSets.size() > 8) return std::unexpected(Error::malformedOutput());
    for (auto set : parameterSets) {
      if (set.size() > 65535) return std::unexpected(Error::malformedOutput());
    }
  }

  Bytes out;
  // Room for the units' bytes and a start code for each, with one to spare, so the appends below
  // need not reallocate.
  out.reserve(packet.size() + 4 * (units->size() + 1));
  auto append = [&](ByteView unit) {
    // Tested before writing, because the output can outgrow the packet: a three-byte start code in
    // the input becomes four bytes here.
    if (out.size() + 4 + unit.size() > maximumOutputBytes) return false;
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
  };
  for (auto set : parameterSets) {
    if (!append(set)) return std::unexpected(Error::malformedOutput());
  }
  for (auto unit : *units) {
    // A keyframe's sets have already been written above; in other pictures they stay where the
    // codec put them.
    if (keyframe && isParameterSet(unit[0], codec)) continue;
    if (!append(unit)) return std::unexpected(Error::malformedOutput());
  }
  return out;
}

struct AppleVideoEncoder::Impl {
  // What has to be remembered about a frame between sending it and receiving its packet, since the
  // packet is matched by `pts` alone.
  struct Pending {
    std::int64_t pts;
    std::uint64_t captureTimestamp;
    std::uint32_t sequence;
    SteadyClock::time_point start;
    Completion completion;
  };

  ffmpeg::CodecContext context;
  ffmpeg::Frame scratch;
  ffmpeg::Packet packet;
  ffmpeg::Scaler scaler;
  std::optional<AppleHostVideoPlan> configured;
  // Empty until the session has accepted a frame. That state makes the next picture a keyframe and
  // lifts the ordering check, so timestamps may start over with a new session.
  std::optional<std::int64_t> lastPTS;
  // The number of the last frame the codec accepted. Closing a session leaves it alone, so a
  // receiver sees numbering continue.
  std::uint32_t sequence = 0;
  // In ascending `pts` order, because prepare() admits only increasing timestamps; deliver()
  // relies on this.
  std::deque<Pending> pending;

  void resetSession() {
    context.reset();
    scratch.reset();
    configured.reset();
    lastPTS.reset();
    // Comes last, so the completions run when the old session is already gone.
    failPending();
  }

  void failPending() {
    // The queue is moved out first, so a completion that changes `pending` cannot disturb this
    // loop or be called twice.
    auto orphans = std::move(pending);
    pending.clear();
    for (auto& entry : orphans) entry.completion(std::unexpected(Error::missingOutput()));
  }

  // The members are replaced only once the codec is open and the scratch frame is allocated; until
  // then an early return frees the partial work.
  std::expected<void, Error> configure(const AppleHostVideoPlan& plan) {
    ffmpeg::configureLogging();
    const auto settings = AppleVideoEncoderSettings::forPlan(plan);
    const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
    if (codec == nullptr) return std::unexpected(Error::videoToolbox(AVERROR_ENCODER_NOT_FOUND));
    ffmpeg::CodecContext next(avcodec_alloc_context3(codec));
    if (!next) return std::unexpected(Error::videoToolbox(AVERROR(ENOMEM)));
    next->width = settings.width;
    next->height = settings.height;
    next->pix_fmt = AV_PIX_FMT_YUV420P;
    // Timestamps and durations count microseconds.
    next->time_base = AVRational{1, 1'000'000};
    next->framerate = AVRational{settings.fps, 1};
    next->bit_rate = settings.bitRate;
    next->rc_max_rate = settings.maxRate;
    // The codec's field is an int. A rate of 2,000 Mbit/s at 1 fps would need 4,000,000,000 bits
    // and is capped at 2,147,483,647.
    next->rc_buffer_size = static_cast<int>(std::min<std::int64_t>(settings.bufferSize, INT32_MAX));
    next->gop_size = settings.keyframeInterval;
    next->max_b_frames = settings.maxBFrames;
    // Zero leaves the thread count at the codec library's default.
    if (settings.threads > 0) next->thread_count = settings.threads;
    next->color_primaries = AVCOL_PRI_BT709;
    next->color_trc = AVCOL_TRC_BT709;
    next->colorspace = AVCOL_SPC_BT709;
    next->color_range = AVCOL_RANGE_MPEG;
    // No global header: parameter sets travel in band, in front of every keyframe.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", settings.preset.c_str(), 0);
    av_dict_set(&options, "tune", settings.tune.c_str(), 0);
    av_dict_set(&options, "profile", settings.profile.c_str(), 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    if (!settings.x265Params.empty()) {
      av_dict_set(&options, "x265-params", settings.x265Params.c_str(), 0);
    }
    const int status = avcodec_open2(next.get(), codec, &options);
    // avcodec_open2 leaves the entries it did not use in the dictionary, so it has to be freed on
    // success and failure alike.
    av_dict_free(&options);
    if (status < 0) return std::unexpected(Error::videoToolbox(status));

    ffmpeg::Frame frame(av_frame_alloc());
    ffmpeg::Packet out(av_packet_alloc());
    if (!frame || !out) return std::unexpected(Error::coreVideo(AVERROR(ENOMEM)));
    frame->width = settings.width;
    frame->height = settings.height;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->color_range = AVCOL_RANGE_MPEG;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_BT709;
    frame->colorspace = AVCOL_SPC_BT709;
    // The allocation is sized from the format, width and height, which must be set by now.
    if (const int allocated = av_frame_get_buffer(frame.get(), 0); allocated < 0) {
      return std::unexpected(Error::coreVideo(allocated));
    }
    context = std::move(next);
    scratch = std::move(frame);
    packet = std::move(out);
    configured = plan;
    return {};
  }

  // Validation and (re)configuration shared by both ways in.
  std::expected<void, Error> prepare(const AppleHostVideoPlan& plan, std::int64_t presentationTime) {
    // Any difference in the plan closes the session, which also clears `lastPTS`, so the timestamp
    // check below applies only within one session.
    if (!configured || !(*configured == plan)) {
      resetSession();
      if (auto made = configure(plan); !made) return made;
    }
    // Equal timestamps are refused too, since packets could no longer be told apart by `pts`. The
    // session stays open, and a later timestamp still works.
    if (lastPTS && presentationTime <= *lastPTS) return std::unexpected(Error::invalidTimestamp());
    if (!context || !scratch) return std::unexpected(Error::missingOutput());
    return {};
  }

  std::expected<void, Error> send(AVFrame& picture, const AppleHostVideoPlan& plan, std::int64_t presentationTime,
                                  std::uint64_t captureTimestamp, bool forceKeyframe, Completion completion) {
    const auto start = SteadyClock::now();
    // Stored only once the codec has accepted the frame, so a refused one leaves no gap in the
    // numbering.
    const std::uint32_t number = sequence + 1;
    picture.pts = presentationTime;
    // The first picture of a session is requested as a keyframe even if the caller did not ask,
    // because a new session has nothing to refer to.
    picture.pict_type = (forceKeyframe || !lastPTS) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // At 60 fps this is 16,666 microseconds.
    picture.pkt_duration = 1'000'000 / std::max<int>(plan.options.fps(), 1);
    // If the codec refuses the frame, its completion is not called; the returned error is the only
    // report. Frames sent earlier and still waiting get missingOutput from the reset.
    if (const int status = avcodec_send_frame(context.get(), &picture); status < 0) {
      resetSession();
      return std::unexpected(Error::videoToolbox(status));
    }
    sequence = number;
    lastPTS = presentationTime;
    // Must be queued before collecting, because the codec may already have this frame's packet
    // ready.
    pending.push_back({presentationTime, captureTimestamp, number, start, std::move(completion)});
    // On failure here the frame is already queued, so the reset may run its completion with
    // missingOutput in addition to the error returned.
    if (auto collected = collect(codecOf(plan)); !collected) {
      resetSession();
      return collected;
    }
    return {};
  }

  // Hands every packet the codec has ready to the completion of its frame.
  std::expected<void, Error> collect(PSCVideoCodec codec) {
    for (;;) {
      const int status = avcodec_receive_packet(context.get(), packet.get());
      // EAGAIN means the codec needs another frame first, EOF that it has been drained; both end
      // the loop normally.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return {};
      if (status < 0) return std::unexpected(Error::videoToolbox(status));
      deliver(codec);
      av_packet_unref(packet.get());
    }
  }

  void deliver(PSCVideoCodec codec) {
    // Without reordering packets come in frame order; a frame the codec skipped gets no output.
    while (!pending.empty() && pending.front().pts < packet->pts) {
      // With frames 100, 200 and 300 waiting, a packet for 300 shows that 100 and 200 will get
      // none. Each entry leaves the queue before its completion runs.
      auto skipped = std::move(pending.front());
      pending.pop_front();
      skipped.completion(std::unexpected(Error::missingOutput()));
    }
    // A packet that belongs to no waiting frame is dropped.
    if (pending.empty() || pending.front().pts != packet->pts) return;
    auto entry = std::move(pending.front());
    pending.pop_front();
    const bool keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    auto bytes = AppleVideoEncoder::annexB(ByteView(packet->data, static_cast<std::size_t>(packet->size)), codec, keyframe);
    // A packet that fails the checks is reported to its own frame only; this function leaves the
    // session open.
    if (!bytes) {
      entry.completion(std::unexpected(bytes.error()));
      return;
    }
    // Covers the time from just before the frame was sent to the finished access unit, including
    // any wait inside the codec.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - entry.start).count();
    PSCVideoAccessUnit unit;
    unit.captureTimestamp = entry.captureTimestamp;
    // The clamp keeps a long wait from wrapping round: 32 bits of microseconds last about 71
    // minutes.
    unit.encodeMicroseconds = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<std::uint32_t>::max()));
    unit.sequence = entry.sequence;
    unit.codec = codec;
    unit.keyframe = keyframe;
    unit.annexB = std::move(*bytes);
    entry.completion(std::move(unit));
  }
};

AppleVideoEncoder::AppleVideoEncoder() : impl_(std::make_unique<Impl>()) {}
// Completions still waiting are answered before the encoder goes away, so whatever they refer to
// must still be alive.
AppleVideoEncoder::~AppleVideoEncoder() { impl_->resetSession(); }

std::uint32_t AppleVideoEncoder::sequence() const { return impl_->sequence; }

void AppleVideoEncoder::resetSession() { impl_->resetSession(); }

void AppleVideoEncoder::reset() {
  impl_->resetSession();
  impl_->sequence = 0;
}

// Takes a captured frame of the plan's source size and scales it into the session's scratch
// picture. The scaling follows prepare(), because the scratch picture has the plan's output size
// and is replaced with the session.
std::expected<void, AppleVideoEncoderError> AppleVideoEncoder::submit(const ApplePixelBuffer& frame,
                                                                      const AppleHostVideoPlan& plan,
                                                                      std::int64_t presentationTime,
                                                                      std::uint64_t captureTimestamp,
                                                                      bool forceKeyframe, Completion completion) {
  auto& impl = *impl_;
  if (presentationTime < 0) return std::unexpected(Error::invalidTimestamp());
  if (!frame || frame.width() != plan.sourceWidth || frame.height() != plan.sourceHeight ||
      (frame.format() != ApplePixelFormat::bgra && frame.format() != ApplePixelFormat::nv12)) {
    return std::unexpected(Error::invalidPixelBuffer());
  }
  if (auto prepared = impl.prepare(plan, presentationTime); !prepared) return prepared;

  // The codec may still hold a reference to the previous picture.
  if (const int status = av_frame_make_writable(impl.scratch.get()); status < 0) {
    return std::unexpected(Error::coreVideo(status));
  }
  if (!impl.scaler.scale(*frame.avFrame(), *impl.scratch)) return std::unexpected(Error::coreVideo(AVERROR(EINVAL)));
  return impl.send(*impl.scratch, plan, presentationTime, captureTimestamp, forceKeyframe, std::move(completion));
}

// Takes a picture that already has the plan's output size, pixel layout and limited range, and
// skips the scaler. Anything else is refused rather than converted.
std::expected<void, AppleVideoEncoderError> AppleVideoEncoder::submitConverted(const ApplePixelBuffer& picture,
                                                                               const AppleHostVideoPlan& plan,
                                                                               std::int64_t presentationTime,
                                                                               std::uint64_t captureTimestamp,
                                                                               bool forceKeyframe,
                                                                               Completion completion) {
  auto& impl = *impl_;
  if (presentationTime < 0) return std::unexpected(Error::invalidTimestamp());
  if (!picture || picture.width() != plan.width || picture.height() != plan.height ||
      picture.format() != ApplePixelFormat::yuv420p || picture.range() != ApplePixelRange::video) {
    return std::unexpected(Error::invalidPixelBuffer());
  }
  if (auto prepared = impl.prepare(plan, presentationTime); !prepared) return prepared;
  // A frame of its own over the same pixels: the timing fields are per send, the picture may be
  // sent again for a replay.
  ffmpeg::Frame input(av_frame_alloc());
  if (!input) return std::unexpected(Error::coreVideo(AVERROR(ENOMEM)));
  // This shares the pixel buffers instead of copying them, so setting the timestamp and picture
  // type in send() leaves the caller's picture unchanged.
  if (const int status = av_frame_ref(input.get(), picture.avFrame()); status < 0) {
    return std::unexpected(Error::coreVideo(status));
  }
  return impl.send(*input, plan, presentationTime, captureTimestamp, forceKeyframe, std::move(completion));
}

// The blocking form of submit(). The completion writes to a local variable by reference, which
// holds because no path returns with it still queued: it has run, or the session was closed and
// the queue emptied.
AppleVideoEncoder::Result AppleVideoEncoder::encode(const ApplePixelBuffer& frame, const AppleHostVideoPlan& plan,
                                                    std::int64_t presentationTime, std::uint64_t captureTimestamp,
                                                    bool forceKeyframe) {
  std::optional<Result> result;
  auto submitted = submit(frame, plan, presentationTime, captureTimestamp, forceKeyframe,
                          [&result](Result r) { result = std::move(r); });
  if (!submitted) return std::unexpected(submitted.error());
  // If the codec held the frame back, draining it forces the packet out, at the cost of the
  // session: the next frame starts a new one with a keyframe.
  if (!result) {
    if (auto flushed = completePendingFrames(); !flushed) return std::unexpected(flushed.error());
  }
  if (!result) result = std::unexpected(Error::missingOutput());
  // Also covers output that failed its checks, for which deliver() keeps the session. Closing it
  // makes the next picture a keyframe, so no later one depends on the lost picture.
  if (!*result) impl_->resetSession();
  return *std::move(result);
}

std::expected<void, AppleVideoEncoderError> AppleVideoEncoder::completePendingFrames() {
  auto& impl = *impl_;
  // Without an open session there is nothing to drain, and that counts as success.
  if (!impl.context || !impl.configured) return {};
  const PSCVideoCodec codec = codecOf(*impl.configured);
  std::expected<void, Error> outcome;
  // A null frame tells the codec that no more input follows, so it releases the packets it still
  // holds.
  if (const int status = avcodec_send_frame(impl.context.get(), nullptr); status < 0) {
    outcome = std::unexpected(Error::videoToolbox(status));
  } else {
    outcome = impl.collect(codec);
  }
  // A drained codec cannot take further frames: the next one starts a new session.
  impl.resetSession();
  return outcome;
}

}  // namespace velmora
