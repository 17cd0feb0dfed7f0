// The viewer window under Xvfb (its session view draws with OpenGL) over a scripted engine: the
// pages an attempt passes through, the password page and its reconnect, the live session view with
// its toolbar and notice and how they come and go, and the page after the session ended.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAnimationDriver>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <QToolButton>
#include <QMenu>

#include <set>

#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleUI/KeloDiagnosticsExport.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinViewerBackdrop.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacApp/ViewerWindowTestSupport.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/WindowManagerProcess.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Page = ViewerWindowPages::Page;
using Phase = OutgoingViewerModel::Phase;

// A 1920×1080 picture: a blue left half and a green right half, or the other way round.
AppleDecodedVideoFrame halves(std::uint32_t sequence, bool swapped = false) {
  // Allocates the picture and fills it pixel by pixel. The two halves differ strongly in blue and
  // green, so a single screen pixel tells which half, and with swapped which picture, is shown
  // there.
  auto buffer = ApplePixelBuffer::allocate(1920, 1080, ApplePixelFormat::bgra);
  EXPECT_TRUE(buffer);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      // Rows are addressed through bytesPerRow() because a row may be longer than its 1920 × 4
      // bytes of pixels.
      auto* p = buffer->mutableData(0) + y * buffer->bytesPerRow(0) + x * 4;
      // The comparison with swapped works as an exclusive or: at x = 0 it is true for a normal
      // picture and false for a swapped one.
      const bool left = (x < 960) != swapped;
      // The bytes are blue, green, red, alpha, so the left colour has blue 200 and the right one
      // green 170. Red is 40 in both, which keeps it free for finding white text over the picture.
      p[0] = left ? 200 : 40, p[1] = left ? 90 : 170, p[2] = 40, p[3] = 255;
    }
  }
  buffer->setColorTags(ApplePixelColorTags::bt709());
  return {*buffer, 0, sequence};
}

// Animation time the test moves by hand, for every animation of the thread while it lives.
class SteppedAnimations final : public QAnimationDriver {
 public:
  // Installing replaces the thread's animation driver, so animations stand still until step() is
  // called. The destructor gives the default driver back.
  SteppedAnimations() { install(); }
  ~SteppedAnimations() override { uninstall(); }
  void step(std::chrono::milliseconds by) {
    // An animation just started joins in two passes of the event loop, at its beginning.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    // The first advance() runs at the unchanged time, the second after the time has been added. An
    // animation started just before step(45ms) is thus seen at its beginning and then at 45 ms,
    // instead of missing part of the step.
    advance();
    elapsed_ += by.count();
    advance();
    QCoreApplication::processEvents();
  }
  qint64 elapsed() const override { return elapsed_; }

 protected:
  void start() override {
    elapsed_ = 0;  // counted from each start, as the system's own driver does
    QAnimationDriver::start();
  }

 private:
  qint64 elapsed_ = 0;
};

// Puts a viewer window over the scripted engine and offers two ways to look at it: through its
// widgets, and through the pixels the X server shows. Timers run on the fixture's own time, which
// advance() moves.
class MacViewerWindowTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    // An ASSERT or a skip in the base SetUp() leaves that function alone, so it is asked here
    // before anything is built on the display.
    if (IsSkipped() || HasFatalFailure()) return;
    f = std::make_unique<testing::ViewerFixture>();
    // The window's timers share f->time with the fixture, so f->advance() decides when a delay is
    // over and no test has to wait for it.
    window = std::make_unique<MacViewerWindow>(*f->model, *f->launch,
                                               std::make_unique<testing::ManualModelTimers>(f->time));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    settle();
  }
  // The window refers to the model and the launch inside the fixture, so it has to go first.
  void TearDown() override {
    window.reset();
    f.reset();
  }
  // Delivers what the model has pending and then has the window take up the new state. Reading a
  // page before this could still give the old one.
  void settle() {
    f->flush();
    window->refresh();
  }
  void start(const char* target = "123456789") {
    f->launch->start(testing::ViewerFixture::request(target), *f->model);
    settle();
  }
  // Streaming alone brings no picture; the first frame is delivered as well, so that the session
  // view has something to draw.
  void live() {
    f->streaming();
    f->frame(halves(1));
    settle();
  }
  // The host's account of the picture: 1920×1080 of the first of `displays`.
  void streamInfo(std::uint8_t displays) {
    PSCStreamInfo info;
    info.width = info.captureWidth = 1920;
    info.height = info.captureHeight = 1080;
    info.display = 0;
    info.displayCount = displays;
    f->engine->setup.events.onSessionInfo(f->sessionID(), info);
  }
  template <class T>
  T* named(const char* name) const {
    return window->findChild<T*>(QString::fromLatin1(name));
  }
  // Looks for an exact text in a label that would show with the window. Labels on the pages not in
  // front still exist, so the visibility test keeps their texts from matching.
  bool visibleText(const QString& text) const {
    for (auto* label : window->findChildren<QLabel*>())
      if (label->isVisibleTo(window.get()) && label->text() == text) return true;
    return false;
  }
  // grab() has the widgets paint themselves into a picture, so this works whatever lies over the
  // window. screenSnapshot() takes the pixels from the screen instead.
  void screenshot(const char* name) {
    window->grab().save(QString::fromStdString(testing::screenshotPath(name).string()));
  }
  void screenSnapshot(const char* name) const {
    onScreen().save(QString::fromStdString(testing::screenshotPath(name).string()));
  }
  // What the X server shows of the window, the picture and the overlays over it composed.
  QImage onScreen() const { return window->screen()->grabWindow(window->winId()).toImage(); }
  // Waits until the screen shows `wanted` at `p` of the session view (which may take a repaint).
  bool showsAt(QPoint p, const std::function<bool(QColor)>& wanted) {
    // onScreen() covers the whole window, so the point is moved from the session view's
    // coordinates to the window's.
    const QPoint at = window->sessionView()->mapTo(window.get(), p);
    return testing::pumpUntil([&] { return wanted(onScreen().pixelColor(at)); });
  }
  // The brightest red in `area` of the session view: white text shows there, dimmed as it fades.
  bool brightestRedIn(QRect area, const std::function<bool(int)>& wanted) {
    // The area is moved to the window's coordinates once, and each round of the wait then scans a
    // fresh grab of the screen.
    const QRect on(window->sessionView()->mapTo(window.get(), area.topLeft()), area.size());
    return testing::pumpUntil([&] {
      const QImage image = onScreen();
      int brightest = 0;
      for (int y = on.top(); y <= on.bottom(); ++y)
        for (int x = on.left(); x <= on.right(); ++x) brightest = std::max(brightest, image.pixelColor(x, y).red());
      return wanted(brightest);
    });
  }
  // A motion at rest answers at once, because its settled signal has already been sent and waiting
  // for another would run into the 5 s limit.
  static bool settles(const OverlayMotion& motion) {
    if (!motion.running()) return true;
    QSignalSpy settled(&motion, &OverlayMotion::settled);
    return settled.wait(5000);
  }

  std::unique_ptr<testing::ViewerFixture> f;
  std::unique_ptr<MacViewerWindow> window;
};

// With no attempt made, the window falls back to the failure page, and its title ends in the two
// spaces after which the peer's code would stand.
TEST_F(MacViewerWindowTest, WithoutAnAttemptTheFailurePageShows) {
  EXPECT_EQ(window->page(), Page::failure);
  EXPECT_TRUE(visibleText("연결하지 못했습니다"));
  EXPECT_TRUE(visibleText("연결이 종료되었습니다."));
  EXPECT_FALSE(named<WinButton>("viewer-failure-reconnect")->isEnabled()) << "no request yet";
  EXPECT_EQ(window->windowTitle(), "Velmora  ");
  EXPECT_GE(window->minimumWidth(), 860);
  EXPECT_GE(window->minimumHeight(), 600);
}

TEST_F(MacViewerWindowTest, PasswordSubmitMovesToConnectingAndReconnectsWithThePassword) {
  start();
  // The attempt carries no password, so negotiating leads to the password page. The same state
  // with a password keeps the connecting page, as the end of this test shows.
  f->negotiating();
  settle();
  ASSERT_EQ(window->page(), Page::password);
  EXPECT_EQ(window->windowTitle(), "Velmora  123 456 789");
  auto* field = named<QLineEdit>("viewer-password");
  auto* connect = named<WinButton>("viewer-password-connect");
  EXPECT_FALSE(connect->isEnabled());
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(f->engine->stopViewers, 0) << "Return with an empty field does nothing";

  QTest::keyClicks(field, "secret");
  EXPECT_TRUE(connect->isEnabled());
  // Showing the password in clear text first gives the later checks their meaning: the submit must
  // mask the field again and leave nothing for undo.
  QTest::mouseClick(named<QWidget>("viewer-password-reveal"), Qt::LeftButton);
  EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
  screenshot("viewer-password.png");
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password) << "masked again after a submit";
  field->undo();
  EXPECT_TRUE(field->text().isEmpty()) << "undo does not bring the submitted password back";
  EXPECT_EQ(window->page(), Page::connecting) << "the reconnect keeps the connecting page up";
  EXPECT_TRUE(visibleText("연결 요청"));

  // The reconnect goes out after a delay, and 400 ms is enough to pass it. The first connect came
  // from start(), so the one with the password is the second in the list.
  f->advance(400ms);
  settle();
  ASSERT_EQ(f->engine->connects.size(), 2u);
  EXPECT_EQ(f->engine->connects[1].password, "secret");
  EXPECT_EQ(window->page(), Page::connecting);
  EXPECT_TRUE(visibleText("비밀번호 인증")) << "an attempt with a password never shows the password page";
}

TEST_F(MacViewerWindowTest, CancellingOrClosingWithinTheDelayNeverReconnects) {
  // Both ways run over the same window, so the second round also shows that the first left nothing
  // behind that blocks a new start.
  for (const char* how : {"connecting-cancel", "close"}) {
    SCOPED_TRACE(how);
    start();
    f->negotiating();
    settle();
    ASSERT_EQ(window->page(), Page::password);
    QTest::keyClicks(named<QLineEdit>("viewer-password"), "secret");
    QTest::mouseClick(named<WinButton>("viewer-password-connect"), Qt::LeftButton);
    settle();
    ASSERT_EQ(window->page(), Page::connecting);
    // 200 ms falls inside the reconnect delay: the submit has been made, but the new connect has
    // not gone out yet.
    f->advance(200ms);
    if (std::string(how) == "close") window->close();
    else QTest::mouseClick(named<WinButton>("viewer-connecting-cancel"), Qt::LeftButton);
    EXPECT_FALSE(window->isVisible());
    // The count is taken after the cancel or close, and 2 s is well past the delay, so a reconnect
    // that was still armed would show as one more connect.
    const auto connects = f->engine->connects.size();
    f->advance(2s);
    EXPECT_EQ(f->engine->connects.size(), connects);
    EXPECT_FALSE(f->launch->reconnecting());
    window->show();
    settle();
    EXPECT_EQ(window->page(), Page::failure) << "closing stopped the attempt";
    settle();
  }
}

TEST_F(MacViewerWindowTest, ALiveSessionShowsTheVideoAndEndsOnTheEndedPage) {
  start();
  f->negotiating();
  live();
  ASSERT_EQ(window->page(), Page::session);
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(testing::pumpUntil([&] { return session->videoView()->presentedFrames() > 0; }));
  // One frame was delivered, so exactly one presentation is counted. A report with another
  // generation would leave the count at 0.
  EXPECT_EQ(f->model->viewer().drawablePresented(), 1u) << "presented reaches the model with the view's generation";
  EXPECT_FALSE(session->waitingVisible());
  // The frame rate in the middle of the title varies, so its two ends are checked and the number
  // is not.
  EXPECT_TRUE(window->windowTitle().startsWith("Velmora  123 456 789 - D - "));
  EXPECT_TRUE(window->windowTitle().endsWith(" fps"));
  session->hoverToolbar(true);
  f->flush();
  // The screenshot below should show the bar at rest, so the test waits for the motion's end in
  // real time.
  ASSERT_TRUE(settles(session->toolbarMotion()));
  EXPECT_EQ(session->toolbarMotion().progress(), 1.0) << "fully in once it has come";
  screenshot("viewer-streaming.png");
  // At a width of 1100 the picture is 1100 × 9 / 16 = 618.75 high and changes colour at x = 550,
  // so the points at 300 and 800 fall into different halves.
  const QImage picture = window->grab().toImage();
  // Fitted 16:9 in 1100×720: the left half is blue, the right half green, under the toolbar.
  EXPECT_GT(picture.pixelColor(300, 400).blue(), 150);
  EXPECT_GT(picture.pixelColor(800, 400).green(), 120);

  f->engine->report(KeloDirectViewerState::ended(""));
  settle();
  settle();
  EXPECT_EQ(window->page(), Page::failure);
  // The session view goes with its page, so the pointer taken above is not used from here on.
  EXPECT_EQ(window->sessionView(), nullptr);
  EXPECT_TRUE(visibleText("연결이 종료되었습니다"));
  screenshot("viewer-ended.png");
}

TEST_F(MacViewerWindowTest, ToolbarHidesAfterTheDelayUnlessThePointerReturns) {
  start();
  live();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->toolbarShown());
  EXPECT_TRUE(session->handle()->isVisible());
  session->hoverToolbar(true);
  EXPECT_TRUE(session->toolbarShown());
  EXPECT_TRUE(session->toolbar()->isVisible());
  session->hoverToolbar(false);
  // 1199 ms and then 1 ms pin the delay to exactly 1200 ms: the bar is still there just before and
  // gone right on time.
  f->advance(1199ms);
  EXPECT_TRUE(session->toolbarShown());
  f->advance(1ms);
  EXPECT_FALSE(session->toolbarShown());
  EXPECT_TRUE(session->handle()->isVisible());

  // Coming back within the delay keeps it; leaving twice counts from the last leave.
  session->hoverToolbar(true);
  session->hoverToolbar(false);
  f->advance(800ms);
  // The pointer returns 800 ms into the 1200 ms. The 2 s that follow show that the pending hide
  // was cancelled and not just put off.
  session->hoverToolbar(true);
  f->advance(2s);
  EXPECT_TRUE(session->toolbarShown());
  session->hoverToolbar(false);
  f->advance(800ms);
  // The second leave starts the delay again at 800 ms. At 1600 ms the bar is still shown, 800 ms
  // after that leave, and at 2000 ms the full 1200 ms have passed.
  session->hoverToolbar(false);
  f->advance(800ms);
  EXPECT_TRUE(session->toolbarShown());
  f->advance(400ms);
  EXPECT_FALSE(session->toolbarShown());
}

TEST_F(MacViewerWindowTest, AnInputMethodNoticeShowsForItsTimeAndStaysHidden) {
  start();
  live();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  EXPECT_FALSE(session->noticeVisible());
  // Without remote-control rights the model answers at once with a notice.
  f->model->viewer().requestInputBackend(true);
  f->flush();
  ASSERT_FALSE(f->model->viewer().state().inputBackendNotice.isEmpty());
  EXPECT_TRUE(session->noticeVisible());
  EXPECT_TRUE(visibleText(f->model->viewer().state().inputBackendNotice));
  ASSERT_TRUE(settles(session->noticeMotion()));
  EXPECT_EQ(session->noticeMotion().progress(), 1.0);
  screenshot("viewer-notice.png");
  // 3499 ms plus 1 ms pins the time the notice stays to exactly 3500 ms.
  f->advance(3499ms);
  EXPECT_TRUE(session->noticeVisible());
  f->advance(1ms);
  EXPECT_FALSE(session->noticeVisible());
  // The request repeats the notice already in the model's state. A view that took each publication
  // as news would show it again here.
  f->model->viewer().requestInputBackend(true);
  f->advance(10s);
  EXPECT_FALSE(session->noticeVisible()) << "the same text, still published, stays hidden";
}

// The bar over the picture, checked on the screen: a point near the top of the blue half shows the
// picture, the bar's colour, or a mix of both while the bar is partly in.
constexpr QPoint kUnderTheBar{300, 10};
// The left half has blue 200, so more than 180 means the picture without the bar.
bool picture(QColor c) { return c.blue() > 180; }
bool bar(QColor c) { return c.blue() < 40 && c.red() < 32; }
// The range leaves gaps to the other two, 40 to 60 below and 170 to 180 above, so no colour counts
// both as a blend and as a finished state.
bool blend(QColor c) { return c.blue() > 60 && c.blue() < 170; }

TEST_F(MacViewerWindowTest, ToolbarSlidesAndFadesInAndOutOverThePicture) {
  // Two clocks run in this test: step() moves the animations, f->advance() moves the window's
  // timers, and neither moves the other. This lets the test stop a motion half way for as long as
  // the screen checks take.
  SteppedAnimations clock;
  // At a height of 700 the picture is about 1244 wide and leaves some 78 points free on each side,
  // so the point at 300, 10 lies in its blue half. In a window of 1100 × 720 that point would be
  // above the picture.
  window->resize(1400, 700);  // wider than the picture: it fills the height, under the bar
  start();
  live();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(testing::pumpUntil([&] { return session->videoView()->presentedFrames() > 0; }));
  ASSERT_TRUE(showsAt(kUnderTheBar, picture));
  const OverlayMotion& motion = session->toolbarMotion();
  // The spy counts each time the motion comes to rest: one for coming in, two after going out
  // again.
  QSignalSpy settled(&motion, &OverlayMotion::settled);

  session->hoverToolbar(true);
  EXPECT_TRUE(session->toolbar()->isVisible()) << "there for the pointer at once";
  EXPECT_TRUE(session->handle()->isVisible()) << "the handle fades while the bar comes";
  // 45 ms stops the bar part way in, and the 200 ms below finish the motion.
  clock.step(45ms);
  const qreal coming = motion.progress();
  EXPECT_GT(coming, 0);
  EXPECT_LT(coming, 1);
  // The handle's motion mirrors the bar's: what one has gained the other has lost, at any point
  // between.
  EXPECT_DOUBLE_EQ(session->handleMotion().progress(), 1 - coming);
  const int height = session->toolbar()->height();
  EXPECT_TRUE(showsAt(kUnderTheBar, blend)) << "partly transparent";
  // This point would lie under the bar at rest. Part way in it still shows the picture, so the bar
  // slides down as well as fading.
  EXPECT_TRUE(showsAt({300, height - 2}, picture)) << "its lower rows still above the top edge";
  screenSnapshot("viewer-toolbar-coming.png");

  clock.step(200ms);
  EXPECT_EQ(settled.count(), 1);
  EXPECT_EQ(motion.progress(), 1.0);
  EXPECT_FALSE(session->handle()->isVisible());
  EXPECT_TRUE(showsAt(kUnderTheBar, bar)) << "fully opaque once in";
  EXPECT_TRUE(showsAt({300, height + 40}, picture)) << "the picture below the bar still shows";
  // With the halves swapped the left side turns green, so the change at this point can only come
  // from the new frame.
  f->frame(halves(2, true));
  EXPECT_TRUE(showsAt({300, height + 40}, [](QColor c) { return c.green() > 140 && c.blue() < 100; }))
      << "a new picture is presented under the bar at rest";
  // Brings back the blue left half that the later checks of the picture rely on.
  f->frame(halves(3));
  ASSERT_TRUE(showsAt({300, height + 40}, picture));

  session->hoverToolbar(false);
  // The timer has run out, so the bar counts as not shown, but its widget stays visible until the
  // motion out has finished.
  f->advance(1200ms);
  EXPECT_FALSE(session->toolbarShown());
  EXPECT_TRUE(session->toolbar()->isVisible()) << "drawn while it goes";
  EXPECT_TRUE(session->handle()->isVisible());
  clock.step(100ms);
  EXPECT_GT(motion.progress(), 0);
  EXPECT_LT(motion.progress(), 1);
  EXPECT_TRUE(showsAt(kUnderTheBar, blend));
  screenSnapshot("viewer-toolbar-going.png");
  clock.step(200ms);
  EXPECT_EQ(settled.count(), 2);
  EXPECT_EQ(motion.progress(), 0.0);
  EXPECT_EQ(session->handleMotion().progress(), 1.0);
  EXPECT_FALSE(session->toolbar()->isVisible());
  EXPECT_TRUE(showsAt(kUnderTheBar, picture)) << "nothing of the bar is left";
}

TEST_F(MacViewerWindowTest, MeetingTheToolbarAsItGoesBringsItBackFully) {
  SteppedAnimations clock;
  start();
  live();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  window->activateWindow();
  // Real pointer movement is used from here on, and the window has to be active before it starts.
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // The server's own pointer, so that widgets shown or hidden under it get their enter and leave.
  QWidget& picture = session->videoView()->inputView();
  auto pointTo = [&](QPoint p) { QTest::mouseMove(session, p); };
  // Moves the pointer off the bar and waits until the picture has taken it. Without the wait, the
  // leave that starts the hide delay might not have arrived when the time is advanced.
  auto onPicture = [&] {
    pointTo({300, 400});
    return testing::pumpUntil([&] { return picture.underMouse(); });
  };
  ASSERT_TRUE(onPicture());
  pointTo(session->handle()->geometry().center());
  ASSERT_TRUE(testing::pumpUntil([&] { return session->toolbarShown(); })) << "hovering the handle";
  // Finishes the motion in, so that the motion out below starts from a bar fully shown.
  clock.step(300ms);
  ASSERT_TRUE(onPicture());
  f->advance(1200ms);
  ASSERT_FALSE(session->toolbarShown());
  // 100 ms leaves the bar part way out, which the two lines below confirm. The pointer has to meet
  // it in that state.
  clock.step(100ms);
  const OverlayMotion& motion = session->toolbarMotion();
  ASSERT_GT(motion.progress(), 0);
  ASSERT_LT(motion.progress(), 1);

  // This point is near the top edge, where the partly hidden bar still is. The window's own enter
  // handling must bring it back, since the test does not call hoverToolbar() here.
  pointTo({300, 10});
  EXPECT_TRUE(testing::pumpUntil([&] { return session->toolbarShown(); })) << "the pointer met the bar on its way out";
  clock.step(300ms);
  EXPECT_EQ(motion.progress(), 1.0);
  EXPECT_FALSE(motion.running());
  EXPECT_TRUE(session->toolbar()->isVisible());
  EXPECT_FALSE(session->handle()->isVisible());
  // The window keeps its first size in this test; the bar is opaque at rest, so what lies behind
  // this point does not matter.
  EXPECT_TRUE(showsAt(kUnderTheBar, bar));
  // Far longer than the 1200 ms delay, so a hide left over from the earlier leave would have run
  // by now.
  f->advance(5s);
  EXPECT_TRUE(session->toolbarShown()) << "no hide left pending while the pointer stays";
  ASSERT_TRUE(onPicture());
  f->advance(1200ms);
  EXPECT_FALSE(session->toolbarShown());
}

TEST_F(MacViewerWindowTest, AnInputMethodNoticeFadesInAndOut) {
  SteppedAnimations clock;
  start();
  live();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  f->model->viewer().requestInputBackend(true);
  f->flush();
  ASSERT_TRUE(session->noticeVisible());
  EXPECT_TRUE(session->notice()->isVisible());
  // The place is taken while the notice is shown and used again after it has gone, to look at the
  // same spot of the screen.
  const QRect capsule = session->notice()->geometry();
  const OverlayMotion& motion = session->noticeMotion();
  QSignalSpy settled(&motion, &OverlayMotion::settled);

  clock.step(90ms);
  EXPECT_GT(motion.progress(), 0);
  EXPECT_LT(motion.progress(), 1);
  // The picture's red is 40 and white text reaches 255. A brightest value between 70 and 220 is
  // therefore text that is neither gone nor fully in.
  EXPECT_TRUE(brightestRedIn(capsule, [](int red) { return red > 70 && red < 220; })) << "its text partly faded in";
  screenSnapshot("viewer-notice-coming.png");
  clock.step(300ms);
  EXPECT_EQ(settled.count(), 1);
  EXPECT_TRUE(brightestRedIn(capsule, [](int red) { return red > 240; })) << "white once in";

  // The notice stops counting as visible as soon as its time is up, while the widget stays on for
  // the fade that step() then drives.
  f->advance(3500ms);
  EXPECT_FALSE(session->noticeVisible());
  EXPECT_TRUE(session->notice()->isVisible()) << "drawn while it fades";
  clock.step(90ms);
  EXPECT_TRUE(brightestRedIn(capsule, [](int red) { return red > 70 && red < 220; })) << "its text partly faded out";
  clock.step(300ms);
  EXPECT_EQ(settled.count(), 2);
  EXPECT_EQ(motion.progress(), 0.0);
  EXPECT_FALSE(session->notice()->isVisible());
  EXPECT_TRUE(brightestRedIn(capsule, [](int red) { return red < 70; })) << "gone";
}

TEST_F(MacViewerWindowTest, InputReachesTheSessionOnlyWhileTheSwitchIsOnAndEndingClosesTheWindow) {
  start();
  live();
  // The size of the remote picture and the right to control it both come from the host, so they
  // are reported before any input is tried.
  streamInfo(1);
  f->engine->setup.events.onInputState(f->sessionID(), 0x01, true);
  settle();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(f->model->viewer().state().inputAllowed);
  auto& input = session->videoView()->inputView();
  EXPECT_EQ(window->focusWidget(), &input) << "keys go to the remote screen without a click first";
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  // The middle of the view lies inside the picture whichever way it is fitted, so the click is not
  // lost in an empty margin.
  const QPoint middle(input.width() / 2, input.height() / 2);
  QTest::mouseClick(&input, Qt::LeftButton, {}, middle);
  f->flush();
  ASSERT_TRUE(testing::pumpUntil([&] { return !f->engine->inputs.empty(); }));

  QCheckBox* inputSwitch = nullptr;
  // The switch is found by its label among the check boxes of the session view, and the null check
  // below catches a renamed one.
  for (auto* box : session->findChildren<QCheckBox*>())
    if (box->text() == "입력") inputSwitch = box;
  ASSERT_NE(inputSwitch, nullptr);
  EXPECT_TRUE(inputSwitch->isEnabled());
  inputSwitch->setChecked(false);
  // Counted after the switch is off, so anything sent by turning it off is not mistaken for the
  // click that follows.
  const auto sent = f->engine->inputs.size();
  QTest::mouseClick(&input, Qt::LeftButton, {}, middle);
  // The flush gives a click that slipped through the chance to reach the engine before the counts
  // are compared.
  f->flush();
  EXPECT_EQ(f->engine->inputs.size(), sent) << "the switch keeps local input from the remote";

  QPushButton* end = nullptr;
  for (auto* button : session->findChildren<QPushButton*>())
    if (button->text() == "연결 종료") end = button;
  ASSERT_NE(end, nullptr);
  // The button sits on the toolbar, which is hidden at first, so the bar is brought out before the
  // click.
  session->hoverToolbar(true);
  QTest::mouseClick(end, Qt::LeftButton);
  EXPECT_GE(f->engine->stopViewers, 1);
  EXPECT_FALSE(f->model->viewer().state().visible);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(MacViewerWindowTest, ANewTargetClearsAHalfTypedPasswordAndClosingErasesIt) {
  start();
  f->negotiating();
  settle();
  auto* field = named<QLineEdit>("viewer-password");
  QTest::keyClicks(field, "half");
  // The field is put into clear text as well, so the checks below see both the text and the echo
  // mode being reset.
  QTest::mouseClick(named<QWidget>("viewer-password-reveal"), Qt::LeftButton);
  // The window stays open while the target changes; the password page is reused, and the same
  // field must come back empty and masked.
  f->model->viewer().stop();
  start("987654321");
  f->negotiating();
  settle();
  ASSERT_EQ(window->page(), Page::password);
  EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_EQ(window->windowTitle(), "Velmora  987 654 321");

  // Typed in clear text, where the field keeps an undo history.
  QTest::mouseClick(named<QWidget>("viewer-password-reveal"), Qt::LeftButton);
  QTest::keyClicks(field, "typed");
  window->close();
  EXPECT_TRUE(field->text().isEmpty());
  window->show();
  // The field is switched to clear text again before undo(), so that a kept history would have its
  // chance to show the password.
  QTest::mouseClick(named<QWidget>("viewer-password-reveal"), Qt::LeftButton);
  ASSERT_EQ(field->echoMode(), QLineEdit::Normal);
  field->undo();
  EXPECT_TRUE(field->text().isEmpty()) << "undo does not bring an erased password back";
  EXPECT_FALSE(f->model->viewer().state().visible) << "a closed window leaves no attempt running";
}

// A tick to save is made for one typed password: a submit, a new target or closing clears it, so
// a later password (for this peer or another) is never saved without a new choice.
TEST_F(MacViewerWindowTest, TheAutoLoginChoiceIsClearedWithThePassword) {
  start();
  f->negotiating();
  settle();
  auto* field = named<QLineEdit>("viewer-password");
  auto* autoLogin = named<QCheckBox>("viewer-password-auto-login");
  ASSERT_FALSE(autoLogin->isChecked());

  autoLogin->setChecked(true);
  // Ends the first attempt with the box ticked and no password submitted, so the clearing below
  // comes from the new target.
  f->model->viewer().stop();
  start("987654321");
  f->negotiating();
  settle();
  ASSERT_EQ(window->page(), Page::password);
  EXPECT_FALSE(autoLogin->isChecked()) << "a new target";

  autoLogin->setChecked(true);
  // The box is read before the window is shown again, so the close itself must have cleared it.
  window->close();
  EXPECT_FALSE(autoLogin->isChecked()) << "closing";
  window->show();
  start();
  f->negotiating();
  settle();
  ASSERT_EQ(window->page(), Page::password);

  autoLogin->setChecked(true);
  QTest::keyClicks(field, "secret");
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_FALSE(autoLogin->isChecked()) << "a submit";
  f->advance(400ms);
  settle();
  ASSERT_FALSE(f->engine->connects.empty());
  EXPECT_EQ(f->engine->connects.back().password, "secret");
  // The box is cleared at the submit, but the choice travels on with that password: the model
  // holds a pending session for it once the reconnect has gone out.
  EXPECT_TRUE(f->model->peerPasswords().pendingSession().has_value())
      << "the submitted password still carries the choice made for it";
}

// "원격 연결 모두 종료" ends the registration with the session: the ended page says why "다시 연결"
// is off and where to register again, and offers it once the registration is back.
TEST_F(MacViewerWindowTest, AfterEverythingIsEndedThePageSaysWhyItCannotReconnect) {
  // Both widgets are looked up once and used across the page changes, so they must stay the same
  // objects while a session page comes and goes.
  auto* reconnect = named<WinButton>("viewer-failure-reconnect");
  auto* message = named<QLabel>("viewer-failure-message");
  start();
  f->negotiating();
  live();
  ASSERT_EQ(window->page(), Page::session);
  // The old gateway's retirement still runs: nothing is on its way back all the same.
  const auto before = f->engine;
  // The engine holds back its answer to the request to wind down, which keeps quiescencePending
  // true until the test releases it below.
  before->answerQuiesce = false;
  f->model->registration().endAllRemoteConnectionsFromUser();
  settle();
  settle();
  ASSERT_TRUE(f->model->registration().state().quiescencePending);
  ASSERT_EQ(window->page(), Page::failure);
  EXPECT_TRUE(visibleText("연결이 종료되었습니다"));
  EXPECT_FALSE(reconnect->isEnabled());
  // The same page has three messages in this test: the registration was ended, it is on its way
  // back, and it is ready. The button is enabled in the third state alone.
  EXPECT_EQ(message->text(), "원격 PC와의 연결이 끝났습니다. 서버 등록이 종료되어 다시 연결할 수 없습니다. 설정에서 "
                             "서버에 다시 등록하세요.");
  screenshot("viewer-ended-after-stop-all.png");

  // Registered again: on its way while the identity is read and the old gateway retires.
  f->model->registration().registerGateway("127.0.0.1", 9000);
  settle();
  EXPECT_FALSE(reconnect->isEnabled());
  EXPECT_EQ(message->text(), "원격 PC와의 연결이 끝났습니다. 서버 연결이 복구되면 다시 연결할 수 있습니다.");
  // Reading the identity finishes on its own time. The message must stay the same afterwards,
  // because the old gateway is still held.
  ASSERT_TRUE(testing::pumpUntil([&] { return !f->model->registration().state().identityLoading; }));
  settle();
  EXPECT_EQ(message->text(), "원격 PC와의 연결이 끝났습니다. 서버 연결이 복구되면 다시 연결할 수 있습니다.");
  ASSERT_TRUE(before->heldQuiesce);
  // exchange() empties the held callback before it is called, so the answer is given once. It lets
  // the old gateway retire, after which a new engine takes its place.
  std::exchange(before->heldQuiesce, nullptr)(KeloQuiescence::quiesced);
  ASSERT_TRUE(testing::pumpUntil([&] { return f->engine != before; }));
  // The fixture's engine has changed by now, so this ready report reaches the new one; the kept
  // pointer names the engine that retired.
  f->report(KeloDirectViewerState::ready(testing::RegisteredModel::kOwnCode));
  settle();
  EXPECT_TRUE(reconnect->isEnabled());
  EXPECT_EQ(message->text(), "원격 PC와의 연결이 끝났습니다. 다시 연결하거나 창을 닫으세요.");
}

TEST_F(MacViewerWindowTest, ReconnectNeedsARequestAndTheGateway) {
  auto* reconnect = named<WinButton>("viewer-failure-reconnect");
  EXPECT_FALSE(reconnect->isEnabled());
  start();
  // The request stays known after the attempt is stopped, and that is what makes the reconnect
  // button usable here.
  f->model->viewer().stop();
  settle();
  ASSERT_EQ(window->page(), Page::failure);
  EXPECT_TRUE(reconnect->isEnabled());
  QTest::mouseClick(reconnect, Qt::LeftButton);
  settle();
  ASSERT_EQ(f->engine->connects.size(), 2u);
  EXPECT_EQ(f->engine->connects[1].code, "123456789");
  // The stored request supplies the code but no password.
  EXPECT_EQ(f->engine->connects[1].password, "") << "a reconnect asks for approval again";
  EXPECT_NE(window->page(), Page::failure);
}

// Dots every 22 points, odd rows shifted by 11, counted in a painted image.
TEST(WinViewerBackdrop, DotGridFollowsTheSize) {
  auto dots = [](int width, int height) {
    // A QImage with a side of 0 cannot be painted on, so each side is at least 1. The loops below
    // still use the requested size.
    QImage image(std::max(width, 1), std::max(height, 1), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
      // The painter is confined to its own block, so that it has finished before the pixels are
      // read.
      QPainter painter(&image);
      WinViewerBackdrop::paint(painter, QRectF(0, 0, width, height));
    }
    // A dot is brighter in red than the dark ground around it.
    std::set<std::pair<int, int>> found;
    // Each bright pixel is reduced to a cell 11 wide and 22 high, and the set merges the pixels of
    // one dot. A dot in the second row at x = 11 to 21 becomes 1, 1.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (image.pixelColor(x, y).red() > 30) found.insert({x / 11, y / 22});
    return found;
  };
  // At 44 points there are four columns and two rows of cells. Dots 22 apart fill columns 0 and 2
  // in the first row, and the shift of 11 moves them to 1 and 3 in the second.
  EXPECT_EQ(dots(44, 44), (std::set<std::pair<int, int>>{{0, 0}, {2, 0}, {1, 1}, {3, 1}}));
  EXPECT_EQ(dots(11, 44), (std::set<std::pair<int, int>>{{0, 0}})) << "odd rows start beyond a narrow canvas";
  EXPECT_TRUE(dots(44, 0).empty());
}

// What a user exports after watching a session: the pictures it delivered, drew and presented, and
// a build number a support desk can read.
TEST_F(MacViewerWindowTest, DiagnosticsExportOfAWatchedSessionCarriesItsFramesAndBuild) {
  start();
  f->negotiating();
  live();
  streamInfo(1);
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(testing::pumpUntil([&] { return session->videoView()->presentedFrames() > 0; }));
  f->frame(halves(2, true));
  // The export is made only after both pictures have been presented; otherwise the counts read
  // below could still be one behind.
  ASSERT_TRUE(testing::pumpUntil([&] { return f->model->viewer().drawablePresented() >= 2; }));

  auto document = KeloDiagnosticsExport::prepare(f->model->diagnostics(), std::chrono::system_clock::now());
  ASSERT_TRUE(document) << document.error().toStdString();
  auto json = JSONValue::parse(document->bytes.toStdString());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json->findString("platform"), "Linux");
  const std::string* build = json->findString("buildNumber");
  ASSERT_NE(build, nullptr) << "the build number passes the export's digits-and-dots rule";
  EXPECT_FALSE(build->empty());
  // Finding no character outside digits and dots means the whole text follows the rule, and the
  // check before it rules out an empty text.
  EXPECT_EQ(build->find_first_not_of("0123456789."), std::string::npos) << *build;
  const JSONValue* video = json->find("outgoingVideo");
  ASSERT_NE(video, nullptr);
  // Two frames were delivered, so this count is exact. Drawing can repeat for the same frame,
  // which is why the completed draws are checked as at least 2.
  EXPECT_EQ(video->findInteger("deliveredDecodedFrames"), 2);
  EXPECT_EQ(video->findInteger("drawablePresented"),
            static_cast<std::int64_t>(f->model->viewer().drawablePresented()));
  EXPECT_GE(video->findInteger("gpuCompleted").value_or(0), 2);
  EXPECT_EQ(video->findInteger("captureWidth"), 1920);
  EXPECT_EQ(json->findInteger("viewerSessionID"), f->sessionID());
}

// The bar's items left to right, each with the rights it needs; every item is always there.
TEST_F(MacViewerWindowTest, ToolbarHoldsExactlyItsItemsAndEnablesThemByTheSessionsRights) {
  start();
  live();
  streamInfo(2);  // two remote displays: still no control for choosing one
  settle();
  auto* session = window->sessionView();
  ASSERT_NE(session, nullptr);
  session->hoverToolbar(true);
  f->flush();
  ASSERT_TRUE(settles(session->toolbarMotion()));

  enum class Rule { always, clipboard, input };
  struct Item {
    const char* name;
    const char* text;  // empty: not a titled control
    Rule rule;
  };
  // The order matters twice: it is compared with the bar from left to right, and the casts further
  // down reach the switch and the menu button by their index in this list.
  const std::vector<Item> items{
      {"remote-status", "", Rule::always},
      {"remote-files-button", "파일 전송", Rule::always},
      {"remote-clipboard", "클립보드", Rule::clipboard},
      {"remote-input-method", "", Rule::input},
      {"remote-input-switch", "입력", Rule::input},
      {"remote-super-as-control", "Super → Ctrl", Rule::always},
      {"remote-disconnect", "연결 종료", Rule::always},
  };
  // The bar's own row, in order: nothing more (no display menu, no sound switch) and nothing less.
  QLayout* row = session->toolbar()->layout();
  ASSERT_NE(row, nullptr);
  // Spacers in the layout have no widget and are passed over, so the positions count controls
  // alone.
  std::vector<QWidget*> shown;
  for (int i = 0; i < row->count(); ++i)
    if (QWidget* widget = row->itemAt(i)->widget()) shown.push_back(widget);
  ASSERT_EQ(shown.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(shown[i]->objectName().toStdString(), items[i].name) << "item " << i + 1;
    // Text is compared for buttons that have a fixed title. The status and the input method carry
    // changing texts and are left empty in the list.
    if (auto* button = qobject_cast<QAbstractButton*>(shown[i]); button && *items[i].text) {
      EXPECT_EQ(button->text(), items[i].text);
    }
  }
  EXPECT_EQ(session->toolbar()->findChildren<QToolButton*>().size(), 1) << "the input method is the bar's only menu";

  struct Rights {
    const char* name;
    std::uint32_t mask;
    bool clipboard;
    bool input;
  };
  // The cases run one after another on the same session, so going from input to clipboard also
  // checks that a right that was taken away disables its items again.
  for (const auto& rights : {Rights{"none", 0, false, false},
                             Rights{"input", PSCViewerWire::inputPermission, false, true},
                             Rights{"clipboard", PSCViewerWire::clipboardPermission, true, false},
                             Rights{"both", PSCViewerWire::inputPermission | PSCViewerWire::clipboardPermission, true,
                                    true}}) {
    SCOPED_TRACE(rights.name);
    f->engine->setup.events.onInputState(f->sessionID(), rights.mask, true);
    settle();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // An item with the rule always is wanted on whatever the mask is; the other two follow the
      // one right they name.
      const bool wanted = items[i].rule == Rule::always      ? true
                          : items[i].rule == Rule::clipboard ? rights.clipboard
                                                             : rights.input;
      EXPECT_EQ(shown[i]->isEnabled(), wanted) << items[i].name;
      EXPECT_TRUE(shown[i]->isVisible()) << items[i].name << " is disabled, never hidden";
    }
    if (std::string(rights.name) == "none") screenshot("viewer-toolbar-no-rights.png");
  }
  screenshot("viewer-toolbar.png");

  // Without input rights the "Super → Ctrl" switch still toggles.
  f->engine->setup.events.onInputState(f->sessionID(), 0, true);
  settle();
  auto* superSwitch = static_cast<QCheckBox*>(shown[5]);
  superSwitch->setChecked(false);
  EXPECT_FALSE(session->commandAsControl());

  // The input-method menu: its label and check mark follow the model.
  auto* method = static_cast<QToolButton*>(shown[3]);
  EXPECT_EQ(method->text(), "입력방식: SW");
  const auto methods = method->menu()->actions();
  ASSERT_EQ(methods.size(), 2);
  // The check mark and the blank space in front of the other entry take the same place, so the
  // menu's texts line up whichever is chosen.
  EXPECT_EQ(methods[0]->text(), "✓  SW — 소프트웨어 입력");
  EXPECT_EQ(methods[1]->text(), "      HW — 하드웨어(HID) 입력");
  f->engine->setup.events.onInputState(f->sessionID(), PSCViewerWire::inputPermission, true);
  settle();
  // With the right granted the request stays open and the label says that it is being checked.
  // Without it the model would answer at once with a notice.
  f->model->viewer().requestInputBackend(true);
  settle();
  EXPECT_EQ(method->text(), "입력방식: HW 확인 중…");
  EXPECT_TRUE(f->engine->displayRequests.empty()) << "no view chooses the remote display";
}

// Another window covers the viewer window and goes, on a server without a compositor: each page
// the window passes through, the live picture included, is drawn again from the expose alone.
TEST_F(MacViewerWindowTest, EveryPageIsRedrawnWhenUncovered) {
  // As on a desktop without a compositor: a window manager's frames, nobody keeping pixels.
  std::string why;
  // The manager is started for this test and lives until its end, so each step runs under its
  // frames.
  auto manager = testing::WindowManagerProcess::start(testing::qtTestDisplay(), &why);
  ASSERT_TRUE(manager) << why;
  // The window was first shown before the manager was there; hiding and showing it maps it again
  // under the manager.
  window->hide();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  const int flash = QApplication::cursorFlashTime();
  QApplication::setCursorFlashTime(0);  // a blinking caret would differ between two grabs
  struct Step {
    const char* name;
    Page page;
    std::function<void()> reach;
  };
  // The steps build on each other and must keep their order: the session is ended by the third,
  // and the password page reached in the fourth is submitted in the fifth.
  const Step steps[] = {
      {"failure", Page::failure, [] {}},
      {"session", Page::session,
       [&] {
         start();
         f->negotiating();
         live();
         ASSERT_TRUE(testing::pumpUntil([&] { return window->sessionView()->videoView()->presentedFrames() > 0; }));
       }},
      {"ended", Page::failure,
       [&] {
         f->engine->report(KeloDirectViewerState::ended(""));
         settle();
         settle();
       }},
      {"password", Page::password,
       [&] {
         start("987654321");
         f->negotiating();
         settle();
         named<QLineEdit>("viewer-password")->setFocus();
       }},
      {"connecting", Page::connecting,
       [&] {
         QTest::keyClicks(named<QLineEdit>("viewer-password"), "secret");
         QTest::keyClick(named<QLineEdit>("viewer-password"), Qt::Key_Return);
         settle();
       }},
  };

  // What the screen shows where the window is: the root window's pixels, whoever drew them.
  const auto shown = [&] {
    const QPoint at = window->mapToGlobal(QPoint(0, 0));
    return window->screen()->grabWindow(0, at.x(), at.y(), window->width(), window->height()).toImage();
  };
  // The whole screen, kept for review when a step fails.
  const auto keep = [&](const std::string& name) {
    window->screen()->grabWindow(0).save(QString::fromStdString(testing::screenshotPath(name + ".png").string()));
  };
  const QColor magenta(255, 0, 255);
  // The cover bypasses the window manager, so it gets no frame and lands exactly where it is put.
  // Its plain magenta is easy to tell from the pages.
  QWidget cover(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
  cover.setAutoFillBackground(true);
  cover.setPalette(QPalette(magenta));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.reach();
    // An ASSERT inside reach() leaves just that function, so a failure there is picked up here
    // before the loop goes on.
    if (HasFatalFailure()) return;
    ASSERT_EQ(window->page(), step.page);
    // The page as drawn once nothing more changes (the root under a window not drawn yet is black).
    QImage before = shown();
    // exchange() stores the new grab and hands back the one before it, so the wait ends when two
    // grabs in a row are equal. before then holds the picture that the uncovered window is
    // compared with.
    const bool still = testing::pumpUntil([&] {
      QImage now = shown();
      const bool drawn = now.pixelColor(now.width() / 2, now.height() / 2) != QColor(Qt::black);
      return std::exchange(before, now) == now && drawn;
    });
    if (!still) keep(std::string("viewer-unsettled-") + step.name);
    ASSERT_TRUE(still) << "the page never came to rest on screen";

    // Set again for each step, since the window may have moved or changed its size on the way to
    // the page.
    cover.setGeometry(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    cover.show();
    cover.raise();  // above the window, which the live picture may have made anew
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
    // Waits until the cover's pixels have really replaced the page's. Without this the comparison
    // below could pass on pixels that were never covered.
    const bool covered =
        testing::pumpUntil([&] { return shown().pixelColor(window->width() / 2, window->height() / 2) == magenta; });
    if (!covered) keep(std::string("viewer-covered-") + step.name);
    ASSERT_TRUE(covered) << "the cover did not reach the screen";

    cover.hide();
    // Nothing calls settle() or refresh() after the cover goes, so the page has to come back from
    // the expose the server sends. The whole window is compared, not one point.
    const bool redrawn = testing::pumpUntil([&] { return shown() == before; });
    if (!redrawn) keep(std::string("viewer-uncovered-") + step.name);
    EXPECT_TRUE(redrawn) << "the uncovered window keeps the cover's pixels";
  }
  QApplication::setCursorFlashTime(flash);
}

// An error takes the place of the phase's text. The password matters in the negotiating phase,
// where it means checking the peer instead of waiting for approval. Idle and streaming share one
// text, the wait for the first picture.
TEST(RemoteSessionView, WaitingTexts) {
  struct Case {
    QString error;
    Phase phase;
    bool password;
    QString text;
  } cases[] = {
      {"", Phase::connecting, false, "화면 연결 중…"},
      {"", Phase::negotiating, true, "상대 기기 인증 중…"},
      {"", Phase::negotiating, false, "상대 기기의 승인을 기다리는 중…"},
      {"", Phase::idle, false, "첫 화면을 기다리는 중…"},
      {"", Phase::streaming, true, "첫 화면을 기다리는 중…"},
      {"연결이 끊어졌습니다.", Phase::negotiating, false, "연결이 끊어졌습니다."},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoteSessionView::waitingText(c.error, c.phase, c.password), c.text);
}

}  // namespace
}  // namespace velmora
