#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerModelTimers.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/LiveVideoSurfaceKind.hpp"
#include "KeloAppleUI/OverlayMotion.hpp"
#include "KeloAppleUI/RemoteFilesSheet.hpp"

class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace velmora {

class ClipboardSheetView;
class RemoteVideoView;

// The viewer window's content while a session is live: the remote screen over black, a waiting
// overlay until the first picture, the input-method notice, the input-error strip and the toolbar
// that hides behind a tab at the top edge. It owns no connection: it reads the model's published
// state and calls its operations with the generation it was built for. Main thread only.
class RemoteSessionView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds toolbarHideDelay{1200};
  static constexpr std::chrono::milliseconds noticeDuration{3500};
  // How long the toolbar takes to come in and to go, and the notice to fade either way.
  static constexpr std::chrono::milliseconds toolbarShowTime{180};
  static constexpr std::chrono::milliseconds toolbarHideTime{200};
  static constexpr std::chrono::milliseconds noticeFadeTime{300};

  // `timers` drives the toolbar's hide and the notice's display time; none: Qt timers.
  // `dismiss` closes the window after "연결 종료".
  // `surface` draws the live picture (the window's choice).
  RemoteSessionView(ViewerSessionModel& model, ViewerModelTimers* timers, std::function<void()> dismiss,
                    LiveVideoSurfaceKind surface, QWidget* parent = nullptr);
  // Leaving the window ends a session that still runs.
  ~RemoteSessionView() override;

  // The waiting overlay's main line.
  static QString waitingText(const QString& error, OutgoingViewerModel::Phase phase, bool usesPassword);

  void hoverToolbar(bool hovering);
  bool toolbarShown() const { return toolbarShown_; }
  bool noticeVisible() const;
  bool waitingVisible() const;
  QString inputErrorText() const;
  bool localInputEnabled() const { return localInputEnabled_; }
  bool commandAsControl() const { return commandAsControl_; }
  // The file-transfer sheet, open while this is true; a new connection closes it.
  bool showingFiles() const { return showingFiles_; }
  void setShowingFiles(bool showing);
  RemoteFilesSheet* filesSheet() const { return filesSheet_; }
  // The clipboard sheet, open over the session until its "닫기"; a new connection closes it.
  bool showingClipboard() const { return clipboardSheet_ != nullptr; }
  void setShowingClipboard(bool showing);
  ClipboardSheetView* clipboardSheet() const { return clipboardSheet_; }
  RemoteVideoView* videoView() const { return video_; }
  QWidget* toolbar() const { return toolbar_; }
  QWidget* handle() const { return handle_; }
  QLabel* notice() const { return notice_; }
  // How far each overlay's drawing has come in; the states above change at once.
  const OverlayMotion& toolbarMotion() const { return *toolbarMotion_; }
  const OverlayMotion& handleMotion() const { return *handleMotion_; }
  const OverlayMotion& noticeMotion() const { return *noticeMotion_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildToolbar();
  void buildVideo();
  void focusVideo();
  void returnFromSheet();
  void configureVideo();
  void refresh();
  void refreshNotice();
  void setToolbarShown(bool shown, const OverlayMotion::Curve& curve);
  void layoutChildren();
  void generationChanged();

  QPointer<ViewerSessionModel> model_;
  std::unique_ptr<ViewerModelTimers> ownTimers_;
  ViewerModelTimers* timers_;
  std::function<void()> dismiss_;
  LiveVideoSurfaceKind surface_;
  quint64 generation_ = 0;

  bool localInputEnabled_ = true;
  bool commandAsControl_ = true;
  bool toolbarShown_ = false;
  bool pointerInToolbar_ = false;
  bool pointerInHandle_ = false;
  ViewerModelTimers::Token toolbarHide_ = 0;
  QString noticeHidden_;
  QString noticeTimed_;
  ViewerModelTimers::Token noticeTimer_ = 0;

  RemoteVideoView* video_ = nullptr;
  QWidget* waiting_ = nullptr;
  QProgressBar* waitingSpinner_ = nullptr;
  QLabel* waitingText_ = nullptr;
  QLabel* approvalHint_ = nullptr;
  QLabel* securityCode_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* errorStrip_ = nullptr;
  QWidget* toolbar_ = nullptr;
  QWidget* handle_ = nullptr;
  OverlayMotion* toolbarMotion_ = nullptr;
  OverlayMotion* handleMotion_ = nullptr;
  OverlayMotion* noticeMotion_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QLabel* streamLine_ = nullptr;
  QToolButton* inputMethod_ = nullptr;
  QCheckBox* inputSwitch_ = nullptr;
  QCheckBox* superAsControl_ = nullptr;
  QPushButton* clipboard_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPushButton* files_ = nullptr;
  bool showingFiles_ = false;
  QPointer<RemoteFilesSheet> filesSheet_;
  ClipboardSheetView* clipboardSheet_ = nullptr;
};

}  // namespace velmora
