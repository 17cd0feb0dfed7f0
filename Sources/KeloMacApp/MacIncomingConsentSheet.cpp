/*
 * Shows one incoming screen-sharing request as a form and passes the user's decision to the model.
 * The choices live in allowInput_, allowWrite_, allowClipboard_ and folder_: the handlers write
 * them and refresh() draws the widgets from them. A model change reaches modelChanged(), which
 * only refreshes for the same request but resets the choices and rebuilds the page for another.
 * approve() and chooseFolder() compare the model's current prompt with the shown one first, so
 * that a click does not act on a request that has been replaced.
 */
#include "KeloMacApp/MacIncomingConsentSheet.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/KeloStandardDialogs.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/WindowPlacement.hpp"
#include "KeloMacCore/Engine/Facade/KeloIncoming.hpp"

namespace velmora {

namespace {

using desktop::makeLabel;

// Returns at once and reports later through done: the chosen path, or nullopt when the dialog is
// cancelled or nothing is selected.
void openFolderDialog(QWidget* parent, std::function<void(std::optional<QString>)> done) {
  auto* dialog = KeloStandardDialogs::folderDialog(
      parent, QStringLiteral("이번 원격 요청에 제공할 폴더를 선택하세요. 기본은 읽기 전용입니다."));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result != QDialog::Accepted || chosen.isEmpty()) return done(std::nullopt);
    done(chosen.first());
  });
  dialog->open();
}

// The form scrolls when it is taller than its screen leaves room for, and is otherwise exactly as
// tall as its content.
class FittedScrollArea final : public QScrollArea {
 public:
  explicit FittedScrollArea(QWidget* content) {
    setObjectName(QStringLiteral("consent-scroll"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setWidgetResizable(true);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"
                                 "QScrollBar:vertical { background: %1; width: 10px; margin: 0; }"
                                 "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 32px; }"
                                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                      .arg(Win::appBg.name(), Win::muted.name()));
    setWidget(content);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
  }

  // Gives the form its full height if the screen has room, and otherwise the room plus the width
  // of a scroll bar. With 1040 usable pixels and a 28-pixel frame the room is 1040 - 28 - 32 =
  // 980, so a form of 1100 gets 980 and scrolls, while one of 900 stays 900. The floor of 200
  // keeps the form usable on a very small screen.
  QSize sizeHint() const override {
    const QWidget* form = widget();
    // The form has a fixed width; its wrapped texts decide its height at that width.
    const int width = std::clamp(form->sizeHint().width(), form->minimumWidth(), form->maximumWidth());
    const int height = form->hasHeightForWidth() ? form->heightForWidth(width) : form->sizeHint().height();
    const int room = std::max(200, roomOnScreen());
    if (height <= room) return {width, height};
    return {width + verticalScrollBar()->sizeHint().width(), room};
  }
  // The same size serves as the minimum, so that the layout does not squeeze the form below its
  // fitted height.
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  int roomOnScreen() const {
    const QWidget* top = window();
    QScreen* screen = top && top->screen() ? top->screen() : QGuiApplication::primaryScreen();
    // With no screen to measure, the room is unlimited and the form keeps its full height.
    if (!screen) return QWIDGETSIZE_MAX;
    // The desktop's frame (a title bar's height until the frame is known) and a margin above and
    // below stay on screen as well.
    const int frame = top ? top->frameGeometry().height() - top->height() : 0;
    return screen->availableGeometry().height() - (frame > 0 ? frame : WinTitleBar::kHeight) - 2 * 16;
  }
};

QCheckBox* consentToggle(const QString& text, const char* name, QWidget* parent) {
  auto* toggle = new QCheckBox(text, parent);
  toggle->setObjectName(QString::fromLatin1(name));
  toggle->setFont(Win::font(13));
  toggle->setPalette(Win::darkPalette());
  return toggle;
}

}  // namespace

// probe_ takes its input probe out of options_, so options_ has to be initialised before it and
// options_.inputProbe is not to be used afterwards.
MacIncomingApprovalView::MacIncomingApprovalView(ViewerSessionModel& model, Options options, QWidget* parent)
    : WinWindow(parent),
      model_(&model),
      options_(std::move(options)),
      probe_(new MacInputPermissionModel(std::move(options_.inputProbe), this)) {
  // A chooser given in the options replaces the real dialog. Either kind may answer later, and
  // chooseFolder() is written for that.
  if (!options_.chooseFolder) options_.chooseFolder = openFolderDialog;
  setWindowTitle(QStringLiteral("원격 화면 공유 요청"));
  // Opened from the approval window, which stays on top: the form joins it there, above it.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  // The form carries its own heading; the desktop's frame names the window.
  titleBar()->hide();
  WindowPlacement::follow(*this, WindowPlacement::Spot::topTrailing);
  // The window takes its size from the layout's hint and cannot be resized by hand, which is why
  // refresh() has to announce a changed height.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  // Losing the grant withdraws the input consent. Getting it back does not restore the tick; the
  // user has to set it again.
  connect(probe_, &MacPermissionModel::changed, this, [this] {
    if (!probe_->granted()) allowInput_ = false;
    refresh();
  });
  // A display changed while the user was elsewhere is seen as soon as they come back.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && isVisible()) probe_->refresh();
  });
  connect(&model.incoming(), &IncomingRequestModel::changed, this, &MacIncomingApprovalView::modelChanged);
  connect(&model.registration(), &GatewayRegistrationModel::changed, this, &MacIncomingApprovalView::refresh);
  options_.clock.startTicker(this, [this] { tick(); });
  // A request that was already waiting sends no new signal, so the form is brought up to date
  // here.
  modelChanged();
}

int MacIncomingApprovalView::remaining() const {
  return incomingRemainingSeconds(model_ ? model_->incoming().state().startedAt : QDateTime(),
                                  options_.clock.current());
}

void MacIncomingApprovalView::tick() {
  // The page without a request has no countdown, and the ticker keeps running there.
  if (countdown_) countdown_->setText(QStringLiteral("남은 승인 시간 %1초").arg(remaining()));
}

MacIncomingApprovalView::~MacIncomingApprovalView() = default;

// Withdraws everything the user granted. It changes only the members, so a build() or refresh()
// has to follow before the widgets agree with them.
void MacIncomingApprovalView::reset() {
  allowInput_ = false;
  allowWrite_ = false;
  allowClipboard_ = false;
  folder_.reset();
  // A panel still open belongs to the request that went; its answer is dropped.
  panel_ = 0;
  // This comes after panel_ is cleared: closing the chooser can deliver its answer, which must
  // find that its number no longer matches.
  closeChildWindows();
}

// The folder chooser (and any other window the form opened) serves only the request it opened for.
void MacIncomingApprovalView::closeChildWindows() {
  // isWindow() picks out dialogs; the form's own body is a direct child too and must stay open.
  for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (child->isWindow() && child->isVisible()) child->close();
}

void MacIncomingApprovalView::modelChanged() {
  if (!model_) return;
  const auto prompt = model_->incoming().prompt();
  // Request A reported again keeps the user's ticks and folder. A followed by B, or A followed by
  // none, goes on to the reset below, so consent given for A cannot carry over to B.
  if (built_ && ((prompt && shown_ && prompt->id == shown_->id) || (!prompt && !shown_))) {
    // The id is the same but other fields may differ, and approve() compares the whole prompt, so
    // the newest copy is kept.
    shown_ = prompt;
    return refresh();
  }
  // Set before build(), which chooses between the request form and the empty page by it.
  shown_ = prompt;
  reset();
  build();
  if (!prompt && isVisible()) close();
}

// Makes the page for shown_ from nothing and ends with refresh(), which fills in the texts and
// states that can change. It does not clear the choices; modelChanged() calls reset() first.
void MacIncomingApprovalView::build() {
  built_ = true;
  // These point into the previous page. tick() and refresh() test countdown_ and status_ for null
  // to tell which page is up, so a stale pointer would mislead them.
  status_ = countdown_ = permission_ = folderName_ = nullptr;
  input_ = write_ = clipboard_ = nullptr;
  choose_ = clear_ = nullptr;
  scroll_ = nullptr;
  auto* body = new QWidget;
  // This fixed width makes the minimum and maximum equal, so FittedScrollArea measures the height
  // of the wrapped texts at exactly this width.
  body->setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(body);

  if (!shown_) {
    status_ = addNothingPendingPage(*column, *body, *this);
    setBody(body);
    return refresh();
  }

  column->setContentsMargins(26, 26, 26, 26);
  column->setSpacing(12);
  const auto caption = [body](const QString& text, const QColor& color) {
    return makeLabel(text, desktop::kCaption, QFont::Normal, color, true, body);
  };
  auto* heading = new QHBoxLayout;
  heading->setSpacing(8);
  heading->addWidget(new desktop::SymbolView(QStringLiteral("desktopcomputer"), 20, QFont::Bold, Win::ink, QSize(24, 24), body));
  heading->addWidget(makeLabel(QStringLiteral("원격 화면 공유 요청"), desktop::kTitle2, QFont::Bold, Win::ink, false, body));
  heading->addStretch();
  column->addLayout(heading);
  // The request's approval period runs on while the user chooses here.
  auto* timing = new QHBoxLayout;
  timing->setSpacing(4);
  timing->addWidget(new desktop::SymbolView(QStringLiteral("clock"), 12, QFont::Normal, Win::amber, QSize(14, 14), body));
  countdown_ = makeLabel(QString(), 12, QFont::Normal, Win::amber, false, body);
  countdown_->setObjectName(QStringLiteral("consent-countdown"));
  timing->addWidget(countdown_);
  timing->addStretch();
  column->addLayout(timing);
  auto* code = makeLabel(QStringLiteral("접속번호 %1").arg(shown_->viewerCode), 15, QFont::Bold, Win::ink, false, body);
  code->setObjectName(QStringLiteral("consent-viewer"));
  column->addWidget(code);
  column->addWidget(caption(QStringLiteral("이 번호는 서버가 전달한 접속번호이며, 확인된 사람의 이름은 아닙니다."), Win::muted));
  // The verification code both users compare; a browser viewer may have none.
  if (const QString verification = model_->incoming().state().securityCode; !verification.isEmpty()) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(makeLabel(QStringLiteral("보안 코드 · 상대와 대조"), 12, QFont::Normal, Win::muted, false, body), 0,
                   Qt::AlignBottom);
    auto* digits = makeLabel(verification, 26, QFont::Bold, Win::ink, false, body);
    digits->setObjectName(QStringLiteral("consent-security-code"));
    row->addWidget(digits, 0, Qt::AlignBottom);
    row->addStretch();
    column->addLayout(row);
  }
  column->addWidget(makeLabel(QStringLiteral("허용한 이번 요청에 대해서만 화면 송신기를 준비합니다. 실제 수신기와 화면 권한이 준비되기 전에는 "
                                             "연결 성공을 알리거나 캡처·입력을 시작하지 않습니다."),
                              desktop::kBody, QFont::Normal, Win::ink, true, body));
  column->addWidget(caption(QStringLiteral("이 컴퓨터의 모니터 화면을 공유하며 상대가 공유 모니터를 전환할 수 있습니다. 기본은 화면 보기만 "
                                           "허용합니다. 파일은 직접 선택한 폴더만, 클립보드는 아래에서 따로 승인한 텍스트·이미지만 "
                                           "허용합니다. 화면을 읽을 수 없거나 인증에 "
                                           "실패하면 연결되지 않습니다."),
                            desktop::kOrange));

  input_ = consentToggle(QStringLiteral("이번 접속에 키보드·마우스 입력도 허용"), "incoming-input-consent", body);
  // A tick made without a grant leaves allowInput_ false, and refresh() then takes the tick off
  // the box again.
  connect(input_, &QCheckBox::toggled, this, [this](bool on) {
    allowInput_ = on && probe_->granted();
    refresh();
  });
  column->addWidget(input_);
  permission_ = caption(QString(), Win::muted);
  permission_->setObjectName(QStringLiteral("consent-permission"));
  column->addWidget(permission_);
  auto* permissionButtons = new QHBoxLayout;
  permissionButtons->setSpacing(8);
  // The display is asked again; nothing on X11 prompts for this, so the button is never disabled.
  auto* check = WinButton::labelled(QStringLiteral("다시 확인"), false, 12, QSize(90, 28), body);
  check->setObjectName(QStringLiteral("consent-permission-check"));
  connect(check, &QAbstractButton::clicked, probe_, &MacPermissionModel::requestFromUser);
  permissionButtons->addWidget(check);
  permissionButtons->addStretch();
  column->addLayout(permissionButtons);
  column->addWidget(caption(QStringLiteral("PC Ctrl은 이 컴퓨터의 Ctrl로, Windows 키는 Super로 전달됩니다. "
                                           "한영·한자 전용 키는 아직 지원하지 않습니다."),
                            Win::muted));

  auto* line = new QFrame(body);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(Win::divider.name()));
  column->addWidget(line);

  clipboard_ = consentToggle(QStringLiteral("이번 접속의 텍스트·PNG 클립보드도 허용"), "incoming-clipboard-consent", body);
  // The tick is stored as it is; refresh() withdraws it when input is no longer locally available.
  connect(clipboard_, &QCheckBox::toggled, this, [this](bool on) { allowClipboard_ = on; });
  column->addWidget(clipboard_);
  column->addWidget(caption(QStringLiteral("OS 클립보드를 자동으로 읽거나 적용하지 않습니다. 연결 후 설정의 ‘보내기’와 ‘적용’ 버튼을 "
                                           "눌러야 하며, 클립보드만 따로 중지할 수 있습니다. 파일 클립보드는 포함하지 않습니다."),
                            desktop::kOrange));

  column->addWidget(makeLabel(QStringLiteral("이번 접속의 파일 공유"), desktop::kBody, QFont::Bold, Win::ink, false, body));
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(8);
  choose_ = WinButton::labelled(QStringLiteral("폴더 선택…"), false, 12, QSize(90, 28), body);
  choose_->setObjectName(QStringLiteral("incoming-files-choose"));
  connect(choose_, &QAbstractButton::clicked, this, &MacIncomingApprovalView::chooseFolder);
  folderRow->addWidget(choose_);
  folderName_ = makeLabel(QString(), 12, QFont::Normal, Win::muted, false, body);
  folderName_->setObjectName(QStringLiteral("incoming-files-name"));
  folderRow->addWidget(folderName_, 1);
  clear_ = WinButton::labelled(QStringLiteral("선택 해제"), false, 12, QSize(80, 28), body);
  clear_->setObjectName(QStringLiteral("incoming-files-clear"));
  connect(clear_, &QAbstractButton::clicked, this, &MacIncomingApprovalView::clearFolder);
  folderRow->addWidget(clear_);
  column->addLayout(folderRow);
  write_ = consentToggle(QStringLiteral("선택 폴더에 업로드·이름 변경·삭제도 허용"), "incoming-files-write", body);
  // Write access has a meaning only for a chosen folder, so it cannot be set without one.
  connect(write_, &QCheckBox::toggled, this, [this](bool on) { allowWrite_ = on && folder_.has_value(); });
  column->addWidget(write_);
  column->addWidget(caption(QStringLiteral("선택만 하면 읽기 전용입니다. 쓰기 허용 시 하위 항목도 변경·삭제할 수 있습니다. 이번 요청에만 "
                                           "적용되며 폴더 위치는 저장하지 않습니다. 연결 중 ‘파일 공유 중지’로 회수할 수 있습니다."),
                            desktop::kOrange));

  auto* decision = new QHBoxLayout;
  auto* refuse = WinButton::labelled(QStringLiteral("거절"), false, 13, QSize(90, 34), body);
  refuse->setObjectName(QStringLiteral("incoming-reject"));
  connect(refuse, &QAbstractButton::clicked, this, &MacIncomingApprovalView::reject);
  decision->addWidget(refuse);
  decision->addStretch();
  auto* accept = WinButton::labelled(QStringLiteral("화면 공유 허용"), true, 13, QSize(130, 34), body);
  accept->setObjectName(QStringLiteral("incoming-approve"));
  connect(accept, &QAbstractButton::clicked, this, &MacIncomingApprovalView::approve);
  decision->addWidget(accept);
  column->addSpacing(6);
  column->addLayout(decision);

  // scroll_ has to exist before refresh(), which uses it without a null test whenever a request is
  // shown.
  scroll_ = new FittedScrollArea(body);
  setBody(scroll_);
  refresh();
}

// Redraws the changeable parts of the page from the members, the probe and the model. It can be
// called at any time: before the first build it does nothing, and on the empty page it updates
// only the status text.
void MacIncomingApprovalView::refresh() {
  if (!model_ || !built_) return;
  if (!shown_) {
    if (status_) status_->setText(model_->incoming().state().status);
    return;
  }
  tick();
  const bool granted = probe_->granted();
  {
    // Without the blocker, setChecked() would fire toggled, whose handler writes allowInput_ and
    // calls refresh() again from inside this one.
    const QSignalBlocker quiet(input_);
    input_->setChecked(allowInput_);
  }
  // A box that is still ticked stays enabled even without a grant, so that consent can be taken
  // back.
  input_->setEnabled(granted || allowInput_);
  permission_->setText(probe_->message());
  // The model takes a clipboard approval only while this user holds the keyboard and mouse here.
  const bool clipboardPossible = model_->registration().inputLocallyAvailable();
  // As with input, the consent is dropped for good; local input coming back only enables the box
  // again.
  if (!clipboardPossible) allowClipboard_ = false;
  clipboard_->setEnabled(clipboardPossible);
  {
    const QSignalBlocker quiet(clipboard_);
    clipboard_->setChecked(allowClipboard_);
  }
  // One chooser at a time: the button is off from the moment a panel has a number until it answers
  // or is abandoned.
  choose_->setEnabled(panel_ == 0);
  // Only the last part of the path is shown: /home/u/Docs appears as Docs.
  folderName_->setText(folder_ ? QFileInfo(*folder_).fileName() : QStringLiteral("허용하지 않음"));
  desktop::setLabelColor(folderName_, folder_ ? Win::ink : Win::muted);
  clear_->setVisible(folder_.has_value());
  {
    const QSignalBlocker quiet(write_);
    write_->setChecked(allowWrite_);
  }
  write_->setEnabled(folder_.has_value());
  // The form's height may have changed: the scroll area sizes the window again.
  scroll_->updateGeometry();
}

void MacIncomingApprovalView::approve() {
  if (!model_ || !shown_) return;
  probe_->refresh();
  // Input the display no longer takes is switched off, and nothing is sent until the user looks again.
  if (allowInput_ && !probe_->granted()) {
    allowInput_ = false;
    return refresh();
  }
  // The model would drop the whole approval; the clipboard goes off and the user decides again.
  if (allowClipboard_ && !model_->registration().inputLocallyAvailable()) {
    allowClipboard_ = false;
    return refresh();
  }
  const auto pending = model_->incoming().prompt();
  // The whole prompt is compared and not just its id, so a request that changed after it was drawn
  // is not approved by this click.
  if (!pending || *pending != *shown_) return;
  // Left empty when no folder is chosen, so the approval then carries no file selection.
  std::optional<KeloIncomingFileSelection> files;
  if (folder_) {
    auto selection = KeloIncomingFileSelection::make(
        *pending, QUrl::fromLocalFile(*folder_).toString(QUrl::FullyEncoded).toStdString(), allowWrite_);
    // If no selection can be made from the folder, the approval is not sent, instead of going out
    // without the files the user chose.
    if (!selection) return;
    files = std::move(*selection);
  }
  model_->incoming().approve(pending->id, allowInput_, std::move(files), allowClipboard_);
}

void MacIncomingApprovalView::reject() {
  if (model_ && shown_) model_->incoming().reject(shown_->id);
}

// Starts the chooser and returns; the answer arrives in the callback, possibly after the request,
// the panel or this view has gone. The callback checks each of these before it stores a folder.
void MacIncomingApprovalView::chooseFolder() {
  if (panel_ != 0 || !model_ || !shown_) return;
  const auto pending = model_->incoming().prompt();
  if (!pending || *pending != *shown_) return;
  // Numbers are not reused, so a late answer is recognised. If panel 1 is open when the request
  // goes, panel_ becomes 0 and the next chooser gets 2; an answer from 1 then matches neither.
  const std::uint64_t panel = panel_ = ++panels_;
  const KeloIncomingPrompt forPrompt = *pending;
  QPointer<MacIncomingApprovalView> self(this);
  // Switches the button off before the chooser runs, since a chooser that answers at once would
  // otherwise be followed by a stale redraw.
  refresh();
  options_.chooseFolder(this, [self, panel, forPrompt](std::optional<QString> folder) {
    if (!self || self->panel_ != panel) return;
    // Released for a cancelled choice as well, so that the button comes back in either case.
    self->panel_ = 0;
    const auto now = self->model_ ? self->model_->incoming().prompt() : std::nullopt;
    // A cancelled dialog keeps the folder and the write consent chosen earlier; only a new folder
    // for the same request replaces them.
    if (folder && !folder->isEmpty() && now && *now == forPrompt) {
      self->folder_ = *folder;
      // Every newly chosen folder starts read-only.
      self->allowWrite_ = false;
    }
    self->refresh();
  });
}

// The write consent goes with the folder, so that it does not pass to the next one chosen.
void MacIncomingApprovalView::clearFolder() {
  folder_.reset();
  allowWrite_ = false;
  refresh();
}

void MacIncomingApprovalView::showEvent(QShowEvent* event) {
  WinWindow::showEvent(event);
  // Each showing starts without consents, even for a request that was on screen before. The
  // refresh that follows takes the old ticks off the boxes.
  reset();
  refresh();
  probe_->refresh();
  // The size is taken last, after the texts that decide the form's height have been set.
  adjustSize();
  if (model_) closeSoonIfNothingPending(*this, *model_);
}

void MacIncomingApprovalView::hideEvent(QHideEvent* event) {
  // Cleared before the chooser is closed, so that an answer sent by the closing is dropped, as in
  // reset().
  panel_ = 0;
  closeChildWindows();
  WinWindow::hideEvent(event);
}

}  // namespace velmora
