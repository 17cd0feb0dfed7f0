#pragma once

#include <QPointer>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KeloAppleModels/RemoteFilesBrowser.hpp"

class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace velmora {

class FilePane;
class RemoteFilesModel;

// A pane's table: rows dragged out as the pane says, and drops taken only when the pane accepts
// what they carry.
class FilePaneTable final : public QTableWidget {
 public:
  using QTableWidget::QTableWidget;

  std::function<QMimeData*(int row)> dragData;  // none, or nothing for the row: no drag
  std::function<bool(const QMimeData*)> accepts;
  std::function<void(const QMimeData*)> dropped;
  std::function<void(bool)> hovering;

  // What dragging `row` carries (the caller owns it), and a drop of `mime` as the pane takes it:
  // the two ends of a drag, without the pointer in between.
  QMimeData* dragRow(int row) { return dragData ? dragData(row) : nullptr; }
  bool deliver(const QMimeData* mime);

 protected:
  void startDrag(Qt::DropActions actions) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

// The two-pane file browser of the file-transfer sheet: this computer's folder on the left, the
// remote device's on the right, items moved by the header buttons, the rows' menus and drag and
// drop between the panes, and a footer with status, selection, progress and the last result.
// Remote rows are dragged only within this browser; local files may come from anywhere. Main
// thread only.
class RemoteFilesView final : public QWidget {
  Q_OBJECT

 public:
  // `localFolder` empty: the desktop folder.
  explicit RemoteFilesView(RemoteFilesModel& files, QString localFolder = {}, QWidget* parent = nullptr);
  ~RemoteFilesView() override;

  RemoteFilesBrowser& browser() { return *browser_; }
  FilePaneTable* localTable() const;
  FilePaneTable* remoteTable() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildLocalPane();
  QWidget* buildRemotePane();
  QWidget* buildFooter();
  void refresh();
  void refreshLocalTable();
  void refreshRemoteTable();
  void refreshQuickBars();
  void selectLocalRows();
  void selectRemoteRows();
  std::set<QString> localRows(const QList<int>& rows) const;
  std::set<std::string> remoteRows(const QList<int>& rows) const;

  QPointer<RemoteFilesModel> files_;
  std::unique_ptr<RemoteFilesBrowser> browser_;
  bool appeared_ = false;
  bool syncing_ = false;
  std::vector<LocalFileEntry> shownLocal_;
  std::vector<KeloFileEntry> shownRemote_;
  std::vector<KeloFileShortcut> shownShortcuts_;

  QWidget* permission_ = nullptr;
  FilePane* localPane_ = nullptr;
  FilePane* remotePane_ = nullptr;
  FilePaneTable* local_ = nullptr;
  FilePaneTable* remote_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* receive_ = nullptr;
  QToolButton* localUp_ = nullptr;
  QToolButton* remoteUp_ = nullptr;
  QToolButton* remoteMenu_ = nullptr;
  QToolButton* remoteRefresh_ = nullptr;
  QLineEdit* localPath_ = nullptr;
  QLineEdit* remotePath_ = nullptr;
  QWidget* localQuick_ = nullptr;
  QWidget* remoteQuick_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* selection_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* progressText_ = nullptr;
  QLabel* result_ = nullptr;
  QLabel* reconnect_ = nullptr;
  QPushButton* stop_ = nullptr;
};

// Shown instead of a listing while the peer has not granted file transfer.
class FileTransferPermissionNotice final : public QWidget {
  Q_OBJECT
 public:
  explicit FileTransferPermissionNotice(QWidget* parent = nullptr);
};

}  // namespace velmora
