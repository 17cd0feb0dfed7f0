#include "KeloAppleUI/OpenGLVideoSurface.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include "KeloAppleUI/AppleVideoRenderer.hpp"

namespace velmora {

OpenGLVideoSurface::OpenGLVideoSurface(Events events, QWidget* parent)
    : QOpenGLWidget(parent), LiveVideoSurface(std::move(events)) {
  setObjectName(QStringLiteral("openGLVideoSurface"));
  // Undrawn paints keep the framebuffer's picture instead of an invalidated one.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  connect(this, &QOpenGLWidget::frameSwapped, this, [this] { presented(); });
}

OpenGLVideoSurface::~OpenGLVideoSurface() {
  releaseRenderer();
  // The base class destroys the context after this surface is gone: its notice must not reach it.
  if (auto* current = context()) disconnect(current, nullptr, this, nullptr);
}

void OpenGLVideoSurface::releaseRenderer() {
  if (!renderer_) return;
  // The textures belong to the widget's context: delete them while it is current.
  if (context()) {
    makeCurrent();
    renderer_.reset();
    doneCurrent();
  } else {
    renderer_.reset();
  }
}

void OpenGLVideoSurface::initializeGL() {
  // A new context (first show, or the widget moved to another window): the old textures went with
  // the old one.
  renderer_.reset();
  forgetDrawing();
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &OpenGLVideoSurface::releaseRenderer,
          Qt::UniqueConnection);
  auto renderer = AppleVideoRenderer::create();
  if (!renderer) {
    fail(QString::fromUtf8(toString(renderer.error()).data()));
    return;
  }
  renderer_ = std::move(*renderer);
  auto* gl = context()->functions();
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
}

void OpenGLVideoSurface::resizeGL(int, int) {
  // The framebuffer was made anew: whatever was drawn is gone.
  forgetDrawing();
}

void OpenGLVideoSurface::paintGL() {
  const QSize size(int(width() * devicePixelRatioF()), int(height() * devicePixelRatioF()));
  if (!frame() || !renderer_) {
    if (!holdsDrawing()) {
      auto* gl = context()->functions();
      gl->glClearColor(0, 0, 0, 1);
      gl->glClear(GL_COLOR_BUFFER_BIT);
    }
    return;
  }
  // The framebuffer keeps the last picture: nothing to do for the same frame, size and mode.
  const AppleDecodedVideoFrame* frame = due(size);
  if (!frame) return;
  const auto painted = std::chrono::steady_clock::now();
  auto drawn = renderer_->draw(*frame, size, screenMode());
  if (!drawn) {
    fail(QString::fromUtf8(toString(drawn.error()).data()));
    return;
  }
  drew(size, painted, renderer_->uploadedAt());
}

}  // namespace velmora
