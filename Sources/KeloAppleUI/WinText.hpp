#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QLabel;
class QWidget;

namespace velmora {

// The platform's text styles the views name, as sizes of the kit's font (one point is one
// device-independent pixel), and the plain label every view text is.
struct WinText final {
  WinText() = delete;

  static constexpr qreal caption = 11;
  static constexpr qreal subheadline = 12;
  static constexpr qreal callout = 12;
  static constexpr qreal body = 13;
  static constexpr qreal headline = 13;  // semibold
  static constexpr qreal title3 = 15;
  static constexpr qreal title2 = 17;
  static constexpr qreal largeTitle = 26;

  // Plain text always, so a peer's text never turns into markup; `wrap` lets a long note break
  // instead of widening its view.
  static QLabel* label(const QString& text, qreal size, QFont::Weight weight, const QColor& colour, bool wrap,
                       QWidget* parent = nullptr);
  static void setColour(QLabel* label, const QColor& colour);
  // Shows `label` with `text`, or hides it when the text is empty.
  static void show(QLabel* label, const QString& text);
};

}  // namespace velmora
