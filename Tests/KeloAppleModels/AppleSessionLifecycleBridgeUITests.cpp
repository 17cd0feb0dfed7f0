/*
 * Runs the lifecycle bridge against a private system bus that plays the login manager and a
 * scripted application state, and compares the events that come out, in order. A Recorder is
 * connected before the bridge starts, because starting already reports the current activation.
 * Tests that send bus signals first wait for sessionWatched, then send them, and settle() delivers
 * what is waiting in the main thread's queue before the comparison. Sleep locks are counted on the
 * bus side, where they change with a delay and have to be polled. A connection name that was never
 * opened stands for a machine without a system bus.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/AppleSessionLifecycleBridge.hpp"
#include "Support/LogCapture.hpp"
#include "Support/Qt/PrivateSystemBus.hpp"
#include "Support/Qt/QtTestApplication.hpp"
#include "Support/Qt/ScriptedApplicationState.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Event = AppleSessionLifecycleEvent;
using testing::PrivateSystemBus;
using testing::ScriptedApplicationState;

// An upper bound only: the waits end as soon as their condition holds.
constexpr int kWaitMs = 10'000;

// Everything the bridge delivered, in order.
struct Recorder {
  // The connection belongs to context, so it ends with the Recorder and the bridge cannot call
  // into a recorder that is gone.
  explicit Recorder(AppleSessionLifecycleBridge& bridge) {
    QObject::connect(&bridge, &AppleSessionLifecycleBridge::lifecycleEvent, &context,
                     [this](Event event) { events.push_back(event); });
  }
  // Runs what is already queued for the main thread: a signal the private bus reported as
  // arrived is delivered by then, or never.
  std::vector<Event> settle() {
    QCoreApplication::sendPostedEvents();
    // Returns the whole history since the start or the last clear, not just what this call
    // delivered, so expected lists grow through a test.
    return events;
  }
  QObject context;
  std::vector<Event> events;
};

// Joins the names into one string, so a failed comparison prints readable events and shows their
// order.
std::string names(const std::vector<Event>& events) {
  std::string text;
  for (auto event : events) text += std::string(lifecycleEventName(event)) + " ";
  return text;
}

class LifecycleBridge : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtTestApplication(); }

  // Starts `bridge` and waits until it observes the fake session's switches.
  static bool startWatching(AppleSessionLifecycleBridge& bridge) {
    QSignalSpy watched(&bridge, &AppleSessionLifecycleBridge::sessionWatched);
    bridge.start();
    return watched.count() > 0 || watched.wait(kWaitMs);
  }
};

TEST_F(LifecycleBridge, StartingTwiceSubscribesOnceAndReportsTheActivationOnce) {
  struct Case {
    const char* name;
    std::optional<Qt::ApplicationState> scripted;  // none: the QGuiApplication's own state
  };
  const Case cases[] = {
      {"active", Qt::ApplicationActive},
      {"inactive", Qt::ApplicationInactive},
      {"hidden", Qt::ApplicationHidden},
      {"gui application", std::nullopt},
  };
  // Shared by the cases, so each round has to leave it awake and with an active session.
  PrivateSystemBus bus;
  ASSERT_EQ(bus.failure(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in every case but handed to the bridge only when the case scripts a state. It is
    // declared before the bridge and so outlives it.
    ScriptedApplicationState state(c.scripted.value_or(Qt::ApplicationActive));
    AppleSessionLifecycleBridge bridge(bus.connection(), c.scripted ? &state : nullptr);
    Recorder recorder(bridge);
    ASSERT_TRUE(startWatching(bridge));
    // The second start must change nothing: a second activation or a doubled subscription would
    // show as repeated names in the comparisons below.
    bridge.start();
    // Without a source and without a QGuiApplication (another test made the process's
    // application) there is no activation to report.
    std::vector<Event> expected;
    if (c.scripted || qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
      const auto current = c.scripted.value_or(QGuiApplication::applicationState());
      // Any state other than active counts as inactive input, hidden included.
      expected.push_back(current == Qt::ApplicationActive ? Event::inputActive : Event::inputInactive);
    }
    EXPECT_EQ(names(recorder.settle()), names(expected));

    // Each signal is sent once, so each event may be added to the history once.
    bus.emitSleep(true);
    bus.setSessionActive(false);
    expected.insert(expected.end(), {Event::systemSleep, Event::sessionUnavailable});
    EXPECT_EQ(names(recorder.settle()), names(expected));
    // Puts the session and the sleep state back for the next case and clears the queue of the
    // events this causes.
    bus.setSessionActive(true);
    bus.emitSleep(false);
    recorder.settle();
  }
}

TEST_F(LifecycleBridge, SleepWakeAndSessionSwitchesOnTheSystemBusBecomeEvents) {
  // However the session is looked up: by the process, by its id, or by the process after an
  // id the login manager does not know.
  const std::optional<std::string> sessionIds[] = {std::nullopt, PrivateSystemBus::kSessionId, "99"};
  PrivateSystemBus bus;
  ASSERT_EQ(bus.failure(), "");
  for (const auto& id : sessionIds) {
    SCOPED_TRACE(id.value_or("no XDG_SESSION_ID"));
    // Set before the bridge exists, so the session lookup sees this value, and held for the whole
    // round.
    test::ScopedEnvironment environment("XDG_SESSION_ID", id);
    ScriptedApplicationState state;
    AppleSessionLifecycleBridge bridge(bus.connection(), &state);
    Recorder recorder(bridge);
    ASSERT_TRUE(startWatching(bridge));
    // All three lookups must end at the same session.
    EXPECT_EQ(bridge.watchedSession(), bus.sessionPath());

    bus.emitSleep(true);
    bus.setSessionActive(false);
    bus.setSessionActive(true);
    bus.emitSleep(false);
    // Four signals are sent before one settle(), so this also checks that the queue keeps their
    // order behind the activation event.
    EXPECT_EQ(names(recorder.settle()), names({Event::inputActive, Event::systemSleep, Event::sessionUnavailable,
                                               Event::sessionAvailable, Event::systemWake}));
  }
}

TEST_F(LifecycleBridge, SleepWaitsUntilTheReceiversHadTheSleepEvent) {
  PrivateSystemBus bus;
  ASSERT_EQ(bus.failure(), "");
  ScriptedApplicationState state;
  // On the heap, so the test can destroy the bridge while the bus and the state live on.
  auto bridge = std::make_unique<AppleSessionLifecycleBridge>(bus.connection(), &state);
  QObject receiver;
  // Stays at -1 if the sleep event never arrives, which differs from arriving with no lock held.
  int locksWhileHandlingSleep = -1;
  QObject::connect(bridge.get(), &AppleSessionLifecycleBridge::lifecycleEvent, &receiver, [&](Event event) {
    if (event == Event::systemSleep) locksWhileHandlingSleep = bus.sleepLocks();
  });
  // qWaitFor() keeps processing events while it polls, so the bridge can go on with its part of
  // the exchange.
  const auto locksBecome = [&](int count) {
    return QTest::qWaitFor([&] { return bus.sleepLocks() == count; }, kWaitMs);
  };
  ASSERT_TRUE(startWatching(*bridge));
  bridge->start();
  // Exactly one lock, although start() was called twice.
  ASSERT_TRUE(locksBecome(1));

  bus.emitSleep(true);
  QCoreApplication::sendPostedEvents();
  // The lock was still held while the receiver ran. Releasing it earlier would let the system
  // sleep before the receivers had done their work.
  EXPECT_EQ(locksWhileHandlingSleep, 1);
  EXPECT_TRUE(locksBecome(0)) << "released once the sleep was handled";
  bus.emitSleep(false);
  EXPECT_TRUE(locksBecome(1)) << "taken again on wake";
  bridge->stop();
  EXPECT_TRUE(locksBecome(0)) << "released on stop";
  // Stopping is not final: a new start watches the session and takes a lock again.
  ASSERT_TRUE(startWatching(*bridge));
  EXPECT_TRUE(locksBecome(1));
  bridge.reset();
  EXPECT_TRUE(locksBecome(0)) << "released on destruction";
}

TEST_F(LifecycleBridge, SignalsFromAnyoneButTheLoginManagerAreIgnored) {
  PrivateSystemBus bus;
  ASSERT_EQ(bus.failure(), "");
  ScriptedApplicationState state;
  AppleSessionLifecycleBridge bridge(bus.connection(), &state);
  Recorder recorder(bridge);
  ASSERT_TRUE(startWatching(bridge));

  // Any client of the system bus may broadcast a signal with logind's path and interface.
  const QString intruderName = QStringLiteral("velmora-lifecycle-intruder");
  // A separate connection has its own unique name on the bus, so these signals differ from real
  // ones only in their sender.
  auto intruder = QDBusConnection::connectToBus(bus.address(), intruderName);
  ASSERT_TRUE(intruder.isConnected());
  auto sleep = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                          QStringLiteral("org.freedesktop.login1.Manager"),
                                          QStringLiteral("PrepareForSleep"));
  // Would be reported as systemSleep if the sender were not checked.
  sleep.setArguments({true});
  auto switched = QDBusMessage::createSignal(bus.sessionPath(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                             QStringLiteral("PropertiesChanged"));
  // The arguments are the interface, its changed properties and the names of invalidated ones.
  // Active turning false would be reported as sessionUnavailable.
  switched.setArguments({QStringLiteral("org.freedesktop.login1.Session"),
                         QVariantMap{{QStringLiteral("Active"), false}}, QStringList{}});
  // The blocking call after the two signals uses the same connection, so its answer means that the
  // bus has already handled both.
  intruder.send(sleep);
  intruder.send(switched);
  // Sent after the intruder's, so it arrives after them.
  QDBusConnection(intruderName)
      .call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                           QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")),
            QDBus::Block, kWaitMs);
  // A real wake signal proves that the subscription works, so the missing events below were
  // refused and not just late.
  bus.emitSleep(false);
  EXPECT_EQ(names(recorder.settle()), names({Event::inputActive, Event::systemWake}));
  // Qt keeps a named connection until it is removed by its name.
  QDBusConnection::disconnectFromBus(intruderName);
}

TEST_F(LifecycleBridge, ApplicationActivationBecomesInputEventsOnlyWhenItChanges) {
  ScriptedApplicationState state(Qt::ApplicationInactive);
  // The name was never connected, so only the application state can cause events here.
  AppleSessionLifecycleBridge bridge(QDBusConnection(QStringLiteral("velmora-no-such-bus")), &state);
  Recorder recorder(bridge);
  bridge.start();
  // Traced from the inactive start: active reports inputActive, inactive reports inputInactive,
  // hidden and suspended are still inactive and report nothing, active reports inputActive, and
  // the repeated active reports nothing. With the event from start() that makes four.
  for (auto next : {Qt::ApplicationActive, Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended,
                    Qt::ApplicationActive, Qt::ApplicationActive}) {
    state.set(next);
  }
  EXPECT_EQ(names(recorder.settle()),
            names({Event::inputInactive, Event::inputActive, Event::inputInactive, Event::inputActive}));
}

TEST_F(LifecycleBridge, QuittingDeliversTerminateWhileStarted) {
  // The started round shows that quitting is reported, the stopped round that stop() also ends
  // this subscription.
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "started");
    ScriptedApplicationState state;
    AppleSessionLifecycleBridge bridge(QDBusConnection(QStringLiteral("velmora-no-such-bus")), &state);
    Recorder recorder(bridge);
    bridge.start();
    if (stopped) bridge.stop();
    auto& app = testing::qtTestApplication();
    // The timer fires once the loop is running; quit() called before exec() would have no effect.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    QTimer guard;  // a quit that did not end the loop fails the test instead of hanging it
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &app, [] { QCoreApplication::exit(1); });
    guard.start(kWaitMs);
    // 0 comes from quit(), 1 from the guard.
    ASSERT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(names(recorder.settle()),
              stopped ? names({Event::inputActive}) : names({Event::inputActive, Event::terminate}));
  }
}

TEST_F(LifecycleBridge, AfterStopNothingDeliversAndARestartDeliversEachEventOnce) {
  // What happens to the bridge while a sleep signal is waiting in the queue.
  enum class Then { keepRunning, stop, stopAndStart };
  struct Case {
    const char* name;
    Then then;
    std::vector<Event> afterQueued;
  };
  const Case cases[] = {
      {"running: the queued sleep arrives", Then::keepRunning, {Event::inputActive, Event::systemSleep}},
      {"stopped", Then::stop, {Event::inputActive}},
      {"stopped and started again", Then::stopAndStart, {Event::inputActive, Event::inputActive}},
  };
  PrivateSystemBus bus;
  ASSERT_EQ(bus.failure(), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before left the session inactive, and the change to inactive further down needs an
    // active one to start from.
    bus.setSessionActive(true);
    QCoreApplication::sendPostedEvents();
    ScriptedApplicationState state;
    AppleSessionLifecycleBridge bridge(bus.connection(), &state);
    Recorder recorder(bridge);
    ASSERT_TRUE(startWatching(bridge));

    bus.emitSleep(true);  // received, waiting in the main thread's queue
    // The signal has arrived but has not been delivered, so stop() has to make the waiting one
    // void as well.
    if (c.then != Then::keepRunning) bridge.stop();
    if (c.then == Then::stopAndStart) {
      // A restart reports the activation again but must not bring back the sleep from before the
      // stop, even though waiting here may run the queue.
      ASSERT_TRUE(startWatching(bridge));
    }
    EXPECT_EQ(names(recorder.settle()), names(c.afterQueued));

    // From here on only new events are compared.
    recorder.events.clear();
    state.set(Qt::ApplicationInactive);
    bus.emitSleep(false);
    bus.setSessionActive(false);
    // After a restart each source reports once. A subscription left over from before the stop
    // would show up as a doubled event.
    const std::vector<Event> later =
        c.then == Then::stop ? std::vector<Event>{}
                             : std::vector<Event>{Event::inputInactive, Event::systemWake, Event::sessionUnavailable};
    EXPECT_EQ(names(recorder.settle()), names(later));
  }
}

TEST_F(LifecycleBridge, AReceiverThatIsGoneGetsNothing) {
  for (auto type : {Qt::DirectConnection, Qt::QueuedConnection}) {
    SCOPED_TRACE(type == Qt::DirectConnection ? "direct" : "queued");
    PrivateSystemBus bus;
    ASSERT_EQ(bus.failure(), "");
    ScriptedApplicationState state;
    AppleSessionLifecycleBridge bridge(bus.connection(), &state);
    Recorder survivor(bridge);
    int gone = 0;
    // A plain pointer, because the test deletes the receiver itself between two events.
    auto* receiver = new QObject;
    QObject::connect(&bridge, &AppleSessionLifecycleBridge::lifecycleEvent, receiver, [&gone](Event) { ++gone; }, type);
    ASSERT_TRUE(startWatching(bridge));
    // Hands the activation to a queued receiver too, so the count taken next starts from the same
    // point for both connection types.
    QCoreApplication::sendPostedEvents();
    const int before = gone;
    // A direct connection counts this at once. A queued one leaves it waiting, and deleting the
    // receiver discards it.
    state.set(Qt::ApplicationInactive);  // queued: waits for the receiver
    delete receiver;
    bus.emitSleep(true);
    // The other receiver loses nothing when one disappears.
    EXPECT_EQ(names(survivor.settle()), names({Event::inputActive, Event::inputInactive, Event::systemSleep}));
    // Traced from a count of 1 after the activation: the direct receiver reaches 2 through the
    // inactive event, the queued one stays at 1, and neither gets the sleep.
    EXPECT_EQ(gone, before + (type == Qt::DirectConnection ? 1 : 0));
  }
}

TEST_F(LifecycleBridge, WithoutTheLoginManagerApplicationEventsStillArriveAndOneLineSaysSo) {
  struct Case {
    const char* name;
    bool bus;
  };
  // The private bus is started in both cases; in the second the bridge is given a connection that
  // was never opened instead.
  for (const auto& c : {Case{"a system bus without logind", true}, Case{"no system bus", false}}) {
    SCOPED_TRACE(c.name);
    // Created before the bridge, so a line logged during start() is caught too.
    LogCapture log;
    PrivateSystemBus bus(PrivateSystemBus::Options{.loginManager = false});
    ASSERT_EQ(bus.failure(), "");
    ScriptedApplicationState state;
    AppleSessionLifecycleBridge bridge(c.bus ? bus.connection() : QDBusConnection(QStringLiteral("velmora-no-such-bus")),
                                       &state);
    Recorder recorder(bridge);
    // startWatching() would run into its timeout here, because there is no session to watch.
    bridge.start();
    const auto lines = [&] {
      std::size_t count = 0;
      // The comparison adds 1 for a matching record and 0 for any other.
      for (const auto& record : log.records()) count += record.message.find("login manager unavailable") != std::string::npos;
      return count;
    };
    // The line may be logged after start() has returned, so it is waited for.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines() > 0; }, kWaitMs));
    state.set(Qt::ApplicationInactive);
    EXPECT_EQ(names(recorder.settle()), names({Event::inputActive, Event::inputInactive}));
    // The path stays empty as long as no session was found.
    EXPECT_TRUE(bridge.watchedSession().isEmpty());

    // Quitting still reaches the model.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    ASSERT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(names(recorder.settle()), names({Event::inputActive, Event::inputInactive, Event::terminate}));
    // Counted again at the end, so the state change and the quit must not have logged the line a
    // second time.
    EXPECT_EQ(lines(), 1u);
  }
}

}  // namespace
}  // namespace velmora
