#pragma once

#include <QObject>

#include <optional>

#include "KeloMacCore/Engine/Facade/KeloVideoFrame.hpp"

namespace velmora {

// The newest frame for the live video layer alone: it changes with every frame, while the model
// announces only when a picture appears or goes, so other views do not redraw per frame.
class ViewerVideoFeed final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  const std::optional<AppleDecodedVideoFrame>& frame() const { return frame_; }
  void setFrame(std::optional<AppleDecodedVideoFrame> frame) {
    frame_ = std::move(frame);
    emit frameChanged();
  }

 signals:
  void frameChanged();

 private:
  std::optional<AppleDecodedVideoFrame> frame_;
};

}  // namespace velmora
