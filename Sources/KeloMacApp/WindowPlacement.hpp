#pragma once

#include <QMargins>
#include <QObject>
#include <QSize>

class QWidget;

namespace velmora {

// Where a top-level window opens in the available area of its screen (without panels and docks),
// its place measured by the window manager's frame as the X server has it (`WindowFrame`). The
// frame comes after the window is first shown, so the place is taken again once the frame is
// known; a corner window also follows its own size, which changes with its content. A place the
// user chose afterwards is kept.
class WindowPlacement final : public QObject {
  Q_OBJECT
 public:
  enum class Spot { centre, topTrailing, bottomTrailing };
  static constexpr int kCornerInset = 16;

  // Follows `window` from now on; owned by it. A centred window is placed at its first showing
  // only, a corner window at every showing.
  static WindowPlacement* follow(QWidget& window, Spot spot);
  // Moves `window`'s frame to `spot` now.
  static void place(QWidget& window, Spot spot);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  WindowPlacement(QWidget& window, Spot spot);
  void placeNow();

  QWidget& window_;
  Spot spot_;
  bool placing_ = false;  // shown, and the place still follows the frame (and a corner's size)
  bool shownBefore_ = false;
  QMargins frame_;
  QSize size_;
};

}  // namespace velmora
