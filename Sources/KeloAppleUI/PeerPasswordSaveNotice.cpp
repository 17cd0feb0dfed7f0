/*
 * Shows a closable note over the parent widget while the coordinator's current message is a save
 * failure the user has not closed. The coordinator's change signal and the close button both lead
 * to refresh(), which weighs the message against the failure texts and the dismissed text, then
 * hides the note or shows and places it. An event filter on the parent places it again as the
 * parent changes.
 */
#include "KeloAppleUI/PeerPasswordSaveNotice.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include <algorithm>

#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

constexpr int kMaxWidth = 560;
constexpr int kSideMargin = 24;
// Above the pages' footer bar, clear of the session's bottom edge.
constexpr int kBottomMargin = 56;

}  // namespace

PeerPasswordSaveNotice::PeerPasswordSaveNotice(PeerPasswordActions& passwords, QWidget* parent)
    : QWidget(parent), passwords_(&passwords) {
  setObjectName(QStringLiteral("viewer-password-save-notice"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 10, 10, 10);
  row->setSpacing(12);
  text_ = WinText::label({}, WinText::callout, QFont::Normal, Win::ink, true, this);
  text_->setObjectName(QStringLiteral("viewer-password-save-message"));
  row->addWidget(text_, 1);
  auto* close = WinButton::labelled(QStringLiteral("닫기"), false, 12, {64, 30}, this);
  close->setObjectName(QStringLiteral("viewer-password-save-close"));
  connect(close, &QAbstractButton::clicked, this, [this] {
    // Keeps the text rather than a flag, so further change signals carrying the same message do
    // not reopen the note.
    dismissed_ = text_->text();
    refresh();
  });
  row->addWidget(close, 0, Qt::AlignVCenter);
  // The parent is used unchecked here, so it must not be null.
  parent->installEventFilter(this);
  connect(&passwords, &PeerPasswordActions::changed, this, &PeerPasswordSaveNotice::refresh);
  // Picks up a failure already present before the signal was connected.
  refresh();
}

// Failures are recognised by exact text, so a new failure text must be added here to be shown.
bool PeerPasswordSaveNotice::isSaveFailure(std::string_view message) {
  return message == credentialFailureMessage(PeerCredentialFailure::unavailable) ||
         message == credentialFailureMessage(PeerCredentialFailure::invalid) ||
         message == PeerPasswordCoordinator::notKeptText || message == PeerPasswordCoordinator::tooLateText ||
         message == PeerPasswordCoordinator::expiredText;
}

void PeerPasswordSaveNotice::refresh() {
  const std::string message = passwords_ ? passwords_->coordinator().state().message : std::string();
  const QString text = QString::fromStdString(message);
  // A closed note stays closed for its text; the next failure is told again.
  if (text != dismissed_ && !dismissed_.isEmpty() && !isSaveFailure(message)) dismissed_.clear();
  // Close a failure, let a message that is no failure come, and the same failure shows again,
  // because the line above forgot it.
  const bool shown = isSaveFailure(message) && text != dismissed_;
  if (shown) text_->setText(text);
  setVisible(shown);
  if (shown) place();
}

void PeerPasswordSaveNotice::place() {
  QWidget* parent = parentWidget();
  if (!parent) return;
  // A parent 1000 wide gives min(560, 952) = 560 at x 220; one 500 wide gives 452 at x 24.
  const int width = std::min(kMaxWidth, parent->width() - 2 * kSideMargin);
  // The text wraps, so the height follows from the width just chosen.
  const int height = layout()->hasHeightForWidth() ? layout()->heightForWidth(width) : sizeHint().height();
  setGeometry((parent->width() - width) / 2, parent->height() - height - kBottomMargin, width, height);
  // A child added later is stacked on top, hence the raise with each placement.
  raise();
}

bool PeerPasswordSaveNotice::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded) &&
      isVisible()) {
    place();
  }
  return QWidget::eventFilter(watched, event);
}

void PeerPasswordSaveNotice::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  Win::paintRoundedBox(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, QColor(20, 26, 36, 240), Win::amber);
}

}  // namespace velmora
