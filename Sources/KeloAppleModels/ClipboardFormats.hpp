#pragma once

#include <QString>
#include <QStringList>

class QClipboard;

namespace velmora::ClipboardFormats {

// The MIME types of the X clipboard that clipboard sharing reads and writes.
inline const QString png = QStringLiteral("image/png");
inline const QString tiff = QStringLiteral("image/tiff");
inline const QString uriList = QStringLiteral("text/uri-list");
// What GNOME-style file managers put beside the URI list: "copy" or "cut", then one URI a line.
inline const QString copiedFiles = QStringLiteral("x-special/gnome-copied-files");

// True when the clipboard holds copied files, which text and image capture never take.
bool carriesFiles(const QStringList& formats);

// `clipboard`, or the application's when none; null without a GUI application.
QClipboard* resolve(QClipboard* clipboard);

}  // namespace velmora::ClipboardFormats
