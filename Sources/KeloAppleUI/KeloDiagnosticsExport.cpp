/*
 * Turns a diagnostics snapshot into bytes with a suggested name, asks for a location and writes
 * the file. The steps run in the order prepare, chooseLocation, save, and failures come back as
 * notices for the user. A cancelled dialog gives an empty path, which save reports as a failed
 * save, so callers check for it first.
 */
#include "KeloAppleUI/KeloDiagnosticsExport.hpp"

#include <QFileDialog>
#include <QSaveFile>

#include <memory>

#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleUI/KeloStandardDialogs.hpp"

namespace velmora {

// A missing snapshot and a failed encoding give the same notice. The name carries no extension;
// chooseLocation appends it.
std::expected<KeloDiagnosticDocument, QString> KeloDiagnosticDocument::make(
    const std::expected<KeloDiagnosticSnapshot, KeloDiagnosticSnapshot::SnapshotError>& snapshot) {
  if (!snapshot) return std::unexpected(KeloDiagnosticsExport::notBuiltText());
  auto encoded = snapshot->encoded();
  if (!encoded) return std::unexpected(KeloDiagnosticsExport::notBuiltText());
  return KeloDiagnosticDocument{QByteArray::fromStdString(*encoded),
                                QStringLiteral("Velmora-diagnostics-") + QString::number(snapshot->capturedAtMillis())};
}

namespace KeloDiagnosticsExport {

QString notBuiltText() { return QStringLiteral("진단 정보를 만들지 못했습니다. 시스템 시간과 앱 상태를 확인하세요."); }
QString savedText() { return QStringLiteral("진단 정보를 저장했습니다."); }
QString cancelledText() { return QStringLiteral("진단 정보 저장을 취소했습니다."); }
QString saveFailedText() {
  return QStringLiteral("진단 정보를 저장하지 못했습니다. 저장 위치의 권한과 여유 공간을 확인하세요.");
}

std::expected<KeloDiagnosticDocument, QString> prepare(const ControlDiagnosticsModel& diagnostics,
                                                       std::chrono::system_clock::time_point now) {
  return KeloDiagnosticDocument::make(diagnostics.snapshot(now));
}

QString save(const KeloDiagnosticDocument& document, const QString& path) {
  if (path.isEmpty()) return saveFailedText();
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return saveFailedText();
  // The snapshot names this device and its sessions: for its owner only, whatever the umask and
  // whatever file it replaces. Set before a byte is written.
  if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
    file.cancelWriting();
    return saveFailedText();
  }
  // The bytes go to a temporary file that replaces the target on commit, so a short write can be
  // dropped without touching an earlier file.
  if (file.write(document.bytes) != document.bytes.size()) {
    file.cancelWriting();
    return saveFailedText();
  }
  return file.commit() ? savedText() : saveFailedText();
}

QString chooseLocation(QWidget* parent, const KeloDiagnosticDocument& document) {
  std::unique_ptr<QFileDialog> dialog(KeloStandardDialogs::saveDialog(
      parent, QStringLiteral("진단 정보 저장"), document.filename + QStringLiteral(".json"), QStringLiteral("JSON (*.json)")));
  // The dialog must outlive its closing: the selection is read after exec, and the unique_ptr
  // deletes it.
  dialog->setAttribute(Qt::WA_DeleteOnClose, false);
  // A name typed without an extension gets one: "report" becomes "report.json".
  dialog->setDefaultSuffix(QStringLiteral("json"));
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return {};
  return dialog->selectedFiles().first();
}

}  // namespace KeloDiagnosticsExport

}  // namespace velmora
