#pragma once

#include <QOpenGLWidget>
#include <QPointer>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleUI/MacRemoteInputView.hpp"
#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"

namespace velmora {

class AppleVideoRenderer;
class ViewerInputReleases;

// The live remote screen: draws the latest decoded frame with OpenGL and carries the input view over
// it, wired to the session. Draws only when a new frame, a new size or a new screen mode asks for
// it, so an idle remote screen costs nothing. Main thread only.
class RemoteVideoView final : public QOpenGLWidget {
  Q_OBJECT

 public:
  struct Configuration {
    // Sequence numbers of frames on screen (after the buffer swap) and whose drawing completed.
    std::function<void(std::uint32_t)> onPresented;
    std::function<void(std::uint32_t)> onGPUCompleted;
    std::function<void(const QString&)> onError;
    bool inputEnabled = false;
    QSize captureSize;
    bool textCommitSupported = false;
    bool commandAsControl = true;
    MacRemoteInputView::Send onInput;
    // The session's registry of held input; without one input is allowed.
    ViewerInputReleases* inputReleases = nullptr;
    std::uint64_t inputGeneration = 0;
    MobileScreenMode screenMode = MobileScreenMode::fit;
  };

  explicit RemoteVideoView(QWidget* parent = nullptr);
  // Releases the input view's held input while its callback still leads to the session.
  ~RemoteVideoView() override;

  void configure(Configuration configuration);
  // A newly delivered frame; nothing before the first one.
  void showFrame(std::optional<AppleDecodedVideoFrame> frame);

  MacRemoteInputView& inputView() { return *input_; }
  // Frames drawn into the widget's framebuffer, and of those, put on screen by a buffer swap.
  std::uint64_t drawnFrames() const { return drawn_; }
  std::uint64_t presentedFrames() const { return presented_; }
  // The sequence number of the frame the last counted buffer swap put on screen.
  std::optional<std::uint32_t> presentedSequence() const { return presentedSequence_; }
  // Where the last drawing of a new frame spent its time, for the benchmarks: the paint began,
  // its planes were handed to OpenGL, its draw calls returned (the swap follows).
  struct DrawTimes {
    std::uint32_t sequence = 0;
    std::chrono::steady_clock::time_point painted, uploaded, drawn;
  };
  const std::optional<DrawTimes>& lastDraw() const { return lastDraw_; }

 protected:
  void initializeGL() override;
  void paintGL() override;
  void resizeGL(int width, int height) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void framePresented();
  void releaseRenderer();
  void report(const QString& message);

  Configuration configuration_;
  MacRemoteInputView* input_ = nullptr;
  std::optional<AppleDecodedVideoFrame> frame_;
  std::unique_ptr<AppleVideoRenderer> renderer_;
  bool rendererFailed_ = false;
  std::optional<std::uint32_t> lastSequence_;
  QSize lastSize_;
  std::optional<MobileScreenMode> lastMode_;
  std::optional<std::uint32_t> awaitingSwap_;
  std::uint64_t drawn_ = 0;
  std::uint64_t presented_ = 0;
  std::optional<std::uint32_t> presentedSequence_;
  std::optional<DrawTimes> lastDraw_;
};

}  // namespace velmora
