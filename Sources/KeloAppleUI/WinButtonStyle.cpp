/*
 * Draws the kit's buttons from a small set of states. The style turns hover, pressed and enabled
 * into colours, and the button tracks the pointer, asks for those colours on each paint and draws
 * the box and then the label. A label painter replaces the centred text; the side button uses this
 * to put a symbol before its title.
 */
#include "KeloAppleUI/WinButtonStyle.hpp"

#include <QEnterEvent>
#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

WinButtonLook WinButtonStyle::look(bool hover, bool pressed, bool enabled) const {
  // Clearing both states first lets the branches below ignore the disabled case; only the opacity
  // then differs from idle.
  if (!enabled) {
    hover = false;
    pressed = false;
  }
  WinButtonLook look;
  if (primary_) {
    look.label = Qt::white;
    look.background = hover || pressed ? Win::primaryHover : Win::primary;
    look.border = Win::primary;
  } else {
    look.label = hover ? Win::primary : Win::ink;
    look.background = hover ? Win::primaryBg : Win::surface;
    look.border = hover ? Win::primary : Win::track;
  }
  look.opacity = enabled ? 1 : kDisabledOpacity;
  return look;
}

WinButton::WinButton(bool primary, QWidget* parent) : QAbstractButton(parent), style_(primary) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
}

WinButton* WinButton::labelled(const QString& title, bool primary, qreal fontSize, QSize size, QWidget* parent) {
  auto* button = new WinButton(primary, parent);
  button->setText(title);
  button->setFont(Win::font(fontSize));
  button->setFixedSize(size);
  return button;
}

WinButtonLook WinButton::look() const { return style_.look(hover_, isDown(), isEnabled()); }

void WinButton::setLabelPainter(LabelPainter painter) {
  labelPainter_ = std::move(painter);
  update();
}

QSize WinButton::sizeHint() const {
  // Measured in the font that paintEvent uses for the default label, plus 16 pixels on each side.
  QFontMetrics metrics(Win::font(13));
  return {metrics.horizontalAdvance(text()) + 32, 42};
}

void WinButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const WinButtonLook colours = look();
  painter.setOpacity(colours.opacity);
  const QRectF bounds = rect();
  Win::paintRoundedBox(painter, bounds, WinButtonStyle::kCornerRadius, colours.background, colours.border);
  if (labelPainter_) {
    labelPainter_(painter, bounds, colours.label);
  } else {
    painter.setFont(Win::font(13));
    painter.setPen(colours.label);
    painter.drawText(bounds, Qt::AlignCenter, text());
  }
}

void WinButton::enterEvent(QEnterEvent* event) {
  // Entering a disabled button leaves it without hover.
  setHover(isEnabled());
  QAbstractButton::enterEvent(event);
}

void WinButton::leaveEvent(QEvent* event) {
  setHover(false);
  QAbstractButton::leaveEvent(event);
}

void WinButton::changeEvent(QEvent* event) {
  // Disabling under the pointer drops the hover look; enabling waits for the next entry. Only a
  // button that can be pressed shows the hand.
  if (event->type() == QEvent::EnabledChange) {
    if (!isEnabled()) setHover(false);
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  QAbstractButton::changeEvent(event);
}

bool WinButton::hitButton(const QPoint& pos) const {
  // Clicks count only inside the rounded shape, tested at the pixel's centre. The corner pixel (0,
  // 0) becomes (0.5, 0.5), about 16 from the corner circle's centre at (12, 12) and so outside its
  // radius of 12.
  return Win::roundedRect(rect(), WinButtonStyle::kCornerRadius).contains(QPointF(pos) + QPointF(0.5, 0.5));
}

void WinButton::setHover(bool hover) {
  if (hover_ == hover) return;
  hover_ = hover;
  update();
}

WinSideButton::WinSideButton(const QString& title, const QString& symbol, std::optional<QColor> symbolColor,
                             std::function<void()> action, QWidget* parent)
    : WinButton(false, parent) {
  setText(title);
  setFixedSize(kWidth, kHeight);
  // An empty action is not connected, since calling an empty std::function throws.
  if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
  setLabelPainter([this, symbol, symbolColor](QPainter& painter, const QRectF& bounds, const QColor& label) {
    constexpr qreal kSymbolSize = 13, kGap = 6;
    const QFont font = Win::font(12, QFont::Bold);
    const qreal titleWidth = QFontMetricsF(font).horizontalAdvance(text());
    const qreal symbolWidth = kSymbolSize;
    // Centres symbol, gap and title as one group. A title 24 wide makes 13 + 6 + 24 = 43, so in a
    // width of 76 the symbol starts at 16.5 and the title at 35.5.
    qreal x = bounds.center().x() - (symbolWidth + kGap + titleWidth) / 2;
    WinSymbol::paint(painter, QRectF(x, bounds.top(), symbolWidth, bounds.height()), symbol, kSymbolSize,
                     QFont::Bold, symbolColor.value_or(Win::ink));
    x += symbolWidth + kGap;
    painter.setFont(font);
    painter.setPen(label);
    // The extra pixel keeps rounding from clipping the title.
    painter.drawText(QRectF(x, bounds.top(), titleWidth + 1, bounds.height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
  });
}

}  // namespace velmora
