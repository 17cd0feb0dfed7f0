#pragma once

#include <QPoint>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QHBoxLayout;
class QVBoxLayout;

namespace velmora {

// The 40-high bar across the top of a frameless window: the window's close, minimise and zoom
// controls in its leading 84 pixels, then the caller's content. Dragging the bar moves the
// window through the window system; double-clicking it zooms.
class WinTitleBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 40;
  static constexpr int kContentIndent = 84;

  explicit WinTitleBar(QWidget* parent = nullptr);

  // Laid out after the window controls, spacing 0; the caller adds its widgets and stretches.
  QHBoxLayout* contentLayout() const { return content_; }
  QAbstractButton* closeButton() const { return close_; }
  QAbstractButton* minimizeButton() const { return minimize_; }
  QAbstractButton* zoomButton() const { return zoom_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QHBoxLayout* content_;
  QAbstractButton* close_;
  QAbstractButton* minimize_;
  QAbstractButton* zoom_;
  // Set while the bar moves the window itself, where the window system offers no move.
  std::optional<QPoint> dragOffset_;
};

// A top-level window without the system's frame: its own title bar above the body, on the app
// background. Pressing within a few pixels of an edge resizes it through the window system.
class WinFramelessWindow : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kResizeMargin = 5;

  explicit WinFramelessWindow(QWidget* parent = nullptr);

  WinTitleBar* titleBar() const { return titleBar_; }
  // Places `body` under the title bar, replacing (and deleting) any body set before.
  void setBody(QWidget* body);
  QWidget* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Qt::Edges edgesAt(const QPoint& pos) const;

  QVBoxLayout* layout_;
  WinTitleBar* titleBar_;
  QWidget* body_ = nullptr;
  bool filtering_ = false;
};

}  // namespace velmora
