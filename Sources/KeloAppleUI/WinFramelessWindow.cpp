/*
 * Builds a window without the system's frame, along with the title bar that replaces it. A left
 * press on the bar is first offered to the window system as a move, and the bar moves the window
 * itself only when that is refused. Presses near an edge are caught earlier, by a filter on the
 * native window, so they win over both the bar and the body. That filter needs the native window
 * to exist, which is why showEvent installs it and not the constructor.
 */
#include "KeloAppleUI/WinFramelessWindow.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>

#include "KeloAppleUI/WinPlainButton.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

// One of the three round window controls; it shows its mark while the pointer is over the group.
class WindowControl : public WinPlainButton {
 public:
  enum class Kind { close, minimize, zoom };
  static constexpr int kDiameter = 12;

  WindowControl(Kind kind, QWidget* parent) : WinPlainButton({}, {}, parent), kind_(kind) {
    // The 12-wide disc sits in a 20-wide hit area, so neighbouring discs are 8 apart. NoFocus and
    // the arrow cursor override what the WinPlainButton constructor has just set.
    setFixedSize(kDiameter + 8, WinTitleBar::kHeight);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::ArrowCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF center = QRectF(rect()).center();
    const QColor fill = kind_ == Kind::close ? Win::primary : kind_ == Kind::minimize ? Win::amber : Win::success;
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(center, kDiameter / 2.0, kDiameter / 2.0);
    if (!hovered()) return;
    painter.setPen(QPen(Win::appBg, 1.4, Qt::SolidLine, Qt::RoundCap));
    const qreal d = 2.8;
    switch (kind_) {
      case Kind::close:
        painter.drawLine(center + QPointF(-d, -d), center + QPointF(d, d));
        painter.drawLine(center + QPointF(-d, d), center + QPointF(d, -d));
        break;
      case Kind::minimize:
        painter.drawLine(center + QPointF(-d, 0), center + QPointF(d, 0));
        break;
      case Kind::zoom:
        painter.drawLine(center + QPointF(-d, 0), center + QPointF(d, 0));
        painter.drawLine(center + QPointF(0, -d), center + QPointF(0, d));
        break;
    }
  }

 private:
  Kind kind_;
};

void toggleZoom(QWidget* window) {
  if (window->isMaximized()) window->showNormal();
  else window->showMaximized();
}

}  // namespace

WinTitleBar::WinTitleBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(kHeight);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  // The free pixel at the bottom keeps child widgets off the divider line that paintEvent draws
  // there.
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);
  auto* controls = new QWidget(this);
  controls->setFixedSize(kContentIndent, kHeight - 1);
  auto* controlRow = new QHBoxLayout(controls);
  // A margin of 14 and three controls of 20 use 74 of the 84 pixels; the stretch after them takes
  // the other 10.
  controlRow->setContentsMargins(14, 0, 0, 0);
  controlRow->setSpacing(0);
  close_ = new WindowControl(WindowControl::Kind::close, controls);
  close_->setObjectName("window-close");
  close_->setToolTip(tr("닫기"));
  minimize_ = new WindowControl(WindowControl::Kind::minimize, controls);
  minimize_->setObjectName("window-minimize");
  minimize_->setToolTip(tr("최소화"));
  zoom_ = new WindowControl(WindowControl::Kind::zoom, controls);
  zoom_->setObjectName("window-zoom");
  zoom_->setToolTip(tr("확대/축소"));
  for (auto* control : {close_, minimize_, zoom_}) controlRow->addWidget(control);
  controlRow->addStretch();
  row->addWidget(controls, 0, Qt::AlignLeft);
  content_ = new QHBoxLayout;
  content_->setSpacing(0);
  content_->setContentsMargins(0, 0, 0, 0);
  row->addLayout(content_, 1);
  connect(close_, &QAbstractButton::clicked, this, [this] { window()->close(); });
  connect(minimize_, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
  connect(zoom_, &QAbstractButton::clicked, this, [this] { toggleZoom(window()); });
}

void WinTitleBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::surface);
  painter.fillRect(QRect(0, height() - 1, width(), 1), Win::divider);
}

void WinTitleBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  dragOffset_.reset();
  QWindow* handle = window()->windowHandle();
  // Once the window system accepts the move, dragOffset_ stays empty and mouseMoveEvent leaves the
  // window alone.
  if (handle && handle->startSystemMove()) return;
  // No move from the window system (no window manager, or one that does not offer it).
  dragOffset_ = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
}

void WinTitleBar::mouseMoveEvent(QMouseEvent* event) {
  // The offset runs from the window's top left to the pointer. A press at (500, 320) on a window
  // at (400, 300) stores (100, 20), so a pointer at (510, 330) puts the window at (410, 310). A
  // maximized window is not moved.
  if (dragOffset_ && (event->buttons() & Qt::LeftButton) && !window()->isMaximized()) {
    window()->move(event->globalPosition().toPoint() - *dragOffset_);
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void WinTitleBar::mouseReleaseEvent(QMouseEvent* event) {
  dragOffset_.reset();
  QWidget::mouseReleaseEvent(event);
}

void WinTitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) toggleZoom(window());
}

WinFramelessWindow::WinFramelessWindow(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setPalette(Win::darkPalette());
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  titleBar_ = new WinTitleBar(this);
  layout_->addWidget(titleBar_);
  layout_->addStretch();
}

void WinFramelessWindow::setBody(QWidget* body) {
  // With no body, the layout holds the title bar at index 0 and a stretch at index 1. takeAt hands
  // the stretch over to the caller, so it must be deleted here. A null body puts a stretch back,
  // which keeps the bar at the top and index 1 valid for the next call.
  if (body_) {
    layout_->removeWidget(body_);
    delete body_;
  } else if (auto* stretch = layout_->takeAt(1)) {
    delete stretch;
  }
  body_ = body;
  if (body_) layout_->addWidget(body_, 1);
  else layout_->addStretch();
}

void WinFramelessWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::appBg);
}

void WinFramelessWindow::showEvent(QShowEvent* event) {
  // The window's mouse events are watched before any child takes them, so the edges resize even
  // where the body reaches them.
  if (!filtering_ && windowHandle()) {
    // filtering_ limits this to one installation, however often the window is shown again.
    windowHandle()->installEventFilter(this);
    filtering_ = true;
  }
  QWidget::showEvent(event);
}

// Gives the edges whose 5-pixel margin holds the point, or none while maximized or full screen. In
// an 800-wide window x from 0 to 4 is left and from 795 to 799 is right; a point in two margins,
// such as (2, 3), gives both edges and so a corner resize.
Qt::Edges WinFramelessWindow::edgesAt(const QPoint& pos) const {
  Qt::Edges edges;
  if (isMaximized() || isFullScreen()) return edges;
  if (pos.x() < kResizeMargin) edges |= Qt::LeftEdge;
  if (pos.x() >= width() - kResizeMargin) edges |= Qt::RightEdge;
  if (pos.y() < kResizeMargin) edges |= Qt::TopEdge;
  if (pos.y() >= height() - kResizeMargin) edges |= Qt::BottomEdge;
  return edges;
}

bool WinFramelessWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == windowHandle() && event->type() == QEvent::MouseButtonPress) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    const Qt::Edges edges = edgesAt(mouse->position().toPoint());
    // Returning true consumes the press, so no child sees a click that started a resize. If the
    // window system refuses, the press goes on to the widget below as usual.
    if (mouse->button() == Qt::LeftButton && edges && windowHandle()->startSystemResize(edges)) return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace velmora
