/*
 * Runs deferred work on single-shot Qt timers found by token, counting from 1; firing and cancel()
 * both remove the entry, so whichever comes first leaves the other nothing to do.
 */
#include "KeloAppleModels/ViewerModelTimers.hpp"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>

namespace velmora {

namespace {

class QtModelTimers final : public ViewerModelTimers {
 public:
  explicit QtModelTimers(QObject* context) : context_(context) {}
  ~QtModelTimers() override {
    // The timers' callbacks capture this object, so they must not outlive it. Timers already
    // deleted with the context read as null here, which delete accepts.
    for (auto& [token, timer] : timers_) delete timer.data();
  }

  std::uint64_t uptimeNanos() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }

  Token schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
    const Token token = ++next_;
    auto* timer = new QTimer(context_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, token, work = std::move(work)] {
      auto found = timers_.find(token);
      if (found == timers_.end()) return;
      // Deletion is deferred because this code runs inside the timer's own signal. The entry goes
      // before work() runs, so work may cancel its own token or schedule again.
      found->second->deleteLater();
      timers_.erase(found);
      work();
    });
    timers_.emplace(token, timer);
    timer->start(delay);
    return token;
  }

  void cancel(Token token) override {
    auto found = timers_.find(token);
    if (found == timers_.end()) return;
    if (found->second) {
      found->second->stop();
      found->second->deleteLater();
    }
    timers_.erase(found);
  }

 private:
  QObject* context_;
  Token next_ = 0;
  std::map<Token, QPointer<QTimer>> timers_;
};

}  // namespace

std::unique_ptr<ViewerModelTimers> makeQtModelTimers(QObject* context) {
  return std::make_unique<QtModelTimers>(context);
}

}  // namespace velmora
