#pragma once

#include <QWidget>

namespace velmora {

// The product name in two colours, "Velmora " and then "Kelo" in the accent, bold at `size`.
class WinBrandText : public QWidget {
  Q_OBJECT

 public:
  explicit WinBrandText(qreal size, QWidget* parent = nullptr);

  qreal textSize() const { return size_; }
  static QString first();
  static QString second();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  qreal size_;
};

}  // namespace velmora
