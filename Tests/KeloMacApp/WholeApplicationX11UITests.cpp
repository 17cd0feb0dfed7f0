// The whole application as two users meet it: the test gateway and two instances of the real
// application (host and viewer) as processes of their own, each on a private Xvfb with its own
// home, settings folders, D-Bus session and unlocked keyring, driven through their windows by
// object name over the test build's automation channel.
#include <gtest/gtest.h>

#include "KeloMacApp/WholeApplicationSupport.hpp"

namespace velmora::whole {
namespace {

TEST_F(WholeApplicationTest, ConnectByCodeWithApprovalThenQuitBoth) {
  // Registration: each main window shows its own access code.
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  const auto viewerCode = registeredCode(*viewer_);
  ASSERT_TRUE(viewerCode) << "the viewer showed no access code";
  EXPECT_NE(*hostCode, *viewerCode);
  const auto oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
  EXPECT_TRUE(host_->screenshot("whole-application-host-registered.png"));

  // The viewer's user types the host's code and starts; the host's user is asked.
  startConnect(*hostCode);
  std::optional<QString> hostSecurity;
  ASSERT_TRUE(waitUntil(
      [&] {
        hostSecurity = host_->shownText(QStringLiteral("incoming-security-code"));
        return hostSecurity && !digits(*hostSecurity).isEmpty();
      },
      30s))
      << "no approval window on the host";
  EXPECT_TRUE(host_->screenshot("whole-application-host-approval.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-waiting.png"));

  // Approved, the viewer window shows the same security code as it connects.
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-approve")));
  std::optional<QString> viewerSecurity;
  EXPECT_TRUE(waitUntil(
      [&] {
        viewerSecurity = viewer_->shownText(QStringLiteral("viewer-security-code"));
        return viewerSecurity && !digits(*viewerSecurity).isEmpty();
      },
      30s))
      << "the viewer window shows no security code";
  if (viewerSecurity) {
    EXPECT_EQ(digits(*hostSecurity), digits(*viewerSecurity));
  }

  // The viewer window presents the host's screen.
  ASSERT_TRUE(waitForLiveSession()) << "the viewer window did not present the host's screen";

  EXPECT_TRUE(viewer_->screenshot("whole-application-viewer-session.png"));

  // A click and Korean text reach a window on the host's display.
  auto recorder = testing::X11TestClient::connect(hostDisplay_->display());
  ASSERT_TRUE(recorder);
  ASSERT_TRUE(recorder->openRecordingWindow(0, 0, 1280, 720));
  const QJsonObject input = viewer_->call({{"op", "click"}, {"name", "remoteInputView"}});
  EXPECT_TRUE(input.value("ok").toBool()) << input.value("error").toString().toStdString();
  EXPECT_TRUE(recorder->waitUntil(
      [&] {
        for (const auto& event : recorder->events())
          if (event.kind == testing::X11RecordedEvent::Kind::buttonPress && event.detail == 1) return true;
        return false;
      },
      10s))
      << "the viewer's click did not reach the host";
  viewer_->call({{"op", "type"}, {"name", "remoteInputView"}, {"text", QStringLiteral("한글")}, {"commit", true}});
  EXPECT_TRUE(recorder->waitUntil([&] { return recorder->typedText() == "한글"; }, 10s))
      << "typed on the host: " << recorder->typedText();

  // Ended from the viewer by the toolbar, which comes down when the pointer reaches its tab.
  ASSERT_TRUE(viewer_->call({{"op", "hover"}, {"name", "remote-toolbar-handle"}}).value("ok").toBool());
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("remote-disconnect")); }, 10s))
      << "the viewer's toolbar did not come down";
  EXPECT_TRUE(waitUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));

  // Both quit cleanly and leave nothing behind.
  std::vector<std::string> secrets;
  if (oneTime) secrets.push_back(oneTime->toStdString());
  quitBothLeavingNothing(secrets);
}

// The viewer's user connects, ends the session, connects again and then chooses "원격 연결 모두
// 종료" in the tray: the session and the registration end as the row's tip says, the ended page's
// "다시 연결" is disabled and looks it, and the notice about registering again stays only until the
// user registered again; then "다시 연결" works and later sessions show no trace of the notice.
TEST_F(WholeApplicationTest, StopAllFromTheTrayThenRegisterAgainAndConnectAgain) {
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  const QString banner = QStringLiteral("session-lifecycle-status");
  // The host's user approves when asked; a viewer it approved a moment ago may come back unasked.
  auto approveAndStream = [&] {
    ASSERT_TRUE(waitUntil(
        [&] {
          return host_->click(QStringLiteral("incoming-approve")) ||
                 viewer_->shownText(QStringLiteral("live-remote-video")).has_value();
        },
        30s))
        << "no approval window on the host";
    ASSERT_TRUE(waitForLiveSession()) << "the viewer window did not present the host's screen";
  };

  // A session ended from the toolbar: the main window no longer says it is connected.
  startConnect(*hostCode);
  ASSERT_NO_FATAL_FAILURE(approveAndStream());
  ASSERT_TRUE(viewer_->call({{"op", "hover"}, {"name", "remote-toolbar-handle"}}).value("ok").toBool());
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("remote-disconnect")); }, 10s));
  EXPECT_TRUE(waitUntil(
      [&] { return viewer_->shownText(QStringLiteral("kelo-footer-status")) == QStringLiteral("연결 준비됨"); }, 10s))
      << "the footer: " << viewer_->shownText(QStringLiteral("kelo-footer-status")).value_or("").toStdString();
  EXPECT_TRUE(waitUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));
  // The host's settings row waits for the next request again, as after a stop on the host.
  ASSERT_TRUE(host_->click(QStringLiteral("kelo-nav-4")));
  EXPECT_TRUE(
      waitUntil([&] { return host_->shownText(QStringLiteral("incoming-status")) == QStringLiteral("수신 대기"); }, 10s))
      << "the host's row: " << host_->shownText(QStringLiteral("incoming-status")).value_or("").toStdString();
  ASSERT_TRUE(host_->click(QStringLiteral("kelo-nav-0")));

  // Connected again, then everything stopped from the tray.
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-nav-0")));
  ASSERT_TRUE(viewer_->call({{"op", "type"}, {"name", "kelo-peer-target"}, {"text", *hostCode}, {"replace", true}})
                  .value("ok")
                  .toBool());
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("kelo-peer-connect-start")); }, 10s));
  ASSERT_NO_FATAL_FAILURE(approveAndStream());
  const QJsonObject stopped = viewer_->chooseInTray(QStringLiteral("원격 연결 모두 종료"));
  ASSERT_TRUE(stopped.value("ok").toBool()) << stopped.value("error").toString().toStdString();
  EXPECT_TRUE(waitUntil([&] { return viewer_->shownEnabled(QStringLiteral("viewer-failure-reconnect")) == false; }, 15s))
      << "the ended page's reconnect is not shown disabled";
  // It says why, and where to come back from.
  const QString noRegistration = QStringLiteral(
      "원격 PC와의 연결이 끝났습니다. 서버 등록이 종료되어 다시 연결할 수 없습니다. 설정에서 서버에 다시 등록하세요.");
  EXPECT_TRUE(waitUntil(
      [&] { return viewer_->shownText(QStringLiteral("viewer-failure-message")) == noRegistration; }, 10s))
      << viewer_->shownText(QStringLiteral("viewer-failure-message")).value_or("").toStdString();
  EXPECT_TRUE(waitUntil([&] { return viewer_->shownText(banner).has_value(); }, 10s));
  EXPECT_TRUE(viewer_->shownText(banner).value_or("").startsWith(QStringLiteral("모든 원격 연결과 서버 등록을 종료했습니다")));
  EXPECT_TRUE(viewer_->screenshot("whole-application-stop-all-viewer-ended.png"));
  EXPECT_TRUE(waitUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));

  // Registered again from the settings page: the notice goes, "다시 연결" comes back and works.
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-nav-4")));
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("gateway-register")); }, 10s));
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-nav-0")));
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer did not register again";
  EXPECT_TRUE(waitUntil([&] { return !viewer_->shownText(banner); }, 10s))
      << "the notice stayed: " << viewer_->shownText(banner).value_or("").toStdString();
  EXPECT_TRUE(viewer_->screenshot("whole-application-stop-all-viewer-registered-again.png"));
  ASSERT_TRUE(waitUntil([&] { return viewer_->shownEnabled(QStringLiteral("viewer-failure-reconnect")) == true; }, 10s));
  ASSERT_TRUE(viewer_->click(QStringLiteral("viewer-failure-reconnect")));
  ASSERT_NO_FATAL_FAILURE(approveAndStream());
  EXPECT_FALSE(viewer_->shownText(banner).has_value());
  EXPECT_TRUE(viewer_->screenshot("whole-application-stop-all-viewer-session-again.png"));

  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
