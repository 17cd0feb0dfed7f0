/*
 * Shows host file activity in a floating panel that is built on the first activity and reused
 * afterwards. Once start has registered the observer, each matching notification goes to show,
 * which passes the activity to the view, positions the panel and raises it. A finished or failed
 * activity also schedules the hiding, and any later activity cancels that timer first. The view
 * keeps the last activity and paints everything from it through the static fraction, title and
 * detail helpers.
 */
#include "KeloAppleUI/HostTransferHUD.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <any>
#include <cmath>

#include "KeloAppleModels/KoreanForms.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/Platform/NotificationCenter.hpp"

namespace velmora {

namespace {

QColor srgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }
QColor grey(double white) { return srgb(white, white, white); }

}  // namespace

// ---------------------------------------------------------------- content

HostTransferHUDView::HostTransferHUDView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("host-transfer-hud"));
  setFixedSize(size);
  // Leaves the area outside the painted rounded corners see-through.
  setAttribute(Qt::WA_TranslucentBackground);
}

void HostTransferHUDView::setActivity(std::optional<PSCHostFileActivity> activity) {
  activity_ = std::move(activity);
  // The panel's words are painted; assistive tools read them here.
  setAccessibleName(activity_ ? title(activity_) + QStringLiteral(" · ") + QString::fromStdString(activity_->name)
                              : QString());
  update();
}

double HostTransferHUDView::fraction(const std::optional<PSCHostFileActivity>& activity) {
  if (!activity) return 0;
  // Must come before the division: 0 / 0 would give NaN, which the minimum below lets through to
  // the bar width and the percentage cast.
  if (activity->total == 0) return activity->finished ? 1 : 0;
  return std::min(static_cast<double>(activity->done) / static_cast<double>(activity->total), 1.0);
}

// Failure is tested first, so it wins over both the finished flag and the direction.
QString HostTransferHUDView::title(const std::optional<PSCHostFileActivity>& activity) {
  if (!activity) return {};
  if (activity->failed) return QStringLiteral("전송이 중단되었습니다");
  if (activity->receiving) return activity->finished ? QStringLiteral("받기 완료") : QStringLiteral("원격에서 파일 받는 중");
  return activity->finished ? QStringLiteral("보내기 완료") : QStringLiteral("원격으로 파일 보내는 중");
}

// The percentage is cut, not rounded: 999 of 1000 bytes shows 99%, and 100% appears once the
// fraction reaches 1.
QString HostTransferHUDView::detail(const std::optional<PSCHostFileActivity>& activity, double fraction) {
  if (!activity) return {};
  return KoreanForms::byteCount(activity->done) + QStringLiteral(" / ") + KoreanForms::byteCount(activity->total) +
         QStringLiteral(" · ") + QString::number(static_cast<long long>(std::trunc(fraction * 100))) +
         QStringLiteral("%");
}

void HostTransferHUDView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on every side, so the 1-pixel outline centred on this edge lies wholly inside
  // the widget and is not clipped.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.fillPath(Win::roundedRect(box, 16), srgb(0.06, 0.08, 0.11));
  painter.setPen(QPen(srgb(0.17, 0.21, 0.27), 1));
  painter.drawPath(Win::roundedRect(box, 16));

  const double f = fraction(activity_);
  const int inset = 18;
  const int width = this->width() - 2 * inset;
  const QFont titleFont = Win::font(17, QFont::DemiBold), nameFont = Win::font(13), detailFont = Win::font(12);
  const int titleHeight = QFontMetrics(titleFont).height(), nameHeight = QFontMetrics(nameFont).height(),
            detailHeight = QFontMetrics(detailFont).height();
  // The full height of the block: three text lines, the 12-pixel bar and three gaps of 8. With
  // line heights of 22, 17 and 16 that is 91, so y starts at (150 - 91) / 2 = 29. The steps added
  // to y below must match this sum, or the block is no longer centred.
  const int content = titleHeight + 8 + nameHeight + 8 + 12 + 8 + detailHeight;
  int y = (height() - content) / 2;

  painter.setFont(titleFont);
  painter.setPen(grey(0.95));
  painter.drawText(QRect(inset, y, width, titleHeight), Qt::AlignLeft | Qt::AlignVCenter, title(activity_));
  y += titleHeight + 8;
  painter.setFont(nameFont);
  painter.setPen(grey(0.78));
  const QString name = activity_ ? QString::fromStdString(activity_->name) : QString();
  // Cutting in the middle keeps the start of a long name and its extension readable.
  painter.drawText(QRect(inset, y, width, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(nameFont).elidedText(name, Qt::ElideMiddle, width));
  y += nameHeight + 8;
  const QRectF track(inset, y, width, 12);
  painter.setPen(Qt::NoPen);
  painter.setBrush(srgb(0.13, 0.16, 0.22));
  painter.drawRoundedRect(track, 6, 6);
  // Failure again overrides direction; with no activity the bar takes the receiving colour.
  const QColor fill = activity_ && activity_->failed                    ? srgb(0.87, 0.32, 0.27)
                      : (!activity_ || activity_->receiving)             ? srgb(0.29, 0.52, 1.0)
                                                                         : srgb(0.17, 0.71, 0.49);
  // With the fixed width of 420 the track is 384 wide, so a fraction of 0.25 fills 96 pixels.
  const double filled = std::max(0.0, width * f);
  if (filled > 0) {
    painter.setBrush(fill);
    // The horizontal radius shrinks with a short fill: 4 pixels wide gets a radius of 2 instead of
    // 6, so the two corners never overlap.
    painter.drawRoundedRect(QRectF(inset, y, filled, 12), std::min(6.0, filled / 2), 6);
  }
  y += 12 + 8;
  painter.setFont(detailFont);
  painter.setPen(grey(0.6));
  painter.drawText(QRect(inset, y, width, detailHeight), Qt::AlignLeft | Qt::AlignVCenter, detail(activity_, f));
}

// ---------------------------------------------------------------- controller

HostTransferHUD::HostTransferHUD(ViewerModelTimers* timers, QObject* parent)
    : QObject(parent), ownTimers_(timers ? nullptr : makeQtModelTimers(this)), timers_(timers ? timers : ownTimers_.get()) {}

// Unlike a process-wide panel, this one goes with its owner, and so does its observation.
HostTransferHUD::~HostTransferHUD() {
  // The observer and the timer go first, so neither can reach a half-destroyed object. The panel
  // has no Qt parent and must be deleted by hand. Timers owned by this object still exist here,
  // since members are destroyed after this body.
  if (observer_) NotificationCenter::defaultCenter().removeObserver(*observer_);
  if (hideWork_) timers_->cancel(hideWork_);
  delete panel_.data();
}

void HostTransferHUD::start() {
  if (observer_) return;
  QPointer<HostTransferHUD> self(this);
  observer_ = NotificationCenter::defaultCenter().addObserver(
      std::string(keloHostFileActivity), [self](const std::any& object) {
        // The pointer form of any_cast yields null for a payload of another type, which is then
        // ignored instead of throwing.
        const auto* activity = std::any_cast<PSCHostFileActivity>(&object);
        if (self && activity) self->show(*activity);
      });
}

void HostTransferHUD::show(const PSCHostFileActivity& activity) {
  if (!panel_) {
    // Kept out of the focus order and transparent to input; bypassing the X11 window manager
    // leaves the position to place.
    auto* panel = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                           Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                                           Qt::X11BypassWindowManagerHint);
    panel->setObjectName(QStringLiteral("host-transfer-panel"));
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_TranslucentBackground);
    panel->setAttribute(Qt::WA_TransparentForMouseEvents);
    panel->setFixedSize(HostTransferHUDView::size);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new HostTransferHUDView(panel);
    layout->addWidget(view_);
    panel_ = panel;
  }
  view_->setActivity(activity);
  // Positioned anew for each activity and before showing, since windows may have moved and the
  // panel should not first appear elsewhere.
  place();
  panel_->show();
  panel_->raise();
  // A new activity within the delay keeps the panel up. Zeroing the token marks that no hide is
  // pending.
  if (hideWork_) timers_->cancel(std::exchange(hideWork_, 0));
  // An activity still in progress sets no timer, so the panel stays until one arrives that
  // finished or failed.
  if (activity.finished || activity.failed) {
    QPointer<HostTransferHUD> self(this);
    hideWork_ = timers_->schedule(hideDelay, [self] {
      if (!self) return;
      self->hideWork_ = 0;
      if (self->panel_) self->panel_->hide();
    });
  }
}

// Example: a visible area of 1920 x 1040 at the origin and a 420 x 150 panel give x = 1920 - 420 -
// 20 = 1480 and y = 1040 - 20 - 150 = 870. A small window in the corner with its top at 900 raises
// the lift to 1040 - 900 + 8 = 148, so y becomes 742 and the panel ends 8 pixels above that
// window.
QPoint HostTransferHUD::placement(const QRect& visible, QSize panel, const std::vector<QRect>& smallWindows) {
  const int x = visible.x() + visible.width() - panel.width() - margin;
  // Measured from the bottom edge up, as the corner is.
  int lift = margin;
  // Only windows touching this strip matter: the bottom 260 pixels, from the panel's left edge to
  // the right edge of the visible area.
  const QRect strip(x, visible.y() + visible.height() - avoidHeight, panel.width() + margin, avoidHeight);
  for (const auto& window : smallWindows) {
    if (!window.intersects(strip)) continue;
    // The largest lift wins, so the panel clears the highest of several windows.
    lift = std::max(lift, visible.y() + visible.height() - window.y() + 8);
  }
  const int y = std::max(visible.y(), visible.y() + visible.height() - lift - panel.height());
  return {x, y};
}

std::vector<QRect> HostTransferHUD::smallWindows() const {
  std::vector<QRect> windows;
  for (auto* widget : QApplication::topLevelWidgets()) {
    // The panel itself must be skipped, or it would count as an obstacle and climb further with
    // every activity.
    if (widget == panel_ || !widget->isVisible() || widget->isMinimized()) continue;
    const QRect frame = widget->frameGeometry();
    // Exceeding one limit is enough to be left out: a 1000 x 300 window does not push the panel
    // up.
    if (frame.width() > largeWidth || frame.height() > largeHeight) continue;
    windows.push_back(frame);
  }
  return windows;
}

// Uses the primary screen, or else the first one listed; with no screen the panel stays where it
// is.
void HostTransferHUD::place() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().first();
  if (!screen || !panel_) return;
  panel_->move(placement(screen->availableGeometry(), panel_->size(), smallWindows()));
}

std::optional<PSCHostFileActivity> HostTransferHUD::activity() const {
  return view_ ? view_->activity() : std::nullopt;
}

bool HostTransferHUD::shown() const { return panel_ && panel_->isVisible(); }

// Renders the view itself rather than copying the screen, so windows lying over the panel do not
// appear in the picture.
bool HostTransferHUD::snapshot(const QString& path) const {
  if (!shown() || !view_) return false;
  return view_->grab().save(path, "PNG");
}

}  // namespace velmora
