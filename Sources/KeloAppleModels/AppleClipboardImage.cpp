#include "KeloAppleModels/AppleClipboardImage.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>
#include <QImageWriter>
#include <QIODevice>

#include <mutex>
#include <optional>

namespace velmora::AppleClipboardImage {
namespace {

using Error = PSCDataError;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// The largest image accepted, 16,777,216 pixels, at the widest format a decoder gives (8 bytes a
// pixel): a decoder that would allocate more than its header claimed is stopped by Qt itself.
constexpr int allocationLimitMB = 128;

bool cancelled(const std::function<bool()>& isCancelled) { return isCancelled && isCancelled(); }

std::expected<void, Error> checkDimensions(QSize size) {
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return fail(Error::malformed);
  const auto width = static_cast<std::uint64_t>(size.width());
  const auto height = static_cast<std::uint64_t>(size.height());
  if (width > KeloClipboardRules::maxImageSide || height > KeloClipboardRules::maxImageSide ||
      width * height > KeloClipboardRules::maxImagePixels) {
    return fail(Error::limit);
  }
  return {};
}

// The orientation tag of the first image: 1 when absent or not an integer. Read here rather than
// taken from Qt, which treats a value outside 1 to 8 as 1 instead of refusing the file.
std::expected<int, Error> orientationOf(ByteView tiff) {
  if (tiff.size() < 8) return fail(Error::malformed);
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return fail(Error::malformed);
  auto number = [&](std::size_t offset, std::size_t width) -> std::optional<std::uint64_t> {
    if (offset > tiff.size() || width > tiff.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint64_t byte = tiff[offset + (little ? i : width - 1 - i)];
      value |= byte << (8 * i);
    }
    return value;
  };
  const auto magic = number(2, 2);
  const bool big = magic == 43u;  // BigTIFF: 8-byte offsets and counts
  if (magic != 42u && !big) return fail(Error::malformed);
  const std::size_t offsetWidth = big ? 8 : 4;
  const std::size_t countWidth = big ? 8 : 2;
  const std::size_t entrySize = big ? 20 : 12;
  const auto directory = number(big ? 8 : 4, offsetWidth);
  if (!directory) return fail(Error::malformed);
  const auto entries = number(*directory, countWidth);
  if (!entries || *entries > (tiff.size() - *directory) / entrySize) return fail(Error::malformed);
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const std::size_t entry = *directory + countWidth + i * entrySize;
    if (number(entry, 2) != 274u) continue;
    const auto type = number(entry + 2, 2);
    const auto count = number(entry + 4, offsetWidth);
    const std::size_t valueAt = entry + 4 + offsetWidth;
    std::optional<std::uint64_t> value;
    if (count == 1u && type == 3u) value = number(valueAt, 2);       // SHORT
    else if (count == 1u && type == 4u) value = number(valueAt, 4);  // LONG
    if (!value) return 1;
    if (*value < 1 || *value > 8) return fail(Error::malformed);
    return static_cast<int>(*value);
  }
  return 1;
}

// Takes the PNG writer's output up to the channel's limit; a write that would pass it, or any
// write once the work is no longer wanted, is refused, which stops the writer.
class BoundedPNGSink final : public QIODevice {
 public:
  explicit BoundedPNGSink(const std::function<bool()>& isCancelled) : isCancelled_(isCancelled) {}

  bool isSequential() const override { return true; }
  Bytes take() { return std::move(data_); }
  bool exceeded() const { return exceeded_; }
  bool wasCancelled() const { return wasCancelled_; }

 protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    if (cancelled(isCancelled_)) {
      wasCancelled_ = true;
      return -1;
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > KeloClipboardRules::maxPNG - data_.size()) {
      exceeded_ = true;
      return -1;
    }
    data_.insert(data_.end(), data, data + size);
    return size;
  }

 private:
  const std::function<bool()>& isCancelled_;
  Bytes data_;
  bool exceeded_ = false;
  bool wasCancelled_ = false;
};

// A reader of `data` in exactly this format: nothing is guessed from the bytes.
struct FixedFormatReader {
  FixedFormatReader(ByteView data, const char* format)
      : bytes(QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()))),
        buffer(&bytes) {
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
  }
  QByteArray bytes;
  QBuffer buffer;
  QImageReader reader;
};

// 8 bits a channel in sRGB, untagged, as the PNG is written.
QImage asSRGB8(QImage image) {
  const QColorSpace space = image.colorSpace();
  if (space.isValid() && space != QColorSpace(QColorSpace::SRgb)) image.convertToColorSpace(QColorSpace::SRgb);
  image.setColorSpace(QColorSpace());
  return image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}

}  // namespace

void limitDecoderAllocations() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(allocationLimitMB); });
}

std::expected<Bytes, PSCDataError> pngFromTIFF(ByteView tiff, const std::function<bool()>& isCancelled) {
  limitDecoderAllocations();
  if (cancelled(isCancelled)) return fail(Error::stale);
  if (tiff.size() < 8 || tiff.size() > maxTIFF) return fail(Error::limit);

  FixedFormatReader source(tiff, "tiff");
  QImageReader& reader = source.reader;
  if (!reader.canRead() || reader.imageCount() != 1) return fail(Error::malformed);
  const QSize size = reader.size();  // from the header; nothing is decoded yet
  if (auto ok = checkDimensions(size); !ok) return fail(ok.error());
  const auto orientation = orientationOf(tiff);
  if (!orientation) return fail(orientation.error());
  if (cancelled(isCancelled)) return fail(Error::stale);

  reader.setAutoTransform(true);
  QImage image;
  if (!reader.read(&image)) return fail(Error::malformed);
  const QSize shown = *orientation >= 5 ? size.transposed() : size;
  if (image.size() != shown || image.depth() > 64) return fail(Error::malformed);
  if (cancelled(isCancelled)) return fail(Error::stale);

  image = asSRGB8(std::move(image));
  if (image.isNull()) return fail(Error::io);
  if (cancelled(isCancelled)) return fail(Error::stale);

  BoundedPNGSink sink(isCancelled);
  if (!sink.open(QIODevice::WriteOnly)) return fail(Error::io);
  QImageWriter writer(&sink, "png");
  const bool written = writer.write(image);
  image = QImage();
  if (sink.wasCancelled() || cancelled(isCancelled)) return fail(Error::stale);
  if (sink.exceeded()) return fail(Error::limit);
  if (!written) return fail(Error::malformed);
  auto content = PSCClipboardContent::png(sink.take());
  if (auto ok = KeloClipboardRules::check(content); !ok) return fail(ok.error());
  return *content.pngValue();
}

std::expected<void, PSCDataError> checkPNGHeader(ByteView png) {
  limitDecoderAllocations();
  FixedFormatReader source(png, "png");
  if (!source.reader.canRead()) return fail(Error::malformed);
  return checkDimensions(source.reader.size());
}

}  // namespace velmora::AppleClipboardImage
