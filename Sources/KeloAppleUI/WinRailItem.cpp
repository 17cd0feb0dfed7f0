/*
 * Paints a rail entry in one of three looks: plain, hovered or active. Hover and active share the
 * lit text colour, while the border, the stronger fill and the indicator bar belong to the active
 * entry alone.
 */
#include "KeloAppleUI/WinRailItem.hpp"

#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

WinRailItem::WinRailItem(const QString& title, const QString& symbol, bool active, std::function<void()> action,
                         QWidget* parent)
    : WinPlainButton(title, std::move(action), parent), symbol_(symbol), active_(active) {
  setFixedSize(kWidth, kHeight);
}

void WinRailItem::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  update();
}

void WinRailItem::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fadeIfDisabled(painter);
  const bool lit = active_ || hovered();
  if (lit) {
    // A transparent stroke makes paintRoundedBox skip the outline, so a hovered entry gets only a
    // fill.
    Win::paintRoundedBox(painter, rect(), kCornerRadius, active_ ? Win::primarySoft : Win::primaryBg,
                         active_ ? Win::pcardBorder : Qt::transparent);
  }
  const QColor colour = lit ? Win::primary : Win::ink;
  // Symbol over title, 6 apart, the pair centred in the item.
  const QFont titleFont = Win::font(12, QFont::Bold);
  const QFontMetricsF metrics(titleFont);
  const qreal symbol = symbolSize();
  const qreal stack = symbol + 6 + metrics.height();
  // With a title 18 high, an active entry stacks 24 + 6 + 18 = 48 and starts at (70 - 48) / 2 =
  // 11; at symbol size 21 it starts at 12.5.
  const qreal top = (height() - stack) / 2;
  WinSymbol::paint(painter, QRectF(0, top, width(), symbol), symbol_, symbol, QFont::DemiBold, colour);
  painter.setFont(titleFont);
  painter.setPen(colour);
  painter.drawText(QRectF(0, top + symbol + 6, width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop, text());
  if (active_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(Win::primary);
    painter.drawPath(Win::roundedRect(kIndicator, 2));
  }
}

}  // namespace velmora
