/*
 * Gives the windows that answer an incoming request their clock, their time arithmetic and a few
 * shared widgets. The two time functions read no clock themselves: the caller passes in both the
 * start and the present, so a hand-driven clock gives exact results. The remaining helpers build
 * and close the page shown without a prompt, and paint the approval button.
 */
#include "KeloMacApp/MacIncomingWindows.hpp"

#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cmath>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"

namespace velmora {

void IncomingWindowClock::schedule(QObject* context, int milliseconds, std::function<void()> work) const {
  if (after) return after(milliseconds, std::move(work));
  // The context ties the timer to its owner: once that object is destroyed the work is dropped. A
  // supplied `after` gets no context, so its work isn't tied to the owner this way.
  QTimer::singleShot(milliseconds, Qt::PreciseTimer, context, std::move(work));
}

void IncomingWindowClock::startTicker(QObject* owner, std::function<void()> tick) const {
  if (!ticks) return;
  auto* ticker = new QTimer(owner);
  ticker->setTimerType(Qt::PreciseTimer);
  ticker->setInterval(1000);
  QObject::connect(ticker, &QTimer::timeout, owner, std::move(tick));
  ticker->start();
}

// With a period of 30, a start 12.3 seconds ago leaves 17.7 and gives 17; a start 29.5 seconds ago
// leaves 0.5 and gives 0, so the count already reads 0 during the last second.
int incomingRemainingSeconds(const QDateTime& started, const QDateTime& now, int period) {
  if (!started.isValid()) return period;
  const double left = period - static_cast<double>(started.msecsTo(now)) / 1000.0;
  return left < 1 ? 0 : static_cast<int>(std::trunc(left));
}

QString incomingElapsedText(const QDateTime& started, const QDateTime& now) {
  qint64 seconds = 0;
  if (started.isValid()) {
    const double elapsed = static_cast<double>(started.msecsTo(now)) / 1000.0;
    seconds = elapsed < 1 ? 0 : static_cast<qint64>(std::trunc(elapsed));
  }
  // 3725 seconds print as 01:02:05, and 100 hours as 100:00:00, since the hours aren't reduced to
  // days.
  return QString::asprintf("%02lld:%02lld:%02lld", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

QLabel* addNothingPendingPage(QVBoxLayout& column, QWidget& body, QWidget& window) {
  column.setContentsMargins(26, 26, 26, 26);
  column.setSpacing(12);
  auto* status = desktop::makeLabel(QString(), 13, QFont::Normal, Win::ink, true, &body);
  status->setAlignment(Qt::AlignCenter);
  column.addWidget(status);
  auto* close = WinButton::labelled(QStringLiteral("닫기"), false, 13, QSize(90, 32), &body);
  QObject::connect(close, &QAbstractButton::clicked, &window, &QWidget::close);
  column.addWidget(close, 0, Qt::AlignHCenter);
  return status;
}

void closeSoonIfNothingPending(QWidget& window, ViewerSessionModel& model) {
  if (model.incoming().prompt()) return;
  QPointer<ViewerSessionModel> watched(&model);
  QTimer::singleShot(0, &window, [&window, watched] {
    // The prompt is looked up again because a request may have arrived, or the model gone, since
    // this call was queued.
    if (watched && !watched->incoming().prompt()) window.close();
  });
}

WinGreenButton::WinGreenButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(Win::font(14));
  setCursor(Qt::PointingHandCursor);
}

QSize WinGreenButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 32, 40}; }

void WinGreenButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill());
  painter.drawPath(Win::roundedRect(QRectF(rect()), 8));
  painter.setPen(Qt::white);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace velmora
