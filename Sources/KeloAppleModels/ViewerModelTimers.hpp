#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace velmora {

// The model's deferred work on the main thread, and the uptime its deadlines are read against.
// The application runs it on Qt timers; tests move time by hand.
class ViewerModelTimers {
 public:
  using Token = std::uint64_t;  // never 0

  virtual ~ViewerModelTimers() = default;
  virtual std::uint64_t uptimeNanos() const = 0;
  // Runs `work` once on the main thread after `delay`, unless cancelled first.
  virtual Token schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual void cancel(Token token) = 0;
};

// Qt single-shot timers owned by `context`; they die with it.
std::unique_ptr<ViewerModelTimers> makeQtModelTimers(QObject* context);

}  // namespace velmora
