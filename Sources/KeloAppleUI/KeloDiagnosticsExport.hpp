#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <expected>

#include "KeloMacCore/Engine/Facade/KeloDiagnostics.hpp"

class QWidget;

namespace velmora {

class ControlDiagnosticsModel;

// One encoded snapshot and the file name offered for it.
struct KeloDiagnosticDocument {
  QByteArray bytes;
  QString filename;  // "Velmora-diagnostics-" and the capture time in milliseconds

  // The encoded snapshot, or the notice for a snapshot that could not be built or is too large.
  static std::expected<KeloDiagnosticDocument, QString> make(
      const std::expected<KeloDiagnosticSnapshot, KeloDiagnosticSnapshot::SnapshotError>& snapshot);
};

// Saving the model's snapshot as a JSON file chosen by the user. Main thread.
namespace KeloDiagnosticsExport {

QString notBuiltText();
QString savedText();
QString cancelledText();
QString saveFailedText();

// The snapshot of `now`, encoded.
std::expected<KeloDiagnosticDocument, QString> prepare(const ControlDiagnosticsModel& diagnostics,
                                                       std::chrono::system_clock::time_point now);

// Writes the bytes under `path` all at once, readable by the owner only: on any failure nothing is
// left under that name and an earlier file there stays as it was. The notice for the user.
QString save(const KeloDiagnosticDocument& document, const QString& path);

// The save dialog's choice for `document`; empty when the user cancelled.
QString chooseLocation(QWidget* parent, const KeloDiagnosticDocument& document);

}  // namespace KeloDiagnosticsExport

}  // namespace velmora
