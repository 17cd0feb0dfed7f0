/*
 * Resizes a window to the height its layout needs, from a queued call that the event filter posts
 * on a layout request or a show.
 */
#include "KeloAppleUI/WindowContentFit.hpp"

#include <QEvent>
#include <QLayout>

#include <algorithm>
#include <utility>

namespace velmora {

WindowContentFit::WindowContentFit(QWidget& window, std::function<void()> placed)
    : QObject(&window), window_(&window), placed_(std::move(placed)) {
  window.installEventFilter(this);
}

void WindowContentFit::fit() {
  if (!window_ || !window_->isVisible() || !window_->layout()) return;
  QLayout& layout = *window_->layout();
  layout.activate();
  const int width = window_->width();
  const int height = layout.hasHeightForWidth() ? layout.totalHeightForWidth(width) : layout.totalSizeHint().height();
  // The largest need wins: a wrapped height of 180 beats minimums of 120 and 100, while a minimum
  // of 200 would give 200.
  const int fitted = std::max({height, layout.totalMinimumSize().height(), window_->minimumHeight()});
  if (window_->height() != fitted) window_->resize(width, fitted);
  if (placed_) placed_();
}

bool WindowContentFit::eventFilter(QObject* watched, QEvent* event) {
  // A changed content asks its window's layout again; the fit follows once the layout has run.
  if (watched == window_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) && !pending_) {
    pending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Cleared before fitting, so that a layout request raised by the fit itself can queue
          // another pass.
          pending_ = false;
          fit();
        },
        Qt::QueuedConnection);
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace velmora
