/*
 * Paints a fixed-size state label whose text and colours change together through setState, which
 * the constructor also uses for the first state.
 */
#include "KeloAppleUI/WinStatusPill.hpp"

#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

WinStatusPill::WinStatusPill(const QString& text, bool online, QWidget* parent) : QWidget(parent) {
  setFixedSize(kWidth, kHeight);
  setState(text, online);
}

void WinStatusPill::setState(const QString& text, bool online) {
  text_ = text;
  online_ = online;
  // The text is painted by hand, so assistive tools learn it only through the accessible name.
  setAccessibleName(text_);
  update();
}

void WinStatusPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Win::paintRoundedBox(painter, rect(), kCornerRadius, online_ ? Win::pillBg : Win::surfaceAlt,
                       online_ ? Win::pillBorder : Win::border);
  // Needed again here because paintRoundedBox restores the painter's earlier hints before it
  // returns.
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setFont(Win::font(14, QFont::Bold));
  painter.setPen(online_ ? Win::pillText : Win::muted);
  painter.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace velmora
