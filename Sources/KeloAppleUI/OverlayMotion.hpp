#pragma once

#include <QEasingCurve>
#include <QObject>

#include <chrono>

class QVariantAnimation;
class QWidget;

namespace velmora {

class OverlayPresenceEffect;

// Brings an overlay of the session view in and out: its drawing fades, and may slide down from
// the top edge, while the widget itself is shown the moment it comes and hidden only once it has
// gone. So the pointer meets it where it ends up, and a state change never waits for the drawing.
// The drawing is done by an effect that re-blits the widget's cached picture per step, not by
// repainting the widget; fully in and without a shadow, the widget paints as if there were none.
// Main thread only; lives as long as its widget.
class OverlayMotion final : public QObject {
  Q_OBJECT

 public:
  struct Style {
    bool slideFromTop = false;
    // A soft shadow under the bottom edge, drawn with the widget (also at rest).
    bool shadow = false;
  };
  struct Curve {
    std::chrono::milliseconds duration;
    QEasingCurve easing;
  };
  static Curve easeOut(std::chrono::milliseconds duration);
  static Curve easeIn(std::chrono::milliseconds duration);

  OverlayMotion(QWidget& target, Style style, bool present);

  // Moves towards present or gone along `curve`, from wherever the drawing is now; asking for
  // where it already is or is heading changes nothing.
  void setPresent(bool present, const Curve& curve);
  bool present() const { return present_; }
  // How far in the drawing is: 0 gone, 1 fully in.
  qreal progress() const { return progress_; }
  bool running() const;

 signals:
  // The drawing reached the end it was heading for: fully in, or gone with the widget hidden.
  void settled();

 private:
  void apply(qreal progress);
  void finish();

  QWidget& target_;
  OverlayPresenceEffect* effect_;
  QVariantAnimation* animation_;
  bool present_;
  qreal progress_;
};

}  // namespace velmora
