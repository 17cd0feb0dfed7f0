// The host's transfer panel: what it says of each activity, when it hides, where it goes, and
// that it hears each notification once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>

#include <any>
#include <memory>
#include <optional>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleUI/HostTransferHUD.hpp"
#include "KeloMacCore/Platform/NotificationCenter.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ManualModelTimers;
using View = HostTransferHUDView;

PSCHostFileActivity activity(bool receiving, std::uint64_t done, std::uint64_t total, bool finished = false,
                             bool failed = false) {
  return PSCHostFileActivity{receiving, "분기 보고서 (최종).pdf", done, total, finished, failed};
}

TEST(HostTransferHUD, TitlesAndDetailsSayWhatHappenedAndHowFar) {
  testing::modelTestApplication();
  struct Case {
    std::optional<PSCHostFileActivity> activity;
    const char* title;
    const char* percent;  // the detail's end
  };
  // Percentages round down: 1 of 3 gives 33, and 999 of 1000 gives 99, so 100 is not shown early.
  // More bytes than the total, 500 of 100, is held at 100. With a zero total the finished flag
  // decides between 100 and 0, and a failure takes precedence over finished in the title.
  const Case table[] = {
      {std::nullopt, "", ""},
      {activity(true, 50, 100), "원격에서 파일 받는 중", " · 50%"},
      {activity(true, 100, 100, true), "받기 완료", " · 100%"},
      {activity(false, 1, 3), "원격으로 파일 보내는 중", " · 33%"},
      {activity(false, 3, 3, true), "보내기 완료", " · 100%"},
      {activity(false, 1, 3, true, true), "전송이 중단되었습니다", " · 33%"},
      {activity(true, 0, 0, true), "받기 완료", " · 100%"},
      {activity(true, 0, 0), "원격에서 파일 받는 중", " · 0%"},
      {activity(true, 500, 100), "원격에서 파일 받는 중", " · 100%"},
      {activity(true, 999, 1000), "원격에서 파일 받는 중", " · 99%"},
  };
  View view;
  for (const auto& c : table) {
    EXPECT_EQ(View::title(c.activity), QString::fromUtf8(c.title));
    // The painted words, for assistive tools: the title and the file's name.
    view.setActivity(c.activity);
    EXPECT_EQ(view.accessibleName(),
              c.activity ? QString::fromUtf8(c.title) + QStringLiteral(" · 분기 보고서 (최종).pdf") : QString());
    const auto detail = View::detail(c.activity, View::fraction(c.activity));
    // With no activity there is no percentage to look for, so the whole detail has to be empty.
    if (!c.activity) {
      EXPECT_TRUE(detail.isEmpty());
      continue;
    }
    EXPECT_TRUE(detail.endsWith(QString::fromUtf8(c.percent))) << detail.toStdString();
  }
  // Only the fraction is capped; the byte counts in the text still read 500 of 100.
  EXPECT_TRUE(View::detail(activity(true, 500, 100), 1).startsWith(QStringLiteral("500 바이트 / 100 바이트")))
      << "the sizes are the values received: " << View::detail(activity(true, 500, 100), 1).toStdString();
}

TEST(HostTransferHUD, AnEndHidesThePanelAfterItsDelayUnlessMoreComesFirst) {
  testing::modelTestApplication();
  // The test moves the clock through this shared state while the panel sees only the timers built
  // on it, so no real waiting is involved.
  auto time = std::make_shared<ManualModelTimers::Shared>();
  ManualModelTimers timers(time);
  HostTransferHUD hud(&timers);
  // Before the first activity there is no panel to capture, so snapshot reports false.
  EXPECT_FALSE(hud.snapshot(QString::fromStdString(testing::screenshotPath("never.png").string())));
  hud.show(activity(true, 10, 100));
  EXPECT_TRUE(hud.shown());
  EXPECT_FALSE(ManualModelTimers::nextDelay(*time)) << "progress never hides it";
  hud.show(activity(true, 100, 100, true));
  EXPECT_EQ(ManualModelTimers::nextDelay(*time), 2500ms);
  // Leaves 500 ms of the 2500 ms delay, so the next activity arrives while the hide is still
  // pending.
  ManualModelTimers::advance(*time, 2000ms);
  hud.show(activity(false, 1, 100));  // the next file cancels the hide
  // Far beyond the remaining 500 ms: a hide left over from the finished file would have fired by
  // now.
  ManualModelTimers::advance(*time, 5000ms);
  EXPECT_TRUE(hud.shown());
  // Failed but not finished, which still counts as an end and starts a full new delay: the panel
  // stays through 2499 ms and goes at 2500.
  hud.show(activity(false, 1, 100, false, true));
  EXPECT_TRUE(hud.snapshot(QString::fromStdString(testing::screenshotPath("host-transfer-failed.png").string())));
  ManualModelTimers::advance(*time, 2499ms);
  EXPECT_TRUE(hud.shown());
  ManualModelTimers::advance(*time, 1ms);
  EXPECT_FALSE(hud.shown());
  EXPECT_FALSE(hud.snapshot(QString::fromStdString(testing::screenshotPath("never.png").string())));
}

TEST(HostTransferHUD, StartingTwiceHearsEachNotificationOnceAndAnyOtherObjectIsIgnored) {
  testing::modelTestApplication();
  auto time = std::make_shared<ManualModelTimers::Shared>();
  ManualModelTimers timers(time);
  {
    // The inner scope destroys the panel while the timers and the notification center live on. The
    // post after it would call into a dead object if the registration outlived the panel.
    HostTransferHUD hud(&timers);
    hud.start();
    hud.start();
    // Neither a payload of another type nor a missing one may create the panel, which is why
    // panel() is still null afterwards.
    NotificationCenter::defaultCenter().post(keloHostFileActivity, std::any(std::string("not an activity")));
    NotificationCenter::defaultCenter().post(keloHostFileActivity);
    EXPECT_FALSE(hud.panel());
    NotificationCenter::defaultCenter().post(keloHostFileActivity, std::any(activity(true, 100, 100, true)));
    ASSERT_TRUE(hud.shown());
    // A finished activity schedules a hide, so the pending timers are counted right after the
    // single post.
    EXPECT_EQ(time->due.size(), 1u) << "one hide: the activity was shown once";
    hud.snapshot(QString::fromStdString(testing::screenshotPath("host-transfer-received.png").string()));
  }
  // A gone panel hears nothing.
  NotificationCenter::defaultCenter().post(keloHostFileActivity, std::any(activity(true, 1, 2)));
}

TEST(HostTransferHUD, ThePanelSitsInTheCornerAboveSmallWindowsButNeverAboveTheScreen) {
  const QRect visible(0, 0, 1920, 1080);
  const QSize panel(420, 150);
  // A margin of 20 from the right and bottom edges puts the panel's top left at (1480, 910).
  const QPoint corner(1920 - 420 - 20, 1080 - 20 - 150);
  EXPECT_EQ(HostTransferHUD::placement(visible, panel, {}), corner);
  // This window starts at y 780, under the corner position, so the panel moves up to 780 - 8 - 150
  // = 622, keeping a gap of 8. Its x does not change.
  const QRect small(1920 - 400, 1080 - 300, 400, 300);
  EXPECT_EQ(HostTransferHUD::placement(visible, panel, {small}), QPoint(corner.x(), small.y() - 8 - 150));
  EXPECT_EQ(HostTransferHUD::placement(visible, panel, {QRect(0, 0, 300, 200)}), corner) << "outside the strip";
  // Sitting above this window would need y = 100 - 8 - 150 = -58, which is off the screen, so the
  // top of the visible area wins and the panel overlaps the window.
  const QRect tall(1920 - 400, 100, 400, 980);
  EXPECT_EQ(HostTransferHUD::placement(visible, panel, {tall}), QPoint(corner.x(), 0)) << "held at the top";
  // The visible area need not start at zero: its bottom is 1030 here, and 170 is the panel's
  // height plus the margin, giving y 860.
  EXPECT_EQ(HostTransferHUD::placement(QRect(0, 30, 1920, 1000), panel, {}), QPoint(corner.x(), 30 + 1000 - 170));
}

}  // namespace
}  // namespace velmora
