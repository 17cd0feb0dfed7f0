/*
 * Shows a live remote session and keeps it in step with the session model. The model's changed
 * signal first replaces the video view if the generation has moved on, then copies the state into
 * the widgets, then handles the input-backend notice. Frames take a shorter path, from the video
 * feed's signal to the current video view. Input and rendering results travel back through
 * callbacks that carry the generation they were set up with. Enter and Leave events on the toolbar
 * and its handle drive the overlay motions. The model is held weakly, so callbacks and refreshes
 * check for it first.
 */
#include "KeloAppleUI/RemoteSessionView.hpp"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloAppleUI/ClipboardSheetView.hpp"
#include "KeloAppleUI/RemoteFilesSheet.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

namespace {

using Phase = OutgoingViewerModel::Phase;

constexpr QColor kBar{22, 25, 31};
constexpr QColor kText{237, 240, 245};
constexpr QColor kMuted{153, 163, 179};
constexpr QColor kRed{219, 77, 77};
// Used by both the handle's size hint and layoutChildren. The notice's top edge follows from it:
// 22 + 12 = 34.
constexpr int kHandleHeight = 22;
// Below the handle, which it would otherwise cover.
constexpr int kNoticeTop = kHandleHeight + 12;

// Builds a style sheet colour; kMuted at 0.6 becomes "rgba(153, 163, 179, 0.6)".
QString rgba(const QColor& c, qreal alpha = 1) {
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// The colour goes in through the palette, so a style sheet set later, as on the notice, can still
// override it. The parent owns the label.
QLabel* label(const QString& text, qreal size, QFont::Weight weight, const QColor& colour, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setFont(Win::font(size, weight));
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, colour);
  l->setPalette(palette);
  return l;
}

// The tab the toolbar hides behind: square top corners, rounded bottom ones, the status beside a
// small chevron. Its whole rectangle counts for hovering.
class ToolbarHandle final : public QWidget {
 public:
  explicit ToolbarHandle(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_Hover); }

  // refresh() calls this on every model change, so an unchanged status returns before any resizing
  // or repainting. adjustSize changes the size but does not centre the handle again; the
  // layoutChildren call at the end of refresh does that.
  void setStatus(const QString& status) {
    if (status_ == status) return;
    status_ = status;
    updateGeometry();
    adjustSize();
    update();
  }
  // Margin, chevron, gap, text, margin. A status 50 pixels wide gives 14 + 12 + 6 + 50 + 14 = 96;
  // an empty one drops the gap and the text, leaving 40. paintEvent uses the same numbers, so
  // change them together.
  QSize sizeHint() const override {
    const int text = QFontMetrics(Win::font(11, QFont::Medium)).horizontalAdvance(status_);
    return {14 + 12 + (status_.isEmpty() ? 0 : 6 + text) + 14, kHandleHeight};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline inside the widget at the sides and the
    // bottom. The top stays at 0 so that the tab meets the window's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0, -0.5, -0.5);
    constexpr qreal radius = 9;
    QPainterPath tab;
    tab.moveTo(r.topLeft());
    tab.lineTo(r.topRight());
    tab.lineTo(r.right(), r.bottom() - radius);
    // The curve's control point is the square corner itself, which rounds it over 9 pixels in both
    // directions.
    tab.quadTo(r.bottomRight(), QPointF(r.right() - radius, r.bottom()));
    tab.lineTo(r.left() + radius, r.bottom());
    tab.quadTo(r.bottomLeft(), QPointF(r.left(), r.bottom() - radius));
    tab.closeSubpath();
    QColor fill = kBar;
    fill.setAlphaF(0.92f);
    p.fillPath(tab, fill);
    p.setPen(QPen(QColor(255, 255, 255, 26), 1));
    p.drawPath(tab);
    WinSymbol::paint(p, QRectF(14, 0, 12, height()), QStringLiteral("chevron.compact.down"), 12, QFont::DemiBold, kText);
    p.setPen(kText);
    p.setFont(Win::font(11, QFont::Medium));
    // The text starts at 14 + 12 + 6 = 32 and leaves 14 at the right, matching sizeHint: a
    // 96-pixel handle has 50 pixels for it.
    p.drawText(QRectF(14 + 12 + 6, 0, width() - 14 - 12 - 6 - 14, height()), Qt::AlignVCenter | Qt::AlignLeft,
               status_);
  }

 private:
  QString status_;
};

}  // namespace

// An error wins over any phase. While negotiating, the text depends on who has to act: with a
// password the peer is authenticating, without one somebody there must approve. Idle and streaming
// fall through to the text about waiting for the first picture.
QString RemoteSessionView::waitingText(const QString& error, Phase phase, bool usesPassword) {
  if (!error.isEmpty()) return error;
  switch (phase) {
    case Phase::connecting:
      return QStringLiteral("화면 연결 중…");
    case Phase::negotiating:
      return usesPassword ? QStringLiteral("상대 기기 인증 중…") : QStringLiteral("상대 기기의 승인을 기다리는 중…");
    case Phase::idle:
    case Phase::streaming:
      break;
  }
  return QStringLiteral("첫 화면을 기다리는 중…");
}

// The order matters: buildVideo runs before the overlays exist, and its layoutChildren call
// returns early because toolbar_ is still null. The signals are connected once every widget that
// refresh touches has been built.
RemoteSessionView::RemoteSessionView(ViewerSessionModel& model, ViewerModelTimers* timers,
                                     std::function<void()> dismiss, LiveVideoSurfaceKind surface,
                                     QWidget* parent)
    : QWidget(parent), model_(&model), timers_(timers), dismiss_(std::move(dismiss)), surface_(surface) {
  // Timers passed in stay the caller's and must outlive this view, whose destructor may still
  // cancel tokens on them.
  if (!timers_) {
    ownTimers_ = makeQtModelTimers(this);
    timers_ = ownTimers_.get();
  }
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::black);
  setPalette(palette);
  setMinimumSize(320, 200);

  // Must be set before buildVideo, since configureVideo copies it into the video view's callbacks.
  generation_ = model.viewer().state().generation;
  buildVideo();

  waiting_ = new QWidget(this);
  // The overlay covers the whole picture area, so pointer events have to pass through it to the
  // video view below.
  waiting_->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* waitingLayout = new QVBoxLayout(waiting_);
  waitingLayout->setContentsMargins(24, 0, 24, 0);
  waitingLayout->setSpacing(10);
  waitingLayout->addStretch();
  waitingSpinner_ = new QProgressBar(waiting_);
  // An empty range turns the bar into a busy indicator without a percentage.
  waitingSpinner_->setRange(0, 0);
  waitingSpinner_->setTextVisible(false);
  waitingSpinner_->setFixedSize(120, 4);
  waitingSpinner_->setStyleSheet(QStringLiteral("QProgressBar { background: rgba(255,255,255,40); border: none; }"
                                                "QProgressBar::chunk { background: white; }"));
  waitingLayout->addWidget(waitingSpinner_, 0, Qt::AlignHCenter);
  waitingText_ = label({}, 14, QFont::Normal, Qt::white, waiting_);
  waitingText_->setAlignment(Qt::AlignCenter);
  waitingText_->setWordWrap(true);
  waitingLayout->addWidget(waitingText_);
  approvalHint_ = label(QStringLiteral("상대 기기에서 [접속 승인]을 누르면 연결됩니다."), 11, QFont::Normal, kMuted, waiting_);
  approvalHint_->setAlignment(Qt::AlignCenter);
  waitingLayout->addWidget(approvalHint_);
  securityCode_ = label({}, 11, QFont::Normal, kMuted, waiting_);
  securityCode_->setObjectName(QStringLiteral("remote-security-code"));
  securityCode_->setAlignment(Qt::AlignCenter);
  waitingLayout->addWidget(securityCode_);
  waitingLayout->addStretch();

  notice_ = label({}, 12, QFont::Medium, Qt::white, this);
  notice_->setAttribute(Qt::WA_TransparentForMouseEvents);
  notice_->setContentsMargins(14, 7, 14, 7);
  notice_->setStyleSheet(QStringLiteral("QLabel { background: rgba(0, 0, 0, 184); border-radius: 15px; color: white; }"));
  noticeMotion_ = new OverlayMotion(*notice_, {}, false);

  errorStrip_ = label({}, 11, QFont::Normal, kMuted, this);
  errorStrip_->setContentsMargins(6, 6, 6, 6);
  errorStrip_->setAutoFillBackground(true);
  QPalette strip = errorStrip_->palette();
  strip.setColor(QPalette::Window, kBar);
  errorStrip_->setPalette(strip);
  errorStrip_->setWordWrap(true);
  errorStrip_->hide();

  handle_ = new ToolbarHandle(this);
  handle_->setObjectName(QStringLiteral("remote-toolbar-handle"));
  handle_->installEventFilter(this);
  // The handle starts with true and the toolbar below with false, in step with toolbarShown_,
  // which is false at first.
  handleMotion_ = new OverlayMotion(*handle_, {}, true);
  buildToolbar();
  toolbar_->installEventFilter(this);
  toolbarMotion_ = new OverlayMotion(*toolbar_, {.slideFromTop = true, .shadow = true}, false);

  // A new generation rebuilds the video before anything is drawn for it; a new notice gets its time.
  connect(&model, &ViewerSessionModel::changed, this, [this] {
    generationChanged();
    refresh();
    refreshNotice();
  });
  // The slot looks up video_ at the time of the signal, so this one connection also serves the
  // views that buildVideo creates later.
  connect(&model.viewer().videoFeed(), &ViewerVideoFeed::frameChanged, this, [this] {
    if (model_ && video_) video_->showFrame(model_->viewer().videoFeed().frame());
  });
  // The model may already hold a state, and no signal will repeat it, so the first reading is done
  // by hand.
  refresh();
  refreshNotice();
}

// Tears down in dependency order: timers, sheets, video view, then the session itself. The sheets
// were given window() as parent rather than this view, so they have to be deleted here to go with
// it.
RemoteSessionView::~RemoteSessionView() {
  if (toolbarHide_) timers_->cancel(toolbarHide_);
  if (noticeTimer_) timers_->cancel(noticeTimer_);
  delete filesSheet_.data();
  // The clipboard sheet's panel still reaches the model as it goes, while this view can hear of it.
  delete std::exchange(clipboardSheet_, nullptr);
  // The video view goes first, so that its held input is released while the session still runs.
  delete std::exchange(video_, nullptr);
  if (model_ && model_->viewer().state().visible) model_->viewer().stop();
  // A closed sheet still waiting to go may leave with the children, after this view is gone.
  if (model_) QObject::disconnect(model_, nullptr, this, nullptr);
}

void RemoteSessionView::buildVideo() {
  // A new generation often comes from the old video itself (its failure ended the session, its
  // presentation moved the status on), whose surface may still be inside its paint or swap: the
  // old view lets go of the session now and goes once the event loop has it back.
  if (auto* old = std::exchange(video_, nullptr)) {
    // Retiring hides the old view and empties its callbacks, so what its surface still reports
    // before the deferred deletion no longer reaches the session.
    old->retire();
    old->setObjectName(QString());  // the live picture is the new view
    old->deleteLater();
  }
  video_ = new RemoteVideoView(surface_, this);
  video_->setObjectName(QStringLiteral("live-remote-video"));
  // A new child is stacked on top of its siblings; without this, a rebuilt video view would cover
  // the waiting overlay and the error strip.
  video_->lower();
  configureVideo();
  // The feed may already hold a frame for which frameChanged has been emitted, so the new view is
  // handed the current one at once.
  if (model_) video_->showFrame(model_->viewer().videoFeed().frame());
  video_->show();
  layoutChildren();
  focusVideo();
}

// Before the view is shown this does nothing, as during construction; showEvent then calls it
// again.
void RemoteSessionView::focusVideo() {
  // Keys go to the remote screen as soon as it is there, without a click first.
  if (video_ && isVisible()) video_->inputView().setFocus(Qt::OtherFocusReason);
}

void RemoteSessionView::returnFromSheet() {
  // The user closed a sheet: the window and the picture take the keyboard and the pointer back,
  // which nothing else returns to them (the sheet held the focus, or a toolbar button took it).
  if (!isVisible()) return;
  window()->activateWindow();
  focusVideo();
}

void RemoteSessionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  focusVideo();
}

// Rebuilds the whole configuration from the current state and hands it over in one piece. It runs
// for a new video view, on every refresh and when a toolbar switch is toggled, so it must be fit
// for repeated calls.
void RemoteSessionView::configureVideo() {
  if (!model_ || !video_) return;
  ViewerSessionModel& model = *model_;
  // Copied by value so that callbacks from an older video view keep the older number, letting the
  // viewer tell them from those of the current session. Capturing this and reading generation_
  // later would lose that difference.
  const quint64 g = generation_;
  QPointer<ViewerSessionModel> weak(&model);
  RemoteVideoView::Configuration c;
  c.onPresented = [weak, g](std::uint32_t) {
    if (weak) weak->viewer().didPresent(g);
  };
  c.onGPUCompleted = [weak, g](std::uint32_t) {
    if (weak) weak->viewer().didCompleteGPU(g);
  };
  c.onError = [weak, g](const QString& message) {
    if (weak) weak->viewer().rendererFailed(message, g);
  };
  // All four must hold: the user's own switch is on, the session allows input, local input is
  // active and the app's lifecycle is not suspended. Turning the switch on therefore cannot
  // override a missing permission.
  c.inputEnabled = localInputEnabled_ && model.viewer().state().inputAllowed &&
                   model.registration().state().localInputActive && !model.registration().state().lifecycleSuspended;
  c.captureSize = model.viewer().state().captureSize;
  c.textCommitSupported = model.viewer().state().textCommitSupported;
  c.commandAsControl = commandAsControl_;
  c.mobilePointerMode = model.viewer().mobilePointerMode();
  c.onInput = [weak, g](ViewerInputEvents events) {
    if (weak) weak->viewer().sendInput(std::move(events), g);
  };
  c.inputReleases = &model.viewer().inputReleases();
  c.inputGeneration = g;
  c.screenMode = MobileScreenMode::fit;
  video_->configure(std::move(c));
}

// Creates the widgets and connects them, but leaves the status, stream and input-method texts
// empty; refresh fills them in and sets which items are enabled.
void RemoteSessionView::buildToolbar() {
  toolbar_ = new QWidget(this);
  toolbar_->setObjectName(QStringLiteral("remote-toolbar"));
  toolbar_->setAttribute(Qt::WA_StyledBackground);
  toolbar_->setStyleSheet(
      QStringLiteral("#remote-toolbar { background: %1; }"
                     "QToolButton, QCheckBox, QPushButton { color: %2; font-family: \"%5\"; font-size: 12px; }"
                     "QToolButton { border: none; padding: 2px 16px 2px 4px; }"
                     "QToolButton::menu-indicator { subcontrol-origin: padding; subcontrol-position: right center; }"
                     "QToolButton:disabled, QCheckBox:disabled { color: %3; }"
                     "QPushButton { background: rgba(255,255,255,22); border: 1px solid rgba(255,255,255,30);"
                     " border-radius: 6px; padding: 4px 12px; }"
                     "QPushButton:hover { background: rgba(255,255,255,38); }"
                     "QPushButton:disabled { color: %3; background: rgba(255,255,255,10); }"
                     "QPushButton#remote-disconnect { background: %4; }")
          .arg(rgba(kBar), rgba(kText), rgba(kMuted, 0.6), rgba(kRed), Win::fontFamily()));
  toolbar_->setPalette(Win::darkPalette());
  toolbar_->setFont(Win::font(12));
  auto* row = new QHBoxLayout(toolbar_);
  row->setContentsMargins(14, 9, 14, 9);
  row->setSpacing(10);

  // Exactly the bar's items, left to right; an item without its right is disabled, never hidden,
  // so the bar keeps its layout. No display or sound control: the window offers neither.
  auto* status = new QWidget(toolbar_);
  status->setObjectName(QStringLiteral("remote-status"));
  auto* statusColumn = new QVBoxLayout(status);
  statusColumn->setContentsMargins(0, 0, 0, 0);
  statusColumn->setSpacing(2);
  statusLine_ = label({}, 13, QFont::DemiBold, kText, status);
  streamLine_ = label({}, 11, QFont::Normal, kMuted, status);
  statusColumn->addWidget(statusLine_);
  statusColumn->addWidget(streamLine_);
  row->addWidget(status);
  row->addSpacing(8);
  row->addStretch();

  files_ = new QPushButton(QStringLiteral("파일 전송"), toolbar_);
  files_->setObjectName(QStringLiteral("remote-files-button"));
  connect(files_, &QPushButton::clicked, this, [this] { setShowingFiles(true); });
  row->addWidget(files_);

  clipboard_ = new QPushButton(QStringLiteral("클립보드"), toolbar_);
  clipboard_->setObjectName(QStringLiteral("remote-clipboard"));
  // A click here leaves the keyboard focus where it was instead of moving it to the button.
  clipboard_->setFocusPolicy(Qt::NoFocus);
  connect(clipboard_, &QPushButton::clicked, this, [this] { setShowingClipboard(true); });
  row->addWidget(clipboard_);

  inputMethod_ = new QToolButton(toolbar_);
  inputMethod_->setObjectName(QStringLiteral("remote-input-method"));
  inputMethod_->setPopupMode(QToolButton::InstantPopup);
  inputMethod_->setToolTip(
      QStringLiteral("원격 Windows PC 입력 방식 · HW 는 원격 PC에 가상 HID 장치가 있어야 합니다"));
  auto* methods = new QMenu(inputMethod_);
  // The order is a contract with refresh, which labels the actions by index: 0 is software input,
  // 1 is hardware.
  for (bool hw : {false, true}) {
    methods->addAction(QString(), this, [this, hw] {
      // This just passes the choice on. The check mark moves when the model's state reports the
      // new backend, not at the click.
      if (model_) model_->viewer().setInputBackend(hw);
    });
  }
  inputMethod_->setMenu(methods);
  row->addWidget(inputMethod_);

  // The view's own switches: each reconfigures the video view's input.
  auto viewSwitch = [&](const QString& title, const char* name, bool& flag) {
    auto* box = new QCheckBox(title, toolbar_);
    box->setObjectName(QString::fromLatin1(name));
    // Set before the signal is connected, so the starting value does not run the handler.
    box->setChecked(flag);
    // The reference names a member of this view, not a local variable, so it stays valid after
    // buildToolbar returns.
    connect(box, &QCheckBox::toggled, this, [this, &flag](bool on) {
      flag = on;
      configureVideo();
    });
    row->addWidget(box);
    return box;
  };
  inputSwitch_ = viewSwitch(QStringLiteral("입력"), "remote-input-switch", localInputEnabled_);
  superAsControl_ = viewSwitch(QStringLiteral("Super → Ctrl"), "remote-super-as-control", commandAsControl_);

  disconnect_ = new QPushButton(QStringLiteral("연결 종료"), toolbar_);
  disconnect_->setObjectName(QStringLiteral("remote-disconnect"));
  // The session is stopped before dismiss_ runs, so the window closes on a session already told to
  // end. With no model or no dismiss callback, the other half still happens.
  connect(disconnect_, &QPushButton::clicked, this, [this] {
    if (model_) model_->viewer().stop();
    if (dismiss_) dismiss_();
  });
  row->addWidget(disconnect_);
}

// Opening twice raises the existing sheet instead of making a second one. Closing goes through the
// dialog's finished signal, which clears the flag and returns the focus; WA_DeleteOnClose then
// deletes the sheet, and the QPointer becomes null by itself.
void RemoteSessionView::setShowingFiles(bool showing) {
  showingFiles_ = showing;
  if (!showing) {
    if (filesSheet_) filesSheet_->close();
    return;
  }
  if (!model_) return;
  if (!filesSheet_) {
    filesSheet_ = new RemoteFilesSheet(model_->files(), {}, window());
    filesSheet_->setAttribute(Qt::WA_DeleteOnClose);
    connect(filesSheet_, &QDialog::finished, this, [this] {
      showingFiles_ = false;
      returnFromSheet();
    });
  }
  filesSheet_->show();
  filesSheet_->raise();
}

// Returns at once while the generation is the one the video was built for, which lets the changed
// handler call it on every signal. Leaving generation 0 does not close the file sheet, because no
// earlier connection had opened it.
void RemoteSessionView::generationChanged() {
  if (!model_ || model_->viewer().state().generation == generation_) return;
  // A new connection never starts with a sheet of the old one open.
  if (generation_ != 0) setShowingFiles(false);
  setShowingClipboard(false);
  // Updated before buildVideo, or the new video view's callbacks would carry the old generation.
  generation_ = model_->viewer().state().generation;
  buildVideo();
  refresh();
}

void RemoteSessionView::setShowingClipboard(bool showing) {
  // Asking for the state already in force does nothing, so the generation change can ask for
  // closing whether or not a sheet is open.
  if (showing == showingClipboard() || !model_) return;
  if (showing) {
    clipboardSheet_ = new ClipboardSheetView(*model_, window());
    connect(clipboardSheet_, &QDialog::finished, this, [this] {
      setShowingClipboard(false);
      returnFromSheet();
    });
    clipboardSheet_->show();
    return;
  }
  // The pointer is cleared first, so showingClipboard() is false from here on, and the disconnect
  // keeps a late finished signal from coming back into this method.
  auto* sheet = std::exchange(clipboardSheet_, nullptr);
  QObject::disconnect(sheet, nullptr, this, nullptr);
  sheet->hide();
  // Its own "닫기" may be what closes it: it goes once that click is over.
  QMetaObject::invokeMethod(sheet, [sheet] { delete sheet; }, Qt::QueuedConnection);
}

// Copies the model's state into the widgets and can be called at any time after construction. It
// ends with configureVideo, because input rights and capture size may have changed, and
// layoutChildren, because the error strip and the handle may have changed size.
void RemoteSessionView::refresh() {
  if (!model_) return;
  const ViewerSessionModel& m = *model_;
  const auto& viewer = m.viewer().state();
  const bool waiting = !viewer.hasFrame;
  waiting_->setVisible(waiting);
  if (waiting) {
    waitingText_->setText(waitingText(m.registration().state().error, viewer.phase, viewer.usesPassword));
    approvalHint_->setVisible(viewer.phase == Phase::negotiating && !viewer.usesPassword);
    securityCode_->setVisible(!viewer.securityCode.isEmpty());
    securityCode_->setText(QStringLiteral("보안 코드 ") + viewer.securityCode + QStringLiteral(" · 상대 화면과 같은지 확인"));
  }

  const QString error = inputErrorText();
  errorStrip_->setVisible(!error.isEmpty());
  errorStrip_->setText(error);

  clipboard_->setEnabled(m.clipboard().state().allowed);
  // The header declares handle_ as a plain QWidget because its class is local to this file; the
  // constructor creates it as a ToolbarHandle, which this cast relies on.
  static_cast<ToolbarHandle*>(handle_)->setStatus(m.registration().state().status);
  statusLine_->setText(m.registration().state().status);
  streamLine_->setText(viewer.streamDescription);

  inputMethod_->setText(viewer.inputHWPending ? QStringLiteral("입력방식: HW 확인 중…")
                                              : QStringLiteral("입력방식: ") + (viewer.inputHW ? "HW" : "SW"));
  // Indices 0 and 1 follow the order in which buildToolbar added the actions. The blank stands in
  // for the check mark to keep the two titles roughly aligned.
  const auto items = inputMethod_->menu()->actions();
  const QString check = QStringLiteral("✓  "), blank = QStringLiteral("      ");
  items[0]->setText((viewer.inputHW ? blank : check) + QStringLiteral("SW — 소프트웨어 입력"));
  items[1]->setText((viewer.inputHW ? check : blank) + QStringLiteral("HW — 하드웨어(HID) 입력"));
  inputMethod_->setEnabled(viewer.inputAllowed);
  inputSwitch_->setEnabled(viewer.inputAllowed);

  configureVideo();
  layoutChildren();
}

// noticeTimed_ is the text the timer was started for and noticeHidden_ the text whose time is
// over. When "A" arrives, a 3500 ms timer starts; further changes with the same "A" leave it
// running. When it fires, "A" becomes hidden and the second pass fades it out over 300 ms. A
// following "B" differs from both, so it shows with a timer of its own.
void RemoteSessionView::refreshNotice() {
  if (!model_) return;
  const QString text = model_->viewer().state().inputBackendNotice;
  if (text != noticeTimed_) {
    // A new text gets its own display time; a withdrawn one needs none.
    if (noticeTimer_) timers_->cancel(std::exchange(noticeTimer_, 0));
    noticeTimed_ = text;
    if (!text.isEmpty()) {
      QPointer<RemoteSessionView> self(this);
      noticeTimer_ = timers_->schedule(noticeDuration, [self] {
        if (!self) return;
        // The token has been used up; zeroing it keeps later code from cancelling a timer that has
        // already fired.
        self->noticeTimer_ = 0;
        if (self->model_) self->noticeHidden_ = self->model_->viewer().state().inputBackendNotice;
        self->refreshNotice();
      });
    }
  }
  // A withdrawn text stays drawn while it fades.
  if (!text.isEmpty()) notice_->setText(text);
  layoutChildren();
  noticeMotion_->setPresent(noticeVisible(), OverlayMotion::easeOut(noticeFadeTime));
}

bool RemoteSessionView::noticeVisible() const {
  if (!model_) return false;
  const QString text = model_->viewer().state().inputBackendNotice;
  return !text.isEmpty() && text != noticeHidden_;
}

// isHidden asks about the overlay itself, so the answer is right even before the window is shown,
// when isVisible would be false.
bool RemoteSessionView::waitingVisible() const { return waiting_ && !waiting_->isHidden(); }

QString RemoteSessionView::inputErrorText() const {
  return model_ ? model_->viewer().state().inputError : QString();
}

// A pending hide is cancelled first in either direction, so at most one is waiting. Entering shows
// the toolbar at once; leaving waits 1200 ms before the 200 ms exit begins, so a pointer that
// returns within that time keeps it open.
void RemoteSessionView::hoverToolbar(bool hovering) {
  if (toolbarHide_) timers_->cancel(std::exchange(toolbarHide_, 0));
  if (hovering) {
    setToolbarShown(true, OverlayMotion::easeOut(toolbarShowTime));
    return;
  }
  QPointer<RemoteSessionView> self(this);
  toolbarHide_ = timers_->schedule(toolbarHideDelay, [self] {
    if (!self) return;
    self->toolbarHide_ = 0;
    self->setToolbarShown(false, OverlayMotion::easeIn(toolbarHideTime));
  });
}

// The flag changes immediately while the drawing follows the curve. The handle always gets the
// opposite state, so one comes in as the other goes.
void RemoteSessionView::setToolbarShown(bool shown, const OverlayMotion::Curve& curve) {
  toolbarShown_ = shown;
  toolbarMotion_->setPresent(shown, curve);
  handleMotion_->setPresent(!shown, curve);
}

bool RemoteSessionView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == toolbar_ || watched == handle_) {
    // The toolbar lies over the handle while either moves, so the pointer meets the toolbar even
    // as it goes, and coming back then keeps it. The pointer has left only when it is in neither.
    bool& inside = watched == toolbar_ ? pointerInToolbar_ : pointerInHandle_;
    if (event->type() == QEvent::Enter) {
      inside = true;
      // Moving from the handle to the toolbar works whichever event comes first: if Leave starts
      // the delayed hide, this Enter cancels it.
      hoverToolbar(true);
    } else if (event->type() == QEvent::Leave && std::exchange(inside, false) && !pointerInToolbar_ &&
               !pointerInHandle_) {
      hoverToolbar(false);
    }
  }
  return QWidget::eventFilter(watched, event);
}

void RemoteSessionView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutChildren();
}

// Places everything by hand from the current size. With a view of 1000 by 600 and an error strip
// 24 high, the strip sits at y 576 and the video and waiting overlay get the 576 above it.
void RemoteSessionView::layoutChildren() {
  if (!video_ || !toolbar_) return;
  const int w = width();
  int bottom = height();
  if (!errorStrip_->isHidden()) {
    const int h = errorStrip_->heightForWidth(w) > 0 ? errorStrip_->heightForWidth(w) : errorStrip_->sizeHint().height();
    bottom -= h;
    errorStrip_->setGeometry(0, bottom, w, h);
  }
  video_->setGeometry(0, 0, w, bottom);
  waiting_->setGeometry(0, 0, w, bottom);
  // Placed even while hidden: each of them may be on its way in or out.
  const QSize notice = notice_->sizeHint();
  notice_->setGeometry((w - notice.width()) / 2, kNoticeTop, notice.width(), notice.height());
  const QSize handle = handle_->sizeHint();
  handle_->setGeometry((w - handle.width()) / 2, 0, handle.width(), kHandleHeight);
  toolbar_->setGeometry(0, 0, w, toolbar_->sizeHint().height());
  // The raising order sets the stacking: the toolbar over the handle, and the notice over both.
  handle_->raise();
  toolbar_->raise();
  notice_->raise();
}

}  // namespace velmora
