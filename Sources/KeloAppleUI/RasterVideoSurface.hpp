#pragma once

#include <QImage>
#include <QWidget>

#include <memory>

#include "KeloAppleUI/LiveVideoSurface.hpp"

namespace velmora {

class RasterVideoRenderer;

// The live picture without OpenGL, for a software rasteriser or none: each new frame is scaled and
// converted once into a picture of the surface's size, and paints (an expose, an overlay moving over
// it) copy that picture into the window's buffer. "Presented" is the window's flush that carried a
// new picture.
class RasterVideoSurface final : public QWidget, public LiveVideoSurface {
  Q_OBJECT

 public:
  RasterVideoSurface(Events events, QWidget* parent);
  ~RasterVideoSurface() override;

  QWidget& widget() override { return *this; }
  LiveVideoSurfaceKind kind() const override { return LiveVideoSurfaceKind::raster; }
  QImage grabPicture() override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void requestPaint() override { update(); }
  QSize deviceSize() const;
  void prepare();
  void flushed();

  std::unique_ptr<RasterVideoRenderer> renderer_;
  QImage picture_;
  bool flushQueued_ = false;
};

}  // namespace velmora
