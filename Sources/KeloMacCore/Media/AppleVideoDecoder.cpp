/*
 * Takes each access unit through three stages: sorting its NAL units into parameter sets and
 * slices, opening a codec session when none is live, and decoding the slices into drawable
 * pictures. Parameter sets persist across calls next to the copy the session was opened with, and
 * a difference between the two closes the session. A failure from the assembled sample onwards
 * also closes it and waits for a keyframe, whereas malformed input found while sorting returns
 * early and leaves a session of the same codec open.
 */
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "KeloMacCore/Media/AppleDecodedFrameConformer.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"

namespace velmora {

namespace {

using Error = AppleVideoDecoderError;

std::unexpected<Error> fail(Error::Kind kind, std::int32_t status = 0) { return std::unexpected(Error{kind, status}); }

// The sets that must be stored before anything is decoded: SPS and PPS for H.264, VPS, SPS and PPS
// for HEVC. This order is also the order in which they are written to the decoder's extradata.
const std::vector<std::uint8_t>& requiredSets(PSCVideoCodec codec) {
  static const std::vector<std::uint8_t> h264{7, 8};
  static const std::vector<std::uint8_t> hevc{32, 33, 34};
  return codec == PSCVideoCodec::h264 ? h264 : hevc;
}

void appendWithStartCode(Bytes& out, ByteView unit) {
  static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(startCode), std::end(startCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

struct ParserDeleter {
  void operator()(AVCodecParserContext* parser) const { av_parser_close(parser); }
};

// Reads the coded picture size the way the decoder will see it, without decoding anything.
std::optional<std::pair<int, int>> pictureSize(AVCodecID id, const Bytes& annexB) {
  std::unique_ptr<AVCodecParserContext, ParserDeleter> parser(av_parser_init(id));
  ffmpeg::CodecContext scratch(avcodec_alloc_context3(nullptr));
  if (!parser || !scratch) return std::nullopt;
  // The buffer is one whole picture, so the parser need not wait for the start of the next one
  // before it reports.
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::uint8_t* out = nullptr;
  int outSize = 0;
  av_parser_parse2(parser.get(), scratch.get(), &out, &outSize, annexB.data(), static_cast<int>(annexB.size()),
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  // The coded size includes padding that is cropped for display: a 1920×1080 H.264 picture is
  // typically coded as 1920×1088. The larger value is the one the limits have to hold for.
  const int width = std::max(parser->coded_width, parser->width);
  const int height = std::max(parser->coded_height, parser->height);
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::pair{width, height};
}

}  // namespace

// `parameters` holds the latest set of each type received, `configuredParameters` the ones the
// live session was opened with; the latter is empty whenever there is no session.
struct AppleVideoDecoder::Impl {
  ffmpeg::CodecContext session;
  ffmpeg::Packet packet;
  ffmpeg::Frame frame;
  AppleDecodedFrameConformer conformer;
  std::optional<PSCVideoCodec> codec;
  std::map<std::uint8_t, Bytes> parameters;
  std::vector<Bytes> configuredParameters;
  bool waitingForKeyframe = true;

  void invalidateSession() {
    session.reset();
    configuredParameters.clear();
  }

  // Unlike reset(), this keeps the codec and the stored sets, so a later keyframe can open a
  // session without carrying them again.
  void fault() {
    invalidateSession();
    waitingForKeyframe = true;
  }

  // Everything is built in local owners and moved into the members only after the codec has
  // opened, so an early return frees the partial work and leaves the members untouched.
  std::expected<void, Error> configure(PSCVideoCodec streamCodec, const std::vector<Bytes>& sets,
                                       const Bytes& keyframeSample) {
    ffmpeg::configureLogging();
    const AVCodecID id = streamCodec == PSCVideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC;
    Bytes headers;
    for (const auto& set : sets) appendWithStartCode(headers, set);

    // The size check needs the first slice too: the parser activates the sets only there.
    Bytes probe = headers;
    probe.insert(probe.end(), keyframeSample.begin(), keyframeSample.end());
    const auto size = pictureSize(id, probe);
    if (!size) return fail(Error::Kind::coreMedia, -1);
    // The limits are tied to their axes: 7680×4320 passes, 4320×7680 does not.
    if (size->first < 1 || size->first > maximumWidth || size->second < 1 || size->second > maximumHeight) {
      return fail(Error::Kind::invalidDimensions);
    }

    const AVCodec* decoder = avcodec_find_decoder(id);
    if (decoder == nullptr) return fail(Error::Kind::videoToolbox, AVERROR_DECODER_NOT_FOUND);
    ffmpeg::CodecContext next(avcodec_alloc_context3(decoder));
    ffmpeg::Packet nextPacket(av_packet_alloc());
    ffmpeg::Frame nextFrame(av_frame_alloc());
    if (!next || !nextPacket || !nextFrame) return fail(Error::Kind::coreMedia, AVERROR(ENOMEM));
    // The codec context frees its extradata itself, so the memory must come from FFmpeg's
    // allocator. The zeroed padding is needed because bitstream readers may read past the end.
    next->extradata = static_cast<std::uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (next->extradata == nullptr) return fail(Error::Kind::coreMedia, AVERROR(ENOMEM));
    std::copy(headers.begin(), headers.end(), next->extradata);
    next->extradata_size = static_cast<int>(headers.size());
    next->pkt_timebase = AVRational{1, 1'000'000};
    next->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The size probe runs only when a session opens. This limit of 33,177,600 pixels stays with
    // the decoder for as long as the session lives.
    next->max_pixels = static_cast<std::int64_t>(maximumWidth) * maximumHeight;
    // Slice threads only: frame threads would hold pictures back across calls.
    next->thread_type = FF_THREAD_SLICE;
    // hardware_concurrency() may return 0 when the count is unknown, which becomes one thread; 16
    // cores give four.
    next->thread_count = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    if (const int status = avcodec_open2(next.get(), decoder, nullptr); status < 0) {
      return fail(Error::Kind::videoToolbox, status);
    }
    session = std::move(next);
    packet = std::move(nextPacket);
    frame = std::move(nextFrame);
    configuredParameters = sets;
    return {};
  }

  Result decodeSample(const Bytes& sample, std::int64_t presentationTime, std::uint32_t sequence) {
    // av_new_packet also allocates the padding the decoder requires behind the data, which a plain
    // pointer to the sample would lack.
    if (const int status = av_new_packet(packet.get(), static_cast<int>(sample.size())); status < 0) {
      return fail(Error::Kind::coreMedia, status);
    }
    std::copy(sample.begin(), sample.end(), packet->data);
    packet->pts = presentationTime;
    packet->dts = presentationTime;
    const int sent = avcodec_send_packet(session.get(), packet.get());
    // The codec keeps its own reference to what it needs, so the packet can be emptied for the
    // next call whether or not the send succeeded.
    av_packet_unref(packet.get());
    if (sent < 0) return fail(Error::Kind::videoToolbox, sent);
    std::vector<AppleDecodedVideoFrame> frames;
    for (;;) {
      const int status = avcodec_receive_frame(session.get(), frame.get());
      // EAGAIN only says that the codec wants more input; it is the normal way out of this loop.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) break;
      if (status < 0) return fail(Error::Kind::videoToolbox, status);
      const std::int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
      // The buffer must take its reference before the frame is cleared, or the pixels could be
      // released with it.
      auto buffer = ApplePixelBuffer::referencing(frame.get());
      av_frame_unref(frame.get());
      if (!buffer) return fail(Error::Kind::coreMedia, AVERROR(ENOMEM));
      // Whatever layout the stream has, the surfaces get one they draw; a picture that cannot be
      // made so never reaches them.
      auto drawable = conformer.conform(buffer);
      // An error here discards the pictures already gathered from this sample as well.
      if (!drawable) return fail(Error::Kind::unsupportedPixelFormat, drawable.error().pixelFormat);
      frames.push_back({std::move(*drawable), pts, sequence});
    }
    return frames;
  }
};

AppleVideoDecoder::AppleVideoDecoder() : impl_(std::make_unique<Impl>()) {}
AppleVideoDecoder::~AppleVideoDecoder() = default;

bool AppleVideoDecoder::waitingForKeyframe() const { return impl_->waitingForKeyframe; }
bool AppleVideoDecoder::hasSession() const { return impl_->session != nullptr; }
std::uint64_t AppleVideoDecoder::conversions() const { return impl_->conformer.conversions(); }
void AppleVideoDecoder::invalidateSession() { impl_->invalidateSession(); }

void AppleVideoDecoder::reset() {
  impl_->invalidateSession();
  impl_->codec.reset();
  impl_->parameters.clear();
  impl_->waitingForKeyframe = true;
}

// An empty result is not an error: the unit had no slices, a required parameter set has not
// arrived yet, or a keyframe is still awaited.
AppleVideoDecoding::Result AppleVideoDecoder::decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) {
  auto& impl = *impl_;
  // Stored sets are keyed by bare type number, which means something different in each codec, so a
  // codec change has to drop them along with the session.
  if (!impl.codec || *impl.codec != unit.codec) {
    impl.invalidateSession();
    impl.parameters.clear();
    impl.waitingForKeyframe = true;
    impl.codec = unit.codec;
  }
  auto units = AnnexB::unitViews(unit.annexB);
  if (!units) return std::unexpected(Error{Error::Kind::annexB, 0, units.error()});

  std::vector<ByteView> slices;
  bool keyframe = false;
  for (ByteView nal : *units) {
    const std::uint8_t b = nal[0];
    if ((b & 0x80) != 0) return fail(Error::Kind::malformedNAL);
    if (unit.codec == PSCVideoCodec::hevc) {
      // An HEVC header is two bytes long, and the low three bits of the second hold the temporal
      // id plus one, so zero is invalid.
      if (nal.size() < 2 || (nal[1] & 0x07) == 0) return fail(Error::Kind::malformedNAL);
      // The lowest bit of `b` belongs to the layer id, so each type covers two values: 66 and 67
      // are both type 33, the SPS. Slices are types 0 to 31, and 32 to 43 are types 16 to 21, the
      // BLA, IDR and CRA pictures decoding can start from.
      if (b >= 64 && b <= 69) {
        impl.parameters[static_cast<std::uint8_t>(b >> 1)] = Bytes(nal.begin(), nal.end());
      } else if (b <= 63) {
        slices.push_back(nal);
        if (b >= 32 && b <= 43) keyframe = true;
      }
    } else {
      // The type is in the low five bits: 0x67 gives 7, an SPS, and 0x65 gives 5, an IDR slice.
      const int type = b & 0x1F;
      if (type == 7 || type == 8) {
        impl.parameters[static_cast<std::uint8_t>(type)] = Bytes(nal.begin(), nal.end());
      } else if (type >= 1 && type <= 5) {
        slices.push_back(nal);
        if (type == 5) keyframe = true;
      }
    }
  }

  std::vector<Bytes> sets;
  for (std::uint8_t type : requiredSets(unit.codec)) {
    auto found = impl.parameters.find(type);
    if (found == impl.parameters.end()) return std::vector<AppleDecodedVideoFrame>{};
    sets.push_back(found->second);
  }
  if (slices.empty()) return std::vector<AppleDecodedVideoFrame>{};
  // This must come before the keyframe test, so that a non-keyframe arriving with new sets is
  // skipped. It also covers invalidateSession(), which leaves the wait flag alone but empties
  // `configuredParameters`: the comparison then differs, and a new session still starts at a
  // keyframe.
  if (sets != impl.configuredParameters) impl.fault();
  if (impl.waitingForKeyframe && !keyframe) return std::vector<AppleDecodedVideoFrame>{};

  // The sample holds the slices only; the session carries the parameter sets.
  Bytes sample;
  for (ByteView slice : slices) appendWithStartCode(sample, slice);
  if (sample.size() > AnnexB::maxSize) {
    impl.fault();
    return std::unexpected(Error{Error::Kind::annexB, 0, AnnexBError::oversized});
  }

  if (!impl.session) {
    if (auto configured = impl.configure(unit.codec, sets, sample); !configured) {
      impl.fault();
      return std::unexpected(configured.error());
    }
  }
  auto frames = impl.decodeSample(sample, presentationTime, unit.sequence);
  if (!frames) {
    impl.fault();
    return frames;
  }
  // Cleared only after a successful decode, so a keyframe that fails does not let the pictures
  // depending on it through.
  impl.waitingForKeyframe = false;
  return frames;
}

}  // namespace velmora
