#pragma once

#include <QDialog>

namespace velmora {

class RemoteFilesModel;
class RemoteFilesView;

// The file-transfer sheet over the session view: a header with "닫기" (also Escape) above the
// two-pane browser. Closing it only hides the browser; transfers go on.
class RemoteFilesSheet final : public QDialog {
  Q_OBJECT
 public:
  // `localFolder` empty: the desktop folder.
  RemoteFilesSheet(RemoteFilesModel& files, QString localFolder, QWidget* parent);

  RemoteFilesView& view() const { return *view_; }

 private:
  RemoteFilesView* view_ = nullptr;
};

}  // namespace velmora
