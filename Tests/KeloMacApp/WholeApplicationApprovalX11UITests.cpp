// The whole application answering a request under a real window manager (openbox on the host's
// display), as a user meets it: the approval window in its corner of the screen, the detailed form
// opened from it above every other window with the request's countdown, its folder chooser above
// the form, and both gone when the request's approval period runs out.
#include <gtest/gtest.h>

#include "KeloMacApp/WholeApplicationSupport.hpp"
#include "Support/WindowManagerProcess.hpp"

namespace velmora::whole {
namespace {

// A visible top-level window of an instance, as its automation channel lists it.
struct ShownWindow {
  QString name;
  QString className;
  std::uint32_t id = 0;
};

class WholeApplicationApprovalTest : public WholeApplicationTest {
 protected:
  void prepareServices() override {
    std::string error;
    manager_ = testing::WindowManagerProcess::start(hostDisplay_->display(), &error);
    ASSERT_TRUE(manager_) << error;
    x_ = testing::X11TestClient::connect(hostDisplay_->display());
    ASSERT_TRUE(x_);
  }

  static std::vector<ShownWindow> windows(Instance& instance) {
    std::vector<ShownWindow> shown;
    for (const auto& entry : instance.call({{"op", "windows"}}).value("windows").toArray()) {
      const QJsonObject window = entry.toObject();
      shown.push_back({window.value("name").toString(), window.value("class").toString(),
                       static_cast<std::uint32_t>(window.value("id").toDouble())});
    }
    return shown;
  }
  static std::optional<ShownWindow> find(Instance& instance, const std::function<bool(const ShownWindow&)>& which) {
    for (const auto& window : windows(instance))
      if (which(window)) return window;
    return std::nullopt;
  }
  static std::function<bool(const ShownWindow&)> named(const char* name) {
    return [name = QString::fromLatin1(name)](const ShownWindow& w) { return w.name == name; };
  }
  static bool isChooser(const ShownWindow& w) { return w.className == QStringLiteral("QFileDialog"); }

  // `upper` stands above every window in `lower` on the host's screen, once the manager settled.
  bool stacksAbove(const ShownWindow& upper, const std::vector<ShownWindow>& lower) {
    return waitUntil(
        [&] {
          const int top = x_->stackingIndex(upper.id);
          if (top < 0) return false;
          for (const auto& window : lower)
            if (x_->stackingIndex(window.id) >= top) return false;
          return true;
        },
        10s);
  }

  std::unique_ptr<testing::WindowManagerProcess> manager_;
  std::unique_ptr<testing::X11TestClient> x_;
};

// Seconds the countdown text shows, or -1 when it reads otherwise.
int secondsIn(const std::optional<QString>& text) {
  if (!text || !text->startsWith(QStringLiteral("남은 승인 시간 ")) || !text->endsWith(QStringLiteral("초"))) return -1;
  bool number = false;
  const int seconds = text->mid(8, text->size() - 9).toInt(&number);
  return number ? seconds : -1;
}

TEST_F(WholeApplicationApprovalTest, TheDetailedFormStaysAboveWithTheCountdownAndLeavesWithItsChooserAtTheTimeout) {
  ASSERT_TRUE(registeredCode(*viewer_)) << "the viewer showed no access code";
  const auto hostCode = registeredCode(*host_);
  ASSERT_TRUE(hostCode) << "the host showed no access code";
  startConnect(*hostCode);
  ASSERT_TRUE(waitUntil([&] { return host_->shownText(QStringLiteral("incoming-countdown")).has_value(); }, 30s))
      << "no approval window on the host";
  const auto main = find(*host_, named("kelo-main"));
  const auto approval = find(*host_, named("incoming-approval"));
  ASSERT_TRUE(main && approval);

  // The approval window's frame, as the window manager drew it, sits 16 px inside the top trailing
  // corner of the screen (no panels on this display).
  std::optional<testing::X11TestClient::Rect> frame;
  EXPECT_TRUE(waitUntil(
      [&] {
        frame = x_->outerRect(approval->id);
        return frame && x_->reparented(approval->id) && frame->x + frame->width == 1280 - 16 && frame->y == 16;
      },
      10s))
      << "the approval window's frame stands at " << (frame ? frame->x : -1) << "," << (frame ? frame->y : -1) << " "
      << (frame ? frame->width : -1) << "x" << (frame ? frame->height : -1);

  // The user opens the detailed form: above the always-on-top approval window and the main window,
  // counting down the same period.
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-details")));
  std::optional<ShownWindow> form;
  ASSERT_TRUE(waitUntil([&] { return (form = find(*host_, named("incoming-consent"))).has_value(); }, 10s));
  EXPECT_TRUE(stacksAbove(*form, {*main, *approval})) << "the form opened under another window of the application";
  int formSeconds = -1;
  EXPECT_TRUE(waitUntil(
      [&] {
        formSeconds = secondsIn(host_->shownText(QStringLiteral("consent-countdown")));
        return formSeconds > 0 && formSeconds <= 30;
      },
      10s))
      << "the form shows no countdown: "
      << host_->shownText(QStringLiteral("consent-countdown")).value_or(QStringLiteral("(none)")).toStdString();

  // The folder chooser opens above the form.
  ASSERT_TRUE(host_->click(QStringLiteral("incoming-files-choose")));
  std::optional<ShownWindow> chooser;
  ASSERT_TRUE(waitUntil([&] { return (chooser = find(*host_, isChooser)).has_value(); }, 10s)) << "no folder chooser";
  EXPECT_TRUE(stacksAbove(*chooser, {*main, *approval, *form})) << "the chooser opened under another window";
  EXPECT_TRUE(host_->screenshot("whole-application-approval-form-chooser.png"));

  // Nobody answers: at the end of the period the request ends, and the approval window, the form
  // and its chooser all go.
  EXPECT_TRUE(waitUntil(
      [&] {
        return !find(*host_, named("incoming-approval")) && !find(*host_, named("incoming-consent")) &&
               !find(*host_, isChooser);
      },
      45s))
      << "still open after the request ended: " << [&] {
           QStringList open;
           for (const auto& window : windows(*host_)) open << window.name + "/" + window.className;
           return open.join(QStringLiteral(", ")).toStdString();
         }();
  EXPECT_TRUE(host_->screenshot("whole-application-approval-timed-out.png"));
  quitBothLeavingNothing({});
}

}  // namespace
}  // namespace velmora::whole
