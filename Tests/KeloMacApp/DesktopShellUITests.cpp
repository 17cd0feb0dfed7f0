// The application as a Linux desktop shows it, under a real window manager (openbox on a private
// Xvfb): every window in the desktop's frame and in its place, the tray icon docking when a tray
// host appears, what closing the main window does with and without a tray, Qt's standard dialogs
// in Korean, and a second start of the program handing over to the first.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTreeView>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleUI/KeloStandardDialogs.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/FakeEngineApp.hpp"
#include "KeloMacApp/KeloDesktopTray.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloSingleInstance.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/MacIncomingConsentSheet.hpp"
#include "KeloMacApp/WindowPlacement.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FakeSystemTray.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/WindowManagerProcess.hpp"
#include "Support/X11TestClient.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;

// The application over scripted engines; what it keeps goes to the test's own folders.
struct Shell {
  // Builds the application but shows nothing yet. An engine turns up in `engines` only after
  // `openMain()`, so a test calls that first, then `request()`, which speaks through the newest
  // engine.
  explicit Shell(bool tray = true) {
    // Qt quits its application by default when the last visible window closes. These tests close
    // windows and go on running the event loop, so whether to quit is left to the application's
    // own quit path.
    QApplication::setQuitOnLastWindowClosed(false);
    auto options = testing::fakeEngineAppOptions(engines, time, host);
    options.tray = tray;
    app = std::make_unique<KeloMacApp>(std::move(options));
  }
  // Null while the coordinator has no window under that id, which is why callers poll it for
  // windows that open in answer to an event.
  QWidget* window(const char* id) { return app->windows().existing(QString::fromLatin1(id)); }
  // Showing the window is what leads the application to create its engine, so the helper runs the
  // event loop until there is one and then has it report ready with the code 123456789. From there
  // on the shell counts as registered.
  QWidget* openMain() {
    app->showMainWindow();
    EXPECT_TRUE(testing::pumpUntil([&] { return !engines.empty(); }));
    engines.back()->report(KeloDirectViewerState::ready("123456789"));
    return window(KeloWindowCoordinator::mainWindowID);
  }
  // Plays an incoming viewer by calling the engine's event callback directly with an
  // awaiting-approval state. The id is new on each call, while the session number and viewer code
  // are fixed. It needs an engine, so `openMain()` comes first.
  void request() {
    KeloIncomingPrompt prompt;
    prompt.id = *UUID::random();
    prompt.sessionID = 77;
    prompt.viewerCode = 987654321;
    engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
    // Kept so that a later state, such as `preparing`, can carry the same prompt and be taken as
    // the same request moving on.
    pending = prompt;
  }

  // Members are destroyed in reverse order, so `app` goes before the engines, the host passwords
  // and the timers it was built over. Keep `app` declared after them.
  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  testing::TestHostPasswords host;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::unique_ptr<KeloMacApp> app;
  KeloIncomingPrompt pending;
};

// Gives each test a window manager of its own on the private display and a second X connection to
// ask the server directly. Each test then builds its own `Shell`, after the manager runs and the
// Korean translations are installed.
class DesktopShellTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    // A skip or fatal failure in the base `SetUp` only returns from that function. Without this
    // check the rest would go on to start a window manager for a display that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    std::string why;
    manager_ = testing::WindowManagerProcess::start(testing::qtTestDisplay(), &why);
    ASSERT_TRUE(manager_) << why;
    // The dialog tests compare Korean texts, so a machine without Qt's translations stops here
    // with the cause named instead of failing later on a button's label.
    ASSERT_TRUE(KeloStandardDialogs::installKorean()) << "qt6-translations-l10n is missing";
    x_ = testing::X11TestClient::connect(testing::qtTestDisplay());
    ASSERT_TRUE(x_);
  }

  // Every expected position is derived from this rectangle. `QRect::right()` and `bottom()` name
  // the last pixel inside it: an area 1280 wide from x 0 has a `right()` of 1279.
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  // On screen.
  static bool exposed(QWidget* window) {
    // `windowHandle()` is null until the widget has a native window, so it is tested before the
    // exposure is asked for.
    return testing::pumpUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
  }
  // Shown in the window manager's frame: the frame stands around the window. X says so even when
  // Qt read the frame's extents before the manager published them and keeps the window unframed.
  bool framed(QWidget* window) {
    // Either sign is enough: Qt knows of a title bar (a frame top of 100 over a content top of
    // 120, say), or the X server says the window has been put inside another one.
    return testing::pumpUntil([&] {
      return window->windowHandle() && window->windowHandle()->isExposed() &&
             (window->frameGeometry().top() < window->geometry().top() ||
              x_->reparented(static_cast<std::uint32_t>(window->winId())));
    });
  }
  // The whole screen, as a user sees it.
  static void screenshot(const char* name) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(testing::screenshotPath(name).string()));
  }
  // Comes to rest where the placement puts it (the frame may arrive after the first showing).
  static bool placedAt(QWidget* window, const std::function<bool(QRect)>& wanted) {
    return testing::pumpUntil([&] { return wanted(window->frameGeometry()); });
  }
  // Within a frame's width of `want`: the manager may settle the frame after the window's own place.
  static bool near(int have, int want) { return std::abs(have - want) <= 32; }

  // Destroyed in reverse order: the X connection closes first, then the window manager goes, and
  // the folder holding their configuration is removed last.
  test::TempDirectory home_;
  std::unique_ptr<testing::WindowManagerProcess> manager_;
  std::unique_ptr<testing::X11TestClient> x_;
};

// Walks one shell through its windows in turn: main, approval, consent form, viewer, session box.
// The order matters for the last one, which reuses the prompt that `request()` stored for the
// approval window. Positions are checked loosely here, through Qt's view of the frame; the next
// test checks the corner exactly.
TEST_F(DesktopShellTest, EveryWindowWearsTheDesktopFrameAndOpensInItsPlace) {
  Shell shell;
  constexpr int inset = WindowPlacement::kCornerInset;
  // `findChild` searches the whole widget tree below the window, so a drawn button is found
  // however deeply it is nested. One of the three names is enough to fail.
  const auto noDrawnButtons = [](QWidget* window) {
    for (const char* name : {"window-close", "window-minimize", "window-zoom"})
      if (window->findChild<QWidget*>(QString::fromLatin1(name))) return false;
    return true;
  };
  auto* main = shell.openMain();
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(framed(main));
  EXPECT_FALSE(main->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(noDrawnButtons(main));
  // One pixel of slack, because the centre of an even width falls between two pixels and is
  // rounded. Only the horizontal centre is checked.
  EXPECT_TRUE(placedAt(main, [](QRect frame) { return std::abs(frame.center().x() - area().center().x()) <= 1; }))
      << "centred on the screen";
  screenshot("shell-main-window.png");

  shell.request();
  auto* approval = shell.window(KeloWindowCoordinator::approvalWindowID);
  // The lookup is repeated on every turn, since the window may not exist yet when the request has
  // just been delivered. The assignment inside the condition leaves `approval` set once it does.
  ASSERT_TRUE(testing::pumpUntil([&] { return (approval = shell.window(KeloWindowCoordinator::approvalWindowID)); }));
  ASSERT_TRUE(framed(approval));
  EXPECT_TRUE(noDrawnButtons(approval));
  EXPECT_TRUE(placedAt(approval, [](QRect frame) {
    return near(frame.right(), area().right() - inset) && near(frame.top(), area().top() + inset);
  })) << "its frame in the top trailing corner";
  screenshot("shell-approval-window.png");

  // Opened by its id through the coordinator, without a new request.
  auto* consent = shell.app->windows().open(QString::fromLatin1(MacIncomingApprovalView::kWindowID));
  ASSERT_TRUE(framed(consent));
  EXPECT_TRUE(noDrawnButtons(consent));
  EXPECT_TRUE(placedAt(consent, [](QRect frame) {
    return near(frame.right(), area().right() - inset) && near(frame.top(), area().top() + inset);
  }));
  screenshot("shell-consent-window.png");
  consent->close();

  auto* viewer = shell.app->windows().open(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID));
  ASSERT_TRUE(framed(viewer));
  EXPECT_TRUE(placedAt(viewer, [](QRect frame) { return near(frame.center().x(), area().center().x()); }));
  screenshot("shell-viewer-window.png");
  viewer->close();

  // The running-session box floats as a notification does: no frame, no window buttons.
  shell.engines.back()->setup.events.onIncomingState(KeloIncomingState::preparing(shell.pending));
  QWidget* box = nullptr;
  // `framed()` would never hold for a window without a frame, so this waits for exposure alone.
  // Each test guards the next: the window exists, it has a native handle, the handle is exposed.
  ASSERT_TRUE(testing::pumpUntil([&] {
    box = shell.window(KeloWindowCoordinator::sessionWindowID);
    return box && box->windowHandle() && box->windowHandle()->isExposed();
  }));
  EXPECT_TRUE(box->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(noDrawnButtons(box));
  EXPECT_TRUE(placedAt(box, [](QRect frame) {
    return near(frame.right(), area().right() - inset) && near(frame.bottom(), area().bottom() - inset);
  })) << "in the bottom trailing corner; its frame is at " << box->frameGeometry().x() << ","
       << box->frameGeometry().y() << " " << box->frameGeometry().width() << "x" << box->frameGeometry().height();
  screenshot("shell-session-box.png");
}

// The strict counterpart of the test above: exact equality instead of a 32 pixel tolerance, and
// coordinates taken from the X server instead of Qt.
TEST_F(DesktopShellTest, CornerWindowsPutTheManagersRealFrameExactlyInTheirCorner) {
  Shell shell;
  constexpr int inset = WindowPlacement::kCornerInset;
  // The frame as the X server has it, whatever Qt last read of it.
  const auto frameOf = [&](QWidget* window) { return x_->outerRect(static_cast<std::uint32_t>(window->winId())); };
  const auto inTopCorner = [&](QWidget* window) {
    // Polls until the placement has settled. The window must also be reparented, or a bare window
    // standing in the corner before its frame arrives would pass too early.
    return testing::pumpUntil([&] {
      const auto frame = frameOf(window);
      // The added 1 turns the last inside pixel into the edge that x plus width gives. With an
      // area 1280 wide from x 0 and an inset of 16, a frame 400 wide has to start at 864: 864 +
      // 400 = 1279 + 1 - 16.
      return frame && x_->reparented(static_cast<std::uint32_t>(window->winId())) &&
             frame->x + frame->width == area().right() + 1 - inset && frame->y == area().top() + inset;
    });
  };
  // Used in failure messages only. gtest evaluates the streamed text after an assertion has
  // failed, so it tells where the frame stood when the wait gave up.
  const auto where = [&](QWidget* window) {
    const auto frame = frameOf(window);
    return frame ? QStringLiteral("%1,%2 %3x%4").arg(frame->x).arg(frame->y).arg(frame->width).arg(frame->height).toStdString()
                 : std::string("nowhere");
  };
  ASSERT_TRUE(framed(shell.openMain()));
  shell.request();
  QWidget* approval = nullptr;
  ASSERT_TRUE(testing::pumpUntil([&] { return (approval = shell.window(KeloWindowCoordinator::approvalWindowID)); }));
  EXPECT_TRUE(inTopCorner(approval)) << "the approval window's frame stands at " << where(approval);
  auto* consent = shell.app->windows().open(QString::fromLatin1(MacIncomingApprovalView::kWindowID));
  EXPECT_TRUE(inTopCorner(consent)) << "the form's frame stands at " << where(consent);
  screenshot("shell-corner-frames.png");
}

TEST_F(DesktopShellTest, TheMainWindowsMenusOfferTheToolsAndQuitFromAnyWindow) {
  Shell shell;
  auto* main = shell.openMain();
  ASSERT_TRUE(framed(main));
  auto* bar = main->findChild<QMenuBar*>(QStringLiteral("main-menu-bar"));
  ASSERT_NE(bar, nullptr);
  QStringList titles;
  for (auto* action : bar->actions()) titles << action->text();
  EXPECT_EQ(titles, QStringList({QStringLiteral("Velmora"), QStringLiteral("Velmora 도구")}));
  // The bar lies inside the main window and takes part of its height. With a bar of 24 pixels the
  // window has to be at least 584 high.
  EXPECT_GE(main->height() - bar->height(), 560) << "the content keeps its size under the bar";

  // The tools are the tray menu's rows for the current state, without its quit row.
  auto* tools = main->findChild<QMenu*>(QStringLiteral("main-menu-tools"));
  ASSERT_NE(tools, nullptr);
  // Makes the bar open the menu as a click on its title would. The rows are read only once the
  // menu is on screen.
  bar->setActiveAction(tools->menuAction());
  ASSERT_TRUE(exposed(tools));
  // The status row (and the code row while registered) read the moment's state, then the actions.
  QStringList rows;
  for (auto* action : tools->actions())
    if (!action->isSeparator()) rows << action->text();
  // The status row plus the five actions; the code row makes it seven. The bound also keeps the
  // status row out of the last five compared below: with seven rows, `mid(2)` takes rows 2 to 6.
  ASSERT_GE(rows.size(), 6);
  EXPECT_TRUE(rows.front().startsWith(QStringLiteral("Velmora · ")));
  EXPECT_EQ(rows.mid(rows.size() - 5), QStringList({QStringLiteral("Velmora 열기"), QStringLiteral("설정"),
                                                    QStringLiteral("로그 보기"), QStringLiteral("원격 화면 보기"),
                                                    QStringLiteral("원격 연결 모두 종료")}));
  EXPECT_FALSE(rows.contains(QStringLiteral("Velmora 종료")));
  screenshot("shell-main-menu-tools.png");
  tools->close();

  // Ctrl+Q quits from another of the application's windows too.
  auto* viewer = shell.app->windows().open(QString::fromLatin1(KeloWindowCoordinator::viewerWindowID));
  ASSERT_TRUE(exposed(viewer));
  // Qt matches a shortcut against the active window, and under a window manager activation is
  // granted later, not by this call. The key is sent only after the viewer has become active.
  viewer->activateWindow();
  ASSERT_TRUE(testing::pumpUntil([&] { return viewer->isActiveWindow(); }));
  QTest::keyClick(viewer, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(testing::pumpUntil([&] { return shell.engines.back()->shutdowns == 1; })) << "the quit path ran";
}

TEST_F(DesktopShellTest, TheTrayIconDocksWhenATrayHostAppearsLater) {
  Shell shell;
  shell.openMain();
  ASSERT_NE(shell.app->tray(), nullptr);
  // Gives the icon a chance to find a tray before the test states that there is none.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shell.app->tray()->hosted()) << "no panel yet";
  std::string why;
  auto panel = testing::FakeSystemTray::start(testing::qtTestDisplay(), &why);
  ASSERT_TRUE(panel) << why;
  // The panel handles its X events only when pumped, and the application only while the event loop
  // runs. Both need turns here for the docking request to be sent and received.
  EXPECT_TRUE(testing::pumpUntil([&] {
    panel->pump();
    return !panel->docked().empty();
  })) << "the icon asked the new tray to take it";
  EXPECT_TRUE(shell.app->tray()->hosted());
}

// Here the panel is up before the application starts, the reverse of the test above. Each button
// gets a fresh panel and shell; the shell, declared later, is destroyed first.
TEST_F(DesktopShellTest, EitherButtonOnTheTrayIconOpensItsMenu) {
  struct Case {
    const char* name;
    std::uint8_t button;
  };
  // 1 and 3 are X's numbers for the left and right buttons.
  const Case cases[] = {{"left", 1}, {"right", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto panel = testing::FakeSystemTray::start(testing::qtTestDisplay());
    ASSERT_TRUE(panel);
    Shell shell;
    shell.openMain();
    ASSERT_TRUE(testing::pumpUntil([&] {
      panel->pump();
      return !panel->docked().empty();
    }));
    const std::uint32_t icon = panel->docked().back();
    constexpr int kX = 600, kY = 4, kSize = 24;
    // A docked icon has only asked for a place. It can be clicked once the panel has embedded it
    // and it is shown: 24 pixels at (600, 4), so the click lands on its centre at (612, 16).
    ASSERT_TRUE(panel->embed(icon, kX, kY, kSize));
    ASSERT_TRUE(testing::pumpUntil([&] { return panel->shown(icon); }));
    QMenu& menu = shell.app->tray()->menu();
    panel->click(kX + kSize / 2, kY + kSize / 2, c.button);
    ASSERT_TRUE(testing::pumpUntil([&] { return menu.isVisible(); })) << "the click opened no menu";
    QStringList rows;
    for (auto* action : menu.actions())
      if (!action->isSeparator()) rows << action->text();
    // `value()` yields an empty string for a missing row, so an empty menu fails the comparison
    // instead of stopping the run. The ready text follows from the state `openMain()` reported.
    EXPECT_EQ(rows.value(0), QStringLiteral("Velmora · 연결 준비됨"));
    EXPECT_EQ(rows.value(rows.size() - 1), QStringLiteral("Velmora 종료"));
    ASSERT_TRUE(exposed(&menu));
    if (c.button == 1) screenshot("shell-tray-menu-left-click.png");
    menu.hide();
    // Ends this case's registration before its shell is destroyed and the next case starts another
    // application on the same display.
    bool done = false;
    shell.app->model().registration().shutdown(1.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }
}

TEST_F(DesktopShellTest, ClosingTheMainWindowByItsFrame) {
  // The first two flags set the scene and the last two say what must follow. Both outcomes false
  // means that the window is hidden while the application lives on in the tray.
  struct Case {
    const char* name;
    bool trayHost;
    bool requestWaiting;
    bool staysShown;
    bool quits;
  };
  const Case cases[] = {
      {"a tray host keeps the application in the tray", true, false, false, false},
      {"without one, nothing running: the application quits", false, false, false, true},
      {"without one, a request waiting: the window stays and says how to end it", false, true, true, false},
  };
  auto x = testing::X11TestClient::connect(testing::qtTestDisplay());
  ASSERT_TRUE(x);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<testing::FakeSystemTray> panel;
    if (c.trayHost) {
      panel = testing::FakeSystemTray::start(testing::qtTestDisplay());
      ASSERT_TRUE(panel);
    }
    Shell shell;
    auto* main = shell.openMain();
    ASSERT_TRUE(exposed(main));
    if (c.trayHost) {
      ASSERT_TRUE(testing::pumpUntil([&] {
        panel->pump();
        return shell.app->tray()->hosted();
      }));
    }
    if (c.requestWaiting) shell.request();
    // Lets a waiting request reach the application before the close does, since the answer to the
    // close depends on it.
    QCoreApplication::processEvents();

    // Asks for the close from outside, over X, so that it arrives the way a window manager's close
    // button sends it and not as a call to `QWidget::close()`.
    x->requestClose(static_cast<std::uint32_t>(main->winId()));
    if (c.staysShown) {
      QMessageBox* note = nullptr;
      ASSERT_TRUE(testing::pumpUntil(
          [&] { return (note = main->findChild<QMessageBox*>(QStringLiteral("main-window-close-note"))) && note->isVisible(); }));
      EXPECT_TRUE(main->isVisible());
      EXPECT_TRUE(note->informativeText().contains(QStringLiteral("거부")));
      ASSERT_TRUE(exposed(note));
      screenshot("shell-close-while-connected.png");
      note->close();
    } else {
      EXPECT_TRUE(testing::pumpUntil([&] { return !main->isVisible(); }));
    }
    if (c.quits) {
      EXPECT_TRUE(testing::pumpUntil([&] { return shell.engines.back()->shutdowns == 1; })) << "the quit path ran";
    } else {
      // Gives a quit that was wrongly set going the chance to show before the check.
      QCoreApplication::processEvents();
      EXPECT_FALSE(shell.app->actions().quitting());
    }
    bool done = false;
    shell.app->model().registration().shutdown(1.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }
}

TEST_F(DesktopShellTest, SaveDialogsAreKoreanAndStartInDocumentsOrHome) {
  // Set before the shell starts its threads, which read the environment (X authority lookups).
  test::TempDirectory home;
  // Declared before the shell, so the changed `HOME` outlasts everything the shell runs.
  test::ScopedEnvironment user("HOME", home.path().string());
  Shell shell;
  auto* main = shell.openMain();
  ASSERT_TRUE(exposed(main));
  // The pass without the folder has to come first: the second one creates `Documents`, and it
  // stays there.
  for (const bool documents : {false, true}) {
    SCOPED_TRACE(documents ? "with a documents folder" : "without one");
    if (documents) std::filesystem::create_directory(home.path() / "Documents");
    const QString expected =
        QString::fromStdString((documents ? home.path() / "Documents" : home.path()).string());
    auto* dialog = KeloStandardDialogs::saveDialog(main, QStringLiteral("진단 정보 저장"),
                                                   QStringLiteral("Velmora-diagnostics-1.json"),
                                                   QStringLiteral("JSON (*.json)"));
    // A desktop's native dialog has no Qt child widgets, and the button box looked up below would
    // not be found. The option has to be set before the dialog is shown.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->show();
    ASSERT_TRUE(exposed(dialog));
    // Canonical paths resolve symbolic links, so a temporary folder reached through a link still
    // compares equal.
    EXPECT_EQ(QDir(dialog->directory()).canonicalPath(), QDir(expected).canonicalPath());
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_NE(buttons->button(QDialogButtonBox::Cancel), nullptr);
    EXPECT_TRUE(buttons->button(QDialogButtonBox::Cancel)->text().contains(QStringLiteral("취소")))
        << buttons->button(QDialogButtonBox::Cancel)->text().toStdString();
    if (documents) screenshot("shell-save-dialog.png");
    dialog->close();
  }
}

// Qt writes a file's size and date in the process's locale, often C here ("12 bytes", "18 Dec
// 2026"): the folder chooser and the save dialog show Korean columns, Korean units and Korean
// dates, each column wide enough for its text, and the dialog wide enough for every column.
TEST_F(DesktopShellTest, FileDialogsShowKoreanColumnsSizesAndDatesUnclipped) {
  test::TempDirectory folder;
  std::filesystem::create_directory(folder.path() / "자료");
  std::ofstream(folder.path() / "메모.txt") << std::string(12, 'x');
  std::ofstream(folder.path() / "보고서.txt") << std::string(1500, 'x');
  // All three changed on 18 December 2026 at 14:05 local time.
  const timespec modified{static_cast<time_t>(QDateTime(QDate(2026, 12, 18), QTime(14, 5)).toSecsSinceEpoch()), 0};
  for (const char* name : {"자료", "메모.txt", "보고서.txt"}) {
    // `utimensat` takes the access time first and the modification time second. The times are set
    // after the files are written, because writing would move them to now.
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder.path() / name).c_str(), times, 0), 0) << name;
  }
  // 14:05 in the Korean twelve-hour form, 오후 being the afternoon. The file time was computed from
  // local time and is shown in local time, so the text is the same in every time zone.
  const QString date = QStringLiteral("26. 12. 18. 오후 2:05");

  Shell shell;
  auto* main = shell.openMain();
  ASSERT_TRUE(exposed(main));
  struct Case {
    const char* name;
    const char* screenshot;
    // A function, so each dialog is built in its own pass of the loop.
    std::function<QFileDialog*()> open;
    // Name, then the size, type and date columns; an empty size is a folder's.
    std::vector<std::array<QString, 4>> rows;
  };
  const Case cases[] = {
      {"folder chooser", "shell-file-dialog-folder.png",
       [&] { return KeloStandardDialogs::folderDialog(main, QStringLiteral("이 목록 받기 · 저장 폴더 선택")); },
       {{"자료", "", "폴더", date}}},
      {"save dialog", "shell-file-dialog-save.png",
       [&] {
         return KeloStandardDialogs::saveDialog(main, QStringLiteral("진단 정보 저장"),
                                                QStringLiteral("Velmora-diagnostics-1.json"), QString());
       },
       {{"자료", "", "폴더", date}, {"메모.txt", "12 바이트", "", date}, {"보고서.txt", "1.5 kB", "", date}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFileDialog* dialog = c.open();
    dialog->setDirectory(QString::fromStdString(folder.path().string()));
    dialog->show();
    ASSERT_TRUE(exposed(dialog));
    auto* tree = dialog->findChild<QTreeView*>();
    ASSERT_NE(tree, nullptr) << "Qt's own dialog, not the desktop's";
    QAbstractItemModel* model = tree->model();
    QStringList headers;
    for (int column = 0; column < 4; ++column) headers << model->headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(headers, (QStringList{"이름", "크기", "형식", "수정한 날짜"}));
    // Finds a row by its displayed name below the view's root index, because the model is a tree
    // and the shown folder is only one node in it. Empty while the name is not listed.
    const auto row = [&](const QString& name) -> std::optional<std::array<QString, 4>> {
      const QModelIndex root = tree->rootIndex();
      for (int r = 0; r < model->rowCount(root); ++r) {
        if (model->index(r, 0, root).data().toString() != name) continue;
        std::array<QString, 4> texts;
        for (int column = 0; column < 4; ++column) texts[column] = model->index(r, column, root).data().toString();
        return texts;
      }
      return std::nullopt;
    };
    // Qt's file system model reads a folder in the background, so the first looks may find no
    // rows.
    ASSERT_TRUE(testing::pumpUntil([&] { return row(c.rows.back()[0]).has_value(); })) << "the folder did not list";
    for (const auto& wanted : c.rows) {
      const auto shown = row(wanted[0]);
      ASSERT_TRUE(shown) << wanted[0].toStdString();
      EXPECT_EQ((*shown)[1], wanted[1]) << wanted[0].toStdString();
      // An empty type in the table means that the exact text is left open. The check below still
      // demands some text without the English "Folder". An empty size, in contrast, is compared as
      // it stands.
      if (!wanted[2].isEmpty()) {
        EXPECT_EQ((*shown)[2], wanted[2]) << wanted[0].toStdString();
      }
      EXPECT_FALSE((*shown)[2].isEmpty() || (*shown)[2].contains(QStringLiteral("Folder")));
      EXPECT_EQ((*shown)[3], wanted[3]) << wanted[0].toStdString();
    }
    // Sorted by the values underneath, folders first, as Qt sorts them.
    const auto firstShown = [&] { return model->index(0, 0, tree->rootIndex()).data().toString(); };
    EXPECT_TRUE(testing::pumpUntil([&] {
      // Takes the row at the top left of the view, so this checks what a user sees first, and then
      // reads its name column.
      const QModelIndex first = tree->indexAt(QPoint(1, 1));
      return first.isValid() && first.sibling(first.row(), 0).data().toString() == QStringLiteral("자료");
    })) << firstShown().toStdString();
    // Every column shows its text whole, and the last one ends inside the view.
    QHeaderView* header = tree->header();
    const QFontMetrics metrics(tree->font());
    EXPECT_GT(header->sectionSize(3), metrics.horizontalAdvance(date)) << "the date column clips the date";
    EXPECT_GT(header->sectionSize(1), metrics.horizontalAdvance(QStringLiteral("999 바이트")));
    // The column's left edge plus the width of the date has to fit in the view: a column starting
    // at 480 with a text of 150 needs at least 630 pixels.
    EXPECT_LE(header->sectionViewportPosition(3) + metrics.horizontalAdvance(date), tree->viewport()->width())
        << "the date column lies beyond the view";
    screenshot(c.screenshot);
    dialog->close();
  }
}

TEST_F(DesktopShellTest, ASecondStartHandsOverToTheFirstAndLeaves) {
  test::TempDirectory runtime;
  ::chmod(runtime.path().c_str(), 0700);
  // Uses the same folder that the second process gets as `XDG_RUNTIME_DIR`; sharing it is how the
  // two find each other.
  KeloSingleInstance instance(QString::fromStdString(runtime.path().string()));
  ASSERT_EQ(instance.claim({}).outcome, KeloSingleInstance::Outcome::first);
  Shell shell;
  QStringList handed;
  // The application is the connection's context object, so the connection ends with it and the
  // handler does not run on a destroyed shell.
  QObject::connect(&instance, &KeloSingleInstance::activated, shell.app.get(), [&](const QStringList& arguments) {
    handed = arguments;
    shell.app->showMainWindow();
  });
  auto* main = shell.openMain();
  ASSERT_TRUE(exposed(main));
  // Hidden first, so that its return further down can only come from the handover.
  main->close();
  ASSERT_TRUE(testing::pumpUntil([&] { return !main->isVisible(); }));

  testing::ChildProcess::Options second;
  second.arguments = {VELMORA_APP, "--qa-no-auto-registration"};
  second.environment = {"DISPLAY=" + testing::qtTestDisplay(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
                        "HOME=" + home_.path().string(), "XDG_CONFIG_HOME=" + (home_.path() / "second").string()};
  second.stderrPath = (home_.path() / "second.log").string();
  std::string why;
  auto process = testing::ChildProcess::start(second, &why);
  ASSERT_TRUE(process) << why;
  // `wait(0ms)` does not block and leaves this empty while the process still runs, so the event
  // loop keeps turning between the looks.
  std::optional<int> status;
  // The second start waits for this process's answer: the loop runs meanwhile.
  ASSERT_TRUE(testing::pumpUntil([&] { return (status = process->wait(0ms)).has_value(); }, 20s));
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(handed, QStringList{QStringLiteral("--qa-no-auto-registration")});
  EXPECT_TRUE(testing::pumpUntil([&] { return main->isVisible(); })) << "the first shows its main window";
  // The handover called `showMainWindow()` a second time; still one engine means that this started
  // no further registration in the first process.
  EXPECT_EQ(shell.engines.size(), 1u) << "one registration";
  screenshot("shell-second-start.png");
}

}  // namespace
}  // namespace velmora
