/*
 * Implements the shared look: code formatting, the font, the smooth rounded box and the dark
 * palette. paintRoundedBox builds its fill and its outline with roundedRect, which places one
 * corner table at all four corners of the rectangle.
 */
#include "KeloAppleUI/WinStyle.hpp"

#include <unicode/uchar.h>

#include <QPainter>

#include <algorithm>

namespace velmora {

namespace {

// One smooth corner, as (distance back along the incoming side, distance along the outgoing side)
// in units of the radius: a line end, then cubic segments given as (control, control, end).
constexpr qreal kCornerReach = 1.52866483;
// For a straight step only u and v are read; the control values are left at zero.
struct CornerStep {
  bool curve;
  qreal c1u, c1v, c2u, c2v, u, v;
};
// The steps mirror each other with u and v swapped, so the corner looks the same from either side.
// The first step starts from (kCornerReach, 0), which roundedRect must have reached before it
// walks the table.
constexpr CornerStep kCorner[] = {
    {true, 1.08849323, 0.0, 0.86840689, 0.02229018, 0.66993427, 0.06549600},
    {false, 0, 0, 0, 0, 0.63149399, 0.07491100},
    {true, 0.37282392, 0.16905899, 0.16905899, 0.37282392, 0.07491100, 0.63149399},
    {false, 0, 0, 0, 0, 0.06549600, 0.66993427},
    {true, 0.02229018, 0.86840689, 0.0, 1.08849323, 0.0, kCornerReach},
};

}  // namespace

QString Win::spacedCode(const QString& code) {
  QList<uint> digits;
  for (uint scalar : code.toUcs4()) {
    // Any character with a Unicode numeric type counts, not just 0 to 9, and it is kept as
    // written. Working on whole code points keeps digits outside the basic plane in one piece.
    if (u_getIntPropertyValue(static_cast<UChar32>(scalar), UCHAR_NUMERIC_TYPE) != U_NT_NONE) {
      digits.append(scalar);
    }
  }
  // "123-456789" holds nine and becomes "123 456 789"; "1234-5678" holds eight and comes back with
  // its dash.
  if (digits.size() != 9) return code;
  QString spaced;
  for (qsizetype i = 0; i < digits.size(); ++i) {
    if (i == 3 || i == 6) spaced += QLatin1Char(' ');
    char32_t scalar = digits[i];
    spaced += QString::fromUcs4(&scalar, 1);
  }
  return spaced;
}

const QString& Win::fontFamily() {
  static const QString family = QStringLiteral("Noto Sans CJK KR");
  return family;
}

QFont Win::font(qreal pixelSize, QFont::Weight weight) {
  QFont font(fontFamily());
  // QFont accepts only pixel sizes above zero, so 0.4, which rounds to 0, becomes 1.
  font.setPixelSize(std::max(1, qRound(pixelSize)));
  font.setWeight(weight);
  return font;
}

QPainterPath Win::roundedRect(const QRectF& rect, qreal radius) {
  QPainterPath path;
  if (rect.isEmpty()) return path;
  // A corner uses kCornerReach times the radius of each side it touches, and two corners share a
  // side. A 20 by 20 box therefore allows at most 10 / 1.52866483, about 6.54, and a requested
  // radius of 10 shrinks to that.
  qreal r = std::min(radius, std::min(rect.width(), rect.height()) / 2 / kCornerReach);
  if (r <= 0) {
    path.addRect(rect);
    return path;
  }
  // Corners clockwise from the top right; `back` points along the side that arrives at the
  // corner, `on` along the side that leaves it.
  struct Corner {
    QPointF at, back, on;
  };
  const Corner corners[] = {
      {rect.topRight(), {-1, 0}, {0, 1}},
      {rect.bottomRight(), {0, -1}, {-1, 0}},
      {rect.bottomLeft(), {1, 0}, {0, -1}},
      {rect.topLeft(), {0, 1}, {1, 0}},
  };
  // Turns table units into a position. For the top right corner of a 100 by 100 box at the origin
  // with radius 10, (kCornerReach, 0) is about (84.7, 0) and (0, kCornerReach) about (100, 15.3).
  auto point = [r](const Corner& c, qreal u, qreal v) { return c.at + c.back * (u * r) + c.on * (v * r); };
  // Starts where the top left corner ends, so the first lineTo below draws the top side and the
  // last corner arrives back at this point.
  path.moveTo(point(corners[3], 0, kCornerReach));
  for (const Corner& corner : corners) {
    path.lineTo(point(corner, kCornerReach, 0));
    for (const CornerStep& step : kCorner) {
      if (step.curve) {
        path.cubicTo(point(corner, step.c1u, step.c1v), point(corner, step.c2u, step.c2v),
                     point(corner, step.u, step.v));
      } else {
        path.lineTo(point(corner, step.u, step.v));
      }
    }
  }
  path.closeSubpath();
  return path;
}

void Win::paintRoundedBox(QPainter& painter, const QRectF& rect, qreal radius, const QBrush& fill,
                          const QColor& stroke) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawPath(roundedRect(rect, radius));
  if (stroke.alpha() > 0) {
    // Half a pixel in, so the whole line lies inside the box and is not clipped at the widget edge.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(stroke, 1));
    // The radius shrinks by the same half pixel as the box, so the outline follows the curve of
    // the fill.
    painter.drawPath(roundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), std::max<qreal>(0, radius - 0.5)));
  }
  painter.restore();
}

QPalette Win::darkPalette() {
  QPalette palette;
  // Both groups get the same colours, so the widgets look the same when their window loses focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::Window, appBg);
    palette.setColor(group, QPalette::WindowText, ink);
    palette.setColor(group, QPalette::Base, surface);
    palette.setColor(group, QPalette::AlternateBase, surfaceAlt);
    palette.setColor(group, QPalette::Text, ink);
    palette.setColor(group, QPalette::PlaceholderText, muted);
    palette.setColor(group, QPalette::Button, surface);
    palette.setColor(group, QPalette::ButtonText, ink);
    palette.setColor(group, QPalette::BrightText, Qt::white);
    palette.setColor(group, QPalette::Highlight, primary);
    palette.setColor(group, QPalette::HighlightedText, Qt::white);
    palette.setColor(group, QPalette::Link, primary);
    palette.setColor(group, QPalette::ToolTipBase, surfaceAlt);
    palette.setColor(group, QPalette::ToolTipText, ink);
    palette.setColor(group, QPalette::Light, track);
    palette.setColor(group, QPalette::Midlight, border);
    palette.setColor(group, QPalette::Mid, divider);
    palette.setColor(group, QPalette::Dark, appBg);
    palette.setColor(group, QPalette::Shadow, Qt::black);
  }
  // Only the roles set from here on are chosen for the disabled group; the others keep what the
  // default palette holds.
  palette.setColor(QPalette::Disabled, QPalette::Window, appBg);
  palette.setColor(QPalette::Disabled, QPalette::Base, surfaceAlt);
  palette.setColor(QPalette::Disabled, QPalette::Button, surfaceAlt);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText}) {
    palette.setColor(QPalette::Disabled, role, muted);
  }
  palette.setColor(QPalette::Disabled, QPalette::Highlight, border);
  palette.setColor(QPalette::Disabled, QPalette::HighlightedText, muted);
  return palette;
}

}  // namespace velmora
