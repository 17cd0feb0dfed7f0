#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include <optional>

namespace velmora {

// A 42-high read-only row: a symbol, one line of large text and an optional short mark at the
// trailing end. The text can be selected (click) and copied whole (copy key or context menu),
// even while it is shown shortened.
class WinValueField : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 42;
  static constexpr qreal kCornerRadius = 14;
  static constexpr int kLeadingPadding = 16;
  static constexpr int kTrailingPadding = 10;
  static constexpr int kSymbolWidth = 30;
  static constexpr int kSpacing = 14;
  static constexpr int kMinimumGap = 4;

  WinValueField(const QString& symbol, const QString& text, const QColor& color, const QColor& border,
                std::optional<QString> trailing = std::nullopt, QWidget* parent = nullptr);

  void setValue(const QString& text, const QColor& color, const QColor& border,
                std::optional<QString> trailing = std::nullopt);
  QString text() const { return text_; }
  QColor color() const { return color_; }
  QColor border() const { return border_; }
  const std::optional<QString>& trailing() const { return trailing_; }
  // The text as drawn in the current width: whole, or cut with an ellipsis.
  QString shownText() const;
  bool textSelected() const { return selected_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 public slots:
  void copy() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QRectF textRect() const;
  qreal trailingWidth() const;

  QString symbol_;
  QString text_;
  QColor color_;
  QColor border_;
  std::optional<QString> trailing_;
  bool selected_ = false;
};

}  // namespace velmora
