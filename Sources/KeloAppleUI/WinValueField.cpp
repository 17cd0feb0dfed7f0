/*
 * Paints one line of text between a symbol and an optional trailing mark, and lets the user select
 * and copy it as a whole. setValue stores the text and colours and asks for a repaint; painting
 * then measures the mark, gives the text what is left of the width and elides it to fit. Selection
 * is a single flag, set by mouse or keyboard and cleared by a different text or lost focus.
 * Copying takes the stored text, not the shortened one.
 */
#include "KeloAppleUI/WinValueField.hpp"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

namespace {

QFont valueFont() { return Win::font(17, QFont::Bold); }
QFont trailingFont() { return Win::font(14, QFont::Bold); }

}  // namespace

WinValueField::WinValueField(const QString& symbol, const QString& text, const QColor& color, const QColor& border,
                             std::optional<QString> trailing, QWidget* parent)
    : QWidget(parent), symbol_(symbol) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::ClickFocus);
  setCursor(Qt::IBeamCursor);
  setValue(text, color, border, std::move(trailing));
}

void WinValueField::setValue(const QString& text, const QColor& color, const QColor& border,
                             std::optional<QString> trailing) {
  // Setting the same text again, perhaps with new colours, keeps the selection; only a different
  // text drops it.
  if (text != text_) selected_ = false;
  text_ = text;
  color_ = color;
  border_ = border;
  trailing_ = std::move(trailing);
  setAccessibleName(text_);
  // Both size hints depend on the text or the mark, so the parent layout has to ask for them
  // again.
  updateGeometry();
  update();
}

qreal WinValueField::trailingWidth() const {
  return trailing_ ? QFontMetricsF(trailingFont()).horizontalAdvance(*trailing_) : 0;
}

QRectF WinValueField::textRect() const {
  const qreal left = kLeadingPadding + kSymbolWidth + kSpacing;
  // At width 300 with no mark the text area runs from 60 to 286; a mark 14 wide moves its right
  // end to 258.
  qreal right = width() - kTrailingPadding - trailingWidth();
  // The flexible gap keeps at least its minimum; a present trailing mark is one more child apart.
  right -= kMinimumGap + (trailing_ ? kSpacing : 0);
  // A row narrower than its fixed parts gives an empty area instead of a negative width.
  return QRectF(left, 0, std::max<qreal>(0, right - left), height());
}

QString WinValueField::shownText() const {
  return QFontMetrics(valueFont()).elidedText(text_, Qt::ElideRight, qFloor(textRect().width()));
}

QSize WinValueField::sizeHint() const {
  const qreal textWidth = QFontMetricsF(valueFont()).horizontalAdvance(text_);
  const qreal trailing = trailing_ ? kSpacing + trailingWidth() : 0;
  return {qCeil(kLeadingPadding + kSymbolWidth + kSpacing + textWidth + kMinimumGap + trailing + kTrailingPadding),
          kHeight};
}

// Leaves the text out because it can be elided: without a mark the width is 16 + 30 + 14 + 4 + 10
// = 74.
QSize WinValueField::minimumSizeHint() const {
  const qreal trailing = trailing_ ? kSpacing + trailingWidth() : 0;
  return {qCeil(kLeadingPadding + kSymbolWidth + kSpacing + kMinimumGap + trailing + kTrailingPadding), kHeight};
}

void WinValueField::copy() const {
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text_);
}

void WinValueField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  Win::paintRoundedBox(painter, rect(), kCornerRadius, Win::surface, border_);
  WinSymbol::paint(painter, QRectF(kLeadingPadding, 0, kSymbolWidth, height()), symbol_, 18, QFont::DemiBold,
                   color_);
  const QRectF textArea = textRect();
  const QString shown = shownText();
  painter.setFont(valueFont());
  if (selected_ && !shown.isEmpty()) {
    const QFontMetricsF metrics(valueFont());
    // The highlight is measured on the shown text, so it ends at the ellipsis when the text is
    // cut.
    QRectF highlight(textArea.left(), (height() - metrics.height()) / 2, metrics.horizontalAdvance(shown),
                     metrics.height());
    painter.fillRect(highlight, QColor(Win::blue.red(), Win::blue.green(), Win::blue.blue(), 110));
  }
  painter.setPen(color_);
  painter.drawText(textArea, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
  if (trailing_) {
    painter.setFont(trailingFont());
    painter.setPen(Win::success);
    QRectF trailingArea(width() - kTrailingPadding - trailingWidth(), 0, trailingWidth() + 1, height());
    painter.drawText(trailingArea, Qt::AlignVCenter | Qt::AlignLeft, *trailing_);
  }
}

void WinValueField::mousePressEvent(QMouseEvent* event) {
  selected_ = !text_.isEmpty();
  update();
  QWidget::mousePressEvent(event);
}

void WinValueField::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy) || event->matches(QKeySequence::SelectAll)) {
    // Copying needs no selection and leaves the flag as it was.
    if (event->matches(QKeySequence::Copy)) copy();
    else selected_ = !text_.isEmpty();
    update();
    return;
  }
  QWidget::keyPressEvent(event);
}

void WinValueField::focusOutEvent(QFocusEvent* event) {
  // Opening the context menu moves the focus with PopupFocusReason, so the highlight stays while
  // the menu is up.
  if (event->reason() != Qt::PopupFocusReason) {
    selected_ = false;
    update();
  }
  QWidget::focusOutEvent(event);
}

void WinValueField::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  menu.addAction(tr("복사"), this, &WinValueField::copy)->setEnabled(!text_.isEmpty());
  menu.exec(event->globalPos());
}

}  // namespace velmora
