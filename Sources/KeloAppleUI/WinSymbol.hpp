#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace velmora {

// Line drawings for the named symbols the windows show next to their texts, scaled like a glyph of
// the given size so that they line up with text set in the same size.
struct WinSymbol final {
  WinSymbol() = delete;

  // Draws `name` centred in `box`, about `pixelSize` tall, heavier for a heavier weight. An unknown
  // name draws nothing and returns false.
  static bool paint(QPainter& painter, const QRectF& box, const QString& name, qreal pixelSize,
                    QFont::Weight weight, const QColor& color);
  static bool known(const QString& name);
};

}  // namespace velmora
