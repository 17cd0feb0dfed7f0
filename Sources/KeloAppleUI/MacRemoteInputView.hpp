#pragma once

#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloViewerGeometry.hpp"
#include "KeloMacCore/Engine/Facade/KeloViewerInput.hpp"

class QLabel;
class QKeyEvent;

namespace velmora {

// Captures mouse, wheel, keyboard and input-method text over the remote picture and hands each
// resulting batch of input events to `send`. Keys travel by their physical position (the
// evdev code under X11), so the host's layout applies. Nothing stays held remotely: losing focus,
// the window or the application, input being switched off, a change of the Super mapping, leaving
// the window and any encoding failure release everything. Main thread only.
class MacRemoteInputView final : public QWidget {
  Q_OBJECT

 public:
  using Send = std::function<void(ViewerInputEvents)>;

  explicit MacRemoteInputView(QWidget* parent = nullptr);
  ~MacRemoteInputView() override;

  void setSend(Send send) { send_ = std::move(send); }
  // Turning input off releases what is held first.
  void setInputEnabled(bool enabled);
  void setTextCommitSupported(bool supported);
  // A change releases first, so no key pressed under the old mapping stays down.
  void setCommandAsControl(bool commandAsControl);
  void setVideoSize(QSizeF size) { videoSize_ = size; }
  void setCaptureSize(QSizeF size) { captureSize_ = size; }
  void setScreenMode(MobileScreenMode mode) { screenMode_ = mode; }

  bool inputEnabled() const { return inputEnabled_; }
  bool commandAsControl() const { return commandAsControl_; }
  const ViewerInputState& inputState() const { return input_; }
  // The input method's composition, shown over the picture while it lasts.
  QString composition() const { return marked_; }

  // Releases everything held and drops the composition.
  void releaseInput();

  // The X11 state bit of Caps Lock in a key event's native modifiers.
  static constexpr quint32 capsLockState = 0x2;
  static constexpr int compositionInset = 12;

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  bool acts() const;
  std::optional<ViewerInputState::Pixel> capturePoint(QPointF position) const;
  void deliver(const ViewerInputState::Result& result);
  void synchronizeModifiers(const QKeyEvent& event, std::optional<std::uint16_t> eventKey);
  void commit(const QString& text);
  void setComposition(const QString& text);
  void updateInputMethod();

  Send send_;
  bool inputEnabled_ = false;
  bool textCommitSupported_ = false;
  bool commandAsControl_ = true;
  QSizeF videoSize_;
  QSizeF captureSize_;
  MobileScreenMode screenMode_ = MobileScreenMode::fit;
  ViewerInputState input_;
  ViewerModifierSides sides_;
  ViewerWheelRemainder wheel_;
  QString marked_;
  bool discarding_ = false;
  QLabel* composition_ = nullptr;
};

}  // namespace velmora
