/*
 * Merges Qt's application state, its quit signal and logind's sleep and session signals into one
 * stream of lifecycle events. start() creates a LifecycleSubscription stamped with a new epoch,
 * and what that observes comes back through deliver() and watching(), which drop it unless the
 * bridge is started and the epoch is still the current one. stop() moves the epoch on and closes
 * the subscription, which may outlive the call until the event loop deletes it. The subscription
 * also asks logind for a sleep lock and lets it go once systemSleep has been delivered. start(),
 * stop() and deliveries belong to the bridge's own thread.
 */
#include "KeloAppleModels/AppleSessionLifecycleBridge.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloDiagnostics.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {
namespace {

const QString kLoginService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

AppleSessionLifecycleEvent inputEvent(Qt::ApplicationState state) {
  return state == Qt::ApplicationActive ? AppleSessionLifecycleEvent::inputActive
                                        : AppleSessionLifecycleEvent::inputInactive;
}

}  // namespace

// The receiver of one epoch's notifications. A fresh one per start() lets signals queued for an
// earlier epoch be told apart: they reach the old object, whose epoch is no longer current.
class LifecycleSubscription final : public QObject {
  Q_OBJECT
 public:
  // A child of the bridge, so one that stop() left to deleteLater() still goes when the bridge is
  // destroyed first. The destructor must not use bridge_, which is then already being torn down.
  LifecycleSubscription(AppleSessionLifecycleBridge& bridge, std::uint64_t epoch, QDBusConnection bus)
      : QObject(&bridge), bridge_(bridge), epoch_(epoch), bus_(std::move(bus)) {}

  // `source` null: the QGuiApplication's state when `guiApplication`, else none.
  void open(ApplicationStateSource* source, QGuiApplication* guiApplication) {
    if (source != nullptr) {
      connections_.push_back(connect(source, &ApplicationStateSource::applicationStateChanged, this,
                                     &LifecycleSubscription::applicationStateChanged));
    } else if (auto* gui = guiApplication) {
      connections_.push_back(connect(gui, &QGuiApplication::applicationStateChanged, this,
                                     &LifecycleSubscription::applicationStateChanged));
    }
    if (auto* app = QCoreApplication::instance()) {
      connections_.push_back(connect(app, &QCoreApplication::aboutToQuit, this, [this] {
        bridge_.deliver(epoch_, AppleSessionLifecycleEvent::terminate);
      }));
    }
    openLogin();
  }

  ~LifecycleSubscription() override { releaseSleep(); }

  void close() {
    // Set first: replies still under way are then ignored by ask(), and holdSleep() takes no new
    // lock. Signals are disconnected by hand because after stop() this object lives on until its
    // deferred deletion.
    closed_ = true;
    releaseSleep();
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    if (!bus_.isConnected()) return;
    if (sleepWatched_) {
      bus_.disconnect(kLoginService, kManagerPath, kManagerInterface, QStringLiteral("PrepareForSleep"), this,
                      SLOT(prepareForSleep(bool)));
    }
    if (!sessionPath_.isEmpty()) {
      bus_.disconnect(kLoginService, sessionPath_, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                      SLOT(sessionPropertiesChanged(QString,QVariantMap,QStringList)));
    }
  }

  // Only an Active-to-inactive change (and back) counts as an input event, whatever Qt reports
  // in between (inactive, hidden, suspended).
  void reportInput(Qt::ApplicationState state) {
    const auto event = inputEvent(state);
    if (lastInput_ == event) return;
    // Stored before the delivery, so a nested report sees it. Active, Inactive, Hidden, Active
    // gives three events: inputActive, inputInactive, inputActive.
    lastInput_ = event;
    bridge_.deliver(epoch_, event);
  }

 public Q_SLOTS:
  void prepareForSleep(bool sleeping) {
    sleeping_ = sleeping;
    // A receiver may destroy the bridge and this object with it; after a mere stop() the object is
    // still there, and closed_ keeps holdSleep() from acting.
    QPointer<LifecycleSubscription> alive(this);
    bridge_.deliver(epoch_, sleeping ? AppleSessionLifecycleEvent::systemSleep : AppleSessionLifecycleEvent::systemWake);
    if (!alive) return;
    // The receivers have handled the sleep by now: the system may go on.
    if (sleeping) {
      releaseSleep();
    } else {
      holdSleep();
    }
  }

  void sessionPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    // The signal is shared by the interfaces of the session object and carries just the properties
    // that changed, so both the interface and the presence of Active have to be checked.
    if (interface != kSessionInterface) return;
    const auto active = changed.constFind(QStringLiteral("Active"));
    if (active == changed.constEnd() || !active->canConvert<bool>()) return;
    bridge_.deliver(epoch_, active->toBool() ? AppleSessionLifecycleEvent::sessionAvailable
                                             : AppleSessionLifecycleEvent::sessionUnavailable);
  }

 private:
  void applicationStateChanged(Qt::ApplicationState state) { reportInput(state); }

  void openLogin() {
    if (!bus_.isConnected()) {
      unavailable(QStringLiteral("no system bus"));
      return;
    }
    // Naming the service makes Qt accept the signals only from logind's own connection, not from
    // any other client of the system bus.
    sleepWatched_ = bus_.connect(kLoginService, kManagerPath, kManagerInterface, QStringLiteral("PrepareForSleep"),
                                 this, SLOT(prepareForSleep(bool)));
    if (!sleepWatched_) {
      unavailable(bus_.lastError().message());
      return;
    }
    // Asked for only once PrepareForSleep is watched: without that signal nothing would release
    // the lock, and a sleep would wait out logind's full delay.
    holdSleep();
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.isEmpty()) {
      findSessionByProcess();
      return;
    }
    ask(QStringLiteral("GetSession"), {id}, [this](const QDBusPendingCall& call) {
      // An id from the environment that logind does not know is no dead end: the lookup by process
      // id follows.
      if (!sessionFound(call)) findSessionByProcess();
    });
  }

  void findSessionByProcess() {
    // The method takes an unsigned 32-bit argument, and the variant's type decides the D-Bus
    // signature, so the signed pid has to be cast.
    ask(QStringLiteral("GetSessionByPID"), {static_cast<uint>(::getpid())}, [this](const QDBusPendingCall& call) {
      if (!sessionFound(call)) unavailable(QDBusPendingReply<QDBusObjectPath>(call).error().message());
    });
  }

  template <typename Answer>
  void ask(const QString& method, const QVariantList& arguments, Answer answer) {
    auto message = QDBusMessage::createMethodCall(kLoginService, kManagerPath, kManagerInterface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, answer = std::move(answer)] {
      watcher->deleteLater();
      if (!closed_) answer(*watcher);
    });
  }

  bool sessionFound(const QDBusPendingCall& call) {
    QDBusPendingReply<QDBusObjectPath> reply(call);
    if (reply.isError()) return false;
    const QString path = reply.value().path();
    if (!bus_.connect(kLoginService, path, kPropertiesInterface, QStringLiteral("PropertiesChanged"), this,
                      SLOT(sessionPropertiesChanged(QString,QVariantMap,QStringList)))) {
      return false;
    }
    sessionPath_ = path;
    // Comes last, since a receiver may stop or destroy the bridge; the callers do nothing more
    // after true.
    bridge_.watching(epoch_, path);
    return true;
  }

  // A delay lock makes logind wait (up to its InhibitDelayMaxSec) until the sleep was delivered,
  // as the desktop waits for its sleep notification's observers; taken again on wake.
  void holdSleep() {
    // A wake that arrives while a lock is held or asked for does not ask again, so there is at
    // most one descriptor to close.
    if (closed_ || sleepLock_ >= 0 || inhibiting_) return;
    inhibiting_ = true;
    ask(QStringLiteral("Inhibit"),
        {QStringLiteral("sleep"), QStringLiteral("Velmora"), QStringLiteral("Ends remote sessions before sleep"),
         QStringLiteral("delay")},
        [this](const QDBusPendingCall& call) {
          inhibiting_ = false;
          QDBusPendingReply<QDBusUnixFileDescriptor> reply(call);
          if (reply.isError() || !reply.value().isValid()) {
            // Without logind at all the session lookup says so.
            if (reply.error().type() == QDBusError::ServiceUnknown) return;
            report("lifecycle: sleep is not delayed for the sessions to end (" + reply.error().message().toStdString() + ")");
            return;
          }
          // Our own descriptor: the reply's copy closes whenever Qt lets the reply go.
          sleepLock_ = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
          // prepareForSleep(true) may have run before this reply and found no lock to release, so
          // it is released here.
          if (sleeping_) releaseSleep();
        });
  }

  void releaseSleep() {
    if (sleepLock_ < 0) return;
    ::close(sleepLock_);
    sleepLock_ = -1;
  }

  // One line per start, so that a machine without logind is visible in the log but not flooded.
  void unavailable(const QString& reason) {
    report("lifecycle: login manager unavailable (" + reason.toStdString() +
           "); sleep and session switches are not observed");
  }

  void report(const std::string& line) {
    // One flag serves both kinds of message, so a refused sleep lock logged first silences a later
    // session failure until the next start().
    if (reported_) return;
    reported_ = true;
    KeloControlLog::logger().notice(line);
  }

  AppleSessionLifecycleBridge& bridge_;
  const std::uint64_t epoch_;
  QDBusConnection bus_;
  std::vector<QMetaObject::Connection> connections_;
  bool sleepWatched_ = false;
  QString sessionPath_;
  std::optional<AppleSessionLifecycleEvent> lastInput_;
  bool reported_ = false;
  int sleepLock_ = -1;
  bool inhibiting_ = false;
  bool sleeping_ = false;
  bool closed_ = false;
};

AppleSessionLifecycleBridge::AppleSessionLifecycleBridge(QDBusConnection systemBus,
                                                         ApplicationStateSource* applicationState, QObject* parent)
    : QObject(parent),
      bus_(std::move(systemBus)),
      applicationState_(applicationState),
      explicitApplicationState_(applicationState != nullptr) {}

AppleSessionLifecycleBridge::~AppleSessionLifecycleBridge() {
  started_ = false;
  closeSubscription(true);
}

void AppleSessionLifecycleBridge::start() {
  Q_ASSERT(QThread::currentThread() == thread());
  if (started_) return;
  started_ = true;
  ++epoch_;
  ApplicationStateSource* source = applicationState_.data();
  // Null when a source was given to the constructor, even if that source is null by now; input
  // state then comes from nowhere else. Also null in an application without a GUI.
  auto* gui = explicitApplicationState_ ? nullptr : qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  subscription_ = new LifecycleSubscription(*this, epoch_, bus_);
  subscription_->open(source, gui);

  std::optional<Qt::ApplicationState> state;
  if (source != nullptr) {
    state = source->applicationState();
  } else if (gui != nullptr) {
    state = QGuiApplication::applicationState();
  }
  // Reported after the signals are connected, so no change falls between; a repeat of the same
  // state is dropped by reportInput().
  if (state) subscription_->reportInput(*state);
}

void AppleSessionLifecycleBridge::stop() {
  Q_ASSERT(QThread::currentThread() == thread());
  started_ = false;
  // With start() at epoch 3, stop() makes it 4 and the next start() 5, so a signal still queued
  // from 3 does not match again.
  ++epoch_;
  watchedSession_.clear();
  // stop() may be reached from one of the subscription's own deliveries.
  closeSubscription(false);
}

void AppleSessionLifecycleBridge::closeSubscription(bool now) {
  if (subscription_ == nullptr) return;
  subscription_->close();
  if (now) {
    delete subscription_;
  } else {
    subscription_->deleteLater();
  }
  subscription_ = nullptr;
}

void AppleSessionLifecycleBridge::deliver(std::uint64_t epoch, AppleSessionLifecycleEvent event) {
  Q_ASSERT(QThread::currentThread() == thread());
  if (!started_ || epoch != epoch_) return;
  Q_EMIT lifecycleEvent(event);
}

void AppleSessionLifecycleBridge::watching(std::uint64_t epoch, const QString& objectPath) {
  if (!started_ || epoch != epoch_) return;
  watchedSession_ = objectPath;
  Q_EMIT sessionWatched(objectPath);
}

}  // namespace velmora

#include "AppleSessionLifecycleBridge.moc"
