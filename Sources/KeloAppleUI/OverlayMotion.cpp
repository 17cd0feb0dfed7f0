#include "KeloAppleUI/OverlayMotion.hpp"

#include <QGraphicsEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>
#include <QWidget>

#include <iterator>

namespace velmora {

namespace {

// Black at 0.45 blurred by about 4 px and put 3 px down, as seen below a full-width bar: its
// falling edge, sampled at 0, 3, 6, 9 and 12 px under the bar.
constexpr qreal kShadowDepth = 12;
constexpr qreal kShadowAlpha[] = {0.35, 0.225, 0.10, 0.03, 0};

QEasingCurve cubicBezier(qreal x1, qreal y1, qreal x2, qreal y2) {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
  return curve;
}

}  // namespace

// Draws the widget at its progress: faded, lifted by the part not yet in, with its shadow.
class OverlayPresenceEffect final : public QGraphicsEffect {
 public:
  explicit OverlayPresenceEffect(OverlayMotion::Style style) : style_(style) {}

  void setProgress(qreal progress) {
    if (progress == progress_) return;
    progress_ = progress;
    // Fully in and nothing of its own to add, it stays out of the widget's painting.
    setEnabled(progress_ < 1 || style_.shadow);
    update();
  }

  QRectF boundingRectFor(const QRectF& rect) const override {
    return style_.shadow ? rect.adjusted(0, 0, 0, kShadowDepth) : rect;
  }

 protected:
  void draw(QPainter* painter) override {
    const QRectF widget = sourceBoundingRect(Qt::LogicalCoordinates);
    if (progress_ >= 1) {
      paintShadow(*painter, widget);
      drawSource(painter);
      return;
    }
    if (progress_ <= 0) return;
    // The widget's picture, kept by the source between steps, so a step only blends it again.
    QPoint offset;
    const QPixmap picture = sourcePixmap(Qt::DeviceCoordinates, &offset, NoPad);
    if (picture.isNull()) return;
    const qreal lift = style_.slideFromTop ? (1 - progress_) * widget.height() : 0;
    painter->save();
    painter->setOpacity(painter->opacity() * progress_);
    painter->translate(0, -lift);
    paintShadow(*painter, widget);
    const qreal scale = painter->worldTransform().m22();
    painter->setWorldTransform(QTransform::fromTranslate(0, -lift * scale));
    painter->drawPixmap(offset, picture);
    painter->restore();
  }

 private:
  void paintShadow(QPainter& painter, const QRectF& widget) const {
    if (!style_.shadow) return;
    const QRectF band(widget.left(), widget.bottom(), widget.width(), kShadowDepth);
    QLinearGradient fall(band.topLeft(), band.bottomLeft());
    const int stops = int(std::size(kShadowAlpha));
    for (int i = 0; i < stops; ++i)
      fall.setColorAt(qreal(i) / (stops - 1), QColor::fromRgbF(0, 0, 0, float(kShadowAlpha[i])));
    painter.fillRect(band, fall);
  }

  OverlayMotion::Style style_;
  qreal progress_ = -1;
};

OverlayMotion::Curve OverlayMotion::easeOut(std::chrono::milliseconds duration) {
  return {duration, cubicBezier(0, 0, 0.58, 1)};
}

OverlayMotion::Curve OverlayMotion::easeIn(std::chrono::milliseconds duration) {
  return {duration, cubicBezier(0.42, 0, 1, 1)};
}

OverlayMotion::OverlayMotion(QWidget& target, Style style, bool present)
    : QObject(&target),
      target_(target),
      effect_(new OverlayPresenceEffect(style)),
      animation_(new QVariantAnimation(this)),
      present_(present),
      progress_(present ? 1 : 0) {
  target.setGraphicsEffect(effect_);  // the widget owns it
  effect_->setProgress(progress_);
  target.setVisible(present);
  connect(animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { apply(value.toReal()); });
  connect(animation_, &QVariantAnimation::finished, this, &OverlayMotion::finish);
}

void OverlayMotion::setPresent(bool present, const Curve& curve) {
  if (present == present_) return;
  present_ = present;
  animation_->stop();
  if (present) target_.show();
  animation_->setStartValue(progress_);
  animation_->setEndValue(present ? 1.0 : 0.0);
  animation_->setDuration(int(curve.duration.count()));
  animation_->setEasingCurve(curve.easing);
  animation_->start();
}

bool OverlayMotion::running() const { return animation_->state() == QAbstractAnimation::Running; }

void OverlayMotion::apply(qreal progress) {
  progress_ = progress;
  effect_->setProgress(progress);
}

void OverlayMotion::finish() {
  // Exactly at the end, whatever the last step's value was.
  apply(present_ ? 1 : 0);
  if (!present_) target_.hide();
  emit settled();
}

}  // namespace velmora
