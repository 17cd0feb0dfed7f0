/*
 * Builds the window-modal file transfer dialog: a header with title and close button above a
 * RemoteFilesView that does the actual work. The constructor only lays these out and hands the
 * model and the local folder on to the view.
 */
#include "KeloAppleUI/RemoteFilesSheet.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleUI/RemoteFilesView.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

RemoteFilesSheet::RemoteFilesSheet(RemoteFilesModel& files, QString localFolder, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("files-sheet"));
  setWindowTitle(QStringLiteral("파일 전송"));
  setWindowModality(Qt::WindowModal);
  setMinimumSize(940, 600);
  setPalette(Win::darkPalette());
  setAutoFillBackground(true);
  auto* column = new QVBoxLayout(this);
  // No outer margins, so the view reaches the dialog's edges; the header sets its own.
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(14, 12, 14, 0);
  auto* title = new QLabel(QStringLiteral("파일 전송"), this);
  title->setFont(Win::font(20, QFont::Bold));
  QPalette palette = title->palette();
  palette.setColor(QPalette::WindowText, Win::ink);
  title->setPalette(palette);
  header->addWidget(title);
  header->addStretch();
  auto* close = new QPushButton(QStringLiteral("닫기"), this);
  close->setObjectName(QStringLiteral("files-close"));
  // Push buttons in a QDialog are auto-default, so Enter could otherwise press this one and close
  // the sheet.
  close->setAutoDefault(false);
  close->setStyleSheet(QStringLiteral("QPushButton { background: rgb(26,33,45); color: rgb(231,237,245);"
                                      " border: 1px solid rgb(42,50,64); border-radius: 6px; padding: 4px 14px; }"));
  // Escape rejects the dialog, which is this button's action too.
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  header->addWidget(close);
  column->addLayout(header);
  view_ = new RemoteFilesView(files, std::move(localFolder), this);
  // The stretch gives the view the height left under the header.
  column->addWidget(view_, 1);
}

}  // namespace velmora
