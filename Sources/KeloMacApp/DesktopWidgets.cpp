/*
 * Paints the main window's small widgets with QPainter and passes label making and recolouring on
 * to WinText. A painted widget keeps its look in members; a setter that sees a new value stores it
 * and calls update(), so the next paint event draws from the members. The symbol and the dot fix
 * their size at construction, while the text button computes its size hint from the same font,
 * symbol size and gap that its painting uses.
 */
#include "KeloMacApp/DesktopWidgets.hpp"

#include <QFontMetricsF>
#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora::desktop {

QLabel* makeLabel(const QString& text, qreal size, QFont::Weight weight, const QColor& color, bool wrap,
                  QWidget* parent) {
  return WinText::label(text, size, weight, color, wrap, parent);
}

void setLabelColor(QLabel* label, const QColor& color) { WinText::setColour(label, color); }

SymbolView::SymbolView(const QString& symbol, qreal size, QFont::Weight weight, const QColor& color, QSize box,
                       QWidget* parent)
    : QWidget(parent), symbol_(symbol), size_(size), weight_(weight), color_(color) {
  setFixedSize(box);
}

void SymbolView::setSymbol(const QString& symbol) {
  // An equal value returns early, so setting the same symbol again costs no repaint.
  if (symbol_ == symbol) return;
  symbol_ = symbol;
  update();
}

void SymbolView::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  WinSymbol::paint(painter, rect(), symbol_, size_, weight_, color_);
}

Dot::Dot(int diameter, const QColor& color, QWidget* parent) : QWidget(parent), color_(color) {
  setFixedSize(diameter, diameter);
}

void Dot::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

FieldBox::FieldBox(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void FieldBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Win::paintRoundedBox(painter, rect(), radius_, Win::fieldTop, Win::track);
}

Band::Band(Qt::Edge divider, QWidget* parent) : QWidget(parent), divider_(divider) {}

void Band::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::surface);
  // The divider is painted after the surface, which would cover it otherwise. It lies inside the
  // band: at a height of 40 the bottom line fills row 39, the last one.
  switch (divider_) {
    case Qt::TopEdge: painter.fillRect(QRect(0, 0, width(), 1), Win::divider); break;
    case Qt::BottomEdge: painter.fillRect(QRect(0, height() - 1, width(), 1), Win::divider); break;
    case Qt::LeftEdge: painter.fillRect(QRect(0, 0, 1, height()), Win::divider); break;
    case Qt::RightEdge: painter.fillRect(QRect(width() - 1, 0, 1, height()), Win::divider); break;
  }
}

namespace {
// Space between symbol and title. sizeHint and paintEvent must both use it, or the title would be
// cut off or leave a hole.
constexpr qreal kSymbolGap = 6;
}

TextButton::TextButton(const QString& title, const QString& symbol, qreal size, QFont::Weight weight,
                       const QColor& color, std::function<void()> action, QWidget* parent)
    : WinPlainButton(title, std::move(action), parent), symbol_(symbol), size_(size), weight_(weight), color_(color) {
  setCursor(Qt::PointingHandCursor);
}

void TextButton::setColor(const QColor& color) {
  if (color_ == color) return;
  color_ = color;
  update();
}

QSize TextButton::sizeHint() const {
  const QFontMetricsF metrics(Win::font(size_, weight_));
  // The 4 covers the 2-pixel inset where painting starts and as much on the right. A 50-wide title
  // with a 13-point symbol gives 50 + 4 + 13 + 6 = 73.
  qreal width = metrics.horizontalAdvance(text()) + 4;
  if (!symbol_.isEmpty()) width += size_ + kSymbolGap;
  return {qCeil(width), qCeil(std::max<qreal>(metrics.height(), size_) + 6)};
}

void TextButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fadeIfDisabled(painter);
  // Without a title the symbol gets the whole button rectangle, not the slot at the left.
  if (text().isEmpty()) {
    WinSymbol::paint(painter, rect(), symbol_, size_, weight_, color_);
    return;
  }
  // With a 13-point symbol the title starts at 2 + 13 + 6 = 21, without one at 2.
  qreal x = 2;
  if (!symbol_.isEmpty()) {
    WinSymbol::paint(painter, QRectF(x, 0, size_, height()), symbol_, size_, weight_, color_);
    x += size_ + kSymbolGap;
  }
  painter.setFont(Win::font(size_, weight_));
  painter.setPen(color_);
  painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace velmora::desktop
