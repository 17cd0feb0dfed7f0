#pragma once

#include <QString>
#include <QWidget>

class QPainter;

namespace velmora {

// The dark dotted ground behind the viewer window's pages. The dots stay put; only a new size
// changes which of them show.
class WinViewerBackdrop : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kSpacing = 22;
  static constexpr qreal kDot = 1.6;

  explicit WinViewerBackdrop(QWidget* parent = nullptr);

  static void paint(QPainter& painter, const QRectF& rect);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The round red emblem at the top of each viewer page, with `symbol` in white.
class WinLockBadge : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 190;

  explicit WinLockBadge(QString symbol = {}, QWidget* parent = nullptr);

  const QString& symbol() const { return symbol_; }
  void setSymbol(const QString& symbol);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
};

}  // namespace velmora
