/*
 * Offers the stored-password part of a connection form: a choice to save the password, buttons to
 * connect with or delete a stored one, and the progress and message of the password store. The
 * model holds the state; its change signal leads to a render, which copies that state into the
 * child widgets. Deletion takes two steps: the model first hands back a ticket, and a window-modal
 * box then spends or withdraws it. A new target, a new registration revision or hiding the view
 * ends that exchange early.
 */
#include "KeloAppleUI/PeerPasswordControls.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "KeloAppleModels/GatewayRegistrationModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/SavedDevicesColours.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

constexpr qreal kSmallestCaption = 10;

QPushButton* bordered(const QString& text, const char* name, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setFont(Win::font(WinText::caption));
  return button;
}

}  // namespace

// Taking the current revision before the first render keeps that render from treating the
// registration as new and calling clear.
PeerPasswordControls::PeerPasswordControls(ViewerSessionModel& model, UseStored useStored, QWidget* parent)
    : QWidget(parent), model_(&model), useStored_(std::move(useStored)) {
  setObjectName(QStringLiteral("peer-password-controls"));
  setPalette(Win::darkPalette());
  seenRevision_ = model.peerPasswords().credentialScopeRevision();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  remember_ = new QCheckBox(QStringLiteral("연결 성공 후 비밀번호 저장"), this);
  remember_->setObjectName(QStringLiteral("peer-password-remember"));
  remember_->setFont(Win::font(WinText::caption));
  connect(remember_, &QCheckBox::toggled, this, &PeerPasswordControls::rememberChanged);
  column->addWidget(remember_);

  auto* actions = new QWidget(this);
  auto* actionRow = new QHBoxLayout(actions);
  actionRow->setContentsMargins(0, 0, 0, 0);
  actionRow->setSpacing(8);
  use_ = bordered(QStringLiteral("저장 비밀번호로 연결"), "peer-password-use", actions);
  connect(use_, &QPushButton::clicked, this, [this] {
    // The condition is checked again on the click, since the enabled state only reflects the last
    // render.
    if (mayManage() && useStored_) useStored_();
  });
  remove_ = bordered(QStringLiteral("저장 비밀번호 삭제"), "peer-password-remove", actions);
  connect(remove_, &QPushButton::clicked, this, &PeerPasswordControls::askRemoval);
  actionRow->addWidget(use_);
  actionRow->addWidget(remove_);
  actionRow->addStretch();
  column->addWidget(actions);

  // The bar, label and cancel button share one container, so render shows or hides them with a
  // single call.
  busy_ = new QWidget(this);
  busy_->setObjectName(QStringLiteral("peer-password-busy"));
  auto* busyRow = new QHBoxLayout(busy_);
  busyRow->setContentsMargins(0, 0, 0, 0);
  busyRow->setSpacing(8);
  auto* progress = new QProgressBar(busy_);
  progress->setRange(0, 0);  // indeterminate
  progress->setTextVisible(false);
  progress->setFixedSize(48, 8);
  busyRow->addWidget(progress);
  busyRow->addWidget(
      WinText::label(QStringLiteral("비밀번호 저장소 작업 중"), WinText::caption, QFont::Normal, Win::ink, false, busy_));
  auto* cancel = bordered(QStringLiteral("작업 취소"), "peer-password-cancel", busy_);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (model_) model_->peerPasswords().cancelStoredPasswordAction();
  });
  busyRow->addWidget(cancel);
  busyRow->addStretch();
  column->addWidget(busy_);
  // This note is a row of the outer column, not of the busy container, so render has to switch it
  // separately.
  busyNote_ = WinText::label(QStringLiteral("취소는 결과 사용을 중단합니다. 이미 시작된 키링 변경은 되돌릴 수 없습니다."),
                             kSmallestCaption, QFont::Normal, Win::muted, true, this);
  column->addWidget(busyNote_);

  status_ = WinText::label(QString(), WinText::caption, QFont::Normal, Win::ink, true, this);
  status_->setObjectName(QStringLiteral("peer-password-status"));
  column->addWidget(status_);
  column->addWidget(WinText::label(
      QStringLiteral("저장은 첫 화면 표시 후 이 기기의 현재 서버·상대 접속번호 범위에 적용됩니다."), kSmallestCaption,
      QFont::Normal, Win::muted, true, this));

  connect(&model, &ViewerSessionModel::changed, this, &PeerPasswordControls::render);
  // The signal only reports later changes, so the first state is drawn here.
  render();
}

PeerPasswordControls::~PeerPasswordControls() = default;

QMessageBox* PeerPasswordControls::confirmation() const { return confirmation_.data(); }

// Requires the model's permission, an idle password store and a non-empty target. Both buttons
// take their enabled state from this, and both actions ask it again before they start.
bool PeerPasswordControls::mayManage() const {
  if (!model_) return false;
  const auto& passwords = model_->peerPasswords();
  return passwords.mayManage() && !passwords.coordinator().state().busy && !target_.isEmpty();
}

bool PeerPasswordControls::remember() const { return remember_->isChecked(); }

// The check box emits its toggled signal for a change made here too, but not when the value stays
// the same.
void PeerPasswordControls::setRemember(bool remember) { remember_->setChecked(remember); }

// Text and alias flag are compared together: the same text with the flag going from unset to false
// is a new target and drops a pending removal. An identical pair returns early, so repeating it
// leaves an open confirmation alone.
void PeerPasswordControls::setTarget(const QString& target, std::optional<bool> asAlias) {
  if (target == target_ && asAlias == asAlias_) return;
  target_ = target;
  asAlias_ = asAlias;
  clear();
  render();
}

// Withdraws the ticket before closing its box. A running store action is cancelled only while the
// viewer is not visible, so clearing the form during a visible session leaves it running.
void PeerPasswordControls::clear() {
  if (removal_ && model_) model_->peerPasswords().cancelPasswordRemoval(*removal_);
  removal_.reset();
  closeConfirmation();
  if (model_ && !model_->viewer().state().visible) model_->peerPasswords().cancelStoredPasswordAction();
}

void PeerPasswordControls::hideEvent(QHideEvent* event) {
  // Only when the view itself leaves, not when its window is minimised.
  if (!event->spontaneous()) clear();
  QWidget::hideEvent(event);
}

void PeerPasswordControls::render() {
  if (!model_) return;
  // A new registration: a ticket of the old one is withdrawn.
  const auto revision = model_->peerPasswords().credentialScopeRevision();
  if (revision != seenRevision_) {
    // Stored before clearing, so a render triggered from within clear sees no new revision and
    // does not clear again. For example, going from 4 to 5 clears once, and later renders at 5
    // skip this.
    seenRevision_ = revision;
    clear();
  }
  const auto& credentials = model_->peerPasswords().coordinator().state();
  // The choice is locked while the store is busy and while the viewer is visible.
  remember_->setEnabled(!credentials.busy && !model_->viewer().state().visible);
  const bool may = mayManage();
  use_->setEnabled(may);
  remove_->setEnabled(may);
  busy_->setVisible(credentials.busy);
  busyNote_->setVisible(credentials.busy);
  status_->setText(QString::fromStdString(credentials.message));
  status_->setVisible(!credentials.message.empty());
}

void PeerPasswordControls::askRemoval() {
  if (!mayManage()) return;
  // The callback may run after this widget is destroyed, so it holds a weak pointer and does
  // nothing once that is null.
  QPointer<PeerPasswordControls> self(this);
  // The ticket comes later, once an alias is resolved; a target changed meanwhile has withdrawn it.
  model_->peerPasswords().preparePasswordRemoval(target_.toStdString(), asAlias_,
                                                 [self](const PeerPasswordRemoval& ticket) {
                                                   if (self) self->showConfirmation(ticket);
                                                 });
}

void PeerPasswordControls::showConfirmation(const PeerPasswordRemoval& ticket) {
  closeConfirmation();
  removal_ = ticket;
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("peer-password-remove-confirmation"));
  box->setPalette(Win::darkPalette());
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setWindowTitle(QStringLiteral("저장 비밀번호 삭제"));
  box->setText(QStringLiteral("저장 비밀번호 삭제"));
  // The resolved code, not the typed text: an alias names the code whose password goes.
  box->setInformativeText(QStringLiteral("접속번호 ") + QString::fromStdString(ticket.address.peerCode()) +
                          QStringLiteral("의 저장 비밀번호를 이 기기에서 삭제할까요? 서버의 비밀번호는 변경하지 않습니다."));
  auto* remove = box->addButton(QStringLiteral("삭제"), QMessageBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("peer-password-remove-confirm"));
  QPalette destructive = remove->palette();
  destructive.setColor(QPalette::ButtonText, savedDevices::kRed);
  remove->setPalette(destructive);
  auto* cancel = box->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("peer-password-remove-cancel"));
  // Return on the untouched box and Escape both choose cancel, so deleting takes a deliberate
  // choice of the other button.
  box->setDefaultButton(qobject_cast<QPushButton*>(cancel));
  box->setEscapeButton(cancel);
  // Qt emits this before the dialog's finished signal. Emptying the stored ticket before calling
  // the model means it is used once: neither the finished handler nor a clear caused by the call
  // can withdraw it afterwards.
  connect(box, &QMessageBox::buttonClicked, this, [this, box, remove](QAbstractButton* clicked) {
    if (confirmation_ != box || !removal_ || !model_) return;
    const PeerPasswordRemoval ticket = *std::exchange(removal_, std::nullopt);
    if (clicked == remove) model_->peerPasswords().removeStoredPassword(ticket);
    else model_->peerPasswords().cancelPasswordRemoval(ticket);
  });
  // Dismissed in any other way: the ticket is withdrawn.
  connect(box, &QDialog::finished, this, [this, box] {
    // A mismatch means closeConfirmation has already let go of this box and deletes it itself.
    if (confirmation_ != box) return;
    confirmation_ = nullptr;
    if (removal_ && model_) model_->peerPasswords().cancelPasswordRemoval(*std::exchange(removal_, std::nullopt));
    box->deleteLater();
  });
  confirmation_ = box;
  // Returns at once without a nested event loop; the answer arrives through the two handlers
  // above.
  box->open();
}

// The pointer is emptied before the box closes, because closing runs the finished handler, which
// must then find that the box is no longer current. The ticket is left untouched, so a caller that
// abandons it has to withdraw it. Deletion is deferred because the box may still be delivering a
// signal.
void PeerPasswordControls::closeConfirmation() {
  if (!confirmation_) return;
  QMessageBox* box = std::exchange(confirmation_, nullptr).data();
  box->close();
  box->deleteLater();
}

}  // namespace velmora
