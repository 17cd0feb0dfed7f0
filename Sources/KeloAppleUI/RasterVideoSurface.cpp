/*
 * Draws live video frames through a picture in memory that is kept between paints. Both
 * paintEvent() and grabPicture() first call prepare(), which converts a frame only when the base
 * class has one due for the current device size. A paint that finds a picture awaiting
 * presentation marks it drawn and queues flushed(), which reports it as presented.
 */
#include "KeloAppleUI/RasterVideoSurface.hpp"

#include <QPaintEvent>
#include <QPainter>

#include "KeloAppleUI/RasterVideoRenderer.hpp"

namespace velmora {

RasterVideoSurface::RasterVideoSurface(Events events, QWidget* parent)
    : QWidget(parent), LiveVideoSurface(std::move(events)), renderer_(std::make_unique<RasterVideoRenderer>()) {
  setObjectName(QStringLiteral("rasterVideoSurface"));
  // Every paint covers the whole surface with the picture or black.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// Defined here because the unique_ptr needs the complete renderer type to delete it.
RasterVideoSurface::~RasterVideoSurface() = default;

QSize RasterVideoSurface::deviceSize() const {
  const qreal ratio = devicePixelRatioF();
  return {int(width() * ratio), int(height() * ratio)};
}

void RasterVideoSurface::prepare() {
  const QSize size = deviceSize();
  const AppleDecodedVideoFrame* frame = due(size);
  if (!frame) return;
  const auto painted = std::chrono::steady_clock::now();
  auto converted = renderer_->render(*frame, size, screenMode(), picture_);
  if (!converted) {
    fail(QString::fromUtf8(toString(converted.error()).data()));
    return;
  }
  // Set after rendering, since the renderer may replace the picture with a new one whose ratio is
  // 1.
  picture_.setDevicePixelRatio(devicePixelRatioF());
  drew(size, painted, std::chrono::steady_clock::now());
}

void RasterVideoSurface::paintEvent(QPaintEvent* event) {
  prepare();
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  // After a resize without a new frame the old picture no longer fits, so black is painted.
  if (picture_.isNull() || picture_.size() != deviceSize()) {
    painter.fillRect(event->rect(), Qt::black);
  } else {
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // The source is in device pixels: at ratio 1.5, an exposed 100x50 at (10, 20) reads 150x75 at
    // (15, 30).
    painter.drawImage(event->rect(), picture_,
                      QRectF(QPointF(event->rect().topLeft()) * ratio, QSizeF(event->rect().size()) * ratio));
  }
  if (!awaitingPresent() || flushQueued_) return;
  markDrawn(std::chrono::steady_clock::now());
  // The window flushes what was painted once this paint returns; the call after it counts that.
  flushQueued_ = true;
  QMetaObject::invokeMethod(this, &RasterVideoSurface::flushed, Qt::QueuedConnection);
}

QImage RasterVideoSurface::grabPicture() {
  prepare();
  if (awaitingPresent()) update();  // the screen shows it with the next paint
  if (!picture_.isNull() && picture_.size() == deviceSize()) return picture_.copy();
  QImage black(deviceSize(), QImage::Format_RGB32);
  black.fill(Qt::black);
  return black;
}

void RasterVideoSurface::flushed() {
  // Cleared first so that the next paint can queue its own call.
  flushQueued_ = false;
  presented();
}

}  // namespace velmora
