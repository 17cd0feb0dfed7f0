#include "KeloAppleUI/RemoteVideoView.hpp"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include "KeloAppleModels/ViewerInputReleases.hpp"
#include "KeloAppleUI/AppleVideoRenderer.hpp"

namespace velmora {

RemoteVideoView::RemoteVideoView(QWidget* parent) : QWidget(parent), renderer_(std::make_unique<AppleVideoRenderer>()) {
  setObjectName(QStringLiteral("remoteVideoView"));
  // Every paint covers the whole view with the picture or black.
  setAttribute(Qt::WA_OpaquePaintEvent);
  input_ = new MacRemoteInputView(this);
  setFocusProxy(input_);
}

RemoteVideoView::~RemoteVideoView() { input_->releaseInput(); }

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

void RemoteVideoView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  input_->setGeometry(rect());
}

void RemoteVideoView::prepare() {
  const qreal ratio = devicePixelRatioF();
  const QSize size(int(width() * ratio), int(height() * ratio));
  if (!frame_) return;
  // The picture is current: nothing to do for the same frame, size and mode.
  if (lastSequence_ == frame_->sequence && lastSize_ == size && lastMode_ == configuration_.screenMode) return;
  const auto painted = std::chrono::steady_clock::now();
  auto drawn = renderer_->render(*frame_, size, configuration_.screenMode, picture_);
  if (!drawn) {
    report(QString::fromUtf8(toString(drawn.error()).data()));
    return;
  }
  picture_.setDevicePixelRatio(ratio);
  const auto converted = std::chrono::steady_clock::now();
  lastDraw_ = DrawTimes{frame_->sequence, painted, converted, converted};
  lastSequence_ = frame_->sequence;
  lastSize_ = size;
  lastMode_ = configuration_.screenMode;
  awaitingFlush_ = frame_->sequence;
  ++drawn_;
}

void RemoteVideoView::paintEvent(QPaintEvent* event) {
  prepare();
  QPainter painter(this);
  const qreal ratio = devicePixelRatioF();
  if (picture_.isNull() || picture_.size() != QSize(int(width() * ratio), int(height() * ratio))) {
    painter.fillRect(event->rect(), Qt::black);
  } else {
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(event->rect(), picture_, QRectF(QPointF(event->rect().topLeft()) * ratio,
                                                      QSizeF(event->rect().size()) * ratio));
  }
  if (!awaitingFlush_ || flushQueued_) return;
  if (lastDraw_ && lastDraw_->sequence == *awaitingFlush_) lastDraw_->drawn = std::chrono::steady_clock::now();
  // The window flushes what was painted once this paint returns; the call after it counts that.
  flushQueued_ = true;
  QMetaObject::invokeMethod(this, &RemoteVideoView::flushed, Qt::QueuedConnection);
}

QImage RemoteVideoView::grabPicture() {
  prepare();
  if (awaitingFlush_) update();  // the screen shows it with the next paint
  const qreal ratio = devicePixelRatioF();
  const QSize size(int(width() * ratio), int(height() * ratio));
  if (!picture_.isNull() && picture_.size() == size) return picture_.copy();
  QImage black(size, QImage::Format_RGB32);
  black.fill(Qt::black);
  return black;
}

void RemoteVideoView::flushed() {
  flushQueued_ = false;
  // Other paints of the window flush too; only one that carried a new picture counts.
  auto sequence = std::exchange(awaitingFlush_, std::nullopt);
  if (!sequence) return;
  ++presented_;
  presentedSequence_ = *sequence;
  if (configuration_.onGPUCompleted) configuration_.onGPUCompleted(*sequence);
  if (configuration_.onPresented) configuration_.onPresented(*sequence);
  emit framePresented();
}

void RemoteVideoView::report(const QString& message) {
  if (configuration_.onError) configuration_.onError(message);
}

}  // namespace velmora
