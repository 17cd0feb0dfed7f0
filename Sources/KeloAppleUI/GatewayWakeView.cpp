/*
 * Runs a two-step wake request inside one form: the first button captures the typed target, and
 * the confirmation submits that captured copy to the wake model. The widgets take their
 * visibility, texts and enabled state from refresh, which runs after local actions and whenever
 * the viewer model reports a change. Refresh also compares the registration with the snapshot kept
 * from its previous run and, on certain changes, drops the confirmation and cancels the request.
 * The typed target and the confirmed one are separate fields, so the title and the submission name
 * the same device.
 */
#include "KeloAppleUI/GatewayWakeView.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleModels/GatewayWakeModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/FormButtons.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"
#include "KeloMacCore/Engine/Facade/KeloAliasLookup.hpp"

namespace velmora {

GatewayWakeView::GatewayWakeView(ViewerSessionModel& viewer, QWidget* parent)
    : QWidget(parent), viewer_(&viewer), manager_(viewer.wake()) {
  setObjectName(QStringLiteral("gateway-wake-form"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(5);

  request_ = formButton(QStringLiteral("WOL"), "gateway-wake-request", this);
  request_->setToolTip(QStringLiteral("9자리 대상 번호로 서버에 깨우기 대리 요청. 검증된 TLS 연결과 유휴 상태가 필요합니다."));
  request_->setAccessibleDescription(request_->toolTip());
  // The target is frozen here. The question shown and the text submitted both come from this copy,
  // not from what the field holds later.
  connect(request_, &QPushButton::clicked, this, [this] {
    confirmedTarget_ = target_;
    confirm_ = true;
    refresh();
  });
  column->addWidget(request_, 0, Qt::AlignLeft);

  // The confirmation stays inside the form: a window of its own would close the popover it is in.
  auto* box = new QFrame(this);
  box->setObjectName(QStringLiteral("gateway-wake-confirmation"));
  box->setFrameShape(QFrame::StyledPanel);
  confirmation_ = box;
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(10, 10, 10, 10);
  lines->setSpacing(6);
  confirmationTitle_ = WinText::label({}, WinText::body, QFont::DemiBold, Win::ink, true, box);
  confirmationTitle_->setObjectName(QStringLiteral("gateway-wake-confirmation-title"));
  lines->addWidget(confirmationTitle_);
  lines->addWidget(WinText::label(QStringLiteral("서버가 대상 LAN의 주변 장치에 요청합니다. BIOS·전원·네트워크 설정이 "
                                                 "필요하며 전원 켜짐이나 연결 성공을 보장하지 않습니다."),
                                  WinText::caption, QFont::Normal, KeloPalette::muted, true, box));
  auto* answers = new QHBoxLayout;
  auto* send = formButton(QStringLiteral("깨우기 요청"), "gateway-wake-confirm", box);
  auto* cancel = formButton(QStringLiteral("취소"), "gateway-wake-cancel", box);
  connect(send, &QPushButton::clicked, this, &GatewayWakeView::confirm);
  connect(cancel, &QPushButton::clicked, this, &GatewayWakeView::closeConfirmation);
  answers->addWidget(send);
  answers->addWidget(cancel);
  answers->addStretch();
  lines->addLayout(answers);
  column->addWidget(box);

  // Stopping just tells the model; the row itself disappears when a refresh finds the state no
  // longer busy.
  busyRow_ = waitingRow("gateway-wake-busy", "gateway-wake-stop", this, [this] { manager_.cancel(); });
  column->addWidget(busyRow_);

  result_ = WinText::label({}, WinText::caption, QFont::Normal, Win::ink, true, this);
  result_->setObjectName(QStringLiteral("gateway-wake-result"));
  column->addWidget(result_);
  requirement_ = WinText::label(QStringLiteral("WOL: TLS 서버 등록과 유휴 상태가 필요합니다."), WinText::caption,
                                QFont::Normal, KeloPalette::muted, true, this);
  requirement_->setObjectName(QStringLiteral("gateway-wake-requirement"));
  column->addWidget(requirement_);

  // Take the baseline before the first refresh. Compared with the default values instead, a
  // registration that is already ready would count as a change and make the new form cancel the
  // wake model's request.
  last_ = watched();
  connect(&viewer, &ViewerSessionModel::changed, this, &GatewayWakeView::refresh);
  refresh();
}

GatewayWakeView::~GatewayWakeView() = default;

bool GatewayWakeView::confirming() const { return confirm_; }

// Copies the registration fields whose changes can withdraw a request. Once the viewer is
// destroyed the defaults are returned: not ready, no code, input active, not suspended.
GatewayWakeView::Watched GatewayWakeView::watched() const {
  Watched now;
  if (!viewer_) return now;
  const auto& registration = viewer_->registration().state();
  now.gatewayReady = registration.gatewayReady;
  now.accessCode = registration.accessCode;
  now.explicitStopRevision = registration.explicitStopRevision;
  now.localInputActive = registration.localInputActive;
  now.lifecycleSuspended = registration.lifecycleSuspended;
  return now;
}

// Setting the same text again must return early, or a repeated update would close an open
// confirmation and cancel a running request.
void GatewayWakeView::setTarget(const QString& target) {
  if (target == target_) return;
  target_ = target;
  reset();
  refresh();
}

void GatewayWakeView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  reset();
}

// Changes state without redrawing, so refresh can call it without recursing; setTarget has to call
// refresh itself afterwards.
void GatewayWakeView::reset() {
  confirm_ = false;
  confirmedTarget_.clear();
  manager_.cancel();
}

void GatewayWakeView::closeConfirmation() {
  confirm_ = false;
  confirmedTarget_.clear();
  refresh();
}

// Copies the target and closes the confirmation before submitting, so a refresh set off by the
// submission already finds the question gone.
void GatewayWakeView::confirm() {
  const QString captured = confirmedTarget_;
  confirm_ = false;
  confirmedTarget_.clear();
  // The model checks the text again and chooses every result text.
  manager_.submit(captured);
  refresh();
}

void GatewayWakeView::refresh() {
  const Watched now = watched();
  // The first three fields reset on any difference, the last two in one direction: input going
  // from active to inactive, or the lifecycle entering suspension. Input becoming active again, or
  // a resume, leaves the request alone.
  const bool reset = now.gatewayReady != last_.gatewayReady || now.accessCode != last_.accessCode ||
                     now.explicitStopRevision != last_.explicitStopRevision ||
                     (!now.localInputActive && last_.localInputActive) ||
                     (now.lifecycleSuspended && !last_.lifecycleSuspended);
  // Stored before the reset: if cancelling leads back into refresh, the nested run sees equal
  // snapshots and does not reset again.
  last_ = now;
  if (reset) this->reset();

  const auto& state = manager_.state();
  const bool available = manager_.available();
  const auto code = KeloAliasLookup::accessCode(target_.toStdString());
  // A target that does not parse as an access code keeps the button off, and so does the
  // registration's own code. The comparison uses the parsed form, not the text as typed.
  request_->setEnabled(available && !state.busy && code && QString::fromStdString(*code) != now.accessCode);
  confirmationTitle_->setText(confirmedTarget_ + QStringLiteral(" 장치의 깨우기를 요청할까요?"));
  confirmation_->setVisible(confirming());
  busyRow_->setVisible(state.busy);
  result_->setText(state.message);
  result_->setVisible(!state.message.isEmpty());
  requirement_->setVisible(!available);
}

}  // namespace velmora
