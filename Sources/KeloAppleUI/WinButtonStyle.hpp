#pragma once

#include <QAbstractButton>
#include <QColor>

#include <functional>
#include <optional>

namespace velmora {

// The colours of a styled button in one state.
struct WinButtonLook {
  QColor label;
  QColor background;
  QColor border;
  qreal opacity = 1;

  friend bool operator==(const WinButtonLook&, const WinButtonLook&) = default;
};

// The kit's two button looks: primary (filled with the accent) and secondary (dark, outlined).
class WinButtonStyle {
 public:
  static constexpr qreal kCornerRadius = 12;
  // Faded far enough to read as unavailable on the dark window behind it.
  static constexpr qreal kDisabledOpacity = 0.4;

  explicit WinButtonStyle(bool primary) : primary_(primary) {}

  bool primary() const { return primary_; }
  // Pressing changes only the primary look; a disabled button keeps its idle colours.
  WinButtonLook look(bool hover, bool pressed, bool enabled) const;

 private:
  bool primary_;
};

// A button drawn in a WinButtonStyle. The style adds no padding and no size: the caller sizes the
// button and, for anything but a centred text, paints the label.
class WinButton : public QAbstractButton {
  Q_OBJECT

 public:
  // Paints the label into `bounds` (the whole button) in the colour the style chose.
  using LabelPainter = std::function<void(QPainter& painter, const QRectF& bounds, const QColor& label)>;

  explicit WinButton(bool primary, QWidget* parent = nullptr);
  // A labelled button of a fixed size, its text in the kit's font at `fontSize`.
  static WinButton* labelled(const QString& title, bool primary, qreal fontSize, QSize size, QWidget* parent);

  const WinButtonStyle& buttonStyle() const { return style_; }
  // Follows the pointer only while the button is enabled.
  bool hovered() const { return hover_; }
  WinButtonLook look() const;
  void setLabelPainter(LabelPainter painter);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void setHover(bool hover);

  WinButtonStyle style_;
  bool hover_ = false;
  LabelPainter labelPainter_;
};

// A secondary button, 76 by 42, with a small symbol before a short title, beside a value field.
class WinSideButton : public WinButton {
  Q_OBJECT

 public:
  static constexpr int kWidth = 76;
  static constexpr int kHeight = 42;

  // Without `symbolColor` the symbol takes the window's text colour.
  WinSideButton(const QString& title, const QString& symbol, std::optional<QColor> symbolColor,
                std::function<void()> action, QWidget* parent = nullptr);

  QString title() const { return text(); }
};

}  // namespace velmora
