/*
 * setUp() writes a bus configuration, starts dbus-daemon on it, reads the address the daemon
 * prints and opens a connection for the client and, if asked, a second one that publishes two fake
 * logind objects. Calls from the client reach the fakes through the daemon; signals go the other
 * way through emitFromLogin(), which uses round trips to fix their order. An empty loginName_
 * means that no fake was set up, and closeLogin() and emitFromLogin() then return at once.
 * Teardown takes down the fakes, the client connection and the daemon, and the folder goes last,
 * as a member.
 */
#include "Support/Qt/PrivateSystemBus.hpp"

#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QVariantMap>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora::testing {

struct PrivateSystemBusFolder {
  test::TempDirectory directory;
};

namespace {

const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");

constexpr std::chrono::seconds kStartLimit{10};
constexpr int kCallLimitMs = 10'000;

// Qt keeps connections in a process-wide table by name, so the counter stops a second bus from
// being handed the first one's connection. If the first bus gets the endings client-1 and
// logind-2, the next one starts at 3.
QString uniqueConnectionName(const char* role) {
  static std::atomic<int> next{0};
  return QStringLiteral("velmora-private-system-bus-%1-%2").arg(QLatin1String(role)).arg(++next);
}

}  // namespace

// Qt answers D-Bus property reads from the Q_PROPERTY getters. setActive() only stores the value;
// PrivateSystemBus::setSessionActive() sends the change signal.
class FakeLoginSession final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
  Q_PROPERTY(bool Active READ active)
  Q_PROPERTY(QString Id READ id)

 public:
  bool active() const { return active_; }
  QString id() const { return QLatin1String(PrivateSystemBus::kSessionId); }
  void setActive(bool active) { active_ = active; }

 private:
  bool active_ = true;
};

class FakeLoginManager final : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

 public:
  explicit FakeLoginManager(QString sessionPath) : sessionPath_(std::move(sessionPath)) {}
  ~FakeLoginManager() override {
    for (int fd : locks_) ::close(fd);
  }

  // Locks whose every copy of the write end is still open somewhere.
  int heldLocks() {
    std::erase_if(locks_, [](int fd) {
      pollfd probe{fd, POLLIN, 0};
      // With a zero timeout, poll returns 0 while the pipe is silent and a write end is open, so
      // the lock counts. POLLHUP appears once the last write end has closed; the read end is then
      // closed and its entry erased.
      if (::poll(&probe, 1, 0) == 0 || (probe.revents & POLLHUP) == 0) return false;
      ::close(fd);
      return true;
    });
    return static_cast<int>(locks_.size());
  }

 public Q_SLOTS:
  QDBusObjectPath GetSession(const QString& id) {
    if (id != QLatin1String(PrivateSystemBus::kSessionId)) {
      // After sendErrorReply Qt sends no normal reply, so the empty path returned next does not
      // reach the caller.
      sendErrorReply(QStringLiteral("org.freedesktop.login1.NoSuchSession"), QStringLiteral("No session '%1' known").arg(id));
      return {};
    }
    return QDBusObjectPath(sessionPath_);
  }
  // Every process of the test belongs to the one session.
  QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(sessionPath_); }

  // A lock is one end of a pipe: it is released when the holder closes its descriptor.
  QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode) {
    int ends[2];
    // pipe2 is tested last, so a request refused for its arguments has made no descriptors to
    // close.
    if (what != QLatin1String("sleep") || mode != QLatin1String("delay") || ::pipe2(ends, O_CLOEXEC) != 0) {
      sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("only sleep delay locks here"));
      return {};
    }
    // The read end stays here to watch for the release. The local write end is closed below once
    // the reply object holds its duplicate; left open, it would keep the lock counted after the
    // client let go.
    locks_.push_back(ends[0]);
    QDBusUnixFileDescriptor lock(ends[1]);  // a copy travels with the reply
    ::close(ends[1]);
    return lock;
  }

 private:
  QString sessionPath_;
  std::vector<int> locks_;
};

PrivateSystemBus::PrivateSystemBus() : PrivateSystemBus(Options{}) {}

PrivateSystemBus::PrivateSystemBus(Options options) {
  // Keeps an empty failure_ meaning success even if a failing step set no message.
  if (!setUp(options) && failure_.empty()) failure_ = "private system bus did not start";
}

PrivateSystemBus::~PrivateSystemBus() {
  closeLogin();
  if (!clientName_.isEmpty()) QDBusConnection::disconnectFromBus(clientName_);
  daemon_.reset();
}

void PrivateSystemBus::closeLogin() {
  if (loginName_.isEmpty()) return;
  // Qt's D-Bus thread closes a dropped connection some time after disconnectFromBus and, while
  // closing, disconnects from every object still exported on it; deleting an exported object also
  // sends that thread a call that reads it. Out of the object tree and cut from the connection
  // first, the fakes are no longer that thread's to touch, whenever it closes.
  {
    // The block drops this handle before disconnectFromBus below, as a connection stays open while
    // a handle refers to it.
    QDBusConnection login(loginName_);
    login.unregisterObject(sessionPath_);
    login.unregisterObject(kManagerPath);
  }
  if (manager_) manager_->disconnect();
  if (session_) session_->disconnect();
  manager_.reset();
  session_.reset();
  QDBusConnection::disconnectFromBus(loginName_);
}

bool PrivateSystemBus::setUp(const Options& options) {
  folder_ = std::make_unique<PrivateSystemBusFolder>();
  const auto root = folder_->directory.path();
  const auto config = root / "system-bus.conf";
  {
    std::ofstream out(config);
    out << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (root / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
    if (!out) {
      failure_ = "cannot write the bus configuration";
      return false;
    }
  }
  std::string error;
  // --nofork keeps the daemon in the process started here, and --print-address=1 makes it write
  // its address to standard output, for readLine() to pick up.
  daemon_ = ChildProcess::start({.arguments = {"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                                               "--nopidfile", "--print-address=1"},
                                 .environment = {},
                                 .stderrPath = (root / "dbus-daemon.log").string()},
                                &error);
  if (!daemon_) {
    failure_ = "cannot start dbus-daemon: " + error;
    return false;
  }
  const auto line = daemon_->readLine(kStartLimit);
  if (!line || line->empty()) {
    failure_ = "dbus-daemon gave no address";
    return false;
  }
  address_ = QString::fromStdString(*line);

  clientName_ = uniqueConnectionName("client");
  if (!QDBusConnection::connectToBus(address_, clientName_).isConnected()) {
    failure_ = "cannot connect to the private bus";
    return false;
  }
  if (!options.loginManager) return true;

  loginName_ = uniqueConnectionName("logind");
  auto login = QDBusConnection::connectToBus(address_, loginName_);
  // systemd escapes a leading digit in an object path as an underscore and its hex code: id 7 is
  // character 0x37, which gives session/_37. The fixed _3 therefore needs an id that starts with a
  // digit.
  sessionPath_ = QStringLiteral("/org/freedesktop/login1/session/_3") + QLatin1String(kSessionId);
  session_ = std::make_unique<FakeLoginSession>();
  manager_ = std::make_unique<FakeLoginManager>(sessionPath_);
  // The objects go up before the service name, so a client that sees the name appear can call them
  // at once.
  if (!login.registerObject(kManagerPath, manager_.get(), QDBusConnection::ExportAllSlots) ||
      !login.registerObject(sessionPath_, session_.get(), QDBusConnection::ExportAllProperties) ||
      !login.registerService(kLoginService)) {
    failure_ = "cannot publish the fake logind: " + login.lastError().message().toStdString();
    return false;
  }
  return true;
}

QDBusConnection PrivateSystemBus::connection() const { return QDBusConnection(clientName_); }

bool PrivateSystemBus::roundTrip(const QString& via) const {
  // The daemon itself answers GetId, so this works without the fake logind. It handles one
  // connection's messages in order, so the reply shows that the earlier ones were handled.
  const auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                   QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
  return QDBusConnection(via).call(call, QDBus::Block, kCallLimitMs).type() == QDBusMessage::ReplyMessage;
}

void PrivateSystemBus::emitFromLogin(const QString& path, const QString& interface, const QString& name,
                                     const QVariantList& arguments) {
  if (loginName_.isEmpty()) return;
  // Match rules the client added so far are in place before the signal leaves.
  roundTrip(clientName_);
  auto signal = QDBusMessage::createSignal(path, interface, name);
  signal.setArguments(arguments);
  QDBusConnection(loginName_).send(signal);
  // The daemon routed the signal, then the client read it before this answer.
  roundTrip(loginName_);
  roundTrip(clientName_);
}

void PrivateSystemBus::emitSleep(bool sleeping) {
  emitFromLogin(kManagerPath, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                {sleeping});
}

void PrivateSystemBus::setSessionActive(bool active) {
  if (!session_) return;
  // The value changes before the signal goes out, so a client that reads Active on receiving it
  // gets the new state.
  session_->setActive(active);
  emitFromLogin(sessionPath_, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"),
                {QStringLiteral("org.freedesktop.login1.Session"), QVariantMap{{QStringLiteral("Active"), active}},
                 QStringList{}});
}

bool PrivateSystemBus::sessionActive() const { return session_ && session_->active(); }

int PrivateSystemBus::sleepLocks() const { return manager_ ? manager_->heldLocks() : 0; }

}  // namespace velmora::testing

#include "PrivateSystemBus.moc"
