/*
 * Draws a radio choice and works out its size from the same constants and font. Clicks run the
 * action passed to the base class and leave the selection alone; it changes only through
 * setSelected.
 */
#include "KeloAppleUI/WinRadio.hpp"

#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

// Shared by sizeHint and paintEvent, so the measured width fits the painted title.
QFont titleFont() { return Win::font(13); }

}  // namespace

WinRadio::WinRadio(const QString& title, bool selected, std::function<void()> action, QWidget* parent)
    : WinPlainButton(title, std::move(action), parent), selected_(selected) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void WinRadio::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

QPointF WinRadio::markerCenter() const { return {kPadding + kMarker / 2.0, height() / 2.0}; }

QSize WinRadio::sizeHint() const {
  const QFontMetricsF metrics(titleFont());
  const qreal content = std::max<qreal>(kMarker, metrics.height());
  // Rounded up so that the title is not cut: a title 40.3 wide gives 4 + 14 + 8 + 40.3 + 4 = 70.3,
  // hence 71.
  return {qCeil(kPadding + kMarker + kSpacing + metrics.horizontalAdvance(text()) + kPadding),
          qCeil(kPadding + content + kPadding)};
}

void WinRadio::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fadeIfDisabled(painter);
  const bool lit = selected_ || hovered();
  const QPointF center = markerCenter();
  // A 2-wide ring inside the 14 by 14 frame.
  painter.setPen(QPen(lit ? Win::primary : Win::border, 2));
  painter.setBrush(Qt::NoBrush);
  // The radius of 6 with a 2-wide pen covers 5 to 7 from the centre, which leaves a 1-wide gap
  // around the dot of radius 4.
  painter.drawEllipse(center, kMarker / 2.0 - 1, kMarker / 2.0 - 1);
  if (selected_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Win::primary);
    painter.drawEllipse(center, kDot / 2.0, kDot / 2.0);
  }
  painter.setFont(titleFont());
  painter.setPen(lit ? Win::ink : Win::muted);
  const qreal left = kPadding + kMarker + kSpacing;
  painter.drawText(QRectF(left, 0, width() - left, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace velmora
