#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace velmora {

// One application per user session. The first start holds a lock in $XDG_RUNTIME_DIR/velmora and
// listens on a socket beside it; a later start hands its arguments over that socket and leaves,
// so the session never has two registrations of this computer. Main thread only.
class KeloSingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    first,       // this process is the application; `activated` reports later starts
    handedOver,  // another process is the application and took the arguments: exit 0
    failed,      // neither: `error` says why
  };
  struct Claim {
    Outcome outcome = Outcome::failed;
    QString error;
  };

  static constexpr std::chrono::milliseconds kPatience{5000};
  // A start's message: one line of at most this many bytes.
  static constexpr qint64 kMessageLimit = 64 * 1024;

  // `runtimeDirectory` is $XDG_RUNTIME_DIR; without one, nothing is guarded (and nothing falls
  // back to a shared folder such as /tmp).
  explicit KeloSingleInstance(QString runtimeDirectory, QObject* parent = nullptr);
  ~KeloSingleInstance() override;

  // Becomes the first instance, or hands `arguments` to the one that runs, waiting for its answer
  // at most `patience`.
  Claim claim(const QStringList& arguments, std::chrono::milliseconds patience = kPatience);
  bool guarded() const { return lock_ >= 0; }
  QString socketPath() const;

 signals:
  // Another start handed these arguments over (its program name left out).
  void activated(const QStringList& arguments);

 private:
  QString directory() const;
  QString prepareDirectory();
  bool tryLock();
  bool listen(QString* error);
  void serve(QLocalSocket* socket);

  QString runtime_;
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace velmora
