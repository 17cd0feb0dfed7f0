/*
 * Reads a list of file URLs from the clipboard into local paths and writes local paths back as
 * such a list. capture() splits the list with urisOf(), passes each entry through localPath(), and
 * fails as a whole on the first entry refused, so no partial snapshot leaves it. The clipboard's
 * change count is taken before the data is read and compared as the work goes on, which ties the
 * paths to one clipboard state; isCurrent() makes the same comparison later. writeVerifiedURLs()
 * holds its paths to the same component rule and count, but does not look at the file system.
 */
#include "KeloAppleModels/AppleClipboardFilesAdapter.hpp"

#include <QByteArray>
#include <QClipboard>
#include <QList>
#include <QMimeData>
#include <QString>
#include <QUrl>

#include <string_view>
#include <system_error>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"
#include "KeloAppleModels/ClipboardFormats.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora::AppleClipboardFilesAdapter {
namespace {

using Error = PSCDataError;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

constexpr std::size_t maxFiles = 32;
constexpr std::size_t maxURLBytes = 4096;

// The URIs of a "text/uri-list": one a line, comments and blank lines skipped. Stops counting
// past `maxFiles`, so a huge list is not split in full.
QList<QByteArray> urisOf(const QByteArray& list) {
  QList<QByteArray> uris;
  for (const QByteArray& raw : list.split('\n')) {
    const QByteArray line = raw.endsWith('\r') ? raw.chopped(1) : raw;
    if (line.isEmpty() || line.startsWith('#')) continue;
    uris.append(line);
    // The 33rd entry is kept before the loop ends, so the caller sees a size above maxFiles and
    // refuses the list instead of taking its first 32 for the whole.
    if (static_cast<std::size_t>(uris.size()) > maxFiles) break;
  }
  return uris;
}

// An absolute path without NUL and without "." or ".." components.
bool isPlainAbsolute(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 1;
  // The "<=" lets the empty component after a trailing slash be looked at too. "/a/../b" gives "a"
  // from 1 to 2, then ".." from 3 to 5, and is refused; empty components pass, so "/" and "/a//b"
  // do.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string lastComponent(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

std::expected<std::filesystem::path, Error> localPath(const QByteArray& uri) {
  if (static_cast<std::size_t>(uri.size()) > maxURLBytes) return fail(Error::invalidPath);
  const QUrl url(QString::fromUtf8(uri), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QStringLiteral("file")) return fail(Error::invalidPath);
  if (!url.host().isEmpty() && url.host(QUrl::FullyEncoded) != QStringLiteral("localhost")) return fail(Error::invalidPath);
  if (!url.userInfo().isEmpty() || url.port() != -1 || url.hasQuery() || url.hasFragment()) {
    return fail(Error::invalidPath);
  }
  // The bytes of the path as the file system names it, percent escapes undone.
  const std::string path = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
  // Checked after the escapes are undone, so that "%2E%2E" counts as ".." and "%00" as NUL.
  if (!isPlainAbsolute(path)) return fail(Error::invalidPath);
  const std::string name = lastComponent(path);
  if (!PSCUnicode::isValidUTF8(name)) return fail(Error::invalidName);
  if (auto ok = KeloClipboardRules::checkFileName(PSCUnicode::nfc(name)); !ok) return fail(ok.error());
  std::error_code error;
  // symlink_status does not follow a link, so a link whose target is gone still counts as
  // existing, and the error_code form reports a failure without throwing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return fail(Error::invalidPath);
  return std::filesystem::path(path);
}

// RFC 3986 unreserved characters and "/" as they are; every other byte escaped.
QByteArray fileURI(const std::string& path) {
  QByteArray uri("file://");
  uri += QByteArray::fromStdString(path).toPercentEncoding("/");
  return uri;
}

}  // namespace

std::expected<Snapshot, PSCDataError> capture(QClipboard* clipboard) {
  clipboard = ClipboardFormats::resolve(clipboard);
  if (!clipboard) return fail(Error::io);
  const auto revision = AppleClipboardAdapter::changeCount(clipboard);
  const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
  if (!mime || !mime->hasFormat(ClipboardFormats::uriList)) return fail(Error::limit);
  const QList<QByteArray> uris = urisOf(mime->data(ClipboardFormats::uriList));
  if (uris.isEmpty() || static_cast<std::size_t>(uris.size()) > maxFiles) return fail(Error::limit);

  Snapshot snapshot;
  for (const QByteArray& uri : uris) {
    if (AppleClipboardAdapter::changeCount(clipboard) != revision) return fail(Error::invalidPath);
    auto path = localPath(uri);
    if (!path) return fail(path.error());
    snapshot.urls.push_back(std::move(*path));
  }
  if (AppleClipboardAdapter::changeCount(clipboard) != revision) return fail(Error::stale);
  auto id = UUID::random();
  if (!id) return fail(Error::io);
  snapshot.id = *id;
  snapshot.revision = revision;
  snapshot.clipboardName = applicationClipboardName;
  return snapshot;
}

bool isCurrent(const Snapshot& snapshot) {
  QClipboard* clipboard = ClipboardFormats::resolve(nullptr);
  return clipboard && snapshot.clipboardName == applicationClipboardName &&
         AppleClipboardAdapter::changeCount(clipboard) == snapshot.revision;
}

std::expected<void, PSCDataError> writeVerifiedURLs(const std::vector<std::filesystem::path>& files,
                                                    QClipboard* clipboard) {
  if (files.empty() || files.size() > maxFiles) return fail(Error::invalidPath);
  QByteArray list;
  QByteArray copied("copy");
  for (const auto& file : files) {
    // The clipboard is not touched until the whole list has passed, so a refused path leaves its
    // content as it was.
    if (!isPlainAbsolute(file.native())) return fail(Error::invalidPath);
    const QByteArray uri = fileURI(file.native());
    list += uri + "\r\n";
    copied += "\n" + uri;
  }
  clipboard = ClipboardFormats::resolve(clipboard);
  if (!clipboard) return fail(Error::io);
  auto* mime = new QMimeData();
  mime->setData(ClipboardFormats::uriList, list);
  mime->setData(ClipboardFormats::copiedFiles, copied);
  // The clipboard owns the data from here on; the pointer is only compared below, to learn whether
  // the clipboard took it.
  clipboard->setMimeData(mime, QClipboard::Clipboard);
  if (!clipboard->ownsClipboard() || clipboard->mimeData(QClipboard::Clipboard) != mime) return fail(Error::io);
  return {};
}

}  // namespace velmora::AppleClipboardFilesAdapter
