// The whole application on the routes and interruptions a session meets: route R through the
// installation's line relay, the host's computer going to sleep and waking, and the gateway
// stopping mid-session and coming back. Two instances of the real application as processes of
// their own, driven through their windows as in the other whole-application tests.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>

#include <algorithm>
#include <csignal>

#include "KeloMacApp/WholeApplicationSupport.hpp"
#include "Support/Qt/PrivateSystemBus.hpp"
#include "Support/Qt/QtTestApplication.hpp"

namespace velmora::whole {
namespace {

// The title of the instance's visible window whose title counts frames (a live viewer window).
std::optional<QString> liveTitle(Instance& instance) {
  const QJsonObject reply = instance.call({{"op", "windows"}});
  for (const auto& window : reply.value("windows").toArray()) {
    const QString title = window.toObject().value("title").toString();
    if (title.endsWith(QStringLiteral(" fps"))) return title;
  }
  return std::nullopt;
}

class WholeApplicationRoutesTest : public WholeApplicationTest {
 protected:
  // Like waitUntil, and runs this process's event loop meanwhile: a fake system service in this
  // process answers the instances only while it runs.
  static bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      if (condition()) return true;
      std::this_thread::sleep_for(30ms);
    }
    return condition();
  }

  // The viewer's user types the code, opens the manual connection sheet, picks the route and
  // starts there.
  void startConnectOn(const QString& code, const QString& route) {
    ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "kelo-peer-target"}, {"text", code}}).value("ok").toBool());
    // "수동 연결" sits in the panel the "···" button opens.
    ASSERT_TRUE(pumpUntil([&] { return viewer_->click(QStringLiteral("kelo-peer-more")); }, 10s));
    ASSERT_TRUE(pumpUntil([&] { return viewer_->click(QStringLiteral("kelo-manual-connect")); }, 10s))
        << viewer_->call({{"op", "click"}, {"name", "kelo-manual-connect"}}).value("error").toString().toStdString();
    ASSERT_TRUE(pumpUntil(
        [&] {
          return viewer_->call({{"op", "select"}, {"name", "kelo-manual-route"}, {"value", route}})
              .value("ok")
              .toBool();
        },
        10s))
        << "no route picker in the manual connection sheet";
    ASSERT_TRUE(pumpUntil([&] { return viewer_->click(QStringLiteral("kelo-manual-start")); }, 10s));
  }

  // Connects on `route` with the host's approval until the viewer window is live.
  void connectLive(const QString& code, const QString& route) {
    startConnectOn(code, route);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pumpUntil([&] { return host_->click(QStringLiteral("incoming-approve")); }, 30s))
        << "no approval window on the host";
    ASSERT_TRUE(pumpUntil([&] { return liveTitle(*viewer_).has_value(); }, 40s))
        << "the viewer window did not present the host's screen";
  }

  // The frame count in the viewer's title moves on: pictures still arrive.
  bool streamsOn() {
    const auto first = liveTitle(*viewer_);
    if (!first) return false;
    return pumpUntil(
        [&] {
          const auto now = liveTitle(*viewer_);
          return now && *now != *first;
        },
        15s);
  }

  // Both windows say the live session runs on route R and pictures keep coming; `shots` names the
  // screenshots of both.
  void expectLiveOnRouteR(const std::string& shots) {
    const auto title = liveTitle(*viewer_);
    ASSERT_TRUE(title);
    EXPECT_TRUE(title->contains(QStringLiteral(" - R - "))) << title->toStdString();
    EXPECT_TRUE(streamsOn()) << "no pictures after the first";
    // The host's running-session box names the route too.
    const auto peer = host_->shownText(QStringLiteral("incoming-session-peer"));
    EXPECT_TRUE(peer && peer->endsWith(QStringLiteral(" - R"))) << (peer ? peer->toStdString() : "no session box");
    EXPECT_TRUE(viewer_->screenshot(shots + "-viewer.png"));
    EXPECT_TRUE(host_->screenshot(shots + "-host.png"));
  }

  void endFromViewer() {
    ASSERT_TRUE(viewer_->call({{"op", "hover"}, {"name", "remote-toolbar-handle"}}).value("ok").toBool());
    ASSERT_TRUE(pumpUntil([&] { return viewer_->click(QStringLiteral("remote-disconnect")); }, 10s))
        << "the viewer's toolbar did not come down";
    EXPECT_TRUE(pumpUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));
  }

  std::string viewerFailure() {
    return viewer_->shownText(QStringLiteral("viewer-failure-title")).value_or(QString()).toStdString() + " / " +
           viewer_->shownText(QStringLiteral("viewer-failure-message")).value_or(QString()).toStdString();
  }
};

// Route R, with no managed relay grant at this gateway, goes through the line relay the
// installation file names, at its fixed port, run here as a process of its own.
class LineRelayRouteTest : public WholeApplicationRoutesTest {
 protected:
  // A velmora-peer service process, once it listens.
  std::unique_ptr<ChildProcess> service(std::vector<std::string> arguments, const std::string& log) {
    std::string error;
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.stderrPath = (folder_.path() / log).string();
    auto process = ChildProcess::start(options, &error);
    EXPECT_TRUE(process) << error;
    if (!process) return nullptr;
    bool listening = false;
    while (auto line = process->readLine(10s)) {
      if (line->find("\"listening\"") != std::string::npos) {
        listening = true;
        break;
      }
    }
    EXPECT_TRUE(listening) << readFile(folder_.path() / log);
    return listening ? std::move(process) : nullptr;
  }

  virtual std::string installationExtras() const {
    return ", \"lineRelayHost\": \"" + gatewayAddress_ + "\"";
  }

  void prepareServices() override {
    relay_ = service({VELMORA_PEER, "relay", "--listen", gatewayAddress_ + ":59989"}, "relay.log");
    ASSERT_TRUE(relay_);
    std::ofstream(folder_.path() / "installation.json", std::ios::trunc)
        << "{\"defaultGatewayHost\": \"" << gatewayAddress_ << "\"" << installationExtras() << "}\n";
  }

  std::unique_ptr<ChildProcess> relay_;
};

TEST_F(LineRelayRouteTest, ASessionOnRouteRStreamsThroughTheInstallationsLineRelay) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";

  connectLive(*hostCode, QStringLiteral("R"));
  ASSERT_FALSE(HasFatalFailure());
  expectLiveOnRouteR("whole-application-route-r");
  ASSERT_FALSE(HasFatalFailure());

  endFromViewer();
  quitBothLeavingNothing({});
  // The relay carried the session: the host registered the room and the viewer joined it there.
  relay_->signal(SIGTERM);
  std::vector<std::string> joined;
  while (auto line = relay_->readLine(10s)) {
    if (line->find("\"joined\"") != std::string::npos) joined.push_back(*line);
    if (line->find("\"end\"") != std::string::npos) break;
  }
  EXPECT_EQ(relay_->wait(10s), std::optional<int>(0));
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_NE(joined[0].find("\"role\":\"host\""), std::string::npos) << joined[0];
  EXPECT_NE(joined[1].find("\"role\":\"viewer\""), std::string::npos) << joined[1];
}

// Route R at a gateway that brokers the managed relay: both registrations ask for it and are
// confirmed, and the session runs through the room the gateway grants on the installation's relay
// node "relay-78" (relay78Host), which the gateway process serves at its own address over TLS under
// the root the instances trust. No line relay is named, so the session has no other way to go.
class ManagedRelayRouteTest : public WholeApplicationRoutesTest {
 protected:
  std::vector<std::string> addressedGatewayOptions() const override {
    return {"--managed-relay", gatewayAddress_ + ":43443"};
  }

  void prepareServices() override {
    std::ofstream(folder_.path() / "installation.json", std::ios::trunc)
        << "{\"defaultGatewayHost\": \"" << gatewayAddress_ << "\", \"relay78Host\": \"" << gatewayAddress_
        << "\"}\n";
  }

  // What the gateway reports of its managed relay once stopped.
  struct ManagedReport {
    std::vector<QString> registered;                  // codes with a managed epoch
    std::vector<std::pair<QString, QString>> joined;  // role, room at the node
    std::vector<std::string> refused;
    std::optional<int> status;
  };
  ManagedReport stopGateway() {
    ManagedReport report;
    gateway_->signal(SIGTERM);
    while (auto line = gateway_->readLine(10s)) {
      const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object();
      const QString name = event.value("event").toString();
      if (name == QStringLiteral("managedRegistered")) report.registered.push_back(event.value("code").toString());
      if (name == QStringLiteral("nodeJoined"))
        report.joined.emplace_back(event.value("role").toString(), event.value("room").toString());
      if (name == QStringLiteral("nodeRefused")) report.refused.push_back(*line);
      if (name == QStringLiteral("end")) break;
    }
    report.status = gateway_->wait(10s);
    return report;
  }
};

TEST_F(ManagedRelayRouteTest, ASessionOnRouteRRunsThroughTheGrantedRoomOnTheManagedRelayNode) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  const auto viewerCode = registeredCode(*viewer_);
  ASSERT_TRUE(viewerCode) << "the viewer showed no access code";

  startConnectOn(*hostCode, QStringLiteral("R"));
  ASSERT_FALSE(HasFatalFailure());
  // Across the relay both sides still compute the one verification code.
  std::optional<QString> hostSecurity;
  ASSERT_TRUE(pumpUntil(
      [&] {
        hostSecurity = host_->shownText(QStringLiteral("incoming-security-code"));
        return hostSecurity && !digits(*hostSecurity).isEmpty();
      },
      30s))
      << "no approval window on the host: " << viewerFailure();
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-approve")));
  std::optional<QString> viewerSecurity;
  EXPECT_TRUE(pumpUntil(
      [&] {
        viewerSecurity = viewer_->shownText(QStringLiteral("viewer-security-code"));
        return viewerSecurity && !digits(*viewerSecurity).isEmpty();
      },
      30s))
      << "the viewer window shows no verification code";
  if (viewerSecurity) {
    EXPECT_EQ(digits(*hostSecurity), digits(*viewerSecurity));
  }
  ASSERT_TRUE(pumpUntil([&] { return liveTitle(*viewer_).has_value(); }, 40s))
      << "the viewer window did not present the host's screen: " << viewerFailure();
  expectLiveOnRouteR("whole-application-managed-relay");
  ASSERT_FALSE(HasFatalFailure());

  endFromViewer();
  quitBothLeavingNothing({});

  // Both registered on the managed relay, and both sides joined the one room granted, each admitted
  // by the node with its own token.
  const ManagedReport report = stopGateway();
  EXPECT_EQ(report.status, std::optional<int>(0));
  for (const QString& code : {*hostCode, *viewerCode}) {
    EXPECT_NE(std::find(report.registered.begin(), report.registered.end(), code), report.registered.end())
        << code.toStdString() << " was not registered on the managed relay";
  }
  EXPECT_TRUE(report.refused.empty()) << report.refused.front();
  ASSERT_EQ(report.joined.size(), 2u);
  std::vector<QString> roles{report.joined[0].first, report.joined[1].first};
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<QString>{QStringLiteral("host"), QStringLiteral("viewer")}));
  EXPECT_EQ(report.joined[0].second, report.joined[1].second);
  EXPECT_TRUE(report.joined[0].second.startsWith(QStringLiteral("kelo-"))) << report.joined[0].second.toStdString();
}

// The first direct connection of a session goes through a proxy the gateway names in the host's
// answer, which cuts it mid-session; the installation's NAT observation service and line relay are
// there for the recovery's later routes.
class DirectCutTest : public LineRelayRouteTest {
 protected:
  DirectCutTest() { gatewayOptions_ = {"--cut-direct-after", "1000000"}; }

  void prepareServices() override {
    observation_ = service({VELMORA_PEER, "observe", "--listen", gatewayAddress_ + ":34783"}, "observe.log");
    ASSERT_TRUE(observation_);
    LineRelayRouteTest::prepareServices();
  }

  std::string installationExtras() const override {
    return LineRelayRouteTest::installationExtras() + ", \"natObservationHost\": \"" + gatewayAddress_ + "\"";
  }

  std::unique_ptr<ChildProcess> observation_;

  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
  }
};

TEST_F(DirectCutTest, TheViewerRecoversByItselfAfterTheDirectConnectionIsCut) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  connectLive(*hostCode, QStringLiteral("AUTO"));
  ASSERT_FALSE(HasFatalFailure());
  bool proxied = false;
  while (auto line = gateway_->readLine(5s)) {
    if (line->find("\"proxied\"") != std::string::npos) {
      proxied = true;
      break;
    }
  }
  ASSERT_TRUE(proxied) << "the session's direct connection did not go through the proxy";

  // Cut, the media fail and come back without anyone touching either window.
  EXPECT_TRUE(pumpUntil([&] { return count(viewer_->log(), "\"phase\":\"mediaStreaming\"") >= 2; }, 60s))
      << "the viewer did not stream again after the cut";
  EXPECT_TRUE(pumpUntil([&] { return liveTitle(*viewer_).has_value(); }, 30s)) << viewerFailure();
  EXPECT_TRUE(streamsOn()) << "no pictures after the recovery";
  // One approval was enough: the host's user was not asked again.
  EXPECT_FALSE(host_->shownText(QStringLiteral("incoming-approve")));
  EXPECT_TRUE(viewer_->screenshot("whole-application-recovered-viewer.png"));
  EXPECT_TRUE(host_->screenshot("whole-application-recovered-host.png"));

  endFromViewer();
  quitBothLeavingNothing({});
}

// The host's computer sleeps and wakes: the login manager on a private system bus (a fake one in
// this process, owning the name the application trusts) announces both.
class SleepAndWakeTest : public WholeApplicationRoutesTest {
 protected:
  void prepareServices() override {
    // The fake login manager answers from this process's event loop.
    testing::qtTestApplication();
    bus_ = std::make_unique<testing::PrivateSystemBus>();
    ASSERT_TRUE(bus_->failure().empty()) << bus_->failure();
    hostEnvironment_.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address().toStdString());
  }

  std::unique_ptr<testing::PrivateSystemBus> bus_;
};

TEST_F(SleepAndWakeTest, SessionsEndAndTheRegistrationComesBackWithTheSameCode) {
  std::optional<QString> hostCode;
  ASSERT_TRUE(pumpUntil(
      [&] {
        const auto shown = host_->shownText(QStringLiteral("host-access-code"));
        if (shown && digits(*shown).size() == 9) hostCode = digits(*shown);
        return hostCode.has_value();
      },
      30s))
      << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  // The application holds the login manager's sleep delay once it watches for sleep.
  ASSERT_TRUE(pumpUntil([&] { return bus_->sleepLocks() > 0; }, 20s)) << "the host took no sleep delay lock";

  connectLive(*hostCode, QStringLiteral("AUTO"));
  ASSERT_FALSE(HasFatalFailure());

  // Sleep: the session ends on both sides and the host leaves the gateway.
  bus_->emitSleep(true);
  EXPECT_TRUE(pumpUntil(
      [&] {
        const auto status = host_->shownText(QStringLiteral("session-lifecycle-status"));
        return status && status->startsWith(QStringLiteral("시스템 절전으로 연결을 종료했습니다."));
      },
      15s))
      << host_->shownText(QStringLiteral("session-lifecycle-status")).value_or(QString()).toStdString();
  EXPECT_TRUE(pumpUntil(
      [&] {
        const auto code = host_->shownText(QStringLiteral("host-access-code"));
        return code && digits(*code).isEmpty();
      },
      15s))
      << "the host still shows a code while asleep";
  EXPECT_TRUE(pumpUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s))
      << "the host's session box stayed";
  EXPECT_TRUE(pumpUntil([&] { return !liveTitle(*viewer_); }, 20s)) << "the viewer still streams from a sleeping host";
  // The sleep delay is let go once the sleep was handled.
  EXPECT_TRUE(pumpUntil([&] { return bus_->sleepLocks() == 0; }, 15s));
  EXPECT_TRUE(host_->screenshot("whole-application-sleep-host.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-sleep-viewer.png"));

  // Wake: the registration, and only it, comes back with the same code; no session restarts.
  bus_->emitSleep(false);
  std::optional<QString> codeAfter;
  EXPECT_TRUE(pumpUntil(
      [&] {
        const auto shown = host_->shownText(QStringLiteral("host-access-code"));
        if (shown && digits(*shown).size() == 9) codeAfter = digits(*shown);
        return codeAfter.has_value();
      },
      40s))
      << "no code after waking: " << host_->shownText(QStringLiteral("session-lifecycle-status")).value_or(QString()).toStdString();
  if (codeAfter) {
    EXPECT_EQ(*codeAfter, *hostCode);
  }
  EXPECT_TRUE(pumpUntil(
      [&] {
        return host_->shownText(QStringLiteral("session-lifecycle-status")) ==
               QStringLiteral("기존 장치로 서버 등록을 복구했습니다. 상대 장치 연결은 직접 시작하세요.");
      },
      15s))
      << host_->shownText(QStringLiteral("session-lifecycle-status")).value_or(QString()).toStdString();
  EXPECT_TRUE(pumpUntil([&] { return bus_->sleepLocks() > 0; }, 15s)) << "no sleep delay lock after waking";
  EXPECT_FALSE(liveTitle(*viewer_)) << "a session came back by itself";
  EXPECT_FALSE(host_->shownText(QStringLiteral("incoming-session-end")));
  EXPECT_TRUE(host_->screenshot("whole-application-wake-host.png"));

  quitBothLeavingNothing({});
}

// The gateway process stops, stays away for 20 s and starts again on the same address with the
// records it kept (the codes it gave), as a restarted gateway does.
class GatewayOutageTest : public WholeApplicationRoutesTest {
 protected:
  GatewayOutageTest() { gatewayOptions_ = {"--codes", (folder_.path() / "gateway-codes.txt").string()}; }

  void restartGateway() { ASSERT_NO_FATAL_FAILURE(startGateway("gateway-again.log")); }
};

TEST_F(GatewayOutageTest, ADirectSessionMeetsTwentySecondsWithoutTheGatewayAndBothCodesComeBack) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  const auto viewerCode = registeredCode(*viewer_);
  ASSERT_TRUE(viewerCode) << "the viewer showed no access code";
  connectLive(*hostCode, QStringLiteral("D"));
  ASSERT_FALSE(HasFatalFailure());

  gateway_->signal(SIGTERM);
  ASSERT_EQ(gateway_->wait(10s), std::optional<int>(0));
  gateway_.reset();
  // Both windows keep answering for the whole outage; what the session does is watched meanwhile.
  const auto back = std::chrono::steady_clock::now() + 20s;
  bool ended = false;
  bool hostLeft = false, viewerLeft = false;
  int answered = 0;
  while (std::chrono::steady_clock::now() < back) {
    for (auto* instance : {host_.get(), viewer_.get()}) {
      const QJsonObject reply = instance->call({{"op", "windows"}});
      ASSERT_TRUE(reply.value("ok").toBool()) << instance->name() << " stopped answering during the outage";
      ++answered;
    }
    ended = ended || !liveTitle(*viewer_);
    hostLeft = hostLeft || digits(host_->shownText(QStringLiteral("host-access-code")).value_or(QString())).isEmpty();
    viewerLeft =
        viewerLeft || digits(viewer_->shownText(QStringLiteral("host-access-code")).value_or(QString())).isEmpty();
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GT(answered, 20);
  const QString outageText = viewer_->shownText(QStringLiteral("viewer-failure-message")).value_or(QString());
  // Both saw the gateway go: no code is shown as if it still held.
  EXPECT_TRUE(hostLeft && viewerLeft) << "host " << hostLeft << ", viewer " << viewerLeft;
  EXPECT_TRUE(host_->screenshot("whole-application-gateway-outage-host.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-gateway-outage-viewer.png"));
  restartGateway();
  ASSERT_FALSE(HasFatalFailure());

  if (!ended) {
    // The session lived on its own socket and still streams.
    EXPECT_TRUE(streamsOn()) << "the session stopped streaming without ending";
  } else {
    // It ended with its gateway connection, as the README says a session does even on a direct
    // route; the viewer's window says so, and while the gateway was away it named the server.
    EXPECT_EQ(viewer_->shownText(QStringLiteral("viewer-failure-title")), QStringLiteral("연결이 종료되었습니다"))
        << viewerFailure();
    EXPECT_TRUE(outageText.contains(QString::fromStdString(gatewayAddress_ + ":17984"))) << outageText.toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 10s))
        << "the host's session box stayed";
  }

  // Both registrations come back with the codes they had.
  std::optional<QString> hostAgain, viewerAgain;
  EXPECT_TRUE(pumpUntil(
      [&] {
        const auto host = host_->shownText(QStringLiteral("host-access-code"));
        const auto viewer = viewer_->shownText(QStringLiteral("host-access-code"));
        if (host && digits(*host).size() == 9) hostAgain = digits(*host);
        if (viewer && digits(*viewer).size() == 9) viewerAgain = digits(*viewer);
        return hostAgain && viewerAgain;
      },
      60s))
      << "host: " << host_->shownText(QStringLiteral("session-lifecycle-status")).value_or(QString()).toStdString();
  if (hostAgain) {
    EXPECT_EQ(*hostAgain, *hostCode);
  }
  if (ended) {
    // With the gateway back, the window no longer says it refuses.
    EXPECT_TRUE(pumpUntil(
        [&] {
          const auto message = viewer_->shownText(QStringLiteral("viewer-failure-message"));
          return message && !message->contains(QString::fromStdString(gatewayAddress_));
        },
        10s))
        << viewerFailure();
  }
  if (viewerAgain) {
    EXPECT_EQ(*viewerAgain, *viewerCode);
  }
  EXPECT_TRUE(host_->screenshot("whole-application-gateway-back-host.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-gateway-back-viewer.png"));

  if (liveTitle(*viewer_)) endFromViewer();
  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
