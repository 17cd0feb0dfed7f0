/*
 * Builds the settings page as a column of titled groups: incoming requests, diagnostics, gateway,
 * fixed password, permissions and notes. Typed text goes to the shared view state, buttons act on
 * the models or the password store, and refresh() is the way back, copying their current values
 * into the widgets. A fixed password is checked for length, handed to the store, and answered
 * later through a callback that sets or clears the error line. That error text is kept by the page
 * itself, while the draft lives in the view state.
 */
#include "KeloMacApp/DesktopSettingsPage.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/MacDesktopActions.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/IncomingClipboardView.hpp"
#include "KeloAppleUI/KeloDiagnosticsView.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopConnectionRules.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/MacPermissionViews.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostPasswordStore.hpp"
#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"

namespace velmora {

using desktop::makeLabel;

namespace {

// Appends a titled group to the page and returns its inner layout for the caller to fill. The
// group gets its parent from the page layout, which then owns it. Pass box when the group itself
// is needed later, as the diagnostics section does.
QVBoxLayout* section(QVBoxLayout* page, const QString& title, int spacing, int padding, QGroupBox** box = nullptr) {
  auto* group = new QGroupBox(title);
  group->setFont(Win::font(desktop::kBody, QFont::DemiBold));
  page->addWidget(group);
  auto* layout = new QVBoxLayout(group);
  layout->setSpacing(spacing);
  layout->setContentsMargins(padding, padding, padding, padding);
  if (box) *box = group;
  return layout;
}

QLabel* body(const QString& text) { return makeLabel(text, desktop::kBody, QFont::Normal, Win::ink, true); }
QLabel* caption(const QString& text, const QColor& colour = KeloPalette::muted) {
  return makeLabel(text, desktop::kCaption, QFont::Normal, colour, true);
}

// The caller places the result in a layout, which gives it a parent; until then nothing owns it.
// The same holds for field() below.
QPushButton* button(const QString& title, const char* name) {
  auto* result = new QPushButton(title);
  result->setObjectName(QString::fromLatin1(name));
  result->setAutoDefault(false);
  return result;
}

QLineEdit* field(const QString& placeholder, const char* name) {
  auto* result = new QLineEdit;
  result->setObjectName(QString::fromLatin1(name));
  result->setPlaceholderText(placeholder);
  result->setFont(Win::font(desktop::kBody));
  return result;
}

}  // namespace

// The model, state and passwords are kept by reference and used by the button slots, so they must
// outlive the page. Labels whose text can change start empty and are filled by the refresh() at
// the end.
DesktopSettingsPage::DesktopSettingsPage(ViewerSessionModel& model, DesktopViewState& state,
                                         KeloHostPasswords& passwords, QWidget* parent)
    : QWidget(parent), model_(model), state_(state), passwords_(passwords) {
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(20);

  auto* incoming = section(page, QStringLiteral("이 컴퓨터에 들어오는 요청"), 10, 10);
  incomingStatus_ = body(QString());
  incomingStatus_->setObjectName(QStringLiteral("incoming-status"));
  incoming->addWidget(incomingStatus_);
  incomingMessage_ = caption(QString(), desktop::kOrange);
  incoming->addWidget(incomingMessage_);
  incoming->addWidget(caption(QStringLiteral(
      "직접·관리형 연결의 사용자 승인 화면 송신, 선택적 입력과 폴더 공유를 지원합니다. 클립보드는 접속별 별도 승인과 "
      "명시적 보내기·적용을 사용합니다.")));
  // Only while an incoming request or session is busy.
  incomingStops_ = new QWidget;
  // The stop buttons share one container so that refresh() can show or hide them with a single
  // call.
  auto* stops = new QVBoxLayout(incomingStops_);
  stops->setContentsMargins(0, 0, 0, 0);
  stops->setSpacing(10);
  // Takes the stop action as a member pointer and looks up the incoming model when the button is
  // pressed, so the three buttons share one slot body.
  auto addStop = [&](const QString& title, const char* name, void (IncomingRequestModel::*stop)()) {
    auto* stopButton = button(title, name);
    connect(stopButton, &QPushButton::clicked, this, [this, stop] { (model_.incoming().*stop)(); });
    stops->addWidget(stopButton, 0, Qt::AlignLeft);
  };
  addStop(QStringLiteral("파일 공유 중지"), "incoming-files-revoke", &IncomingRequestModel::stopFiles);
  addStop(QStringLiteral("클립보드 공유 중지"), "incoming-clipboard-revoke", &IncomingRequestModel::stopClipboard);
  addStop(QStringLiteral("수신 요청 종료"), "", &IncomingRequestModel::stop);
  incoming->addWidget(incomingStops_);

  // Sending and applying the approved viewer's clipboard, each on its own button.
  clipboard_ = new IncomingClipboardView(model.incomingClipboard());
  page->addWidget(clipboard_);

  auto* diagnostics = section(page, QStringLiteral("연결 진단 로그 · 인증정보 제외"), 10, 10, &diagnostics_);
  // The group's object name comes from the constant in MacDesktopActions instead of a literal, so
  // a search by that constant finds this group. Renaming it here alone would break such a search.
  diagnostics_->setObjectName(QString::fromLatin1(MacDesktopActions::diagnosticsAnchor));
  // The second argument is a pointer into the files model, not a copy of its finalizations.
  diagnosticsView_ = new KeloDiagnosticsView(model.diagnostics(), &model.files().finalizations());
  diagnostics->addWidget(diagnosticsView_);

  auto* server = section(page, QStringLiteral("접속 서버"), 12, 10);
  host_ = field(QStringLiteral("서버 주소"), "gateway-host");
  port_ = field(QStringLiteral("TCP 포트"), "gateway-port");
  // Used only when "서버 등록" is pressed, never stored.
  connect(host_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.setGatewayHost(text); });
  // The port stays plain text while it is being typed, so half-finished or invalid input is
  // allowed here; registerGateway() parses it when the button is pressed.
  connect(port_, &QLineEdit::textEdited, this, [this](const QString& text) { state_.setGatewayPort(text); });
  server->addWidget(host_);
  server->addWidget(port_);
  // The host name in this text comes from the registration rules, but the port numbers are written
  // into the string and must be edited by hand if they change.
  server->addWidget(caption(QStringLiteral("기본 서버는 ") +
                            QString::fromStdString(KeloRegistrationRules::defaultGatewayHost()) +
                            QStringLiteral(" 17984 (인증서 검증 TLS)입니다. 이전 17885 설정은 자동으로 17984로 "
                                           "연결합니다. 접속은 종단간 암호화됩니다.")));
  auto* serverButtons = new QHBoxLayout;
  register_ = button(QStringLiteral("서버 등록"), "gateway-register");
  disconnect_ = button(QStringLiteral("서버 연결 해제"), "gateway-disconnect");
  connect(register_, &QPushButton::clicked, this, &DesktopSettingsPage::registerGateway);
  connect(disconnect_, &QPushButton::clicked, this, [this] { model_.registration().disconnect(); });
  serverButtons->addWidget(register_);
  serverButtons->addWidget(disconnect_);
  serverButtons->addStretch();
  server->addLayout(serverButtons);

  auto* password = section(page, QStringLiteral("이 컴퓨터 접속 비밀번호"), 10, 10);
  fixedState_ = body(QString());
  fixedState_->setObjectName(QStringLiteral("host-fixed-state"));
  password->addWidget(fixedState_);
  fixedPending_ = caption(QString());
  fixedPending_->setObjectName(QStringLiteral("host-fixed-pending"));
  password->addWidget(fixedPending_);
  auto* fixedRow = new QHBoxLayout;
  fixedDraft_ = field(QStringLiteral("새 고정 비밀번호"), "host-fixed-password");
  fixedDraft_->setEchoMode(QLineEdit::Password);
  fixedDraft_->setMaximumWidth(260);
  // textEdited reports typing but not setText(), so refresh() can empty or restore the field
  // without this slot running and clearing the length error.
  connect(fixedDraft_, &QLineEdit::textEdited, this, [this](const QString& text) {
    // Typing again answers the length error; a keychain failure stays until a save reaches it.
    if (fixedError_ == QString::fromUtf8(shortPasswordNotice)) fixedError_.clear();
    state_.setFixedPasswordDraft(text);
  });
  saveFixed_ = button(QStringLiteral("저장"), "host-fixed-save");
  clearFixed_ = button(QStringLiteral("해제"), "host-fixed-clear");
  connect(saveFixed_, &QPushButton::clicked, this, &DesktopSettingsPage::saveFixedPassword);
  // Drops a half-typed draft too, then passes an empty password. Save can never send one, since
  // saveFixedPassword() returns early on an empty draft, so the two buttons stay distinct.
  connect(clearFixed_, &QPushButton::clicked, this, [this] {
    if (fixedError_ == QString::fromUtf8(shortPasswordNotice)) fixedError_.clear();
    state_.setFixedPasswordDraft({});
    changeFixedPassword({});
  });
  fixedRow->addWidget(fixedDraft_, 1);
  fixedRow->addWidget(saveFixed_);
  fixedRow->addWidget(clearFixed_);
  fixedRow->addStretch();
  password->addLayout(fixedRow);
  // The page's own save errors, next to the field they are about.
  fixedErrorLabel_ = caption(QString(), desktop::kRed);
  fixedErrorLabel_->setObjectName(QStringLiteral("host-fixed-error"));
  password->addWidget(fixedErrorLabel_);
  password->addWidget(caption(QStringLiteral(
      "비밀번호가 맞으면 승인 없이 화면을 보내고, 입력 제어(XTEST)가 가능하면 키보드·마우스 입력도 받으며, "
      "홈 폴더를 쓰기 가능으로 공유합니다. 클립보드는 공유하지 않습니다.")));

  auto* permissions = section(page, QStringLiteral("화면 · 입력"), 12, 10);
  screen_ = new MacScreenPermissionView;
  permissions->addWidget(screen_);
  auto* line = new QWidget;
  line->setFixedHeight(1);
  // A plain QWidget does not paint its palette's window colour by itself; without this the
  // one-pixel divider would be invisible.
  line->setAutoFillBackground(true);
  QPalette lineColour = line->palette();
  lineColour.setColor(QPalette::Window, Win::border);
  line->setPalette(lineColour);
  permissions->addWidget(line);
  input_ = new MacInputPermissionView;
  permissions->addWidget(input_);
  permissions->addWidget(
      body(QStringLiteral("로그인 전 제어 · 지원하지 않습니다. 로그인한 사용자의 X11 세션에서만 화면을 보냅니다.")));

  auto* notes = section(page, QStringLiteral("연결 · 데이터"), 12, 10);
  // What this build does on Linux, nothing planned.
  for (const char* note : {"D → DP → R · 자동 경로는 직접 연결, TCP 홀 펀칭, 릴레이 순서로 시도합니다.",
                           "H.264 / HEVC · FFmpeg로 디코딩해 GPU가 있으면 OpenGL로, 없으면 CPU로 그립니다.",
                           "클립보드·파일 · 클립보드는 접속마다 따로 승인합니다. 파일은 승인 창의 ‘공유 폴더·세부 권한 선택…’에서 "
                           "고른 폴더를, 비밀번호 접속에는 홈 폴더를 공유합니다.",
                           "진단 로그 · 위의 ‘연결 진단 로그’에서 JSON 파일로 내보냅니다."})
    notes->addWidget(body(QString::fromUtf8(note)));
  // Runs last because it touches widgets from several sections, all of which must exist by now.
  refresh();
}

// Reads host and port from the view state, not from the fields. A port that does not parse puts
// the notice in the window's message and stops before the registration model is touched.
void DesktopSettingsPage::registerGateway() {
  const auto port = DesktopConnectionRules::gatewayPort(state_.gatewayPort());
  if (!port) {
    state_.setMessage(QString::fromUtf8(portNotice));
    return;
  }
  // The host exactly as typed: the model decides what it accepts and says why it refuses.
  model_.registration().registerGateway(state_.gatewayHost().toStdString(), *port);
}

// Ends in one of three ways: an empty draft does nothing, an unacceptable one sets the length
// error and leaves the stored password alone, and an accepted one is cleared from the state and
// passed on.
void DesktopSettingsPage::saveFixedPassword() {
  const QString draft = state_.fixedPasswordDraft();
  if (draft.isEmpty()) return;
  if (!DesktopConnectionRules::fixedPasswordAcceptable(draft)) {
    // The draft stays, selected, with the focus back in its field: the next keys replace it.
    fixedError_ = QString::fromUtf8(shortPasswordNotice);
    // Comes before the focus and selection steps because refresh() may call setText() on the
    // field, which would drop a selection made earlier.
    refresh();
    fixedDraft_->setFocus(Qt::OtherFocusReason);
    fixedDraft_->selectAll();
    return;
  }
  // Removes just the length error. A keychain error from an earlier attempt stays until
  // fixedPasswordStored() hears that a write succeeded.
  if (fixedError_ == QString::fromUtf8(shortPasswordNotice)) fixedError_.clear();
  // Clears the typed password from the view state before the store call; draft is a separate copy,
  // so the value is still there to pass on. The refresh() in changeFixedPassword() then empties
  // the field.
  state_.setFixedPasswordDraft({});
  changeFixedPassword(draft);
}

// Effective at once; the keychain's answer comes later, and the page shows that it waits.
void DesktopSettingsPage::changeFixedPassword(const QString& password) {
  // The answer can arrive after the page is gone. The guarded pointer turns null in that case and
  // the callback does nothing, where a captured this would dangle.
  QPointer<DesktopSettingsPage> page(this);
  passwords_.setFixed(password.toStdString(), [page](std::expected<void, KeychainStatus> stored) {
    // Just success or failure is passed on, so the page shows the same notice whatever the
    // keychain status was.
    if (page) page->fixedPasswordStored(stored.has_value());
  });
  // Shows the pending write and the new configured state without waiting for the callback.
  refresh();
}

// The error line holds one message at a time, and its text tells which kind it is. A failure
// replaces whatever is there; a success removes only the keychain notice. For example, if a save
// fails and the user then tries a password that is too short, the length error takes over, and a
// late success from the first kind of write leaves it standing.
void DesktopSettingsPage::fixedPasswordStored(bool stored) {
  const QString notice = QString::fromUtf8(keychainNotice);
  if (!stored) {
    fixedError_ = notice;
  } else if (fixedError_ == notice) {
    fixedError_.clear();  // a later change reached the keychain after all
  }
  refresh();
}

// Pulls everything from the models, the password store and the view state, and writes nothing back
// to them, so it can be called again at any time once the page is built.
void DesktopSettingsPage::refresh() {
  WinText::show(incomingStatus_, model_.incoming().state().status);
  WinText::show(incomingMessage_, model_.incoming().state().message);
  incomingStops_->setVisible(model_.incoming().busy());
  clipboard_->refresh();

  // Text is set only when it differs, because setText() moves the cursor to the end. While the
  // user types in the middle of the address, field and state already match and the cursor stays
  // put.
  if (host_->text() != state_.gatewayHost()) host_->setText(state_.gatewayHost());
  if (port_->text() != state_.gatewayPort()) port_->setText(state_.gatewayPort());
  // Registering is held back while a viewer is visible, an incoming request is busy, the identity
  // is loading or the lifecycle is suspended; one of these is enough to disable it.
  register_->setEnabled(!model_.viewer().state().visible && !model_.incoming().busy() &&
                        !model_.registration().state().identityLoading &&
                        !model_.registration().state().lifecycleSuspended);
  // Disconnect also serves to abandon a registration in progress. While the identity loads and
  // nothing is cancelled it is enabled, even with no gateway ready; once that request is cancelled
  // it turns off again, unless the gateway is ready or its connection is busy.
  disconnect_->setEnabled(
      model_.registration().state().gatewayReady || model_.registration().gatewayConnectionBusy() ||
      (model_.registration().state().identityLoading && !model_.registration().state().identityRequestCancelled));

  // Read once so that the status text and the clear button below agree within one refresh.
  const bool fixed = passwords_.fixedConfigured();
  fixedState_->setText(fixed ? QStringLiteral("고정 비밀번호가 설정되어 있습니다.")
                             : QStringLiteral("고정 비밀번호가 없습니다. 1회용 비밀번호 또는 이 컴퓨터의 승인으로만 "
                                              "접속합니다."));
  // The pending line is separate from the configured state above: a password can count as
  // configured while its write is still under way.
  switch (passwords_.fixedWrite()) {
    case KeloHostPasswords::FixedWrite::none: WinText::show(fixedPending_, {}); break;
    case KeloHostPasswords::FixedWrite::storing: WinText::show(fixedPending_, QString::fromUtf8(storingNotice)); break;
    case KeloHostPasswords::FixedWrite::removing: WinText::show(fixedPending_, QString::fromUtf8(removingNotice)); break;
  }
  // Empties the field after an accepted save or a clear, and after a refused save leaves it alone,
  // since the draft was kept in the state.
  if (fixedDraft_->text() != state_.fixedPasswordDraft()) fixedDraft_->setText(state_.fixedPasswordDraft());
  // A non-empty draft is enough to enable Save, even one that is too short; the length is checked
  // on pressing, so the user gets the reason and not just a grey button.
  saveFixed_->setEnabled(!state_.fixedPasswordDraft().isEmpty());
  WinText::show(fixedErrorLabel_, fixedError_);
  // Follows the configured password, not the draft: with nothing configured, clearing is off even
  // if text has been typed.
  clearFixed_->setEnabled(fixed);
}

}  // namespace velmora
