#include "KeloMacApp/WindowPlacement.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace velmora {

namespace {

QMargins frameMargins(const QWidget& window) {
  const QRect frame = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
          frame.bottom() - inner.bottom()};
}

}  // namespace

WindowPlacement::WindowPlacement(QWidget& window, Spot spot) : QObject(&window), window_(window), spot_(spot) {
  window.installEventFilter(this);
}

WindowPlacement* WindowPlacement::follow(QWidget& window, Spot spot) { return new WindowPlacement(window, spot); }

void WindowPlacement::place(QWidget& window, Spot spot) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize size = window.frameGeometry().size();
  int x = area.left() + (area.width() - size.width()) / 2;
  int y = area.top() + (area.height() - size.height()) / 2;
  if (spot != Spot::centre) {
    x = area.right() + 1 - kCornerInset - size.width();
    y = spot == Spot::topTrailing ? area.top() + kCornerInset : area.bottom() + 1 - kCornerInset - size.height();
  }
  // A window larger than the area keeps its top leading corner, and with it its frame, on screen.
  window.move(std::max(area.left(), x), std::max(area.top(), y));
}

void WindowPlacement::placeNow() {
  frame_ = frameMargins(window_);
  size_ = window_.size();
  place(window_, spot_);
  // A centred window is placed once its frame is known; what happens to it later is the user's.
  if (spot_ == Spot::centre && !frame_.isNull()) placing_ = false;
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
  if (watched != &window_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Show:
      if (spot_ == Spot::centre && shownBefore_) break;
      shownBefore_ = true;
      placing_ = true;
      placeNow();
      break;
    case QEvent::Hide:
      placing_ = false;
      break;
    case QEvent::Move:
    case QEvent::Resize:
      if (!placing_) break;
      // The frame arrived (or, in a corner, the content changed the size): take the place again.
      if (frameMargins(window_) != frame_ || (spot_ != Spot::centre && window_.size() != size_)) placeNow();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
