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

}  // namespace
}  // namespace velmora::whole
