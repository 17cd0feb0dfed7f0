#pragma once

#include <QOpenGLWidget>

#include <memory>

#include "KeloAppleUI/LiveVideoSurface.hpp"

namespace velmora {

class AppleVideoRenderer;

// The live picture drawn with OpenGL, for a hardware renderer: the frame's planes go up as textures
// and a shader converts them; "presented" is the buffer swap that carried a new drawing.
class OpenGLVideoSurface final : public QOpenGLWidget, public LiveVideoSurface {
  Q_OBJECT

 public:
  OpenGLVideoSurface(Events events, QWidget* parent);
  ~OpenGLVideoSurface() override;

  QWidget& widget() override { return *this; }
  LiveVideoSurfaceKind kind() const override { return LiveVideoSurfaceKind::openGL; }
  QImage grabPicture() override { return grabFramebuffer(); }

 protected:
  void initializeGL() override;
  void paintGL() override;
  void resizeGL(int width, int height) override;

 private:
  void requestPaint() override { update(); }
  void releaseRenderer();

  std::unique_ptr<AppleVideoRenderer> renderer_;
};

}  // namespace velmora
