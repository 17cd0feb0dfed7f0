#include "KeloMacCore/Media/AppleVideoConverter.hpp"

#include <algorithm>
#include <thread>

#include "KeloMacCore/Media/BgraToI420.hpp"
#include "KeloMacCore/Media/ConversionBands.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"

namespace velmora {

namespace {

using Error = AppleVideoEncoderError;

// Pictures the converter keeps for reuse: one held as the last picture, one the codec may still
// reference, one being written.
constexpr std::size_t poolSize = 3;

}  // namespace

struct AppleVideoConverter::Impl {
  explicit Impl(int threads) : scaler(threads), bands(threads) {}

  ffmpeg::Scaler scaler;
  ConversionBands bands;
  std::vector<ApplePixelBuffer> pool;
  ApplePixelBuffer lastSource;  // held, so its pixels stay where they are and unchanged
  ApplePixelBuffer lastPicture;

  // A pooled picture nobody else references, or a new one.
  std::optional<ApplePixelBuffer> take(int width, int height) {
    for (auto& entry : pool) {
      AVFrame* frame = entry.avFrame();
      if (frame->width == width && frame->height == height && av_frame_is_writable(frame)) return entry;
    }
    auto made = ApplePixelBuffer::allocate(width, height, ApplePixelFormat::yuv420p, ApplePixelRange::video);
    if (!made) return std::nullopt;
    made->setColorTags(ApplePixelColorTags::bt709());
    if (pool.size() >= poolSize) pool.erase(pool.begin());
    pool.push_back(*made);
    return made;
  }

  // The captured screen at its own size, the common case, without libswscale: several times
  // faster, with the same matrix and range.
  bool convertUnscaled(const ApplePixelBuffer& frame, ApplePixelBuffer& target) {
    BgraToI420Planes planes{frame.data(0),         frame.bytesPerRow(0),  target.mutableData(0),
                            target.bytesPerRow(0), target.mutableData(1), target.bytesPerRow(1),
                            target.mutableData(2), target.bytesPerRow(2), frame.width(),
                            frame.height()};
    const int chromaRows = (frame.height() + 1) / 2;
    const int count = bands.bands();
    bands.run([&](int band) {
      convertBgraToI420Bt709(planes, chromaRows * band / count, chromaRows * (band + 1) / count);
    });
    return true;
  }
};

int AppleVideoConverter::defaultThreads() {
  // A few slices cut the conversion's latency; more only compete with the codec's own threads.
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
}

AppleVideoConverter::AppleVideoConverter(int threads) : impl_(std::make_unique<Impl>(threads)) {}

AppleVideoConverter::~AppleVideoConverter() = default;

void AppleVideoConverter::forget() {
  impl_->lastSource = {};
  impl_->lastPicture = {};
}

std::expected<ApplePixelBuffer, AppleVideoEncoderError> AppleVideoConverter::convert(const ApplePixelBuffer& frame,
                                                                                    int width, int height) {
  auto& impl = *impl_;
  if (!frame || (frame.format() != ApplePixelFormat::bgra && frame.format() != ApplePixelFormat::nv12) ||
      width <= 0 || height <= 0) {
    return std::unexpected(Error::invalidPixelBuffer());
  }
  // Pixels are never written once handed on, and the held source keeps its memory from being
  // reused: the same address is the same image.
  const AVFrame& source = *frame.avFrame();
  if (impl.lastSource && impl.lastPicture) {
    const AVFrame& last = *impl.lastSource.avFrame();
    if (source.data[0] == last.data[0] && source.data[1] == last.data[1] && source.linesize[0] == last.linesize[0] &&
        source.width == last.width && source.height == last.height && source.format == last.format &&
        impl.lastPicture.width() == width && impl.lastPicture.height() == height) {
      ++reused_;
      return impl.lastPicture;
    }
  }
  forget();
  auto target = impl.take(width, height);
  if (!target) return std::unexpected(Error::coreVideo(AVERROR(ENOMEM)));
  const bool unscaledBgra = frame.format() == ApplePixelFormat::bgra && frame.width() == width && frame.height() == height;
  if (unscaledBgra) {
    impl.convertUnscaled(frame, *target);
  } else if (!impl.scaler.scale(source, *target->avFrame())) {
    return std::unexpected(Error::coreVideo(AVERROR(EINVAL)));
  }
  // Handed out as a reference of its own, so the pool sees whether anyone still reads it.
  auto picture = ApplePixelBuffer::referencing(target->avFrame());
  if (!picture) return std::unexpected(Error::coreVideo(AVERROR(ENOMEM)));
  impl.lastSource = frame;
  impl.lastPicture = picture;
  return picture;
}

}  // namespace velmora
