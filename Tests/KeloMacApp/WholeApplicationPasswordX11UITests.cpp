// The whole application signing in by password: the host's fixed password set on its settings page,
// typed on the viewer window's password page with "자동 로그인", the session ended by the host, the
// saved password bringing the recents row straight to the stream; a wrong password, then the right
// one; diagnostics exported and both quit from the tray menu, leaving no secret behind.
#include <gtest/gtest.h>

#include "KeloMacApp/WholeApplicationSupport.hpp"
#include "Support/FakeSystemTray.hpp"

namespace velmora::whole {
namespace {

class WholeApplicationPasswordTest : public WholeApplicationTest {
 protected:
  // Saved peer passwords are a user's, never root's.
  WholeApplicationPasswordTest() { unprivilegedInstances_ = true; }

  // The host's user is asked to approve: its approval window is up.
  bool hostAsks() { return host_->shownText(QStringLiteral("incoming-security-code")).has_value(); }

  bool viewerShowsPasswordPage() { return viewer_->shownText(QStringLiteral("viewer-password")).has_value(); }

  // The viewer window presents the host's screen and counts frames in its title.
  bool viewerStreams() {
    if (!viewer_->shownText(QStringLiteral("live-remote-video"))) return false;
    for (const auto& window : viewer_->call({{"op", "windows"}}).value("windows").toArray())
      if (window.toObject().value("title").toString().endsWith(QStringLiteral(" fps"))) return true;
    return false;
  }

  bool typeInto(Instance& instance, const QString& name, const QString& text, bool enter = false) {
    const QJsonObject reply = instance.call({{"op", "type"}, {"name", name}, {"text", text}, {"enter", enter}});
    EXPECT_TRUE(reply.value("ok").toBool()) << name.toStdString() << ": " << reply.value("error").toString().toStdString();
    return reply.value("ok").toBool();
  }

  // The host's user sets a fixed password on the settings page and waits until it is kept.
  void setFixedPassword(const QString& password) {
    ASSERT_TRUE(host_->click(QStringLiteral("kelo-nav-4")));
    ASSERT_TRUE(typeInto(*host_, QStringLiteral("host-fixed-password"), password));
    ASSERT_TRUE(host_->click(QStringLiteral("host-fixed-save")));
    EXPECT_TRUE(waitUntil(
        [&] {
          return host_->shownText(QStringLiteral("host-fixed-state")) == QStringLiteral("고정 비밀번호가 설정되어 있습니다.") &&
                 !host_->shownText(QStringLiteral("host-fixed-pending"));
        },
        15s))
        << "the fixed password was not kept: " << host_->shownText(QStringLiteral("host-fixed-error")).value_or("").toStdString();
    EXPECT_FALSE(host_->shownText(QStringLiteral("host-fixed-error")).has_value());
    EXPECT_TRUE(host_->screenshot("whole-application-password-host-settings.png"));
  }

  // On the viewer window's password page, waiting for the host's approval: the user types the
  // password, ticks "자동 로그인" if asked to, and connects.
  void submitPassword(const QString& password, bool autoLogin, const std::string& screenshot) {
    ASSERT_TRUE(waitUntil([&] { return viewerShowsPasswordPage(); }, 30s)) << "no password page";
    ASSERT_TRUE(typeInto(*viewer_, QStringLiteral("viewer-password"), password));
    if (autoLogin) {
      ASSERT_TRUE(viewer_->click(QStringLiteral("viewer-password-auto-login")));
    }
    EXPECT_EQ(viewer_->call({{"op", "text"}, {"name", "viewer-password-auto-login"}}).value("text").toString(),
              QStringLiteral("자동 로그인"));
    EXPECT_TRUE(viewer_->screenshot(screenshot));
    ASSERT_TRUE(viewer_->click(QStringLiteral("viewer-password-connect")));
  }

  // After a password went out: the approval the first request raised on the host goes away, and
  // the stream comes with no approval asked again.
  void expectStreamWithoutApproval() {
    EXPECT_TRUE(waitUntil([&] { return !hostAsks(); }, 15s)) << "the host's approval window stayed";
    bool asked = false;
    ASSERT_TRUE(waitUntil(
        [&] {
          asked = asked || hostAsks();
          return viewerStreams();
        },
        60s))
        << "the password session did not stream";
    EXPECT_FALSE(asked) << "the host's user was asked although the password was right";
    EXPECT_TRUE(host_->shownText(QStringLiteral("incoming-session-end")).has_value()) << "no running-session box";
  }

  // Exports diagnostics as the user does: the tray's "로그 보기", the settings page's save button,
  // a file name typed into the save dialog.
  void exportDiagnostics(Instance& instance, const fs::path& file) {
    const QJsonObject shown = instance.chooseInTray(QStringLiteral("로그 보기"));
    ASSERT_TRUE(shown.value("ok").toBool()) << instance.name() << ": " << shown.value("error").toString().toStdString();
    ASSERT_TRUE(instance.call({{"op", "press"}, {"name", "diagnostics-export"}}).value("ok").toBool());
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& window : instance.call({{"op", "windows"}}).value("windows").toArray())
            if (window.toObject().value("title").toString() == QStringLiteral("진단 정보 저장")) return true;
          return false;
        },
        10s))
        << instance.name() << ": no save dialog";
    EXPECT_TRUE(instance.screenshot("whole-application-password-" + instance.name() + "-save-dialog.png"));
    ASSERT_TRUE(typeInto(instance, QStringLiteral("fileNameEdit"), QString::fromStdString(file.string()), true));
    EXPECT_TRUE(waitUntil(
        [&] {
          return instance.shownText(QStringLiteral("diagnostics-export-result")) == QStringLiteral("진단 정보를 저장했습니다.");
        },
        10s))
        << instance.name() << ": " << instance.shownText(QStringLiteral("diagnostics-export-result")).value_or("").toStdString();
    const std::string document = readFile(file);
    EXPECT_FALSE(QJsonDocument::fromJson(QByteArray::fromStdString(document)).isNull()) << instance.name() << ": " << document;
  }
};

TEST_F(WholeApplicationPasswordTest, AutoLoginThenEndedByTheHostThenTheRecentsRowStreamsThenBothQuitFromTheTray) {
  const QString fixed = QStringLiteral("Velmora-fixed-83521");
  // Each desktop has a panel with a tray, which the running applications' icons dock into.
  auto hostTray = testing::FakeSystemTray::start(hostDisplay_->display());
  auto viewerTray = testing::FakeSystemTray::start(viewerDisplay_->display());
  ASSERT_TRUE(hostTray && viewerTray);
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  const auto oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
  ASSERT_NO_FATAL_FAILURE(setFixedPassword(fixed));

  // The fixed password typed on the password page with "자동 로그인": no approval, streaming.
  startConnect(*hostCode);
  ASSERT_NO_FATAL_FAILURE(submitPassword(fixed, true, "whole-application-password-viewer-auto-login.png"));
  ASSERT_NO_FATAL_FAILURE(expectStreamWithoutApproval());
  EXPECT_TRUE(host_->screenshot("whole-application-password-host-session-box.png"));
  EXPECT_TRUE(viewer_->screenshot("whole-application-password-viewer-session.png"));

  // The host's user ends it from the running-session box; the viewer window says so.
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-session-end")));
  // The box says so for a moment before it closes.
  if (waitUntil([&] { return host_->shownText(QStringLiteral("incoming-session-title")) == QStringLiteral("연결 종료"); }, 5s)) {
    EXPECT_TRUE(host_->screenshot("whole-application-password-host-ended.png"));
  }
  EXPECT_TRUE(waitUntil([&] { return !host_->shownText(QStringLiteral("incoming-session-end")); }, 15s));
  EXPECT_TRUE(waitUntil(
      [&] { return viewer_->shownText(QStringLiteral("viewer-failure-title")) == QStringLiteral("연결이 종료되었습니다"); },
      15s))
      << "the viewer window: " << viewer_->shownText(QStringLiteral("viewer-failure-title")).value_or("").toStdString();
  EXPECT_TRUE(viewer_->screenshot("whole-application-password-viewer-ended-by-host.png"));

  // The user closes the viewer window; the recents page's row of that device: the saved password
  // signs in, no password page, nobody asked on the host.
  ASSERT_TRUE(viewer_->click(QStringLiteral("viewer-failure-close")));
  ASSERT_TRUE(viewer_->click(QStringLiteral("kelo-nav-1")));
  const QString row = QStringLiteral("saved-device-connect-") + *hostCode;
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(row); }, 15s)) << "the recents page has no row for the host";
  EXPECT_TRUE(viewer_->screenshot("whole-application-password-viewer-recents.png"));
  bool passwordPage = false;
  bool asked = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        passwordPage = passwordPage || viewerShowsPasswordPage();
        asked = asked || hostAsks();
        return viewerStreams();
      },
      60s))
      << "the recents row did not stream";
  EXPECT_FALSE(passwordPage) << "the saved password was not used";
  EXPECT_FALSE(asked) << "the host's user was asked";
  EXPECT_TRUE(viewer_->screenshot("whole-application-password-viewer-recents-session.png"));

  // Diagnostics exported by both while the session runs, then both quit from the tray menu.
  const fs::path hostExport = host_->home() / "exported-diagnostics.json";
  const fs::path viewerExport = viewer_->home() / "exported-diagnostics.json";
  ASSERT_NO_FATAL_FAILURE(exportDiagnostics(*host_, hostExport));
  ASSERT_NO_FATAL_FAILURE(exportDiagnostics(*viewer_, viewerExport));
  for (auto* tray : {hostTray.get(), viewerTray.get()}) {
    EXPECT_TRUE(waitUntil(
        [&] {
          tray->pump();
          return !tray->docked().empty();
        },
        10s))
        << "an icon did not dock in its tray";
  }
  const QJsonObject viewerQuit = viewer_->chooseInTray(QStringLiteral("Velmora 종료"));
  EXPECT_TRUE(viewerQuit.value("ok").toBool()) << viewerQuit.value("error").toString().toStdString();
  EXPECT_TRUE(viewerQuit.value("hosted").toBool());
  EXPECT_EQ(viewer_->exitStatus(30s), std::optional<int>(0));
  const QJsonObject hostQuit = host_->chooseInTray(QStringLiteral("Velmora 종료"));
  EXPECT_TRUE(hostQuit.value("ok").toBool()) << hostQuit.value("error").toString().toStdString();
  EXPECT_TRUE(hostQuit.value("hosted").toBool());
  EXPECT_EQ(host_->exitStatus(30s), std::optional<int>(0));

  EXPECT_TRUE(fs::exists(hostExport));
  EXPECT_TRUE(fs::exists(viewerExport));
  std::vector<std::string> secrets{fixed.toStdString()};
  if (oneTime) secrets.push_back(oneTime->toStdString());
  expectNothingLeftBehind(secrets);
}

// "자동 로그인" where the keyring refuses to keep anything: the session streams all the same, and
// the viewer window says the password was not kept, so the next connection asking for it again
// comes as no surprise.
TEST_F(WholeApplicationPasswordTest, AutoLoginWithALockedKeyringSaysThePasswordWasNotKept) {
  const QString fixed = QStringLiteral("Velmora-fixed-61907");
  // What was lost first, then why, in the desktop's own words for its password store.
  const QString notKept = QStringLiteral(
      "이번 연결의 비밀번호는 저장하지 않았습니다. 비밀번호 저장소에 접근할 수 없습니다. 로그인 키링이 실행 중이고 "
      "잠금이 해제되어 있는지 확인하세요.");
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  const auto oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
  ASSERT_NO_FATAL_FAILURE(setFixedPassword(fixed));
  ASSERT_TRUE(viewer_->lockKeyring());

  startConnect(*hostCode);
  ASSERT_NO_FATAL_FAILURE(submitPassword(fixed, true, "whole-application-locked-keyring-auto-login.png"));
  ASSERT_NO_FATAL_FAILURE(expectStreamWithoutApproval());
  EXPECT_TRUE(waitUntil([&] { return viewer_->shownText(QStringLiteral("viewer-password-save-message")) == notKept; },
                        20s))
      << "the viewer window: "
      << viewer_->shownText(QStringLiteral("viewer-password-save-message")).value_or("(nothing)").toStdString();
  EXPECT_TRUE(viewerStreams()) << "the session goes on";
  EXPECT_TRUE(viewer_->screenshot("whole-application-locked-keyring-not-kept.png"));

  // Read, the note goes; the session stays.
  ASSERT_TRUE(viewer_->click(QStringLiteral("viewer-password-save-close")));
  EXPECT_TRUE(waitUntil([&] { return !viewer_->shownText(QStringLiteral("viewer-password-save-message")); }, 5s));
  EXPECT_TRUE(viewerStreams());

  std::vector<std::string> secrets{fixed.toStdString()};
  if (oneTime) secrets.push_back(oneTime->toStdString());
  quitBothLeavingNothing(secrets);
}

TEST_F(WholeApplicationPasswordTest, AWrongPasswordFailsThenTheRightOneStreams) {
  const QString wrong = QStringLiteral("not-the-password-4410");
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  const auto oneTime = host_->shownText(QStringLiteral("host-one-time-password"));
  ASSERT_TRUE(oneTime && oneTime->size() >= 4) << "the host shows no one-time password";

  // A wrong password: the host refuses it, the viewer window says why.
  startConnect(*hostCode);
  ASSERT_NO_FATAL_FAILURE(submitPassword(wrong, false, "whole-application-wrong-password-typed.png"));
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto message = viewer_->shownText(QStringLiteral("viewer-failure-message"));
        return message && message->contains(QStringLiteral("접속 인증을 거절했습니다"));
      },
      30s))
      << "the viewer window: " << viewer_->shownText(QStringLiteral("viewer-failure-message")).value_or("").toStdString();
  EXPECT_EQ(viewer_->shownText(QStringLiteral("viewer-failure-title")), QStringLiteral("연결하지 못했습니다"));
  EXPECT_FALSE(host_->shownText(QStringLiteral("incoming-session-end"))) << "the host admitted a wrong password";
  EXPECT_TRUE(viewer_->screenshot("whole-application-wrong-password-refused.png"));

  // Again, and the host's one-time password on the password page streams.
  ASSERT_TRUE(waitUntil([&] { return viewer_->click(QStringLiteral("viewer-failure-reconnect")); }, 10s));
  ASSERT_NO_FATAL_FAILURE(submitPassword(*oneTime, false, "whole-application-wrong-password-retyped.png"));
  ASSERT_NO_FATAL_FAILURE(expectStreamWithoutApproval());
  EXPECT_TRUE(viewer_->screenshot("whole-application-wrong-password-session.png"));

  EXPECT_EQ(viewer_->quit(20s), std::optional<int>(0));
  EXPECT_EQ(host_->quit(20s), std::optional<int>(0));
  expectNothingLeftBehind({wrong.toStdString(), oneTime->toStdString()});
}

}  // namespace
}  // namespace velmora::whole
