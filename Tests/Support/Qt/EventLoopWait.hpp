#pragma once

// Waiting for a condition on the thread that runs the Qt event loop.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace velmora::testing {

// Runs the event loop until `condition` holds; false when `limit` passed first. The loop sleeps
// between events, since spinning would take a core from the very threads it waits for; a timer
// wakes it every `tick`, so a condition that another thread changes without posting is seen too.
inline bool runEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                           std::chrono::milliseconds tick = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  QTimer wake;
  wake.start(tick);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

}  // namespace velmora::testing
