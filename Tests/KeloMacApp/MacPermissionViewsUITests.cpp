// The two permission rows: what they say before, while and after a check runs off the main thread,
// on a display with and without XTEST and where there is no X display at all.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/MacPermissionViews.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using Status = X11PermissionStatus;

// Returns the text a user could read. A label that is present but hidden gives an empty string, so
// comparing with "" checks that it is not shown. A missing label gives an empty string too, but
// fails the test first under its name.
QString labelText(QWidget& row, const char* name) {
  auto* label = row.findChild<QLabel*>(QString::fromLatin1(name));
  EXPECT_NE(label, nullptr) << name;
  return label && label->isVisibleTo(&row) ? label->text() : QString();
}

// A missing button fails the test under its name and then counts as disabled, so the null pointer
// is not followed.
bool enabled(QWidget& row, const char* name) {
  auto* button = row.findChild<QAbstractButton*>(QString::fromLatin1(name));
  EXPECT_NE(button, nullptr) << name;
  return button && button->isEnabled();
}

// Both rows on the settings page's dark surface, as the user sees them.
struct Rows {
  // With the default arguments the checks are empty and the rows use their own, as the last test
  // needs. The other tests pass functions whose answers they control.
  explicit Rows(MacPermissionModel::Check screenCheck = {}, MacPermissionModel::Check inputCheck = {}) {
    // Qt needs its application object before the first widget is made.
    testing::qtTestApplication();
    page = std::make_unique<QWidget>();
    page->setPalette(Win::darkPalette());
    page->setAutoFillBackground(true);
    // A fixed width makes the texts wrap at the same places from one picture to the next.
    page->setFixedWidth(560);
    auto* layout = new QVBoxLayout(page.get());
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    // Both rows are made without a parent; adding them to the page's layout below hands them to
    // the page, which deletes them.
    screen = new MacScreenPermissionView(std::move(screenCheck));
    input = new MacInputPermissionView(std::move(inputCheck));
    layout->addWidget(screen);
    layout->addWidget(input);
  }
  // Waits for both rows, since each runs a check of its own and either may answer first.
  bool answered() {
    return testing::pumpUntil([&] { return screen->permission().checked() && input->permission().checked(); });
  }
  // A top-level window does not ask its wrapped texts for their height: the picture gets it here.
  void screenshot(const std::string& name) {
    page->setFixedHeight(page->heightForWidth(page->width()));
    testing::saveScreenshot(*page, name);
  }
  QString screenTitle() { return labelText(*screen, "permission-screen-title"); }
  QString screenMessage() { return labelText(*screen, "permission-screen-message"); }
  QString inputMessage() { return labelText(*input, "permission-input-message"); }

  std::unique_ptr<QWidget> page;
  // Plain pointers to children of the page, valid as long as the page is.
  MacScreenPermissionView* screen;
  MacInputPermissionView* input;
};

TEST(MacPermissionRows, SayNothingIsKnownUntilTheFirstAnswerAndDropAStaleOne) {
  // Atomic because the check counts on another thread while the test reads; declared before the
  // rows so that it outlives them.
  std::atomic<int> calls{0};
  // The first check answers yes, the second no; only the second may show.
  Rows rows([&] { return ++calls == 1 ? Status::granted : Status::notGranted; },
            [] { return Status::granted; });
  rows.page->show();  // the rows check on showing
  // No events are pumped between show() and these lines, so an answer that is already there has
  // not reached the labels yet.
  EXPECT_EQ(rows.screenTitle(), "화면 캡처 (X11) · 확인 전");
  EXPECT_EQ(rows.screenMessage(), "") << "no explanation before the first check";
  EXPECT_EQ(rows.inputMessage(), "입력 제어 (XTEST) · 확인 전");
  EXPECT_EQ(rows.screen->permission().state(), MacScreenPermissionModel::State::unchecked);
  // Starts a second check before the row has taken the first answer, which makes that first answer
  // stale.
  rows.screen->permission().refresh();
  ASSERT_TRUE(rows.answered());
  // An answered row does not prove that both checks have run, so the count is awaited too.
  ASSERT_TRUE(testing::pumpUntil([&] { return calls == 2; }));
  // Gives a late first answer the chance to arrive. If the row took it, the state would turn to
  // granted and the next line would fail.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(rows.screen->permission().state(), MacScreenPermissionModel::State::notGranted) << "the newer answer";
  EXPECT_EQ(rows.screenTitle(), "화면 캡처 (X11) · 허용 필요");
}

TEST(MacPermissionRows, ARefusedCheckSaysWhatToDoNextOnceAndTheButtonStaysUsable) {
  // The checks read these two values on other threads while the test changes them, hence the
  // atomics.
  std::atomic<Status> screenStatus{Status::notGranted};
  std::atomic<Status> inputStatus{Status::notGranted};
  Rows rows([&] { return screenStatus.load(); }, [&] { return inputStatus.load(); });
  rows.page->show();
  ASSERT_TRUE(rows.answered());
  // Both notes begin with a space because they follow the refusal in the same label.
  const QString screenNote = " 세션을 바꾼 뒤 ‘다시 확인’을 누르세요. 다른 디스플레이로 옮겼다면 앱을 다시 실행해야 합니다.";
  const QString inputNote = " X 서버를 바꾼 뒤 ‘다시 확인’을 누르세요. 확인만으로 원격 입력이 시작되지는 않습니다.";
  // The refusal found by the check on showing is kept as the base, and the steps below compare
  // against it with or without the note.
  const QString screenRefused = rows.screenMessage();
  const QString inputRefused = rows.inputMessage();
  // One button per row, named for what it does on X11.
  for (QWidget* row : {static_cast<QWidget*>(rows.screen), static_cast<QWidget*>(rows.input)}) {
    const auto buttons = row->findChildren<QAbstractButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), "다시 확인");
  }

  struct Step {
    const char* what;
    std::function<void()> act;
    QString screen;
    QString input;
  };
  // Clicks the buttons instead of calling refresh(), because the note belongs to a check that the
  // user asked for.
  const auto press = [&] {
    rows.screen->findChild<QAbstractButton*>("permission-screen-check")->click();
    rows.input->findChild<QAbstractButton*>("permission-input-check")->click();
  };
  // Showing the page again checks without a press, as the first show() did, and so brings back the
  // refusal without the note.
  const auto showAgain = [&] {
    rows.page->hide();
    rows.page->show();
  };
  // The second press expects the same text as the first, so the note must not pile up into
  // refusal, note, note. Showing the page again then removes it.
  const Step steps[] = {
      {"first press", press, screenRefused + screenNote, inputRefused + inputNote},
      {"second press", press, screenRefused + screenNote, inputRefused + inputNote},
      {"shown again", showAgain, screenRefused, inputRefused},
  };
  for (const auto& step : steps) {
    step.act();
    // The answer arrives later through the event loop, so the test waits for the text and prints
    // the one it found if the wait runs out.
    EXPECT_TRUE(testing::pumpUntil([&] { return rows.screenMessage() == step.screen; }))
        << step.what << ": " << rows.screenMessage().toStdString();
    EXPECT_TRUE(testing::pumpUntil([&] { return rows.inputMessage() == step.input; }))
        << step.what << ": " << rows.inputMessage().toStdString();
  }
  // The last step took the note away; one more press brings it back for the picture.
  press();
  ASSERT_TRUE(testing::pumpUntil([&] { return rows.screenMessage() == screenRefused + screenNote; }));
  rows.screenshot("permission-rows-refused.png");

  // Granted meanwhile: the note goes and the buttons stay usable, since the display can still change.
  screenStatus = Status::granted;
  // Both answers change before the press, so a single round of checks finds both granted.
  inputStatus = Status::granted;
  press();
  ASSERT_TRUE(testing::pumpUntil([&] { return rows.screen->permission().granted() && rows.input->permission().granted(); }));
  EXPECT_EQ(rows.screenTitle(), "화면 캡처 (X11) · 허용됨");
  EXPECT_EQ(rows.screenMessage(), "이 X 디스플레이의 화면을 읽을 수 있습니다.");
  // X11 has no permission to grant: what holds the screen back is the admission of each request.
  EXPECT_TRUE(labelText(*rows.screen, "permission-screen-note")
                  .startsWith("화면을 읽을 수 있어도 그것만으로 화면이 전송되지는 않습니다. 접속 요청을 이 컴퓨터에서 직접 "
                              "승인하거나 상대가 이 컴퓨터의 비밀번호를 입력해야 합니다."))
      << labelText(*rows.screen, "permission-screen-note").toStdString();
  EXPECT_EQ(rows.inputMessage(), "입력 제어 (XTEST) · 허용됨");
  EXPECT_TRUE(enabled(*rows.screen, "permission-screen-check"));
  EXPECT_TRUE(enabled(*rows.input, "permission-input-check"));
  rows.screenshot("permission-rows-granted.png");

  // Withdrawn elsewhere: the input row looks again when the application becomes active.
  inputStatus = Status::notGranted;
  // The signal is emitted by hand, which stands in for the user switching back to the application.
  emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_TRUE(testing::pumpUntil([&] { return !rows.input->permission().granted(); }));
  EXPECT_TRUE(rows.screen->permission().granted()) << "the screen row waits for its own check";
}

// The rows as they start in the application: the display and the Wayland session come from the
// environment the test sets for them.
class Environment {
 public:
  Environment(std::optional<std::string> display, std::optional<std::string> wayland) {
    set("DISPLAY", display);
    set("WAYLAND_DISPLAY", wayland);
  }
  // Puts the saved values back and removes a variable that did not exist before, so the next case
  // starts from the same environment.
  ~Environment() {
    for (auto& [name, value] : saved_) value ? qputenv(name, *value) : qunsetenv(name);
  }

 private:
  // The old value is saved before the new one is written. An empty optional means unset, both in
  // what is saved and in what is asked for.
  void set(const char* name, const std::optional<std::string>& value) {
    // qgetenv() gives an empty array for an unset variable as well as for an empty one, so being
    // set is asked separately.
    saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    value ? qputenv(name, QByteArray::fromStdString(*value)) : qunsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(MacPermissionRows, TellHonestlyWhatThisSessionsDisplayAllows) {
  testing::qtTestApplication();
  std::string error;
  // Two servers of the test's own, one with and one without the extension, make the results
  // independent of the display the test runs on. They are kept until the loop is over, because the
  // rows connect to them.
  auto withXTest = testing::XvfbServer::start(&error);
  ASSERT_NE(withXTest, nullptr) << error;
  testing::XvfbServer::Options noInjection;
  noInjection.xtest = false;
  auto withoutXTest = testing::XvfbServer::start(noInjection, &error);
  ASSERT_NE(withoutXTest, nullptr) << error;

  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> wayland;
    QString screenTitle;
    QString screenMessage;
    QString inputMessage;
  };
  // The Wayland variable decides before the display does: the xwayland case has the same DISPLAY
  // as the xtest case and still expects the texts of the wayland case. A display that cannot be
  // reached is titled as needing permission, a missing one as unusable.
  const Case cases[] = {
      {"xtest", withXTest->display(), std::nullopt, "화면 캡처 (X11) · 허용됨", "이 X 디스플레이의 화면을 읽을 수 있습니다.",
       "입력 제어 (XTEST) · 허용됨"},
      {"no-xtest", withoutXTest->display(), std::nullopt, "화면 캡처 (X11) · 허용됨", "이 X 디스플레이의 화면을 읽을 수 있습니다.",
       "키보드·마우스 수신에는 X 서버의 입력 주입 확장(XTEST)이 필요합니다. 이 디스플레이는 XTEST 없이 실행되었습니다. "
       "XTEST를 켠 X 서버에서 앱을 실행하세요."},
      {"wayland", std::nullopt, "wayland-0", "화면 캡처 (X11) · 사용할 수 없음",
       "Wayland 세션에서는 화면을 보낼 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요.",
       "Wayland 세션에서는 키보드·마우스를 받을 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요."},
      // XWayland's display opens and has XTEST, yet holds only X clients.
      {"xwayland", withXTest->display(), "wayland-0", "화면 캡처 (X11) · 사용할 수 없음",
       "Wayland 세션에서는 화면을 보낼 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요.",
       "Wayland 세션에서는 키보드·마우스를 받을 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요."},
      {"no-display", std::nullopt, std::nullopt, "화면 캡처 (X11) · 사용할 수 없음",
       "X 디스플레이가 없습니다(DISPLAY 미설정). 화면을 보내려면 X11 세션에서 앱을 실행하세요.",
       "X 디스플레이가 없어(DISPLAY 미설정) 키보드·마우스를 받을 수 없습니다. X11 세션에서 앱을 실행하세요."},
      {"unreachable", ":4095", std::nullopt, "화면 캡처 (X11) · 허용 필요",
       "X 디스플레이에 연결할 수 없습니다. 이 컴퓨터에 로그인한 사용자의 X11 세션에서 앱을 실행하세요.",
       "키보드·마우스 수신에는 X 디스플레이가 필요하지만 연결할 수 없습니다. 이 컴퓨터에 로그인한 사용자의 X11 세션에서 앱을 "
       "실행하세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block below, so that the rows outlive the changed environment.
    std::unique_ptr<Rows> rows;
    {
      // The variables are in place while the rows are built and restored before show() starts the
      // check. The rows must therefore take the display and the session type at construction;
      // reading them during the check would give the test's own environment.
      const Environment environment(c.display, c.wayland);
      rows = std::make_unique<Rows>();
    }
    rows->page->show();
    ASSERT_TRUE(rows->answered());
    EXPECT_EQ(rows->screenTitle(), c.screenTitle);
    EXPECT_EQ(rows->screenMessage(), c.screenMessage);
    EXPECT_EQ(rows->inputMessage(), c.inputMessage);
    // The button stays usable in all six cases, those with no usable display included.
    EXPECT_TRUE(enabled(*rows->input, "permission-input-check"));
    rows->screenshot(std::string("permission-rows-") + c.name + ".png");
  }
}

}  // namespace
}  // namespace velmora
