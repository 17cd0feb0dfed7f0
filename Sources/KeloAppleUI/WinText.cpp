/*
 * Builds and updates plain text labels, setting font, wrapping and colour in one call so that
 * callers later change only the text or the colour.
 */
#include "KeloAppleUI/WinText.hpp"

#include <QLabel>
#include <QPalette>

#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

QLabel* WinText::label(const QString& text, qreal size, QFont::Weight weight, const QColor& colour, bool wrap,
                       QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(Win::font(size, weight));
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  setColour(label, colour);
  return label;
}

void WinText::setColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  // The Disabled group is set as well, since a disabled label would otherwise draw in that group's
  // own colour.
  palette.setColor(QPalette::Disabled, QPalette::WindowText, colour);
  label->setPalette(palette);
}

void WinText::show(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
  label->setVisible(!text.isEmpty());
}

}  // namespace velmora
