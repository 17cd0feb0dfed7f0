/*
 * Draws named symbols as vector shapes, so they need no icon font or image. A table maps each name
 * to a function that draws in a unit square around the origin. WinSymbol::paint looks the name up,
 * moves and scales the painter so that the unit square becomes the wanted size, sets the pen and
 * calls the function. Since the pen is scaled as well, stroke widths are fractions of the symbol
 * size.
 */
#include "KeloAppleUI/WinSymbol.hpp"

#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>
#include <map>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

// Each drawing works in a unit square centred on the origin, y downwards; `pen` is already set.
using Drawing = std::function<void(QPainter&)>;

// The path is left open; an empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
  QPainterPath path;
  bool first = true;
  for (const QPointF& p : points) {
    if (first) path.moveTo(p);
    else path.lineTo(p);
    first = false;
  }
  return path;
}

QPainterPath gear() {
  constexpr int teeth = 8;
  constexpr qreal outer = 0.5, inner = 0.38;
  QPainterPath path;
  for (int i = 0; i < teeth * 4; ++i) {
    // Each tooth: rise, top, fall, gap; a quarter step each.
    qreal angle = (i - 0.5) * 2 * M_PI / (teeth * 4);
    // Points 1 and 2 of each group of four lie on the outer radius and points 0 and 3 on the inner
    // one, 11.25 degrees apart, so the 32 points make eight teeth.
    qreal radius = (i % 4 == 1 || i % 4 == 2) ? outer : inner;
    QPointF p(radius * std::cos(angle), radius * std::sin(angle));
    if (i == 0) path.moveTo(p);
    else path.lineTo(p);
  }
  path.closeSubpath();
  path.addEllipse(QPointF(0, 0), 0.15, 0.15);
  // The odd-even rule keeps the centre circle a hole when the gear is filled.
  path.setFillRule(Qt::OddEvenFill);
  return path;
}

QPainterPath star() {
  QPainterPath path;
  for (int i = 0; i < 10; ++i) {
    qreal angle = -M_PI / 2 + i * M_PI / 5;
    qreal radius = i % 2 == 0 ? 0.5 : 0.22;
    // Tips and notches alternate from the top tip. The lower tips reach only about 0.405 below the
    // centre against 0.5 above it, so the shift of 0.04 evens this out to about -0.46 and 0.445.
    QPointF p(radius * std::cos(angle), radius * std::sin(angle) + 0.04);
    if (i == 0) path.moveTo(p);
    else path.lineTo(p);
  }
  path.closeSubpath();
  return path;
}

QPainterPath lockBody() { return Win::roundedRect(QRectF(-0.34, -0.06, 0.68, 0.52), 0.08); }

QPainterPath lockShackle() {
  QPainterPath shackle;
  shackle.moveTo(-0.22, -0.06);
  shackle.lineTo(-0.22, -0.22);
  // Qt counts angles counter-clockwise from three o'clock, so the sweep of -180 runs from the left
  // leg over the top to (0.22, -0.22). Both legs end at -0.06, the top edge of the body.
  shackle.arcTo(QRectF(-0.22, -0.44, 0.44, 0.44), 180, -180);
  shackle.lineTo(0.22, -0.06);
  return shackle;
}

QPainterPath eye() {
  QPainterPath path;
  path.moveTo(-0.5, 0);
  // A quadratic curve reaches halfway to its control point, so the lids peak at 0.25 above and
  // below the centre.
  path.quadTo(0, -0.5, 0.5, 0);
  path.quadTo(0, 0.5, -0.5, 0);
  path.addEllipse(QPointF(0, 0), 0.13, 0.13);
  return path;
}

void fillWithPen(QPainter& painter, const QPainterPath& path) {
  painter.save();
  painter.setBrush(painter.pen().color());
  painter.drawPath(path);
  painter.restore();
}

const std::map<QString, Drawing>& drawings() {
  // Built on the first call and kept for the life of the program, so iterators into it stay valid.
  static const std::map<QString, Drawing> table = {
      {"arrow.up.forward.square",
       [](QPainter& p) {
         p.drawPath(Win::roundedRect(QRectF(-0.45, -0.45, 0.9, 0.9), 0.2));
         p.drawLine(QPointF(-0.14, 0.14), QPointF(0.16, -0.16));
         p.drawPath(polyline({{-0.07, -0.16}, {0.16, -0.16}, {0.16, 0.07}}));
       }},
      {"clock",
       [](QPainter& p) {
         p.drawEllipse(QPointF(0, 0), 0.46, 0.46);
         p.drawPath(polyline({{0, -0.28}, {0, 0}, {0.2, 0.1}}));
       }},
      {"star", [](QPainter& p) { p.drawPath(star()); }},
      {"star.fill", [](QPainter& p) { fillWithPen(p, star()); }},
      {"mappin.and.ellipse",
       [](QPainter& p) {
         p.drawEllipse(QPointF(0, -0.24), 0.2, 0.2);
         p.drawLine(QPointF(0, -0.04), QPointF(0, 0.3));
         // The ground ellipse, open where the needle meets it.
         p.drawArc(QRectF(-0.48, 0.2, 0.96, 0.26), 100 * 16, 340 * 16);
       }},
      {"gearshape", [](QPainter& p) { p.drawPath(gear()); }},
      {"gearshape.fill", [](QPainter& p) { fillWithPen(p, gear()); }},
      {"v.square",
       [](QPainter& p) {
         p.drawPath(Win::roundedRect(QRectF(-0.45, -0.45, 0.9, 0.9), 0.2));
         p.drawPath(polyline({{-0.18, -0.2}, {0, 0.2}, {0.18, -0.2}}));
       }},
      {"arrow.right",
       [](QPainter& p) {
         p.drawLine(QPointF(-0.42, 0), QPointF(0.42, 0));
         p.drawPath(polyline({{0.06, -0.36}, {0.42, 0}, {0.06, 0.36}}));
       }},
      {"wifi",
       [](QPainter& p) {
         const QPointF origin(0, 0.34);
         for (qreal radius : {0.24, 0.48, 0.72}) {
           // drawArc takes sixteenths of a degree. Each arc spans 48 to 132 degrees, centred on
           // straight up, and shares the dot's centre.
           p.drawArc(QRectF(origin.x() - radius, origin.y() - radius, 2 * radius, 2 * radius), 48 * 16, 84 * 16);
         }
         fillWithPen(p, [&] {
           QPainterPath dot;
           dot.addEllipse(origin, 0.07, 0.07);
           return dot;
         }());
       }},
      {"doc.on.doc",
       [](QPainter& p) {
         const QRectF front(-0.16, -0.26, 0.6, 0.74);
         p.save();
         QPainterPath outside;
         outside.addRect(QRectF(-1, -1, 2, 2));
         QPainterPath hole;
         hole.addRect(front.adjusted(-0.1, -0.1, 0.1, 0.1));
         // Clips away the front sheet plus a 0.1 margin, so the back sheet stops short of it and
         // the two outlines do not cross. The clip has to be restored before the front sheet is
         // drawn, or that sheet would be hidden.
         p.setClipPath(outside.subtracted(hole));
         p.drawPath(Win::roundedRect(QRectF(-0.44, -0.48, 0.6, 0.74), 0.1));
         p.restore();
         p.drawPath(Win::roundedRect(front, 0.1));
       }},
      {"desktopcomputer",
       [](QPainter& p) {
         p.drawPath(Win::roundedRect(QRectF(-0.5, -0.42, 1.0, 0.64), 0.08));
         p.drawLine(QPointF(0, 0.22), QPointF(0, 0.4));
         p.drawLine(QPointF(-0.2, 0.42), QPointF(0.2, 0.42));
       }},
      {"lock",
       [](QPainter& p) {
         p.drawPath(lockBody());
         p.drawPath(lockShackle());
       }},
      {"arrow.clockwise",
       [](QPainter& p) {
         QPainterPath arc;
         const QRectF circle(-0.4, -0.36, 0.8, 0.8);
         // Moves to the start of the arc first; without it arcTo would add a line from the origin.
         // The sweep runs counter-clockwise from the top to 30 degrees, and the gap is left beside
         // the arrowhead at the top.
         arc.arcMoveTo(circle, 90);
         arc.arcTo(circle, 90, 300);
         p.drawPath(arc);
         p.drawPath(polyline({{-0.1, -0.5}, {0.06, -0.36}, {-0.1, -0.22}}));
       }},
      {"chevron.down", [](QPainter& p) { p.drawPath(polyline({{-0.4, -0.18}, {0, 0.2}, {0.4, -0.18}})); }},
      {"network",
       [](QPainter& p) {
         p.drawEllipse(QPointF(0, 0), 0.46, 0.46);
         p.drawEllipse(QPointF(0, 0), 0.2, 0.46);
         p.drawLine(QPointF(-0.46, 0), QPointF(0.46, 0));
         // At 0.22 from the centre the circle is about 0.404 wide to each side, so these lines end
         // just inside it.
         p.drawLine(QPointF(-0.39, -0.22), QPointF(0.39, -0.22));
         p.drawLine(QPointF(-0.39, 0.22), QPointF(0.39, 0.22));
       }},
      {"lock.fill",
       [](QPainter& p) {
         fillWithPen(p, lockBody());
         p.drawPath(lockShackle());
       }},
      {"exclamationmark",
       [](QPainter& p) {
         p.drawLine(QPointF(0, -0.42), QPointF(0, 0.16));
         fillWithPen(p, [] {
           QPainterPath dot;
           dot.addEllipse(QPointF(0, 0.4), 0.05, 0.05);
           return dot;
         }());
       }},
      {"power",
       [](QPainter& p) {
         QPainterPath arc;
         const QRectF circle(-0.4, -0.36, 0.8, 0.8);
         arc.arcMoveTo(circle, 60);
         arc.arcTo(circle, 60, 300);
         p.drawPath(arc);
         p.drawLine(QPointF(0, -0.48), QPointF(0, 0.02));
       }},
      {"checkmark", [](QPainter& p) { p.drawPath(polyline({{-0.4, 0.02}, {-0.12, 0.3}, {0.42, -0.3}})); }},
      {"chevron.compact.down", [](QPainter& p) { p.drawPath(polyline({{-0.45, -0.1}, {0, 0.12}, {0.45, -0.1}})); }},
      {"eye", [](QPainter& p) { p.drawPath(eye()); }},
      {"eye.slash",
       [](QPainter& p) {
         p.drawPath(eye());
         p.drawLine(QPointF(-0.42, -0.42), QPointF(0.42, 0.42));
       }},
  };
  return table;
}

qreal strokeFor(QFont::Weight weight) {
  if (weight >= QFont::Bold) return 0.12;
  if (weight >= QFont::DemiBold) return 0.1;
  return 0.08;
}

}  // namespace

// Asks the same table as paint, so a name is known exactly when paint would draw it and return
// true.
bool WinSymbol::known(const QString& name) { return drawings().contains(name); }

bool WinSymbol::paint(QPainter& painter, const QRectF& box, const QString& name, qreal pixelSize,
                      QFont::Weight weight, const QColor& color) {
  auto found = drawings().find(name);
  // An unknown name leaves the painter untouched and draws nothing; the caller can tell from the
  // result.
  if (found == drawings().end()) return false;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The move must come before the scale, because the centre is in the caller's units. Only the
  // centre of the box matters: pixelSize alone sets the size, and nothing is clipped to the box.
  painter.translate(box.center());
  painter.scale(pixelSize, pixelSize);
  QPen pen(color, strokeFor(weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  found->second(painter);
  painter.restore();
  return true;
}

}  // namespace velmora
