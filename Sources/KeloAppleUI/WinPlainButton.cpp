/*
 * Gives custom-painted buttons their shared behaviour: an optional click action, hover tracking
 * and the fade for the disabled state.
 */
#include "KeloAppleUI/WinPlainButton.hpp"

#include <QEvent>
#include <QPainter>

#include "KeloAppleUI/WinButtonStyle.hpp"

namespace velmora {

WinPlainButton::WinPlainButton(const QString& title, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent) {
  setText(title);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  // An empty action is not connected, since calling an empty std::function throws.
  if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

// The opacity stays set on the painter, so it affects only what is drawn after this call.
void WinPlainButton::fadeIfDisabled(QPainter& painter) const {
  if (!isEnabled()) painter.setOpacity(WinButtonStyle::kDisabledOpacity);
}

bool WinPlainButton::event(QEvent* event) {
  // Enter and leave reach a disabled widget too.
  switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::Enter:
    case QEvent::HoverLeave:
    case QEvent::Leave: {
      const bool inside = event->type() == QEvent::HoverEnter || event->type() == QEvent::Enter;
      // Enter and hover events can both report the same crossing; the comparison limits it to one
      // repaint.
      if (inside != hover_) {
        hover_ = inside;
        update();
      }
      break;
    }
    default:
      break;
  }
  return QAbstractButton::event(event);
}

}  // namespace velmora
