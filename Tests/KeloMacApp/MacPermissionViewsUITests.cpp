// The two permission rows: what they say before, while and after a check runs off the main thread,
// on a display with and without XTEST and where there is no X display at all.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>

#include <atomic>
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

QString labelText(QWidget& row, const char* name) {
  auto* label = row.findChild<QLabel*>(QString::fromLatin1(name));
  EXPECT_NE(label, nullptr) << name;
  return label && label->isVisibleTo(&row) ? label->text() : QString();
}

bool enabled(QWidget& row, const char* name) {
  auto* button = row.findChild<QAbstractButton*>(QString::fromLatin1(name));
  EXPECT_NE(button, nullptr) << name;
  return button && button->isEnabled();
}

// Both rows on the settings page's dark surface, as the user sees them.
struct Rows {
  explicit Rows(MacPermissionModel::Check screenCheck = {}, MacPermissionModel::Check inputCheck = {}) {
    testing::qtTestApplication();
    page = std::make_unique<QWidget>();
    page->setPalette(Win::darkPalette());
    page->setAutoFillBackground(true);
    page->setFixedWidth(560);
    auto* layout = new QVBoxLayout(page.get());
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    screen = new MacScreenPermissionView(std::move(screenCheck));
    input = new MacInputPermissionView(std::move(inputCheck));
    layout->addWidget(screen);
    layout->addWidget(input);
  }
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
  MacScreenPermissionView* screen;
  MacInputPermissionView* input;
};

TEST(MacPermissionRows, SayNothingIsKnownUntilTheFirstAnswerAndDropAStaleOne) {
  std::atomic<int> calls{0};
  // The first check answers yes, the second no; only the second may show.
  Rows rows([&] { return ++calls == 1 ? Status::granted : Status::notGranted; },
            [] { return Status::granted; });
  rows.page->show();  // the rows check on showing
  EXPECT_EQ(rows.screenTitle(), "화면 기록 · 확인 전");
  EXPECT_EQ(rows.screenMessage(), "") << "no explanation before the first check";
  EXPECT_EQ(rows.inputMessage(), "손쉬운 사용 권한 확인 전");
  EXPECT_EQ(rows.screen->permission().state(), MacScreenPermissionModel::State::unchecked);
  rows.screen->permission().refresh();
  ASSERT_TRUE(rows.answered());
  ASSERT_TRUE(testing::pumpUntil([&] { return calls == 2; }));
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(rows.screen->permission().state(), MacScreenPermissionModel::State::notGranted) << "the newer answer";
  EXPECT_EQ(rows.screenTitle(), "화면 기록 · 허용 필요");
}

TEST(MacPermissionRows, ARefusedRequestSaysWhatToDoNextOnceAndTheRequestButtonFollowsTheAnswer) {
  std::atomic<Status> screenStatus{Status::notGranted};
  std::atomic<Status> inputStatus{Status::notGranted};
  Rows rows([&] { return screenStatus.load(); }, [&] { return inputStatus.load(); });
  rows.page->show();
  ASSERT_TRUE(rows.answered());
  const QString screenNote = " 허용 후 ‘상태 확인’을 누르세요. 계속 미허용이면 연결을 종료하고 앱을 직접 다시 실행해야 할 수 있습니다.";
  const QString inputNote = " 허용 후 상태를 다시 확인하세요. 권한만 허용해도 원격 입력이 시작되지는 않습니다.";
  const QString screenRefused = rows.screenMessage();
  const QString inputRefused = rows.inputMessage();
  EXPECT_TRUE(enabled(*rows.screen, "permission-screen-request"));
  EXPECT_TRUE(enabled(*rows.input, "permission-input-request"));

  struct Press {
    const char* button;
    QString screen;
    QString input;
  };
  for (const auto& press : {Press{"request", screenRefused + screenNote, inputRefused + inputNote},
                            Press{"request", screenRefused + screenNote, inputRefused + inputNote},
                            Press{"check", screenRefused, inputRefused}}) {
    const std::string screenButton = std::string("permission-screen-") + press.button;
    const std::string inputButton = std::string("permission-input-") + press.button;
    rows.screen->findChild<QAbstractButton*>(QString::fromStdString(screenButton))->click();
    rows.input->findChild<QAbstractButton*>(QString::fromStdString(inputButton))->click();
    EXPECT_TRUE(testing::pumpUntil([&] { return rows.screenMessage() == press.screen; }))
        << press.button << ": " << rows.screenMessage().toStdString();
    EXPECT_TRUE(testing::pumpUntil([&] { return rows.inputMessage() == press.input; }))
        << press.button << ": " << rows.inputMessage().toStdString();
  }
  rows.screenshot("permission-rows-refused.png");

  // Granted meanwhile: a request adds nothing and the request buttons go off; the checks stay on.
  screenStatus = Status::granted;
  inputStatus = Status::granted;
  rows.screen->permission().requestFromUser();
  rows.input->permission().requestFromUser();
  ASSERT_TRUE(testing::pumpUntil([&] { return rows.screen->permission().granted() && rows.input->permission().granted(); }));
  EXPECT_EQ(rows.screenMessage(), "이 앱의 화면 기록 권한이 확인되었습니다.");
  EXPECT_EQ(rows.inputMessage(), "손쉬운 사용 · 허용됨");
  EXPECT_FALSE(enabled(*rows.screen, "permission-screen-request"));
  EXPECT_FALSE(enabled(*rows.input, "permission-input-request"));
  EXPECT_TRUE(enabled(*rows.screen, "permission-screen-check"));
  EXPECT_TRUE(enabled(*rows.input, "permission-input-check"));

  // Withdrawn elsewhere: the input row looks again when the application becomes active.
  inputStatus = Status::notGranted;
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
  ~Environment() {
    for (auto& [name, value] : saved_) value ? qputenv(name, *value) : qunsetenv(name);
  }

 private:
  void set(const char* name, const std::optional<std::string>& value) {
    saved_.push_back({name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt});
    value ? qputenv(name, QByteArray::fromStdString(*value)) : qunsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

TEST(MacPermissionRows, TellHonestlyWhatThisSessionsDisplayAllows) {
  testing::qtTestApplication();
  std::string error;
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
  const Case cases[] = {
      {"xtest", withXTest->display(), std::nullopt, "화면 기록 · 허용됨", "이 앱의 화면 기록 권한이 확인되었습니다.",
       "손쉬운 사용 · 허용됨"},
      {"no-xtest", withoutXTest->display(), std::nullopt, "화면 기록 · 허용됨", "이 앱의 화면 기록 권한이 확인되었습니다.",
       "키보드·마우스 수신에는 X 서버의 입력 주입 확장(XTEST)이 필요합니다. 이 디스플레이는 XTEST 없이 실행되었습니다. "
       "XTEST를 켠 X 서버에서 앱을 실행하세요."},
      {"wayland", std::nullopt, "wayland-0", "화면 기록 · 사용할 수 없음",
       "Wayland 세션에서는 화면을 보낼 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요.",
       "Wayland 세션에서는 키보드·마우스를 받을 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요."},
      // XWayland's display opens and has XTEST, yet holds only X clients.
      {"xwayland", withXTest->display(), "wayland-0", "화면 기록 · 사용할 수 없음",
       "Wayland 세션에서는 화면을 보낼 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요.",
       "Wayland 세션에서는 키보드·마우스를 받을 수 없습니다. 로그인 화면에서 X11(Xorg) 세션을 선택해 다시 로그인하세요."},
      {"no-display", std::nullopt, std::nullopt, "화면 기록 · 사용할 수 없음",
       "X 디스플레이가 없습니다(DISPLAY 미설정). 화면을 보내려면 X11 세션에서 앱을 실행하세요.",
       "X 디스플레이가 없어(DISPLAY 미설정) 키보드·마우스를 받을 수 없습니다. X11 세션에서 앱을 실행하세요."},
      {"unreachable", ":4095", std::nullopt, "화면 기록 · 허용 필요",
       "X 디스플레이에 연결할 수 없습니다. 이 컴퓨터에 로그인한 사용자의 X11 세션에서 앱을 실행하세요.",
       "키보드·마우스 수신에는 X 디스플레이가 필요하지만 연결할 수 없습니다. 이 컴퓨터에 로그인한 사용자의 X11 세션에서 앱을 "
       "실행하세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Rows> rows;
    {
      const Environment environment(c.display, c.wayland);
      rows = std::make_unique<Rows>();
    }
    rows->page->show();
    ASSERT_TRUE(rows->answered());
    EXPECT_EQ(rows->screenTitle(), c.screenTitle);
    EXPECT_EQ(rows->screenMessage(), c.screenMessage);
    EXPECT_EQ(rows->inputMessage(), c.inputMessage);
    EXPECT_EQ(enabled(*rows->input, "permission-input-request"), c.inputMessage != "손쉬운 사용 · 허용됨");
    rows->screenshot(std::string("permission-rows-") + c.name + ".png");
  }
}

}  // namespace
}  // namespace velmora
