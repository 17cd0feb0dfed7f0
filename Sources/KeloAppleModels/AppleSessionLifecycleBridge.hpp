#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

#include "KeloAppleModels/AppleSessionLifecycle.hpp"

namespace velmora {

// Whether this application holds the user's keyboard and mouse. The application reads it from
// its QGuiApplication; a process without one passes its own source.
class ApplicationStateSource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  virtual Qt::ApplicationState applicationState() const = 0;

 Q_SIGNALS:
  void applicationStateChanged(Qt::ApplicationState state);
};

class LifecycleSubscription;

// Turns the system's sleep and wake (logind's PrepareForSleep), switches away from and back to
// this login session (the session's Active property) and the application's activation and quit
// into lifecycle events for the model. Receivers connect to `lifecycleEvent`; a receiver that is
// gone simply gets nothing, so the bridge never keeps the model alive. While started it holds a
// logind delay lock on sleep, released once `systemSleep` was emitted: connect directly (the
// default on the main thread) so that the model has handled the sleep before the system goes on.
//
// Everything runs on the main thread. Each start() opens a new epoch: whatever was received or
// queued under an earlier one delivers nothing. Without a system bus or without logind the
// application's own events still arrive, and one log line says what is not observed.
class AppleSessionLifecycleBridge final : public QObject {
  Q_OBJECT
 public:
  // `systemBus` is QDBusConnection::systemBus() in the application. `applicationState` (not
  // owned) replaces the QGuiApplication's state; with neither, no input events are delivered.
  explicit AppleSessionLifecycleBridge(QDBusConnection systemBus,
                                       ApplicationStateSource* applicationState = nullptr,
                                       QObject* parent = nullptr);
  ~AppleSessionLifecycleBridge() override;

  // Subscribes and reports the current input activation once; does nothing while started.
  void start();
  // Unsubscribes; nothing received or queued before delivers afterwards.
  void stop();
  bool isStarted() const { return started_; }

  // The login session whose switches are observed; empty until the login manager named it.
  const QString& watchedSession() const { return watchedSession_; }

 Q_SIGNALS:
  void lifecycleEvent(velmora::AppleSessionLifecycleEvent event);
  // The login session is found and its switches are observed from now on.
  void sessionWatched(const QString& objectPath);

 private:
  friend class LifecycleSubscription;
  void deliver(std::uint64_t epoch, AppleSessionLifecycleEvent event);
  void watching(std::uint64_t epoch, const QString& objectPath);
  void closeSubscription(bool now);

  QDBusConnection bus_;
  QPointer<ApplicationStateSource> applicationState_;
  bool explicitApplicationState_;
  LifecycleSubscription* subscription_ = nullptr;
  std::uint64_t epoch_ = 0;
  bool started_ = false;
  QString watchedSession_;
};

}  // namespace velmora
