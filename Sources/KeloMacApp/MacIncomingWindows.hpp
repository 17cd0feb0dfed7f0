#pragma once

#include <QAbstractButton>
#include <QDateTime>
#include <QObject>

#include <functional>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace velmora {

class ViewerSessionModel;
class WinButton;

// What the two incoming windows read the time from and how they wait. Left empty, the system clock,
// a one-second main-thread ticker and main-thread single-shot timers; tests fill in their own and
// tick by hand.
struct IncomingWindowClock {
  std::function<QDateTime()> now;
  std::function<void(int milliseconds, std::function<void()> work)> after;
  bool ticks = true;  // false: no ticker, the owner's tick() is called by hand

  QDateTime current() const { return now ? now() : QDateTime::currentDateTime(); }
  void schedule(QObject* context, int milliseconds, std::function<void()> work) const;
  // Calls `tick` every second for as long as `owner` lives, unless the test ticks by hand.
  void startTicker(QObject* owner, std::function<void()> tick) const;
};

// Seconds left of an approval period that began at `started`: the whole period without a start,
// never below 0, truncated toward zero.
int incomingRemainingSeconds(const QDateTime& started, const QDateTime& now, int period = 30);
// "hh:mm:ss" since `started` ("00:00:00" without one or before it); hours may pass two digits.
QString incomingElapsedText(const QDateTime& started, const QDateTime& now);

// The page an answer window shows when no request is pending: the model's status (the returned
// label, for the caller to keep current) above a "닫기" button that closes `window`.
QLabel* addNothingPendingPage(QVBoxLayout& column, QWidget& body, QWidget& window);
// An answer window shown while nothing is pending closes itself once the event loop runs again.
void closeSoonIfNothingPending(QWidget& window, ViewerSessionModel& model);

// The green approval button: white label on (38, 196, 106), (30, 170, 90) while pressed.
class WinGreenButton final : public QAbstractButton {
  Q_OBJECT
 public:
  static constexpr QColor kFill{38, 196, 106};
  static constexpr QColor kPressed{30, 170, 90};

  explicit WinGreenButton(const QString& title, QWidget* parent = nullptr);
  QColor fill() const { return isDown() ? kPressed : kFill; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace velmora
