/*
 * Paints the dotted ground and the round emblem of the viewer pages entirely from code, with no
 * stored images. The ground's static paint can draw into a rectangle of another painter, and the
 * widget's own paint event goes through it too. The emblem is layered from the outside in, so each
 * later circle covers the middle of the one before it.
 */
#include "KeloAppleUI/WinViewerBackdrop.hpp"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

namespace {

QColor withAlpha(QColor colour, qreal alpha) {
  colour.setAlphaF(static_cast<float>(alpha));
  return colour;
}

}  // namespace

WinViewerBackdrop::WinViewerBackdrop(QWidget* parent) : QWidget(parent) {
  // Qt does not clear the widget before an opaque paint event, so paint has to cover the whole
  // rectangle; its gradient fill does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void WinViewerBackdrop::paint(QPainter& painter, const QRectF& rect) {
  QLinearGradient ground(rect.topLeft(), rect.bottomLeft());
  ground.setColorAt(0, QColor(13, 18, 28));
  ground.setColorAt(1, QColor(10, 14, 22));
  painter.fillRect(rect, ground);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(Win::primary, 0.10));
  int row = 0;
  for (qreal y = 0; y < rect.height(); y += kSpacing, ++row) {
    // Odd rows start half a step in: dots at 0, 22, 44 in one row and at 11, 33, 55 in the next.
    for (qreal x = (row % 2 == 0) ? 0 : kSpacing / 2; x < rect.width(); x += kSpacing)
      painter.drawEllipse(QRectF(rect.left() + x, rect.top() + y, kDot, kDot));
  }
  painter.restore();
}

void WinViewerBackdrop::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect());
}

WinLockBadge::WinLockBadge(QString symbol, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
  setFixedSize(kSize, kSize);
  setAttribute(Qt::WA_TranslucentBackground);
}

void WinLockBadge::setSymbol(const QString& symbol) {
  if (symbol_ == symbol) return;
  symbol_ = symbol;
  update();
}

void WinLockBadge::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  auto circle = [&](qreal diameter) { return QRectF(centre.x() - diameter / 2, centre.y() - diameter / 2, diameter, diameter); };

  p.setPen(QPen(withAlpha(Win::primary, 0.12), 1));
  p.setBrush(Qt::NoBrush);
  // With its pen 1 wide, a ring of 189 reaches exactly the edges of the 190 square.
  p.drawEllipse(circle(189));
  p.setPen(Qt::NoPen);
  p.setBrush(withAlpha(Win::primary, 0.08));
  p.drawEllipse(circle(150));

  // The emblem's glow: the accent fading out over 18 points around it.
  constexpr qreal emblem = 118, glow = 18;
  QRadialGradient shadow(centre, emblem / 2 + glow);
  // The stop is a fraction of the glow's radius: 59 / 77 is about 0.766, less 0.02 gives 0.746.
  // The fade therefore begins just under the emblem's edge, and the face drawn later hides the
  // part inside it.
  shadow.setColorAt(emblem / 2 / (emblem / 2 + glow) - 0.02, withAlpha(Win::primary, 0.5));
  shadow.setColorAt(1, withAlpha(Win::primary, 0));
  p.setBrush(shadow);
  p.drawEllipse(circle(emblem + 2 * glow));

  const QRectF face = circle(emblem);
  QLinearGradient fill(face.topLeft(), face.bottomLeft());
  fill.setColorAt(0, QColor(248, 76, 72));
  fill.setColorAt(1, QColor(196, 30, 40));
  p.setBrush(fill);
  p.drawEllipse(face);

  WinSymbol::paint(p, face, symbol_, 42, QFont::Bold, Qt::white);
}

}  // namespace velmora
