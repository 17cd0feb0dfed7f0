#pragma once

#include <QDBusConnection>
#include <QString>

#include <memory>
#include <string>

namespace velmora::testing {

class ChildProcess;
class FakeLoginManager;
class FakeLoginSession;

// A private dbus-daemon standing in for the system bus, with (unless asked otherwise) a fake
// logind on it: the manager at /org/freedesktop/login1 (GetSession, GetSessionByPID, Inhibit
// for sleep delay locks, PrepareForSleep) and one login session with an Active property. The test emits sleep, wake and
// session switches itself. Main thread only; the fake answers calls while the test runs the
// event loop (QSignalSpy::wait and the like).
class PrivateSystemBus {
 public:
  struct Options {
    bool loginManager = true;
  };

  static constexpr const char* kSessionId = "7";

  PrivateSystemBus();
  explicit PrivateSystemBus(Options options);
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  // Empty when the bus (and the fake logind) is up; otherwise what went wrong.
  const std::string& failure() const { return failure_; }

  // The connection to hand to the code under test as its system bus.
  QDBusConnection connection() const;
  const QString& address() const { return address_; }
  const QString& sessionPath() const { return sessionPath_; }

  // Emit logind's PrepareForSleep(sleeping) and the session's Active change. On return the signal
  // has reached connection(): it waits in the main thread's event queue, so the next pass of the
  // event loop (or QCoreApplication::sendPostedEvents) delivers it.
  void emitSleep(bool sleeping);
  void setSessionActive(bool active);
  bool sessionActive() const;
  // Sleep delay locks taken and not yet released by closing the descriptor.
  int sleepLocks() const;

 private:
  bool setUp(const Options& options);
  // Takes the fake logind off the bus and deletes its objects.
  void closeLogin();
  // A round trip to the daemon over `via`: everything `via` sent before has been routed.
  bool roundTrip(const QString& via) const;
  void emitFromLogin(const QString& path, const QString& interface, const QString& name, const QVariantList& arguments);

  std::string failure_;
  std::unique_ptr<struct PrivateSystemBusFolder> folder_;
  std::unique_ptr<ChildProcess> daemon_;
  QString address_;
  QString clientName_;
  QString loginName_;
  QString sessionPath_;
  std::unique_ptr<FakeLoginManager> manager_;
  std::unique_ptr<FakeLoginSession> session_;
};

}  // namespace velmora::testing
