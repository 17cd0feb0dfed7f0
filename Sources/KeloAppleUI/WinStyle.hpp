#pragma once

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>
#include <QString>

class QPainter;

namespace velmora {

// The dark look every window of the application draws with: the named colours, the fonts and the
// smooth rounded rectangle the components share.
struct Win final {
  Win() = delete;

  static constexpr QColor appBg{11, 15, 23};
  static constexpr QColor surface{20, 26, 36};
  static constexpr QColor surfaceAlt{26, 33, 45};
  static constexpr QColor border{42, 50, 64};
  static constexpr QColor divider{32, 40, 52};
  static constexpr QColor ink{231, 237, 245};
  static constexpr QColor muted{142, 154, 172};
  static constexpr QColor primary{240, 68, 73};
  static constexpr QColor primaryHover{225, 29, 72};
  static constexpr QColor primarySoft{58, 30, 35};
  static constexpr QColor primaryBg{38, 24, 29};
  static constexpr QColor success{45, 206, 110};
  static constexpr QColor blue{74, 128, 240};
  static constexpr QColor amber{251, 191, 36};
  static constexpr QColor cardTop{24, 31, 43};
  static constexpr QColor cardBot{18, 24, 33};
  static constexpr QColor pcardTop{44, 26, 31};
  static constexpr QColor pcardBot{30, 20, 26};
  static constexpr QColor pcardBorder{92, 42, 48};
  static constexpr QColor fieldTop{28, 35, 48};
  static constexpr QColor track{48, 57, 72};
  static constexpr QColor pillBg{18, 38, 30};
  static constexpr QColor pillBorder{34, 80, 56};
  static constexpr QColor pillText{64, 210, 128};

  // The display form of an access code: nine numeric characters, whatever stands between them,
  // become "123 456 789"; any other text comes back unchanged.
  static QString spacedCode(const QString& code);

  // The family every window text uses; it carries Hangul, so Korean never falls back to boxes.
  static const QString& fontFamily();
  // The text font at `pixelSize` (one point is one device-independent pixel).
  static QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

  // A rounded rectangle whose corners ease into the sides instead of meeting them at a quarter
  // circle. The radius shrinks when the rectangle is too small for the smooth corner.
  static QPainterPath roundedRect(const QRectF& rect, qreal radius);
  // Fills `rect` with `fill` and strokes a 1-wide `stroke` just inside its edge.
  static void paintRoundedBox(QPainter& painter, const QRectF& rect, qreal radius, const QBrush& fill,
                              const QColor& stroke);

  // The dark palette for the stock widgets (text fields, group boxes, pickers) placed between the
  // kit's own components.
  static QPalette darkPalette();
};

}  // namespace velmora
