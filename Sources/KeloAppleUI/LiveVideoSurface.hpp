#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "KeloAppleUI/LiveVideoSurfaceKind.hpp"
#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"

class QWidget;

namespace velmora {

// What draws the live remote picture. Both kinds keep the same bookkeeping, so that "drawn",
// "presented" and their sequence numbers mean the same whichever one the window chose: a frame is
// drawn only when a new frame, a new size or a new screen mode asks for it, and counts as presented
// once the window put that drawing on screen. The surface is a widget (see widget()); main thread
// only.
class LiveVideoSurface {
 public:
  struct Events {
    // A new drawing reached the screen: its frame's sequence number.
    std::function<void(std::uint32_t)> presented;
    // Drawing failed; always from the event loop, never from inside a paint, as the report may end
    // the session and take this surface away.
    std::function<void(const QString&)> failed;
  };
  // Where the last drawing of a new frame spent its time, for the benchmarks: the paint began, the
  // frame was prepared (planes uploaded on OpenGL, scaled and converted on raster), the drawing
  // was done (the swap or flush that puts it on screen follows).
  struct DrawTimes {
    std::uint32_t sequence = 0;
    std::chrono::steady_clock::time_point painted, prepared, drawn;
  };

  // The surface as a child of `parent`, which owns it.
  static LiveVideoSurface& make(LiveVideoSurfaceKind kind, Events events, QWidget* parent);

  virtual ~LiveVideoSurface() = default;
  LiveVideoSurface(const LiveVideoSurface&) = delete;
  LiveVideoSurface& operator=(const LiveVideoSurface&) = delete;

  virtual QWidget& widget() = 0;
  virtual LiveVideoSurfaceKind kind() const = 0;
  // The picture as the surface shows it, at its size in device pixels; drawn first when due.
  virtual QImage grabPicture() = 0;

  // A newly delivered frame; nothing before the first one.
  void showFrame(std::optional<AppleDecodedVideoFrame> frame);
  void setScreenMode(MobileScreenMode mode);
  std::uint64_t drawnFrames() const { return drawn_; }
  const std::optional<DrawTimes>& lastDraw() const { return lastDraw_; }

 protected:
  explicit LiveVideoSurface(Events events) : events_(std::move(events)) {}

  // The frame to draw when the picture of `size` is not current, or none.
  const AppleDecodedVideoFrame* due(QSize size) const;
  const std::optional<AppleDecodedVideoFrame>& frame() const { return frame_; }
  MobileScreenMode screenMode() const { return mode_; }
  // The frame is now drawn at `size`; it counts as presented at the next presented().
  void drew(QSize size, std::chrono::steady_clock::time_point painted, std::chrono::steady_clock::time_point prepared);
  // Whatever was drawn is gone (a new context or framebuffer).
  void forgetDrawing() { lastSequence_.reset(); }
  bool holdsDrawing() const { return lastSequence_.has_value(); }
  bool awaitingPresent() const { return awaitingPresent_.has_value(); }
  // The drawing went into the window's buffer only now (raster: the paint after the conversion).
  void markDrawn(std::chrono::steady_clock::time_point at);
  // The window put what was drawn on screen; only a new drawing counts.
  void presented();
  // Drawing the current frame failed (or, without one, the surface cannot draw at all). Reported
  // once for each frame, from the event loop, and only while this surface lives.
  void fail(const QString& message);

 private:
  virtual void requestPaint() = 0;

  Events events_;
  std::optional<AppleDecodedVideoFrame> frame_;
  MobileScreenMode mode_ = MobileScreenMode::fit;
  std::optional<std::uint32_t> lastSequence_;
  QSize lastSize_;
  std::optional<MobileScreenMode> lastMode_;
  std::optional<std::uint32_t> awaitingPresent_;
  std::uint64_t drawn_ = 0;
  std::optional<DrawTimes> lastDraw_;
  // The frame whose failure was reported (-1: the surface's own, with no frame); a paint retries a
  // failed frame, but the session hears of it once.
  std::optional<std::int64_t> reportedFailure_;
};

}  // namespace velmora
