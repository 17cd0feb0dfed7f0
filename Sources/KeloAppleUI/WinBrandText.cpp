/*
 * Measures and paints a two-part name as one line of text. Size hint and painting use the same
 * bold font, so the fixed-size widget fits what is drawn.
 */
#include "KeloAppleUI/WinBrandText.hpp"

#include <QCoreApplication>
#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

WinBrandText::WinBrandText(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(first() + second());
}

QString WinBrandText::first() { return QCoreApplication::translate("WinBrandText", "Velmora "); }
QString WinBrandText::second() { return QCoreApplication::translate("WinBrandText", "Kelo"); }

QSize WinBrandText::sizeHint() const {
  const QFontMetricsF metrics(Win::font(size_, QFont::Bold));
  // Rounded up, with one pixel to spare, so the last glyph is not cut off.
  return {qCeil(metrics.horizontalAdvance(first() + second())) + 1, qCeil(metrics.height())};
}

void WinBrandText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  const QFont font = Win::font(size_, QFont::Bold);
  painter.setFont(font);
  const QFontMetricsF metrics(font);
  // Centres the line vertically: with height 30, line height 20 and ascent 15, the baseline is at
  // 20.
  const qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
  painter.setPen(Win::ink);
  painter.drawText(QPointF(0, baseline), first());
  painter.setPen(Win::primary);
  // The advance includes the trailing space of the first part, which forms the gap.
  painter.drawText(QPointF(metrics.horizontalAdvance(first()), baseline), second());
}

}  // namespace velmora
