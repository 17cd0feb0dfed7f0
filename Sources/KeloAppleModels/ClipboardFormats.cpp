/*
 * Tests a format list for copied files and picks the clipboard to work on.
 */
#include "KeloAppleModels/ClipboardFormats.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>

namespace velmora::ClipboardFormats {

bool carriesFiles(const QStringList& formats) { return formats.contains(uriList) || formats.contains(copiedFiles); }

QClipboard* resolve(QClipboard* clipboard) {
  if (clipboard) return clipboard;
  // Without an application instance the cast yields null as well.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return nullptr;
  return QGuiApplication::clipboard();
}

}  // namespace velmora::ClipboardFormats
