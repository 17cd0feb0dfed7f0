#include "KeloAppleUI/KeloStandardDialogs.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>

namespace velmora::KeloStandardDialogs {

bool installKoreanTranslations() {
  static QTranslator* installed = nullptr;
  if (installed) return true;
  auto* translator = new QTranslator(QCoreApplication::instance());
  // Every text of this application is Korean, whatever the session's language: so are Qt's own.
  if (!translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  installed = translator;
  return true;
}

QString saveFolder() {
  // The documents folder is named even where it does not exist; a dialog given a missing folder
  // would start in the working directory.
  const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (!documents.isEmpty() && QDir(documents).exists()) return documents;
  return QDir::homePath();
}

QFileDialog* saveDialog(QWidget* parent, const QString& title, const QString& fileName, const QString& filter) {
  auto* dialog = new QFileDialog(parent, title, saveFolder(), filter);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->selectFile(fileName);
  return dialog;
}

}  // namespace velmora::KeloStandardDialogs
