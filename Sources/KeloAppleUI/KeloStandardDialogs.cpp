#include "KeloAppleUI/KeloStandardDialogs.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>
#include <QTreeView>

#include <algorithm>
#include <array>
#include <cstring>

#include "KeloAppleModels/KoreanForms.hpp"

namespace velmora::KeloStandardDialogs {

namespace {

// Texts of Qt's own that its Korean catalogue does not carry (the file type of a folder, among
// others, moved to a context of its own).
class KoreanGaps final : public QTranslator {
 public:
  using QTranslator::QTranslator;

  QString translate(const char* context, const char* source, const char* /*disambiguation*/,
                    int /*n*/) const override {
    struct Text {
      const char* context;
      const char* source;
      const char* korean;
    };
    static constexpr std::array<Text, 5> kTexts{{
        {"QAbstractFileIconProvider", "Folder", "폴더"},
        {"QAbstractFileIconProvider", "Drive", "드라이브"},
        {"QAbstractFileIconProvider", "Shortcut", "바로 가기"},
        {"QAbstractFileIconProvider", "File", "파일"},
        {"QAbstractFileIconProvider", "Unknown", "알 수 없음"},
    }};
    if (!context || !source) return {};
    for (const auto& text : kTexts)
      if (std::strcmp(context, text.context) == 0 && std::strcmp(source, text.source) == 0)
        return QString::fromUtf8(text.korean);
    return {};
  }
  bool isEmpty() const override { return false; }
};

// Qt writes a file's size and date in the process's locale, which is often C here: the dialog
// shows them through this model in Korean forms instead. Sorting still goes by the values.
class KoreanFileColumns final : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;

  static constexpr int sizeColumn = 1;
  static constexpr int typeColumn = 2;
  static constexpr int dateColumn = 3;

  QVariant data(const QModelIndex& index, int role) const override {
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    if (files && index.isValid() && role == Qt::DisplayRole) {
      const QModelIndex source = mapToSource(index);
      if (index.column() == sizeColumn && !files->isDir(source))
        return KoreanForms::byteCount(static_cast<std::uint64_t>(std::max<qint64>(files->size(source), 0)));
      if (index.column() == dateColumn) return KoreanForms::shortDateTime(files->lastModified(source));
    }
    return QIdentityProxyModel::data(index, role);
  }
};

// Qt sizes the detail columns for English texts; the Korean ones are wider.
void fitColumns(QFileDialog& dialog) {
  auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  if (!tree) return;
  QHeaderView* header = tree->header();
  const QFontMetrics metrics(tree->font());
  const int padding = 2 * tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 16;
  const auto fit = [&](int section, std::initializer_list<QString> samples) {
    int width = metrics.horizontalAdvance(header->model()->headerData(section, Qt::Horizontal).toString());
    for (const QString& sample : samples) width = std::max(width, metrics.horizontalAdvance(sample));
    header->resizeSection(section, std::max(header->sectionSize(section), width + padding));
  };
  fit(KoreanFileColumns::sizeColumn, {KoreanForms::byteCount(999), KoreanForms::byteCount(999'900'000)});
  fit(KoreanFileColumns::typeColumn, {QStringLiteral("일반 텍스트 문서")});
  fit(KoreanFileColumns::dateColumn, {KoreanForms::shortDateTime(QDateTime(QDate(2026, 12, 28), QTime(12, 59)))});
  // Wide enough that the last column is not pushed out of view.
  int columns = 0;
  for (int section = 0; section < header->count(); ++section) columns += header->sectionSize(section);
  const auto* sidebar = dialog.findChild<QWidget*>(QStringLiteral("sidebar"));
  const int wanted = columns + (sidebar ? sidebar->sizeHint().width() : 0) + 80;
  if (dialog.width() < wanted) dialog.resize(wanted, dialog.height());
}

}  // namespace

bool installKorean() {
  static bool done = false;
  static bool catalogue = false;
  if (done) return catalogue;
  done = true;
  // Korean forms and the texts Qt's catalogue lacks hold even without the catalogue.
  QLocale::setDefault(KoreanForms::locale());
  auto* translator = new QTranslator(QCoreApplication::instance());
  // Every text of this application is Korean, whatever the session's language: so are Qt's own.
  catalogue = translator->load(QStringLiteral("qtbase_ko"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
              QCoreApplication::installTranslator(translator);
  if (!catalogue) delete translator;
  // Asked before the catalogue, so it is installed after it.
  QCoreApplication::installTranslator(new KoreanGaps(QCoreApplication::instance()));
  return catalogue;
}

void makeKorean(QFileDialog& dialog) {
  // A desktop's own dialog would speak the session's language, and ours could not reach into it.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setProxyModel(new KoreanFileColumns(&dialog));
  fitColumns(dialog);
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
  makeKorean(*dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->selectFile(fileName);
  return dialog;
}

QFileDialog* folderDialog(QWidget* parent, const QString& title) {
  auto* dialog = new QFileDialog(parent, title);
  makeKorean(*dialog);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setDirectory(QDir::homePath());
  return dialog;
}

}  // namespace velmora::KeloStandardDialogs
