/*
 * Presents the incoming clipboard model as a status line, two action buttons and a busy bar.
 * Presses go straight to the model, and nothing is decided here: refresh reads back the message,
 * what is currently allowed and whether work is running. It runs once at construction, then on the
 * model's change signal or when called from outside.
 */
#include "KeloAppleUI/IncomingClipboardView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

IncomingClipboardView::IncomingClipboardView(IncomingClipboardModel& model, QWidget* parent)
    : QGroupBox(QStringLiteral("수신 연결의 텍스트·이미지 클립보드"), parent), model_(&model) {
  setObjectName(QStringLiteral("incoming-clipboard"));
  setFont(Win::font(WinText::body, QFont::DemiBold));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);

  message_ = WinText::label({}, WinText::caption, QFont::Normal, Win::muted, true, this);
  message_->setObjectName(QStringLiteral("incoming-clipboard-message"));
  column->addWidget(message_);

  auto* row = new QHBoxLayout;
  auto button = [this](const QString& title, const char* name) {
    auto* b = new QPushButton(title, this);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    return b;
  };
  send_ = button(QStringLiteral("컴퓨터 클립보드 보내기"), "incoming-clipboard-send");
  apply_ = button(QStringLiteral("수신 클립보드 적용"), "incoming-clipboard-apply");
  connect(send_, &QPushButton::clicked, this, [this] {
    // The pointer turns null when the model is destroyed, after which a press does nothing.
    if (model_) model_->sendFromClipboard();
  });
  connect(apply_, &QPushButton::clicked, this, [this] {
    if (model_) model_->applyReceived();
  });
  busy_ = new QProgressBar(this);
  busy_->setObjectName(QStringLiteral("incoming-clipboard-busy"));
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setFixedSize(48, 6);
  row->addWidget(send_, 0, Qt::AlignVCenter);
  row->addWidget(apply_, 0, Qt::AlignVCenter);
  row->addWidget(busy_, 0, Qt::AlignVCenter);
  row->addStretch();
  column->addLayout(row);

  column->addWidget(WinText::label(
      QStringLiteral("텍스트 100KiB·PNG 5MiB. 내용은 자동으로 읽거나 적용하지 않으며 파일 클립보드는 별도 기능입니다."),
      WinText::caption, QFont::Normal, Win::muted, true, this));

  connect(&model, &IncomingClipboardModel::changed, this, &IncomingClipboardView::refresh);
  // The signal reports later changes, so the initial state has to be read here.
  refresh();
}

// Tests the bar's own hidden flag, not isVisible, so the answer is right even while the
// surrounding page is off screen.
bool IncomingClipboardView::busyShown() const { return !busy_->isHidden(); }

void IncomingClipboardView::refresh() {
  // Without a model the last texts and button states simply remain.
  if (!model_) return;
  const auto& state = model_->state();
  if (message_->text() != state.message) message_->setText(state.message);
  send_->setEnabled(model_->canSend());
  apply_->setEnabled(model_->canApply());
  busy_->setVisible(state.busy());
}

}  // namespace velmora
