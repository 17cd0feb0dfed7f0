/*
 * Moves text and images between the system clipboard and the content type used for sharing, with
 * size limits on both ways. Reading goes through capture(), which copies one representation out of
 * the clipboard, and then content(), which checks or converts that copy without touching the
 * clipboard. Writing goes through the checks first and then writeValidated(), which replaces the
 * clipboard and confirms that it took effect. changeCount() supplies the counter with which
 * capture() notices a clipboard that changed while it was being read.
 */
#include "KeloAppleModels/AppleClipboardAdapter.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QStringList>

#include <unordered_map>

#include "KeloAppleModels/AppleClipboardImage.hpp"
#include "KeloAppleModels/ClipboardFormats.hpp"

namespace velmora::AppleClipboardAdapter {
namespace {

using Error = PSCDataError;

// The unexpected value converts to each expected type used here, whatever its value type.
std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

// UTF-8 bytes of `text` as QString::toUtf8 writes them (a lone surrogate as U+FFFD), counting
// stops one unit past `limit`, so a huge text is never walked in full.
std::size_t boundedUTF8Size(QStringView text, std::size_t limit) {
  std::size_t size = 0;
  // A result within the limit is the exact size, since the loop then reached the end of the text;
  // a larger one only says that the text is too long.
  for (qsizetype i = 0; i < text.size() && size <= limit; ++i) {
    const char16_t unit = text[i].unicode();
    // Worked example: the letter a (1), é (2) and U+1F600, a surrogate pair (4), make 7 bytes from
    // four UTF-16 units.
    if (unit < 0x80) size += 1;
    else if (unit < 0x800) size += 2;
    else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
      size += 4;
      ++i;
    } else size += 3;
  }
  return size;
}

std::expected<void, Error> admittedText(const std::string& text) {
  // The size is in bytes, not characters. Empty text passes, and an embedded NUL gives the same
  // error as excess length.
  if (text.size() > KeloClipboardRules::maxText || text.find('\0') != std::string::npos) return fail(Error::limit);
  return {};
}

Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

}  // namespace

std::uint64_t changeCount(QClipboard* clipboard) {
  clipboard = ClipboardFormats::resolve(clipboard);
  if (!clipboard) return 0;
  // Never destroyed: a clipboard may outlive the statics of the process.
  static auto* counts = new std::unordered_map<const QClipboard*, std::uint64_t>();
  // Inserts only for a clipboard not seen before, so the signals are connected once. The first
  // call therefore returns 0 whatever happened earlier; only differences between two calls mean
  // something.
  auto [entry, first] = counts->try_emplace(clipboard, 0);
  if (first) {
    QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [clipboard] { ++(*counts)[clipboard]; });
    // Without the erase, a later clipboard at the same address would find the old entry and never
    // get its own connections.
    QObject::connect(clipboard, &QObject::destroyed, [clipboard] { counts->erase(clipboard); });
  }
  return entry->second;
}

std::expected<Snapshot, PSCDataError> capture(QClipboard* clipboard) {
  clipboard = ClipboardFormats::resolve(clipboard);
  if (!clipboard) return fail(Error::io);
  AppleClipboardImage::limitDecoderAllocations();
  // Taken before the first access to the data, so that the comparison at the end spans the whole
  // read.
  const auto before = changeCount(clipboard);
  const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
  if (!mime) return fail(Error::malformed);
  const QStringList formats = mime->formats();
  // Checked ahead of the formats below, so copied files are refused even when they also offer text
  // or an image.
  if (ClipboardFormats::carriesFiles(formats)) return fail(Error::invalidPath);

  Snapshot snapshot;
  // The first format on offer decides. An empty or oversized PNG is an error and does not fall
  // back to TIFF or text.
  if (formats.contains(ClipboardFormats::png)) {
    const QByteArray data = mime->data(ClipboardFormats::png);
    if (data.isEmpty()) return fail(Error::malformed);
    // Tested before bytesOf() makes another copy of the data.
    if (static_cast<std::size_t>(data.size()) > KeloClipboardRules::maxPNG) return fail(Error::limit);
    snapshot = {Snapshot::Kind::png, {}, bytesOf(data)};
  } else if (formats.contains(ClipboardFormats::tiff)) {
    const QByteArray data = mime->data(ClipboardFormats::tiff);
    if (data.isEmpty()) return fail(Error::malformed);
    if (static_cast<std::size_t>(data.size()) > AppleClipboardImage::maxTIFF) return fail(Error::limit);
    snapshot = {Snapshot::Kind::tiff, {}, bytesOf(data)};
  } else if (mime->hasText()) {
    const QString text = mime->text();
    // Measured on the UTF-16 text first, so an oversized text is refused before it is converted.
    if (boundedUTF8Size(text, KeloClipboardRules::maxText) > KeloClipboardRules::maxText) return fail(Error::limit);
    QByteArray utf8 = text.toUtf8();
    if (static_cast<std::size_t>(utf8.size()) > KeloClipboardRules::maxText) return fail(Error::limit);
    snapshot = {Snapshot::Kind::text, utf8.toStdString(), {}};
  } else {
    return fail(Error::malformed);
  }
  // If the count went from 4 to 5 during the read, the data may not match what the clipboard holds
  // now, and the snapshot is dropped.
  if (changeCount(clipboard) != before) return fail(Error::stale);
  return snapshot;
}

std::expected<void, PSCDataError> admitted(const PSCClipboardContent& content) {
  if (const Bytes* png = content.pngValue()) {
    if (png->size() < KeloClipboardRules::minPNG || png->size() > KeloClipboardRules::maxPNG) return fail(Error::limit);
    return {};
  }
  // Relies on the content holding text whenever pngValue() is null.
  return admittedText(*content.textValue());
}

std::expected<void, PSCDataError> writeValidated(const PSCClipboardContent& content, QClipboard* clipboard) {
  // Comes before any clipboard access, so refused content leaves the present contents in place.
  if (auto ok = admitted(content); !ok) return ok;
  clipboard = ClipboardFormats::resolve(clipboard);
  if (!clipboard) return fail(Error::io);
  // One representation only: Qt offers the text in the encodings X clients ask for, and the
  // image as PNG alone (setImageData would offer every format Qt can write).
  auto* mime = new QMimeData();
  if (const Bytes* png = content.pngValue()) {
    mime->setData(ClipboardFormats::png,
                  QByteArray(reinterpret_cast<const char*>(png->data()), static_cast<qsizetype>(png->size())));
  } else {
    const std::string& text = *content.textValue();
    mime->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
  // The clipboard takes ownership of mime, so it must not be deleted here.
  clipboard->setMimeData(mime, QClipboard::Clipboard);
  // setMimeData() returns nothing, so success is read back: this process must own the clipboard
  // and it must hold this very object. On failure the earlier contents are not put back.
  if (!clipboard->ownsClipboard() || clipboard->mimeData(QClipboard::Clipboard) != mime) return fail(Error::io);
  return {};
}

// Takes the snapshot by value so that its buffers can be moved into the result. The switch must
// fill result for each kind, because it is dereferenced below.
std::expected<PSCClipboardContent, PSCDataError> content(Snapshot snapshot, const std::function<bool()>& isCancelled) {
  std::optional<PSCClipboardContent> result;
  switch (snapshot.kind) {
    case Snapshot::Kind::text:
      result = PSCClipboardContent::text(std::move(snapshot.text));
      break;
    case Snapshot::Kind::png:
      // Done while the bytes are still in the snapshot; the next line moves them away.
      if (auto ok = AppleClipboardImage::checkPNGHeader(snapshot.data); !ok) return fail(ok.error());
      result = PSCClipboardContent::png(std::move(snapshot.data));
      break;
    case Snapshot::Kind::tiff: {
      // The only step that consults isCancelled.
      auto png = AppleClipboardImage::pngFromTIFF(snapshot.data, isCancelled);
      if (!png) return fail(png.error());
      result = PSCClipboardContent::png(std::move(*png));
      break;
    }
  }
  // Needed after a conversion too: the TIFF limit applied to the source bytes and says nothing
  // about the size of the resulting PNG.
  if (auto ok = KeloClipboardRules::check(*result); !ok) return fail(ok.error());
  return std::move(*result);
}

std::expected<PSCClipboardContent, PSCDataError> read() {
  auto snapshot = capture();
  if (!snapshot) return fail(snapshot.error());
  return content(std::move(*snapshot), {});
}

std::expected<void, PSCDataError> write(const PSCClipboardContent& content) {
  // Both checks run before the clipboard is touched, and the first failure is returned as it is.
  if (auto ok = KeloClipboardRules::check(content); !ok) return ok;
  if (auto ok = admitted(content); !ok) return ok;
  return writeValidated(content);
}

}  // namespace velmora::AppleClipboardAdapter
