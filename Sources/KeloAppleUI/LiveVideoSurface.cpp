#include "KeloAppleUI/LiveVideoSurface.hpp"

#include <QMetaObject>
#include <QWidget>

#include "KeloAppleUI/OpenGLVideoSurface.hpp"
#include "KeloAppleUI/RasterVideoSurface.hpp"

namespace velmora {

std::string_view toString(LiveVideoSurfaceKind kind) {
  switch (kind) {
    case LiveVideoSurfaceKind::openGL:
      return "opengl";
    case LiveVideoSurfaceKind::raster:
      return "raster";
  }
  return "unknown";
}

LiveVideoSurface& LiveVideoSurface::make(LiveVideoSurfaceKind kind, Events events, QWidget* parent) {
  if (kind == LiveVideoSurfaceKind::openGL) return *new OpenGLVideoSurface(std::move(events), parent);
  return *new RasterVideoSurface(std::move(events), parent);
}

void LiveVideoSurface::showFrame(std::optional<AppleDecodedVideoFrame> frame) {
  const bool fresh = frame && (!lastSequence_ || *lastSequence_ != frame->sequence);
  frame_ = std::move(frame);
  if (fresh) requestPaint();
}

void LiveVideoSurface::setScreenMode(MobileScreenMode mode) {
  mode_ = mode;
  if (lastMode_ != mode) requestPaint();
}

const AppleDecodedVideoFrame* LiveVideoSurface::due(QSize size) const {
  if (!frame_) return nullptr;
  if (lastSequence_ == frame_->sequence && lastSize_ == size && lastMode_ == mode_) return nullptr;
  return &*frame_;
}

void LiveVideoSurface::drew(QSize size, std::chrono::steady_clock::time_point painted,
                            std::chrono::steady_clock::time_point prepared) {
  lastDraw_ = DrawTimes{frame_->sequence, painted, prepared, std::chrono::steady_clock::now()};
  lastSequence_ = frame_->sequence;
  lastSize_ = size;
  lastMode_ = mode_;
  awaitingPresent_ = frame_->sequence;
  ++drawn_;
}

void LiveVideoSurface::markDrawn(std::chrono::steady_clock::time_point at) {
  if (lastDraw_ && awaitingPresent_ && lastDraw_->sequence == *awaitingPresent_) lastDraw_->drawn = at;
}

void LiveVideoSurface::presented() {
  // Other compositions of the window reach the screen too; only one that carried a new drawing counts.
  auto sequence = std::exchange(awaitingPresent_, std::nullopt);
  if (sequence && events_.presented) events_.presented(*sequence);
}

void LiveVideoSurface::fail(const QString& message) {
  const std::int64_t failure = frame_ ? std::int64_t(frame_->sequence) : -1;
  if (reportedFailure_ == failure) return;
  reportedFailure_ = failure;
  // The report stops the session, whose view then rebuilds or drops its video: it must not reach
  // it while this surface is still inside its paint. Queued on the widget, so it goes with it.
  QMetaObject::invokeMethod(
      &widget(),
      [this, message] {
        if (events_.failed) events_.failed(message);
      },
      Qt::QueuedConnection);
}

}  // namespace velmora
