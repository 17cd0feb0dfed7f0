#pragma once

#include <QWidget>

class QLayout;
class QVBoxLayout;

namespace velmora {

// A rounded card with a soft vertical gradient and a drop shadow; `security` gives the reddish
// variant. Its children stack top to bottom, leading-aligned, with no spacing of their own.
class WinCard : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHorizontalPadding = 28;
  static constexpr int kVerticalPadding = 24;
  static constexpr qreal kCornerRadius = 24;

  explicit WinCard(bool security, QWidget* parent = nullptr);

  bool security() const { return security_; }
  QVBoxLayout* content() const { return content_; }
  // Adds `widget` below the others, with `top` pixels above it: leading-aligned at its own width,
  // or across the card when it expands horizontally.
  void addRow(QWidget* widget, int top = 0);
  void addRow(QLayout* layout, int top = 0);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool security_;
  QVBoxLayout* content_;
};

}  // namespace velmora
