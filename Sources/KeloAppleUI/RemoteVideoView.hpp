#pragma once

#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "KeloAppleUI/LiveVideoSurface.hpp"
#include "KeloAppleUI/MacRemoteInputView.hpp"
#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerInput.hpp"

namespace velmora {

class ViewerInputReleases;

// The live remote screen: the live video surface the window chose, with the input view over it,
// wired to the session. Counts what the surface drew and put on screen, the same for either kind.
// Main thread only.
class RemoteVideoView final : public QWidget {
  Q_OBJECT

 public:
  struct Configuration {
    // Sequence numbers of frames on screen (after the swap or flush) and whose drawing completed.
    std::function<void(std::uint32_t)> onPresented;
    std::function<void(std::uint32_t)> onGPUCompleted;
    std::function<void(const QString&)> onError;
    bool inputEnabled = false;
    QSize captureSize;
    bool textCommitSupported = false;
    bool commandAsControl = true;
    // For touch-style surfaces; a mouse steers this one's pointer itself.
    MobilePointerMode mobilePointerMode = MobilePointerMode::direct;
    MacRemoteInputView::Send onInput;
    // The session's registry of held input; without one input is allowed.
    ViewerInputReleases* inputReleases = nullptr;
    std::uint64_t inputGeneration = 0;
    MobileScreenMode screenMode = MobileScreenMode::fit;
  };

  explicit RemoteVideoView(LiveVideoSurfaceKind surface, QWidget* parent = nullptr);
  // Releases the input view's held input while its callback still leads to the session.
  ~RemoteVideoView() override;

  void configure(Configuration configuration);
  // The session no longer uses this view: held input is released to it now, and nothing this view
  // reports afterwards (a failure it posted, a presentation) reaches it. The view may then go with
  // deleteLater, as its surface may be inside a paint.
  void retire();
  // A newly delivered frame; nothing before the first one.
  void showFrame(std::optional<AppleDecodedVideoFrame> frame);

  MacRemoteInputView& inputView() { return *input_; }
  MobilePointerMode mobilePointerMode() const { return configuration_.mobilePointerMode; }
  LiveVideoSurface& surface() { return *surface_; }
  // Frames drawn by the surface, and of those, put on screen by the window.
  std::uint64_t drawnFrames() const { return surface_->drawnFrames(); }
  std::uint64_t presentedFrames() const { return presented_; }
  // The sequence number of the frame the last counted presentation put on screen.
  std::optional<std::uint32_t> presentedSequence() const { return presentedSequence_; }
  const std::optional<LiveVideoSurface::DrawTimes>& lastDraw() const { return surface_->lastDraw(); }
  // The picture as the surface shows it, at its size in device pixels.
  QImage grabPicture() { return surface_->grabPicture(); }

 signals:
  // A new drawing reached the screen; presentedSequence() names it.
  void framePresented();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void presented(std::uint32_t sequence);
  void report(const QString& message);

  Configuration configuration_;
  LiveVideoSurface* surface_ = nullptr;  // a child widget
  MacRemoteInputView* input_ = nullptr;
  std::uint64_t presented_ = 0;
  std::optional<std::uint32_t> presentedSequence_;
};

}  // namespace velmora
