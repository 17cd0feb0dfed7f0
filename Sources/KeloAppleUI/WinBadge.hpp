#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

namespace velmora {

// A square brand or action badge: the named image, slightly enlarged and clipped to a rounded
// square, or, without one, the accent-coloured tile with a white symbol.
class WinBadge : public QWidget {
  Q_OBJECT

 public:
  // Where images are looked up: compiled-in resources under ":/images/", then the folders the
  // application registered for this search-path prefix (QDir::addSearchPath).
  static constexpr const char* kSearchPrefix = "kelo-images";

  WinBadge(const QString& asset, const QString& fallback, qreal size, QWidget* parent = nullptr);

  // The image of that name, or a null image when there is none.
  static QImage find(const QString& asset);

  bool hasImage() const { return !image_.isNull(); }
  qreal badgeSize() const { return size_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString fallback_;
  qreal size_;
  QImage image_;
};

}  // namespace velmora
