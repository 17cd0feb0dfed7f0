#include "KeloMacApp/WindowPlacement.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "KeloMacApp/WindowFrame.hpp"

namespace velmora {

namespace {

// The window manager's frame as the X server has it now; Qt's idea of it where there is none to ask.
QMargins frameMargins(const QWidget& window) {
  if (const auto real = WindowFrame::margins(window)) return *real;
  const QRect frame = window.frameGeometry();
  const QRect inner = window.geometry();
  return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
          frame.bottom() - inner.bottom()};
}

// The size the window is meant to have. The server reports each size it went through on the way to
// the last one asked for; a window of fixed size is placed by that size, never by a passing report.
QSize intendedSize(const QWidget& window) {
  const QSize fixed = window.minimumSize();
  return fixed == window.maximumSize() && !fixed.isEmpty() ? fixed : window.size();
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
  const QMargins frame = frameMargins(window);
  const QSize inner = intendedSize(window);
  const QSize size = inner.grownBy(frame);
  int x = area.left() + (area.width() - size.width()) / 2;
  int y = area.top() + (area.height() - size.height()) / 2;
  if (spot != Spot::centre) {
    x = area.right() + 1 - kCornerInset - size.width();
    y = spot == Spot::topTrailing ? area.top() + kCornerInset : area.bottom() + 1 - kCornerInset - size.height();
  }
  // A window larger than the area keeps its top leading corner, and with it its frame, on screen.
  const QPoint corner(std::max(area.left(), x), std::max(area.top(), y));
  // Once the window exists its own place is set, inside the frame as it really is: Qt would offset
  // a frame position by the frame it last read.
  if (window.windowHandle()) window.setGeometry(QRect(corner + QPoint(frame.left(), frame.top()), inner));
  else window.move(corner);
}

void WindowPlacement::placeNow() {
  frame_ = frameMargins(window_);
  size_ = intendedSize(window_);
  place(window_, spot_);
  // A centred window is placed once its frame is known; what happens to it later is the user's.
  if (spot_ == Spot::centre && !frame_.isNull()) placing_ = false;
}

bool WindowPlacement::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_.windowHandle() && event->type() == QEvent::Expose) {
    // Mapped at last: a manager that frames the window has done so now, often without moving the
    // window itself, so nothing else tells of the frame.
    if (placing_ && frameMargins(window_) != frame_) placeNow();
    return QObject::eventFilter(watched, event);
  }
  if (watched != &window_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Show:
      if (auto* handle = window_.windowHandle()) handle->installEventFilter(this);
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
      // Only the size the window means to have counts: answering each size the server reports on
      // the way would ask for that passing size again, and the two could settle on the wrong one.
      if (frameMargins(window_) != frame_ || (spot_ != Spot::centre && intendedSize(window_) != size_)) placeNow();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
