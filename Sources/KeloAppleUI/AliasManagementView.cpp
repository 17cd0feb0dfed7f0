/*
 * Builds a collapsible form over the alias model and redraws it from that model's state. Button
 * presses go to the model as submit, cancel, reload or forget calls, and their outcome is shown
 * when the session model emits changed and refresh reads the state again. refresh also holds a
 * fresh snapshot of registration and presence against the previous one, and a relevant difference
 * runs reset, which drops the typed password, the open question and the pending change. Edits to
 * either field pass through refresh too, so the buttons follow what is typed.
 */
#include "KeloAppleUI/AliasManagementView.hpp"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <string>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/FormButtons.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

namespace {

// Units are UTF-16 units as QString counts them, bytes are those of the UTF-8 form. A Hangul
// syllable is one unit but three bytes, so an alias may have 42 of them (126 bytes) and not 43
// (129 bytes).
constexpr qsizetype kPasswordUnits = 64;
constexpr qsizetype kPasswordBytes = 256;
constexpr qsizetype kAliasBytes = 128;

QLabel* note(const QString& text, QWidget* parent) {
  return WinText::label(text, WinText::caption, QFont::Normal, KeloPalette::muted, true, parent);
}

// The field's text as UTF-8 for the model; the copies made on the way are overwritten.
std::string takeSecret(QLineEdit* field) {
  // The value is read before the field is emptied. clear() emits textChanged, so refresh runs
  // inside this call and already sees an empty password.
  QString text = field->text();
  field->clear();
  QByteArray utf8 = text.toUtf8();
  std::string secret(utf8.constData(), static_cast<std::size_t>(utf8.size()));
  secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
  text.fill(QChar(u'\0'));
  return secret;
}

}  // namespace

// manager_ is a plain reference into the session model, which therefore must outlive every use of
// this view; only viewer_ notices when that model is gone.
AliasManagementView::AliasManagementView(ViewerSessionModel& viewer, QWidget* parent)
    : QWidget(parent), viewer_(&viewer), manager_(viewer.aliasManagement()) {
  setObjectName(QStringLiteral("own-alias-form"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  disclosure_ = new QToolButton(this);
  disclosure_->setObjectName(QStringLiteral("own-alias-disclosure"));
  disclosure_->setCheckable(true);
  disclosure_->setAutoRaise(true);
  disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure_->setArrowType(Qt::RightArrow);
  disclosure_->setFont(Win::font(WinText::body, QFont::DemiBold));
  connect(disclosure_, &QToolButton::toggled, this, &AliasManagementView::setExpanded);
  layout->addWidget(disclosure_, 0, Qt::AlignLeft);

  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(10);
  column->addWidget(note(QStringLiteral("이 기기의 서버 별칭을 등록하거나 해제합니다. 상대 장치 접속 비밀번호와는 별개이며 "
                                        "저장하지 않습니다."),
                         content_));

  alias_ = new QLineEdit(content_);
  alias_->setObjectName(QStringLiteral("own-alias-name"));
  alias_->setPlaceholderText(QStringLiteral("등록 또는 해제할 별칭"));
  column->addWidget(alias_);
  // An alias over the limit empties the whole field instead of being cut, so a shortened name is
  // never submitted. clear() enters this handler once more with empty text, which passes the check
  // and ends there.
  connect(alias_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (text.toUtf8().size() > kAliasBytes) alias_->clear();
    refresh();
  });

  password_ = new QLineEdit(content_);
  password_->setObjectName(QStringLiteral("own-alias-password"));
  password_->setPlaceholderText(QStringLiteral("별칭 관리 비밀번호"));
  password_->setEchoMode(QLineEdit::Password);
  // Text over either limit is dropped whole: a 65th ASCII character empties the field. The nested
  // textChanged arrives with empty text and goes no further than refresh.
  connect(password_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (text.size() > kPasswordUnits || text.toUtf8().size() > kPasswordBytes) clearPassword();
    refresh();
  });
  column->addWidget(password_);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  set_ = formButton(QStringLiteral("별칭 등록"), "own-alias-set", content_);
  release_ = formButton(QStringLiteral("별칭 해제"), "own-alias-delete", content_);
  connect(set_, &QPushButton::clicked, this, [this] { submit(true); });
  connect(release_, &QPushButton::clicked, this, &AliasManagementView::askToRelease);
  actions->addWidget(set_);
  actions->addWidget(release_);
  actions->addStretch();
  column->addLayout(actions);

  // Stopping drops whatever is in the password field and cancels the change; the alias text stays
  // for another try.
  busyRow_ = waitingRow("own-alias-busy", "own-alias-stop", content_, [this] {
    clearPassword();
    manager_.cancel();
  });
  column->addWidget(busyRow_);

  unavailable_ = note(QStringLiteral("현재 연결에서는 관리할 수 없습니다. 인증서가 검증된 TLS 서버 등록과 유휴 상태가 "
                                     "필요합니다. 기본 TCP 연결로 관리 비밀번호를 보내지 않습니다."),
                      content_);
  unavailable_->setObjectName(QStringLiteral("own-alias-unavailable"));
  column->addWidget(unavailable_);

  result_ = WinText::label({}, WinText::caption, QFont::Normal, Win::ink, true, content_);
  result_->setObjectName(QStringLiteral("own-alias-result"));
  column->addWidget(result_);
  caption_ = note({}, content_);
  caption_->setObjectName(QStringLiteral("own-alias-history"));
  column->addWidget(caption_);
  historyFull_ = note(QStringLiteral("확인 기록에 이미 서버 16곳의 기록이 있어 이 서버의 변경 결과는 이 기기에 기록되지 "
                                     "않습니다. 기존 기록은 지우지 않습니다."),
                      content_);
  historyFull_->setObjectName(QStringLiteral("own-alias-history-full"));
  column->addWidget(historyFull_);

  historyRow_ = new QWidget(content_);
  auto* history = new QVBoxLayout(historyRow_);
  history->setContentsMargins(0, 0, 0, 0);
  history->setSpacing(6);
  historyMessage_ = WinText::label({}, WinText::caption, QFont::Normal, Win::ink, true, historyRow_);
  historyMessage_->setObjectName(QStringLiteral("own-alias-history-message"));
  history->addWidget(historyMessage_);
  reread_ = formButton(QStringLiteral("확인 기록 다시 읽기"), "own-alias-history-reload", historyRow_);
  connect(reread_, &QPushButton::clicked, this, [this] { manager_.reloadRememberedAlias(); });
  history->addWidget(reread_, 0, Qt::AlignLeft);
  column->addWidget(historyRow_);

  forget_ = formButton(QStringLiteral("로컬 확인 기록 지우기"), "own-alias-history-forget", content_);
  connect(forget_, &QPushButton::clicked, this, [this] { manager_.forgetRememberedAlias(); });
  column->addWidget(forget_, 0, Qt::AlignLeft);

  column->addWidget(note(QStringLiteral("현재 결과는 이번 연결의 응답이며 저장 기록은 과거 확인일 뿐입니다. 별칭·비밀번호를 "
                                        "자동 재등록하지 않습니다."),
                         content_));
  layout->addWidget(content_);
  // Hidden directly, because expanded_ starts out false and setExpanded(false) would return
  // without doing anything.
  content_->setVisible(false);

  // The baseline is taken before the first refresh. With the default values in last_, a
  // registration that is already ready would look like a change, and merely building the form
  // would cancel a change the model has under way.
  last_ = watched();
  connect(&viewer, &ViewerSessionModel::changed, this, &AliasManagementView::refresh);
  refresh();
}

AliasManagementView::~AliasManagementView() = default;

QMessageBox* AliasManagementView::deleteConfirmation() const { return confirmation_.data(); }

// Takes the values whose changes can end an entry. Without a session model the defaults stand in:
// not ready, not busy, input active.
AliasManagementView::Watched AliasManagementView::watched() const {
  Watched now;
  if (!viewer_) return now;
  const auto& registration = viewer_->registration().state();
  now.lifecycleSuspended = registration.lifecycleSuspended;
  now.gatewayReady = registration.gatewayReady;
  now.accessCode = registration.accessCode;
  now.explicitStopRevision = registration.explicitStopRevision;
  now.incomingBusy = viewer_->incoming().busy();
  now.viewerVisible = viewer_->viewer().state().visible;
  now.localInputActive = registration.localInputActive;
  return now;
}

// Called by code and by the disclosure button's toggled signal. expanded_ is set before
// setChecked, so the signal that setChecked emits comes back here and returns at the first line.
// Closing the section also resets the entry.
void AliasManagementView::setExpanded(bool expanded) {
  if (expanded_ == expanded) return;
  expanded_ = expanded;
  if (disclosure_->isChecked() != expanded) disclosure_->setChecked(expanded);
  disclosure_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  content_->setVisible(expanded);
  if (!expanded) reset();
}

// Qt sends this event also when a parent widget is hidden, so leaving the page ends the entry just
// as closing the section does. The alias text and the expanded state survive.
void AliasManagementView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  reset();
}

void AliasManagementView::clearPassword() {
  if (password_->text().isEmpty()) return;
  (void)takeSecret(password_);
}

// Forgets the box and cuts its signals before hiding it, so that its closing is not taken for an
// answer. Deletion is deferred because this can run inside the box's own buttonClicked signal, by
// way of submit, where deleting the sender at once would pull it away under its caller.
void AliasManagementView::withdrawConfirmation() {
  auto* box = confirmation_.data();
  confirmation_ = nullptr;
  if (!box) return;
  box->disconnect(this);
  box->hide();
  box->deleteLater();
}

void AliasManagementView::reset() {
  clearPassword();
  withdrawConfirmation();
  manager_.cancel();
}

// Registers when `set` is true and releases otherwise. The password leaves the field before the
// model is called, so a further attempt needs it typed again, whatever the outcome.
void AliasManagementView::submit(bool set) {
  auto password = takeSecret(password_);
  withdrawConfirmation();
  manager_.submit(alias_->text(), std::move(password), set ? KeloAliasOperation::set : KeloAliasOperation::release);
  // A short password stays in a moved-from string's own buffer.
  wipeSecret(password);
}

// Asks without blocking: open() returns at once and the password waits in its field until the
// answer. Meanwhile refresh may reset the form and withdraw the question. A second click while a
// box exists does nothing.
void AliasManagementView::askToRelease() {
  if (confirmation_) return;
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("own-alias-delete-confirmation"));
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowTitle(QStringLiteral("별칭 해제"));
  box->setText(QStringLiteral("이 별칭을 서버에서 해제할까요?"));
  auto* release = box->addButton(QStringLiteral("별칭 해제"), QMessageBox::DestructiveRole);
  release->setObjectName(QStringLiteral("own-alias-delete-confirm"));
  auto* cancel = box->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("own-alias-delete-cancel"));
  // Return picks the cancel button, so a release takes a deliberate choice.
  box->setDefaultButton(cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::buttonClicked, this, [this, release](QAbstractButton* clicked) {
    if (clicked == release) submit(false);
    else clearPassword();
  });
  // Compared with this box so that a late signal cannot clear the pointer to a newer one.
  connect(box, &QDialog::finished, this, [this, box] {
    if (confirmation_ == box) confirmation_ = nullptr;
  });
  confirmation_ = box;
  box->open();
}

void AliasManagementView::refresh() {
  const Watched now = watched();
  // Any difference counts here, in either direction: a gateway becoming ready resets the entry as
  // much as one that is lost.
  const bool changedRegistration = now.lifecycleSuspended != last_.lifecycleSuspended ||
                                   now.gatewayReady != last_.gatewayReady || now.accessCode != last_.accessCode ||
                                   now.explicitStopRevision != last_.explicitStopRevision;
  // Only one direction counts here. An incoming request that starts resets the form, while one
  // that ends leaves a typed password alone; likewise for the viewer appearing and for local input
  // going inactive.
  const bool interrupted = (now.incomingBusy && !last_.incomingBusy) || (now.viewerVisible && !last_.viewerVisible) ||
                           (!now.localInputActive && last_.localInputActive);
  // Stored before reset, because emptying the password re-enters refresh through textChanged. With
  // the old snapshot still in place the nested call would find the same difference and reset
  // again.
  last_ = now;
  if (changedRegistration || interrupted) reset();

  const auto& state = manager_.state();
  const bool available = manager_.available();
  const QString title = QStringLiteral("내 별칭 · ") + manager_.summary();
  if (disclosure_->text() != title) disclosure_->setText(title);
  password_->setEnabled(available && !state.busy);
  // Both actions need an alias and a password, releasing included. The alias field itself stays
  // editable while a change is running; only the password is locked.
  const bool canAct = available && !state.busy && !alias_->text().isEmpty() && !password_->text().isEmpty();
  set_->setEnabled(canAct);
  release_->setEnabled(canAct);
  busyRow_->setVisible(state.busy);
  // Kept back while a change is running, when the busy row is shown instead.
  unavailable_->setVisible(!available && !state.busy);
  result_->setText(state.message);
  result_->setVisible(!state.message.isEmpty());
  const QString caption = manager_.historyCaption();
  caption_->setText(caption);
  caption_->setVisible(!caption.isEmpty());
  historyFull_->setVisible(state.historyFull);
  historyMessage_->setText(state.historyMessage);
  // The button for rereading the history sits in this row, so it can be reached only while there
  // is a history message.
  historyRow_->setVisible(!state.historyMessage.isEmpty());
  reread_->setEnabled(!state.busy);
  forget_->setVisible(state.remembered.has_value());
  forget_->setEnabled(!state.busy);
}

}  // namespace velmora
