/*
 * Looks up a badge's image once, at construction, and paints either that image or a symbol tile.
 * The lookup result alone decides which, so an unknown name simply gives the tile.
 */
#include "KeloAppleUI/WinBadge.hpp"

#include <QPainter>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

WinBadge::WinBadge(const QString& asset, const QString& fallback, qreal size, QWidget* parent)
    : QWidget(parent), fallback_(fallback), size_(size), image_(find(asset)) {
  setFixedSize(qCeil(size), qCeil(size));
}

QImage WinBadge::find(const QString& asset) {
  if (asset.isEmpty()) return {};
  // The compiled-in image wins over a file of the same name in the search folders.
  for (const QString& path : {QStringLiteral(":/images/%1.png").arg(asset),
                              QStringLiteral("%1:%2.png").arg(QLatin1String(kSearchPrefix), asset)}) {
    QImage image(path);
    if (!image.isNull()) return image;
  }
  return {};
}

void WinBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF square(0, 0, size_, size_);
  const QPainterPath shape = Win::roundedRect(square, 0.24 * size_);
  if (!image_.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setClipPath(shape);
    // The overhang is cut off by the clip. At size 40 the image is drawn 44.8 wide, 2.4 beyond
    // each side, inside corners of radius 9.6.
    const qreal enlarged = 1.12 * size_;
    painter.drawImage(QRectF(square.center().x() - enlarged / 2, square.center().y() - enlarged / 2, enlarged,
                             enlarged),
                      image_);
    return;
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(Win::primary);
  painter.drawPath(shape);
  WinSymbol::paint(painter, square, fallback_, 0.45 * size_, QFont::Bold, Qt::white);
}

}  // namespace velmora
