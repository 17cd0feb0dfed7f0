/*
 * Stacks an input view over a video surface and links both to the callbacks of the current
 * configuration. Frames go down to the surface, and its reports of presentation or failure come
 * back through presented and report. The owner calls configure again whenever settings change, and
 * retire before discarding the view.
 */
#include "KeloAppleUI/RemoteVideoView.hpp"

#include <QResizeEvent>

#include "KeloAppleModels/ViewerInputReleases.hpp"

namespace velmora {

RemoteVideoView::RemoteVideoView(LiveVideoSurfaceKind surface, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("remoteVideoView"));
  surface_ = &LiveVideoSurface::make(
      surface,
      {.presented = [this](std::uint32_t sequence) { presented(sequence); },
       .failed = [this](const QString& message) { report(message); }},
      this);
  // Over the surface, taking the pointer and the keys; it draws nothing of its own.
  input_ = new MacRemoteInputView(this);
  input_->raise();
  setFocusProxy(input_);
}

RemoteVideoView::~RemoteVideoView() { input_->releaseInput(); }

void RemoteVideoView::configure(Configuration configuration) {
  configuration_ = std::move(configuration);
  auto& input = *input_;
  input.setSend(configuration_.onInput);
  // With a release registry, the input view must be accepted for its generation; a refusal keeps
  // input off even if inputEnabled is set.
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
  surface_->setScreenMode(configuration_.screenMode);
}

void RemoteVideoView::retire() {
  // Held input is released while the send callback is still in place. Clearing the configuration
  // afterwards makes later surface reports reach nobody.
  input_->releaseInput();
  input_->setInputEnabled(false);
  input_->setSend({});
  configuration_ = {};
  hide();
}

void RemoteVideoView::showFrame(std::optional<AppleDecodedVideoFrame> frame) {
  // The size is read before the frame is moved away; no frame gives an invalid size.
  input_->setVideoSize(frame ? QSizeF(frame->pixelBuffer.width(), frame->pixelBuffer.height()) : QSizeF());
  surface_->showFrame(std::move(frame));
}

void RemoteVideoView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  surface_->widget().setGeometry(rect());
  input_->setGeometry(rect());
}

void RemoteVideoView::presented(std::uint32_t sequence) {
  ++presented_;
  presentedSequence_ = sequence;
  if (configuration_.onGPUCompleted) configuration_.onGPUCompleted(sequence);
  if (configuration_.onPresented) configuration_.onPresented(sequence);
  emit framePresented();
}

void RemoteVideoView::report(const QString& message) {
  if (configuration_.onError) configuration_.onError(message);
}

}  // namespace velmora
