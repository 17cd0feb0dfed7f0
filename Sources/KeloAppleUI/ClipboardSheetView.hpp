#pragma once

#include <QDialog>
#include <QPointer>

class QKeyEvent;
class QLabel;
class QPushButton;

namespace velmora {

class FileClipboardView;
class ViewerSessionModel;

// The clipboard sheet over the viewer window: this computer's text or image clipboard sent to
// the host and the host's applied here, each only when its button is pressed, then the file
// clipboard panel, in a scrolling column. Window-modal, so nothing reaches the session while it is
// up; only its "닫기" (or the window's own close) ends it, no key does. Main thread only.
class ClipboardSheetView final : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 320;
  static constexpr int kWidth = 560;
  static constexpr int kIdealHeight = 650;

  ClipboardSheetView(ViewerSessionModel& model, QWidget* parent);

  FileClipboardView* filePanel() const { return files_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void refresh();

  QPointer<ViewerSessionModel> model_;
  QPushButton* send_;
  QPushButton* apply_;
  QLabel* message_;
  FileClipboardView* files_;
};

}  // namespace velmora
