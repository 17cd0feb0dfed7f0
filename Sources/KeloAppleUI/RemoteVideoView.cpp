#include "KeloAppleUI/RemoteVideoView.hpp"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QResizeEvent>
#include <QTimer>

#include "KeloAppleModels/ViewerInputReleases.hpp"
#include "KeloAppleUI/AppleVideoRenderer.hpp"

namespace velmora {

RemoteVideoView::RemoteVideoView(QWidget* parent) : QOpenGLWidget(parent) {
  setObjectName(QStringLiteral("remoteVideoView"));
  // Undrawn paints keep the framebuffer's picture instead of an invalidated one.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  input_ = new MacRemoteInputView(this);
  setFocusProxy(input_);
  connect(this, &QOpenGLWidget::frameSwapped, this, &RemoteVideoView::framePresented);
}

RemoteVideoView::~RemoteVideoView() {
  input_->releaseInput();
  releaseRenderer();
  // The base class destroys the context after this view is gone: its notice must not reach it.
  if (auto* current = context()) disconnect(current, nullptr, this, nullptr);
}

void RemoteVideoView::releaseRenderer() {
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

void RemoteVideoView::configure(Configuration configuration) {
  configuration_ = std::move(configuration);
  auto& input = *input_;
  input.setSend(configuration_.onInput);
  bool allowed = true;
  if (configuration_.inputReleases) {
    allowed = configuration_.inputReleases->registerOwner(
        &input, configuration_.inputGeneration, [](QObject& owner) {
          if (auto* view = qobject_cast<MacRemoteInputView*>(&owner)) view->releaseInput();
        });
  }
  input.setInputEnabled(allowed && configuration_.inputEnabled);
  input.setTextCommitSupported(configuration_.textCommitSupported);
  input.setCommandAsControl(configuration_.commandAsControl);
  input.setCaptureSize(QSizeF(configuration_.captureSize));
  input.setScreenMode(configuration_.screenMode);
  if (lastMode_ != configuration_.screenMode) update();
}

void RemoteVideoView::showFrame(std::optional<AppleDecodedVideoFrame> frame) {
  const bool fresh = frame && (!lastSequence_ || *lastSequence_ != frame->sequence);
  input_->setVideoSize(frame ? QSizeF(frame->pixelBuffer.width(), frame->pixelBuffer.height()) : QSizeF());
  frame_ = std::move(frame);
  if (fresh) update();
}

void RemoteVideoView::initializeGL() {
  // A new context (first show, or the widget moved to another window): the old textures went with
  // the old one.
  renderer_.reset();
  lastSequence_.reset();
  connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &RemoteVideoView::releaseRenderer,
          Qt::UniqueConnection);
  auto renderer = AppleVideoRenderer::create();
  if (!renderer) {
    rendererFailed_ = true;
    const QString message = QString::fromUtf8(toString(renderer.error()).data());
    // Reported from the event loop, as a creation failure is not part of any one draw.
    QTimer::singleShot(0, this, [this, message] { report(message); });
    return;
  }
  rendererFailed_ = false;
  renderer_ = std::move(*renderer);
  auto* gl = context()->functions();
  gl->glClearColor(0, 0, 0, 1);
  gl->glClear(GL_COLOR_BUFFER_BIT);
}

void RemoteVideoView::resizeGL(int, int) {
  // The framebuffer was made anew: whatever was drawn is gone.
  lastSequence_.reset();
}

void RemoteVideoView::resizeEvent(QResizeEvent* event) {
  QOpenGLWidget::resizeEvent(event);
  input_->setGeometry(rect());
}

void RemoteVideoView::paintGL() {
  const QSize size(int(width() * devicePixelRatioF()), int(height() * devicePixelRatioF()));
  if (!frame_ || !renderer_) {
    if (!lastSequence_) {
      auto* gl = context()->functions();
      gl->glClearColor(0, 0, 0, 1);
      gl->glClear(GL_COLOR_BUFFER_BIT);
    }
    return;
  }
  // The framebuffer keeps the last picture: nothing to do for the same frame, size and mode.
  if (lastSequence_ == frame_->sequence && lastSize_ == size && lastMode_ == configuration_.screenMode) return;
  const auto painted = std::chrono::steady_clock::now();
  auto drawn = renderer_->draw(*frame_, size, configuration_.screenMode);
  if (!drawn) {
    report(QString::fromUtf8(toString(drawn.error()).data()));
    return;
  }
  lastDraw_ = DrawTimes{frame_->sequence, painted, renderer_->uploadedAt(), std::chrono::steady_clock::now()};
  lastSequence_ = frame_->sequence;
  lastSize_ = size;
  lastMode_ = configuration_.screenMode;
  awaitingSwap_ = frame_->sequence;
  ++drawn_;
}

void RemoteVideoView::framePresented() {
  // Other compositions of the window swap too; only one that carried a new drawing counts.
  auto sequence = std::exchange(awaitingSwap_, std::nullopt);
  if (!sequence) return;
  ++presented_;
  presentedSequence_ = *sequence;
  if (configuration_.onGPUCompleted) configuration_.onGPUCompleted(*sequence);
  if (configuration_.onPresented) configuration_.onPresented(*sequence);
}

void RemoteVideoView::report(const QString& message) {
  if (configuration_.onError) configuration_.onError(message);
}

}  // namespace velmora
