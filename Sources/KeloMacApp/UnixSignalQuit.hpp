#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace velmora {

// SIGTERM, SIGINT and SIGHUP (a log-out, a service stop, Ctrl+C in a terminal) quit the
// application through its own quit path instead of killing it mid-session. The handler only
// writes one byte; the quit runs on the main thread.
class UnixSignalQuit final : public QObject {
  Q_OBJECT
 public:
  explicit UnixSignalQuit(std::function<void()> quit, QObject* parent = nullptr);
  ~UnixSignalQuit() override;

 private:
  std::function<void()> quit_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velmora
