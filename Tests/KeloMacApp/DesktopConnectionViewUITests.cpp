// The main window on the offscreen platform, over a model whose engine the test scripts.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QEnterEvent>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <optional>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleUI/IncomingClipboardView.hpp"
#include "KeloAppleUI/KeloDiagnosticsView.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDeviceCard.hpp"
#include "KeloAppleUI/SavedDevicesView.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinRailItem.hpp"
#include "KeloAppleUI/WinStatusPill.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinValueField.hpp"
#include "KeloMacApp/DesktopConnectPage.hpp"
#include "KeloMacApp/DesktopManualOptions.hpp"
#include "KeloMacApp/DesktopSettingsPage.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "Support/HostClipboardSession.hpp"
#include "Support/LogCapture.hpp"

namespace velmora {
namespace {

using testing::colourAt;
using testing::named;
using testing::placeOf;
using Page = MacDesktopActions::Page;

using testing::FakeEngine;

// Where the fixed password is stored in the keychain. Tests look the item up to tell a password
// that reached the keychain from one that is only held for this run.
KeychainItemKey kHostPasswordItem() { return {std::string(kHostPasswordService), std::string(kHostPasswordAccount)}; }

// Builds the window over a real model whose outer edges are replaced: identity, engine, timers,
// clipboard and saved-device storage. A test acts through the widgets or the view state, plays the
// gateway and the remote side through engines.back(), and then reads the widgets again. Connect
// requests end up in a vector instead of opening a viewer, so a test can look at exactly what
// would have been launched.
class DesktopConnectionViewUITest : public ::testing::Test {
 protected:
  // Widgets may only be created once a QApplication exists, and the fixture's constructor already
  // makes some.
  static void SetUpTestSuite() { testing::qtTestApplication(); }

  DesktopConnectionViewUITest() {
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    // Each engine the model asks for is recorded, so engines.back() is the one of the latest
    // registration and engines.size() tells whether a new one was started.
    dependencies.engines = [this](KeloEngineFacade::Setup setup) {
      engines.push_back(std::make_shared<FakeEngine>(std::move(setup)));
      return engines.back();
    };
    dependencies.timers = std::make_unique<testing::ManualModelTimers>(time);
    dependencies.launch.defaultGatewayHost = "127.0.0.1";
    dependencies.launch.defaultGatewayPort = 9000;
    dependencies.clipboard = clipboard.access();
    auto book = std::make_unique<MemorySavedDevicesPersistence>();
    // The raw pointer is taken before the move because ownership passes to the model's
    // dependencies. It is only for changing the stored data from a test, and must not be used
    // after the model is gone.
    devices = book.get();
    dependencies.devicePersistence = std::move(book);
    auto aliases = std::make_unique<MemorySavedDevicesPersistence>();
    aliasHistory = aliases.get();
    dependencies.ownAliasPersistence = std::move(aliases);
    model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    actions = std::make_unique<MacDesktopActions>(model.get(), Page::connection);
    view = std::make_unique<DesktopConnectionView>(*model, *actions, host.passwords);
    // With this handler in place a press of the start button ends here; requests stays empty when
    // the window refuses the target or its options.
    view->setConnectHandler([this](const DesktopConnectRequest& request) { requests.push_back(request); });
    view->show();
    flush();
  }
  ~DesktopConnectionViewUITest() override {
    // The view refers to the model and the actions, so it is destroyed before the model shuts
    // down. The event loop then runs until the shutdown callback has written to done, a local of
    // this destructor.
    view.reset();
    bool done = false;
    model->registration().shutdown(1.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }

  void flush() {
    // Handling one event may post another, such as a layout request after a text change, so
    // several passes are made. This does not wait for other threads or for time to pass; anything
    // that depends on those needs pumpUntil.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  // Registers on the scripted gateway and lets it report the code.
  void registered(const std::string& code = "123456789") {
    model->registration().registerGateway("127.0.0.1", 9000);
    // The engine is only made once the identity has been read, which takes turns of the event
    // loop, so there is nothing to report on straight after registerGateway.
    ASSERT_TRUE(testing::pumpUntil([&] { return !engines.empty(); }));
    engines.back()->report(KeloDirectViewerState::ready(code));
    ASSERT_TRUE(testing::pumpUntil([&] { return model->registration().state().gatewayReady; }));
    flush();
  }
  void typeTarget(const QString& text) {
    auto* field = named<QLineEdit>(*view, "kelo-peer-target");
    // The text is typed with key events because QLineEdit::setText does not emit textEdited, as a
    // user's typing does. Clearing first keeps an earlier target from being joined to the new one.
    field->clear();
    QTest::keyClicks(field, text);
    flush();
  }
  void click(const char* name) {
    testing::clickInView(*view, named<QAbstractButton>(*view, name));
  }
  QString text(const char* name) { return named<QLabel>(*view, name)->text(); }

  // Declaration order matters here: members are destroyed from the bottom up, so the model goes
  // before the clipboard, the passwords and the engine list it was built over.
  std::shared_ptr<testing::ManualModelTimers::Shared> time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::vector<std::shared_ptr<FakeEngine>> engines;
  testing::TestHostPasswords host;
  testing::FakeClipboard clipboard;
  std::unique_ptr<ViewerSessionModel> model;
  std::unique_ptr<MacDesktopActions> actions;
  std::unique_ptr<DesktopConnectionView> view;
  std::vector<DesktopConnectRequest> requests;
  MemorySavedDevicesPersistence* devices = nullptr;
  MemorySavedDevicesPersistence* aliasHistory = nullptr;
};

TEST_F(DesktopConnectionViewUITest, OfflineConnectPageFrameAndColours) {
  // The pixel positions below are absolute, so the size is asserted first; at another size they
  // would sample the wrong parts. Row 39 closes the title bar, column 121 closes the rail so that
  // the page starts at 122, and row 520 opens the 40 rows of the footer.
  ASSERT_EQ(view->size(), QSize(1036, 560));
  const QImage image = testing::saveScreenshot(*view, "main-connect-offline.png");
  // Title bar, its divider, the rail and its divider, the footer and its divider, the page area.
  EXPECT_TRUE(colourAt(image, {500, 20}, Win::surface));
  EXPECT_TRUE(colourAt(image, {500, 39}, Win::divider));
  EXPECT_TRUE(colourAt(image, {60, 400}, Win::surface));
  EXPECT_TRUE(colourAt(image, {121, 400}, Win::divider));
  EXPECT_TRUE(colourAt(image, {122, 400}, Win::appBg));
  EXPECT_TRUE(colourAt(image, {500, 520}, Win::divider));
  EXPECT_TRUE(colourAt(image, {500, 540}, Win::surface));
  EXPECT_TRUE(colourAt(image, {130, 60}, Win::appBg));
  // The footer dot is grey while not registered.
  auto* dot = named<desktop::Dot>(*view, "kelo-footer-dot");
  const QRect dotPlace = placeOf(*dot, *view);
  EXPECT_EQ(dotPlace.size(), QSize(14, 14));
  EXPECT_EQ(dotPlace.left(), 25);
  EXPECT_TRUE(colourAt(image, dotPlace.center(), Win::muted));

  EXPECT_EQ(named<WinStatusPill>(*view, "")->text(), "오프라인");
  auto* code = named<WinValueField>(*view, "host-access-code");
  EXPECT_EQ(code->text(), "--- --- ---");
  EXPECT_EQ(code->color(), Win::muted);
  EXPECT_EQ(code->border(), Win::track);
  EXPECT_FALSE(named<QWidget>(*view, "host-access-code-copy")->isEnabled());
  // The one-time password exists without a gateway, so it is shown while the access code still has
  // its placeholder.
  EXPECT_EQ(named<WinValueField>(*view, "host-one-time-password")->text().size(), 6);
  EXPECT_FALSE(named<QWidget>(*view, "kelo-peer-connect-start")->isEnabled());
  EXPECT_EQ(text("kelo-peer-readiness-title"), "연결할 대상을 선택하세요");
  EXPECT_FALSE(named<QWidget>(*view, "kelo-page-title")->isVisibleTo(view.get())) << "no header on the connect page";
  EXPECT_TRUE(text("kelo-footer-version").startsWith("v "));

  // The start button, disabled: the accent faded over the card.
  auto* start = named<WinButton>(*view, "kelo-peer-connect-start");
  const QRect place = placeOf(*start, *view);
  // Sampled four pixels left of the button, where only the card shows; the expected colour of the
  // faded button depends on what lies beneath it.
  const QColor under = image.pixelColor(place.left() - 4, place.center().y());
  auto blend = [](const QColor& top, const QColor& below, qreal opacity) {
    // Ordinary alpha blending for each channel. With an opacity of 0.4, a channel of 200 over 100
    // gives 200 * 0.4 + 100 * 0.6 = 140.
    auto mix = [&](int a, int b) { return qRound(a * opacity + b * (1 - opacity)); };
    return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()), mix(top.blue(), below.blue()));
  };
  EXPECT_TRUE(colourAt(image, {place.left() + 8, place.center().y()}, blend(Win::primary, under, WinButtonStyle::kDisabledOpacity), 4));
}

// Display and clipboard differ on purpose: the field groups the digits by three to be read aloud
// or compared, while the copy button hands over the nine digits alone. The same test then follows
// the start button from enabled to hovered, and back to a target of blanks.
TEST_F(DesktopConnectionViewUITest, RegisteredShowsTheSpacedCodeAndCopiesTheBareDigits) {
  registered("123456789");
  auto* code = named<WinValueField>(*view, "host-access-code");
  EXPECT_EQ(code->text(), "123 456 789");
  EXPECT_EQ(code->color(), Win::success);
  EXPECT_EQ(code->border(), Win::success);
  EXPECT_EQ(named<WinStatusPill>(*view, "")->text(), "대기");
  click("host-access-code-copy");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456789");

  typeTarget("987 654 321");
  auto* start = named<WinButton>(*view, "kelo-peer-connect-start");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(text("kelo-peer-readiness-title"), "상대 상태 확인 전");
  QImage image = testing::saveScreenshot(*view, "main-connect-online.png");
  EXPECT_TRUE(colourAt(image, placeOf(*named<QWidget>(*view, "kelo-footer-dot"), *view).center(), Win::success));
  const QRect place = placeOf(*start, *view);
  EXPECT_TRUE(colourAt(image, {place.left() + 8, place.center().y()}, Win::primary));
  QEnterEvent enter(QPointF(8, 8), start->mapToGlobal(QPointF(8, 8)), start->mapToGlobal(QPointF(8, 8)));
  // The hover is produced by sending the enter event straight to the button, so the test does not
  // depend on where a pointer happens to be. The window must be rendered again afterwards, since
  // the earlier image was taken before the hover.
  QApplication::sendEvent(start, &enter);
  image = testing::renderWindow(*view);
  EXPECT_TRUE(colourAt(image, {place.left() + 8, place.center().y()}, Win::primaryHover));

  // Blanks alone enable the button but the readiness still asks for a target.
  typeTarget("   ");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(text("kelo-peer-readiness-title"), "연결할 대상을 선택하세요");
}

TEST_F(DesktopConnectionViewUITest, RenewShowsANewOneTimePassword) {
  auto* field = named<WinValueField>(*view, "host-one-time-password");
  const QString before = field->text();
  // Comparing with the password object first proves that the field shows the live value; otherwise
  // the change waited for below could be from one wrong text to another.
  ASSERT_EQ(before, QString::fromStdString(host.passwords.oneTime()));
  click("host-one-time-renew");
  ASSERT_TRUE(testing::pumpUntil([&] { return field->text() != before; }));
  EXPECT_EQ(field->text(), QString::fromStdString(host.passwords.oneTime()));
}

// Covers the three outcomes of a connect attempt in turn: ignored because nothing is registered,
// refused with a message, and handed on. The target keeps its outer blanks in the request, so
// neither the field nor the page may trim it.
TEST_F(DesktopConnectionViewUITest, ConnectActionHandsOnTheTargetAsTypedOrShowsWhyNot) {
  // Return does nothing while not registered.
  typeTarget("123456789");
  QTest::keyClick(named<QLineEdit>(*view, "kelo-peer-target"), Qt::Key_Return);
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(named<QWidget>(*view, "kelo-window-message")->isVisibleTo(view.get()));

  registered();
  typeTarget(" 123 456 789 ");
  // AUTO needs a hole-punching observer this gateway does not offer.
  click("kelo-peer-connect-start");
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(text("kelo-window-message"), "이 서버에는 DP 관측점이 설정되지 않았습니다.");
  EXPECT_TRUE(named<QWidget>(*view, "kelo-window-message")->isVisibleTo(view.get()));

  // A direct route needs no observer, so the same target that was just refused now passes.
  view->state().setRoute("D");
  QTest::keyClick(named<QLineEdit>(*view, "kelo-peer-target"), Qt::Key_Return);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, " 123 456 789 ");
  EXPECT_FALSE(requests[0].asAlias);
  EXPECT_EQ(requests[0].policy, SessionRoutePolicy::direct);
  EXPECT_FALSE(named<QWidget>(*view, "kelo-window-message")->isVisibleTo(view.get())) << "cleared on a launch";

  // Switching the kind changes how the target is understood, not the route, so the direct route
  // chosen above still lets the second request through.
  click("kelo-peer-kind-alias");
  EXPECT_EQ(named<QLineEdit>(*view, "kelo-peer-target")->placeholderText(), "상대 별칭");
  click("kelo-peer-connect-start");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1].asAlias);
}

// The sheet edits the window's shared state directly and not a draft of its own. That is why its
// choices survive Cancel and are also used by the start button on the connect page.
TEST_F(DesktopConnectionViewUITest, MorePanelManualOptionsAndTheirChoicesStay) {
  registered();
  typeTarget("123456789");
  click("kelo-peer-more");
  auto* panel = view->connectPage()->morePanel();
  ASSERT_TRUE(panel->isVisible());
  testing::saveScreenshot(*panel, "main-more-panel.png");
  EXPECT_FALSE(named<QWidget>(*panel, "gateway-wake-request")->isEnabled()) << "no verified gateway connection";

  auto* manualEntry = named<QAbstractButton>(*panel, "kelo-manual-connect");
  QTest::mouseClick(manualEntry, Qt::LeftButton, {}, manualEntry->rect().center());
  // Closing the panel and opening the sheet take turns of the event loop, so neither is checked
  // before the flush.
  flush();
  EXPECT_FALSE(panel->isVisible()) << "the panel closes before the sheet opens";
  auto* sheet = view->manualOptions();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->width(), 420);
  testing::saveScreenshot(*sheet, "main-manual-options.png");
  EXPECT_EQ(sheet->routePicker()->currentText(), "AUTO");
  EXPECT_EQ(sheet->fpsPicker()->currentText(), "60 FPS");
  EXPECT_TRUE(sheet->startButton()->isEnabled());

  sheet->codecPicker()->setCurrentIndex(1);
  // QComboBox emits activated only when the user picks an entry; setCurrentIndex alone does not.
  // The test emits it by hand so that the choice reaches the state as it would from a real pick.
  emit sheet->codecPicker()->activated(1);
  sheet->fpsPicker()->setCurrentIndex(0);
  emit sheet->fpsPicker()->activated(0);
  sheet->routePicker()->setCurrentIndex(1);
  emit sheet->routePicker()->activated(1);
  QTest::mouseClick(named<QPushButton>(*sheet, "kelo-manual-cancel"), Qt::LeftButton);
  flush();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(view->state().codec(), "HEVC");
  EXPECT_EQ(view->state().fps(), 30);
  EXPECT_EQ(view->state().route(), "D");

  // The connect page's own button uses them too.
  click("kelo-peer-connect-start");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].options.codec(), 1);
  EXPECT_EQ(requests[0].options.fps(), 30);

  // From the sheet: it closes first, then connects.
  view->state().setManual(true);
  flush();
  ASSERT_TRUE(sheet->isVisible());
  QTest::mouseClick(sheet->startButton(), Qt::LeftButton);
  flush();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(requests.size(), 2u);
}

// The state's manual flag and the sheet's visibility have to follow each other. Leaving the page,
// ending all remote connections and hiding the window each have to clear it, or the sheet could
// come back in a context the user has left.
TEST_F(DesktopConnectionViewUITest, ManualOptionsCloseWhenTheirContextGoes) {
  registered();
  auto* sheet = view->manualOptions();
  auto reopen = [&] {
    view->state().setManual(true);
    flush();
    ASSERT_TRUE(sheet->isVisible());
  };
  reopen();
  actions->select(Page::recents);
  flush();
  EXPECT_FALSE(sheet->isVisible()) << "page change";
  actions->select(Page::connection);
  reopen();
  model->registration().endAllRemoteConnectionsFromUser();
  flush();
  EXPECT_FALSE(view->state().manual()) << "the user stopped everything";
  reopen();
  view->hide();
  flush();
  EXPECT_FALSE(view->state().manual()) << "the window went away";
  // Without a target the sheet's start stays disabled even while registered.
  view->show();
  // The target is set to empty explicitly, because the sheet's start button must follow the shared
  // target and not merely the registration.
  view->state().setTarget({});
  reopen();
  EXPECT_FALSE(sheet->startButton()->isEnabled());
}

// The sheet may be opened without a gateway, but its password field and its set button stay
// disabled until there is a verified connection to send the alias over.
TEST_F(DesktopConnectionViewUITest, AliasSheet) {
  click("host-alias-register");
  auto* sheet = view->connectPage()->aliasSheet();
  ASSERT_TRUE(sheet->isVisible());
  EXPECT_EQ(sheet->width(), 440);
  testing::saveScreenshot(*sheet, "main-alias-sheet.png");
  EXPECT_FALSE(named<QWidget>(*sheet, "own-alias-password")->isEnabled()) << "no verified gateway connection";
  EXPECT_FALSE(named<QWidget>(*sheet, "own-alias-set")->isEnabled());
  QTest::mouseClick(named<QPushButton>(*sheet, "kelo-alias-sheet-close"), Qt::LeftButton);
  flush();
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(view->state().aliasSheet());
}

// The host card's alias: this registration's confirmed answer, else the history's set record for
// this gateway; a confirmed release hides a remembered alias.
TEST_F(DesktopConnectionViewUITest, HostCardShowsTheConfirmedOrRememberedAlias) {
  registered();
  auto* page = view->connectPage();
  auto aliasShown = [&] { return page->ownAlias(); };
  EXPECT_FALSE(aliasShown());
  EXPECT_TRUE(named<QWidget>(*view, "host-alias-register")->isVisibleTo(view.get()));

  // Being ready is not enough to manage an alias; the engine must also report its connection as
  // verified, or submit would not be accepted.
  engines.back()->reportConnection(true);
  flush();
  auto& aliases = model->aliasManagement();
  ASSERT_TRUE(aliases.submit("office-pc", "manage-1", KeloAliasOperation::set));
  // The scripted gateway confirms the alias. The answer is brought to the model through the main
  // queue, so it has to be drained before the card can show it.
  engines.back()->aliasChanges.back().completion(std::string("office-pc"));
  ASSERT_TRUE(testing::drainMain());
  flush();
  EXPECT_EQ(aliasShown(), QString("office-pc"));
  EXPECT_FALSE(named<QWidget>(*view, "host-alias-register")->isVisibleTo(view.get()));
  testing::saveScreenshot(*view, "main-connect-alias.png");

  // The next registration remembers it.
  engines.back()->report(KeloDirectViewerState::registering());
  engines.back()->reportConnection(true);
  engines.back()->report(KeloDirectViewerState::ready("123456789"));
  flush();
  EXPECT_FALSE(aliases.state().confirmedAlias);
  EXPECT_EQ(aliasShown(), QString("office-pc"));

  ASSERT_TRUE(aliases.submit("office-pc", "manage-1", KeloAliasOperation::release));
  // The release is a second entry in aliasChanges, so back() now answers it and not the earlier
  // set.
  engines.back()->aliasChanges.back().completion(std::string());
  ASSERT_TRUE(testing::drainMain());
  flush();
  EXPECT_FALSE(aliasShown());
  EXPECT_TRUE(named<QWidget>(*view, "host-alias-register")->isVisibleTo(view.get()));
}

// Each row clicks one button and then checks the page, the header and the marks in the rail
// together, so a button wired to the wrong page or a stale highlight shows up under its own name.
TEST_F(DesktopConnectionViewUITest, RailAndSettingsButtonChoosePagesWithTheirHeaders) {
  struct Row {
    const char* button;
    Page page;
    const char* title;
    const char* subtitle;
  };
  const Row rows[] = {
      {"kelo-nav-1", Page::recents, "최근 접속", "다시 연결할 장치를 빠르게 찾습니다."},
      {"kelo-nav-2", Page::favorites, "즐겨찾기", "저장된 장치와 자동 로그인 정책을 관리합니다."},
      {"kelo-nav-3", Page::nearby, "주변 장치", "같은 네트워크의 사용 가능한 장치를 확인합니다."},
      {"kelo-nav-4", Page::settings, "설정", "이 컴퓨터의 접속 비밀번호, 서버, 권한을 관리합니다."},
  };
  for (const auto& row : rows) {
    click(row.button);
    EXPECT_EQ(actions->page(), row.page) << row.button;
    EXPECT_TRUE(named<QWidget>(*view, "kelo-page-title")->isVisibleTo(view.get())) << row.button;
    EXPECT_EQ(text("kelo-page-title"), QString::fromUtf8(row.title));
    // The number in the item's name is compared with the numeric value of the page, so the order
    // of the Page enum and of the rail must stay in step. The loop ends at 3 because kelo-nav-4 is
    // a TextButton and not a rail item.
    for (int n = 0; n < 4; ++n) {
      auto* item = named<WinRailItem>(*view, QStringLiteral("kelo-nav-%1").arg(n).toLatin1().constData());
      EXPECT_EQ(item->active(), n == static_cast<int>(row.page)) << row.button << " item " << n;
    }
  }
  EXPECT_EQ(named<desktop::TextButton>(*view, "kelo-nav-4")->color(), Win::primary);
  EXPECT_TRUE(named<QWidget>(*view, "kelo-nearby")->isVisibleTo(view.get()) == false);
  // Pressing the settings button while settings are open leads to the connect page, not to the
  // page shown before; here that was the nearby page.
  click("kelo-nav-4");
  EXPECT_EQ(actions->page(), Page::connection) << "the settings button toggles back";
  EXPECT_EQ(named<desktop::TextButton>(*view, "kelo-nav-4")->color(), Win::muted);
  click("kelo-nav-3");
  EXPECT_TRUE(named<QWidget>(*view, "kelo-nearby")->isVisibleTo(view.get()));
  testing::saveScreenshot(*view, "main-nearby.png");
}

// The registered gateway's book: a favourite, a recent and this computer's own code as a recent.
std::string savedBook() {
  // Saved devices belong to a gateway, so this scope has to be the address and port that
  // registered() uses.
  const SavedGatewayScope gateway{"127.0.0.1", 9000};
  SavedDevicesBook book;
  // EXPECT is used because the function returns a value; the ASSERT macros return without one and
  // compile only in void functions.
  EXPECT_TRUE(book.saveFavorite(*SavedDeviceAddress::make(gateway, "987654321"), "사무실 컴퓨터"));
  EXPECT_TRUE(book.recordPresented(*SavedDeviceAddress::make(gateway, "876543219"), 1772366400000, "D", "H.264"));
  EXPECT_TRUE(book.recordPresented(*SavedDeviceAddress::make(gateway, "123456789"), 1772366400000, "R", "HEVC"));
  return *book.encoded();
}

// The steps build on each other and must run in this order: a registration allows connecting, a
// waiting request forbids it, its end allows it again and a visible viewer forbids it. Both
// saved-device pages must agree after each step.
TEST_F(DesktopConnectionViewUITest, SavedDevicePagesConnectOnlyWhileTheWindowMay) {
  devices->data = savedBook();
  // The stored data was changed behind the model's back, so it has to be told to read it again.
  model->savedDevices().reload();
  auto connectEnabled = [&](const std::string& code) {
    auto* card = view->recentsPage()->card(code);
    // A card that is not there counts as not enabled, which keeps the lambda usable before the
    // list is filled.
    return card && card->connectButton()->isEnabled();
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool mayConnect;
  };
  KeloIncomingPrompt prompt{.id = *UUID::random(), .sessionID = 7, .viewerCode = 111222333, .hostCode = 123456789};
  const Step steps[] = {
      {"registered", [&] { registered("123456789"); }, true},
      {"an incoming request waits",
       [&] {
         // Plays the engine's report of a remote request. The model takes it up on a later turn of
         // the event loop, so the step waits for busy before anything is checked.
         engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
         ASSERT_TRUE(testing::pumpUntil([&] { return model->incoming().busy(); }));
       },
       false},
      {"the request went",
       [&] {
         engines.back()->setup.events.onIncomingState(KeloIncomingState::idle());
         ASSERT_TRUE(testing::pumpUntil([&] { return !model->incoming().busy(); }));
       },
       true},
      {"the viewer shows",
       [&] {
         model->viewer().connectTarget("555666777", false, "", std::nullopt, SessionRouteMode::direct, false);
         ASSERT_TRUE(testing::pumpUntil([&] { return model->viewer().state().visible; }));
       },
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    flush();
    for (auto* page : {view->recentsPage(), view->favoritesPage()}) EXPECT_EQ(page->mayConnect(), step.mayConnect);
    EXPECT_EQ(connectEnabled("876543219"), step.mayConnect);
    // The registration in the first step gave this computer the code 123456789, so its own card
    // must stay disabled even in the steps where the page may connect.
    EXPECT_FALSE(connectEnabled("123456789")) << "this computer's own code";
  }
}

// A saved device is not a shortcut around the connect page: its button switches to that page,
// fills in the target and then goes through the same checks. A refusal therefore leaves the user
// there with the code filled in and the reason shown.
TEST_F(DesktopConnectionViewUITest, ConnectingFromASavedDeviceTakesTheConnectPagesPath) {
  registered("123456789");
  devices->data = savedBook();
  model->savedDevices().reload();
  // Alias mode and another target are set beforehand, so that the checks below prove both are
  // replaced. A numeric code left in alias mode would be looked up as an alias.
  view->state().setTargetMode(1);
  view->state().setTarget("someone");
  // The route the window holds decides, as on the connect page: this gateway offers no DP.
  click("kelo-nav-2");
  ASSERT_NE(view->favoritesPage()->card("987654321"), nullptr);
  testing::clickInView(*view, view->favoritesPage()->card("987654321")->connectButton());
  EXPECT_EQ(actions->page(), Page::connection);
  EXPECT_EQ(view->state().target(), "987654321");
  EXPECT_EQ(view->state().targetMode(), 0);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(text("kelo-window-message"), "이 서버에는 DP 관측점이 설정되지 않았습니다.");

  view->state().setRoute("D");
  click("kelo-nav-1");
  testing::clickInView(*view, view->recentsPage()->card("876543219")->connectButton());
  EXPECT_EQ(actions->page(), Page::connection);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "876543219");
  EXPECT_FALSE(requests[0].asAlias);
  EXPECT_EQ(requests[0].policy, SessionRoutePolicy::direct);
  EXPECT_TRUE(named<QLabel>(*view, "kelo-window-message")->isHidden());
}

// Takes both pages empty and then filled. The pages are reached through member function pointers,
// so one loop serves both, and the empty pass ends before the checks that need a card.
TEST_F(DesktopConnectionViewUITest, SavedDevicePagesAsTheyLook) {
  registered("123456789");
  struct Shot {
    const char* nav;
    SavedDevicesView* (DesktopConnectionView::*page)() const;
    const char* file;
  };
  const Shot shots[] = {
      {"kelo-nav-1", &DesktopConnectionView::recentsPage, "main-recents"},
      {"kelo-nav-2", &DesktopConnectionView::favoritesPage, "main-favorites"},
  };
  for (bool filled : {false, true}) {
    // No value stands for storage that holds nothing yet, which is what a first run finds.
    devices->data = filled ? std::optional<std::string>(savedBook()) : std::nullopt;
    model->savedDevices().reload();
    for (const auto& shot : shots) {
      SCOPED_TRACE(shot.file);
      click(shot.nav);
      auto* page = (view.get()->*shot.page)();
      ASSERT_TRUE(page->isVisibleTo(view.get()));
      const QImage image =
          testing::saveScreenshot(*view, std::string(shot.file) + (filled ? ".png" : "-empty.png"));
      EXPECT_EQ(page->emptyState()->isVisibleTo(view.get()), !filled);
      // The list sits in the page area, inside its margins.
      const QRect area = placeOf(*view->pageArea(), *view);
      const QRect list = placeOf(*page, *view);
      // The margins are uneven, 28 pixels on the left and 18 on the right, so a change to the
      // page's layout has to adjust these two figures separately.
      EXPECT_EQ(list.left(), area.left() + 28);
      EXPECT_EQ(list.right(), area.right() - 18);
      if (!filled) continue;
      auto* card = page->cards().front();
      const QRect place = placeOf(*card, *view);
      // Eight pixels inside the card's top edge must be white and four pixels above it must be the
      // page background; together they show that the card is drawn as a separate surface.
      EXPECT_TRUE(colourAt(image, {place.center().x(), place.top() + 8}, Qt::white));
      EXPECT_TRUE(colourAt(image, {place.center().x(), place.top() - 4}, Win::appBg));
    }
  }
}

// Runs the port rule through the real field and button. A refused port must start no engine and
// must show the message; an accepted one must start a new engine with the parsed number, so
// "+17984" and "017984" both arrive as 17984.
TEST_F(DesktopConnectionViewUITest, SettingsPortTableRegistersOnlyValidPorts) {
  actions->select(Page::settings);
  flush();
  testing::saveScreenshot(*view, "main-settings.png");
  // The whole page, as it scrolls.
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-page.png");
  auto* host = named<QLineEdit>(*view, "gateway-host");
  auto* port = named<QLineEdit>(*view, "gateway-port");
  EXPECT_EQ(port->text(), "17984");
  EXPECT_FALSE(named<QWidget>(*view, "gateway-disconnect")->isEnabled());
  host->clear();
  QTest::keyClicks(host, "127.0.0.1");
  const std::pair<const char*, bool> cases[] = {{"0", false}, {"65536", false}, {"-1", false}, {"", false},
                                                 {"17984 ", false}, {"+17984", true}, {"017984", true}};
  for (const auto& [typed, accepted] : cases) {
    // Cleared for each row, or the message of the refused row before it would satisfy or spoil the
    // check of this one.
    view->state().setMessage({});
    port->clear();
    QTest::keyClicks(port, typed);
    const auto before = engines.size();
    click("gateway-register");
    if (accepted) {
      ASSERT_TRUE(testing::pumpUntil([&] { return engines.size() > before; })) << typed;
      EXPECT_EQ(engines.back()->started, std::make_pair(std::string("127.0.0.1"), std::uint16_t{17984})) << typed;
      EXPECT_TRUE(text("kelo-window-message").isEmpty()) << typed;
    } else {
      // Gives queued work a chance to run, so that a registration started by mistake would show up
      // in the count.
      flush();
      EXPECT_EQ(engines.size(), before) << typed;
      EXPECT_EQ(text("kelo-window-message"), "올바른 TCP 포트를 입력하세요.") << typed;
    }
  }
  // The typed host and port never reach the settings file.
  QFile file(QString::fromStdString(this->host.defaultsFile().string()));
  if (file.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(file.readAll().contains("17984"));
  }
}

// Guards the wording in both directions: true rows must appear on the page and false rows must
// not. The third column says which behaviour the sentence depends on, so a change to that
// behaviour should start from its row here.
TEST_F(DesktopConnectionViewUITest, TheSettingsPageSaysOnlyWhatThisApplicationDoes) {
  actions->select(Page::settings);
  flush();
  QStringList texts;
  // The text of every label is joined so that a sentence is found wherever it sits on the page.
  // Only QLabel texts are gathered; the captions of buttons are not searched.
  for (auto* label : view->settingsPage()->findChildren<QLabel*>()) texts << label->text();
  const QString page = texts.join(QLatin1Char('\n'));
  struct Case {
    const char* text;
    bool said;
    const char* because;
  };
  const Case cases[] = {
      {"이전 17885 설정은 자동으로 17984로 연결합니다.", true, "the default server is still reached from 17885"},
      {"상대가 이 컴퓨터의 비밀번호를 입력해야 합니다", true, "a password admits without a prompt"},
      {"별도의 접속 요청을 직접 승인해야 합니다", false, "a password admits without a prompt"},
      {"‘원격 제어’는 입력 주입이 가능하면 켜진 채로 열리며", true, "the approval window ticks remote control"},
      {"기본은 화면 보기만 허용하며", false, "the approval window ticks remote control"},
      {"비밀번호 접속은 입력 주입이 가능하면 키보드·마우스도 받습니다", true, "a password grants input where possible"},
      {"입력은 매 접속 요청에서 따로 허용해야", false, "a password grants input where possible"},
      {"권한 회수", false, "X11 has no permission to take back"},
      {"권한 허용만으로", false, "X11 has no permission to grant"},
      {"화면을 읽을 수 있어도 그것만으로 화면이 전송되지는 않습니다", true, "only an admitted request gets the screen"},
      {"‘공유 폴더·세부 권한 선택…’에서 고른 폴더", true, "one click in the approval window grants no folder"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(page.contains(QString::fromUtf8(c.text)), c.said) << c.text << ": " << c.because;
}

// The stop buttons appear with the request and each must reach the engine as its own kind of stop.
// While a request is pending, the register button is disabled too.
TEST_F(DesktopConnectionViewUITest, IncomingStopButtonsExistOnlyWhileTheIncomingSideIsBusy) {
  registered();
  actions->select(Page::settings);
  flush();
  EXPECT_FALSE(named<QWidget>(*view, "incoming-files-revoke")->isVisibleTo(view.get()));
  KeloIncomingPrompt prompt{.id = *UUID::random(), .sessionID = 7, .viewerCode = 111222333, .hostCode = 123456789};
  engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return model->incoming().busy(); }));
  flush();
  EXPECT_FALSE(named<QWidget>(*view, "gateway-register")->isEnabled()) << "no registration while busy";
  click("incoming-files-revoke");
  click("incoming-clipboard-revoke");
  QPushButton* end = nullptr;
  // This button has no object name, so it is found by its caption; changing the caption means
  // changing this line as well.
  for (auto* candidate : view->findChildren<QPushButton*>())
    if (candidate->text() == "수신 요청 종료") end = candidate;
  ASSERT_NE(end, nullptr);
  EXPECT_TRUE(end->objectName().isEmpty());
  EXPECT_TRUE(end->isVisibleTo(view.get()));
  testing::clickInView(*view, end);
  // Exact counts are compared, so this also shows that ending the request does not send a second
  // file stop or clipboard stop.
  EXPECT_EQ(engines.back()->fileStops, 1);
  EXPECT_EQ(engines.back()->clipboardStops, 1);
  EXPECT_EQ(engines.back()->incomingStops, 1);
}

// Follows the box through one approved request: dead without a session, able to send once the
// session is there, able to apply only after content has arrived, and dead again after the revoke.
// HostClipboardSession drives the session that the model handed to the engine on approval.
TEST_F(DesktopConnectionViewUITest, TheClipboardBoxSendsAndAppliesForTheApprovedRequest) {
  registered();
  actions->select(Page::settings);
  flush();
  auto* box = view->settingsPage()->incomingClipboard();
  ASSERT_TRUE(box);
  // Second on the page: after the incoming requests, before the diagnostics.
  const auto top = [&](QWidget* w) { return w->mapTo(view->settingsPage(), QPoint(0, 0)).y(); };
  EXPECT_LT(top(named<QLabel>(*view, "incoming-status")), top(box));
  EXPECT_LT(top(box), top(view->settingsPage()->diagnosticsSection()));
  EXPECT_FALSE(box->sendButton()->isEnabled());
  EXPECT_FALSE(box->applyButton()->isEnabled());

  // The consent sheet's clipboard choice: the box takes the approved request's session.
  KeloIncomingPrompt prompt{.id = *UUID::random(), .sessionID = 7, .viewerCode = 111222333, .hostCode = 123456789};
  engines.back()->setup.events.onIncomingState(KeloIncomingState::awaitingApproval(prompt));
  ASSERT_TRUE(testing::pumpUntil([&] { return model->incoming().busy(); }));
  model->incoming().approve(prompt.id, false, std::nullopt, true);
  // Approving with the clipboard must hand the engine a session; without one the dereference below
  // would have nothing to work on.
  ASSERT_TRUE(engines.back()->clipboardSelections.back().has_value());
  engines.back()->setup.events.onIncomingState(KeloIncomingState::preparing(prompt));
  testing::HostClipboardSession hostSide(*engines.back()->clipboardSelections.back());
  ASSERT_TRUE(testing::pumpUntil([&] { return box->sendButton()->isEnabled(); }));
  EXPECT_FALSE(box->applyButton()->isEnabled());

  ASSERT_TRUE(hostSide.receive(PSCClipboardContent::text("from the viewer")));
  ASSERT_TRUE(testing::pumpUntil([&] { return box->applyButton()->isEnabled(); }));
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-clipboard.png");
  testing::clickInView(*view, box->applyButton());
  ASSERT_EQ(clipboard.written.size(), 1u);
  EXPECT_EQ(clipboard.written[0], PSCClipboardContent::text("from the viewer"));
  testing::clickInView(*view, box->sendButton());
  // Sending starts with an asynchronous read of the local clipboard. The fake holds that read open
  // until the test answers it, and only then does the content go out.
  ASSERT_TRUE(clipboard.finishRead(PSCClipboardContent::text("from this computer")));
  EXPECT_TRUE(hostSide.waitForSends(1));

  // "클립보드 공유 중지" ends it for this connection; the box's buttons go with it.
  click("incoming-clipboard-revoke");
  flush();
  EXPECT_FALSE(box->sendButton()->isEnabled());
  EXPECT_FALSE(hostSide.available());
}

// A refusal has to cost the user nothing: the draft stays, selected and focused, other unsaved
// fields are left alone, and the error stands next to the field. The test then follows the same
// field through a page change, a successful save and the removal.
TEST_F(DesktopConnectionViewUITest, FixedPasswordUnderEightCharactersIsRefusedNextToItsField) {
  actions->select(Page::settings);
  flush();
  auto* field = named<QLineEdit>(*view, "host-fixed-password");
  auto* error = named<QLabel>(*view, "host-fixed-error");
  EXPECT_EQ(field->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(named<QWidget>(*view, "host-fixed-save")->isEnabled());
  EXPECT_FALSE(named<QWidget>(*view, "host-fixed-clear")->isEnabled());
  EXPECT_FALSE(error->isVisibleTo(view.get()));
  // Typed elsewhere on the page and not submitted: a refused save must leave it.
  auto* gatewayHost = named<QLineEdit>(*view, "gateway-host");
  gatewayHost->clear();
  QTest::keyClicks(gatewayHost, "gw.example.test");
  // Seven characters, one short of the minimum. The save button is enabled by any draft, so the
  // length is judged on the click and not while typing.
  QTest::keyClicks(field, "short12");
  click("host-fixed-save");
  flush();
  EXPECT_FALSE(host.passwords.fixedConfigured());
  EXPECT_TRUE(error->isVisibleTo(view.get()));
  EXPECT_EQ(error->text(), "고정 비밀번호는 8자 이상이어야 합니다.");
  EXPECT_TRUE(text("kelo-window-message").isEmpty()) << "not the window's line, which every page shows";
  EXPECT_EQ(view->focusWidget(), field) << "the focus goes back to the field";
  EXPECT_EQ(field->text(), "short12");
  EXPECT_EQ(field->selectedText(), "short12") << "selected, so typing again replaces it";
  EXPECT_EQ(gatewayHost->text(), "gw.example.test");
  // Right under the field's row, inside the password section.
  const QRect fieldBox(field->mapTo(view.get(), QPoint(0, 0)), field->size());
  const QRect errorBox(error->mapTo(view.get(), QPoint(0, 0)), error->size());
  // The error must start no higher than the field's lower edge and less than 40 pixels below it,
  // which ties it to this field whatever the fonts do to the exact layout.
  EXPECT_GE(errorBox.top(), fieldBox.bottom());
  EXPECT_LT(errorBox.top() - fieldBox.bottom(), 40);
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-fixed-password-short.png");

  // Another page does not carry the settings page's error.
  actions->select(Page::connection);
  flush();
  EXPECT_FALSE(error->isVisibleTo(view.get()));
  EXPECT_TRUE(text("kelo-window-message").isEmpty());
  actions->select(Page::settings);
  flush();

  // Typing again answers the error; a long enough password is saved and the draft emptied.
  QTest::keyClicks(field, "short123-secret");
  // The notice goes as soon as the draft changes, before another save is tried, since it spoke of
  // the text that was there before.
  EXPECT_FALSE(error->isVisibleTo(view.get()));
  click("host-fixed-save");
  EXPECT_TRUE(host.passwords.fixedConfigured());
  EXPECT_TRUE(field->text().isEmpty()) << "the draft is emptied";
  EXPECT_FALSE(error->isVisibleTo(view.get()));
  EXPECT_EQ(text("host-fixed-state"), "고정 비밀번호가 설정되어 있습니다.");
  EXPECT_TRUE(named<QWidget>(*view, "host-fixed-clear")->isEnabled());
  // The fixed password belongs in the keychain and not among the ordinary settings, so the
  // defaults file must not contain it. The file is searched only if it exists.
  QFile file(QString::fromStdString(host.defaultsFile().string()));
  if (file.open(QIODevice::ReadOnly)) {
    EXPECT_FALSE(file.readAll().contains("short123-secret"));
  }

  click("host-fixed-clear");
  EXPECT_FALSE(host.passwords.fixedConfigured());
}

// The keychain answers a change of the fixed password later: the page says it waits, and then
// what came of it; the password itself counts at once either way.
TEST_F(DesktopConnectionViewUITest, FixedPasswordChangesShowTheKeychainWaitAndThenItsOutcome) {
  actions->select(Page::settings);
  flush();
  auto* pending = named<QLabel>(*view, "host-fixed-pending");
  EXPECT_FALSE(pending->isVisibleTo(view.get()));
  const QString refused = QString::fromUtf8(DesktopSettingsPage::keychainNotice);

  host.stalling->stall();
  QTest::keyClicks(named<QLineEdit>(*view, "host-fixed-password"), "long-secret-1");
  click("host-fixed-save");
  EXPECT_TRUE(pending->isVisibleTo(view.get()));
  EXPECT_EQ(pending->text(), QString::fromUtf8(DesktopSettingsPage::storingNotice));
  EXPECT_EQ(text("host-fixed-state"), "고정 비밀번호가 설정되어 있습니다.");
  EXPECT_TRUE(text("kelo-window-message").isEmpty());
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-fixed-password-pending.png");
  // The failure is set up while the keychain is still stalled, so it is the waiting add that meets
  // it once the keychain resumes.
  host.keychain->failNext(InMemoryKeychain::Operation::add, keychain_status::interactionNotAllowed);
  host.stalling->resume();
  ASSERT_TRUE(testing::pumpUntil([&] { return !pending->isVisibleTo(view.get()); }));
  EXPECT_EQ(text("host-fixed-error"), refused);
  EXPECT_TRUE(named<QLabel>(*view, "host-fixed-error")->isVisibleTo(view.get()));
  EXPECT_TRUE(text("kelo-window-message").isEmpty());
  // A refused store does not undo the change: the password keeps working until the application
  // ends, and the notice tells the user that it was not kept beyond that.
  EXPECT_TRUE(host.passwords.fixedConfigured()) << "kept for this run";

  // A later change that reaches the keychain takes the failure notice away.
  QTest::keyClicks(named<QLineEdit>(*view, "host-fixed-password"), "long-secret-2");
  click("host-fixed-save");
  ASSERT_TRUE(testing::pumpUntil([&] { return host.keychain->item(kHostPasswordItem()).has_value(); }));
  // The item can be in the keychain before the page has heard about it, so the notice is waited
  // for separately.
  ASSERT_TRUE(testing::pumpUntil([&] { return !pending->isVisibleTo(view.get()); }));
  EXPECT_FALSE(named<QLabel>(*view, "host-fixed-error")->isVisibleTo(view.get()));

  host.stalling->stall();
  click("host-fixed-clear");
  EXPECT_EQ(pending->text(), QString::fromUtf8(DesktopSettingsPage::removingNotice));
  // Checked while the keychain is still stalled: a removed password must stop counting at once and
  // not only after the stored item has been deleted.
  EXPECT_FALSE(host.passwords.fixedConfigured());
  host.stalling->resume();
  ASSERT_TRUE(testing::pumpUntil([&] { return !pending->isVisibleTo(view.get()); }));
  EXPECT_FALSE(host.keychain->item(kHostPasswordItem()));
  EXPECT_TRUE(text("kelo-window-message").isEmpty());
}

TEST_F(DesktopConnectionViewUITest, AFixedPasswordTypedInSettingsReachesNoExportLogOrSettingsFile) {
  // Created before the registration, so that anything logged from there on is captured as well.
  LogCapture journal;
  registered();
  actions->select(Page::settings);
  flush();
  const QString secret = QStringLiteral("long-Secret-42");
  QTest::keyClicks(named<QLineEdit>(*view, "host-fixed-password"), secret);
  click("host-fixed-save");
  ASSERT_TRUE(host.passwords.fixedConfigured());
  const auto psks = host.passwords.pskList();
  // One key comes from the one-time password and one from the fixed password. Both are searched
  // for below, because a leaked derived key would matter as much as the typed text.
  ASSERT_EQ(psks.size(), 2u);

  auto* diagnostics = view->settingsPage()->diagnosticsView();
  ASSERT_NE(diagnostics, nullptr);
  EXPECT_TRUE(view->settingsPage()->diagnosticsSection()->isAncestorOf(diagnostics));
  const auto path = host.temp / "export.json";
  // Takes the place of the file dialog, which would block the test waiting for a user.
  diagnostics->setLocationChooser(
      [&](QWidget*, const KeloDiagnosticDocument&) { return QString::fromStdString(path.string()); });
  testing::clickInView(*view, diagnostics->exportButton());
  testing::saveScreenshot(*view->pageArea()->widget(), "main-settings-exported.png");
  QFile exported(QString::fromStdString(path.string()));
  // The export must really have been written; otherwise a search that finds nothing in it would
  // prove nothing.
  ASSERT_TRUE(exported.open(QIODevice::ReadOnly)) << diagnostics->message().toStdString();
  QByteArray files = exported.readAll();
  QFile settings(QString::fromStdString(host.defaultsFile().string()));
  if (settings.open(QIODevice::ReadOnly)) files += settings.readAll();
  EXPECT_FALSE(files.contains(secret.toUtf8()));
  EXPECT_FALSE(journal.contains(secret.toStdString()));
  for (const auto& psk : psks) {
    EXPECT_FALSE(files.contains(QByteArray::fromStdString(psk)));
    EXPECT_FALSE(journal.contains(psk));
  }
}

TEST_F(DesktopConnectionViewUITest, DiagnosticsCommandScrollsToItsSection) {
  // Made low enough that the page cannot show everything at once; without something to scroll, the
  // bar would stay at 0.
  view->resize(1000, 520);
  bool opened = false;
  actions->perform(MacDesktopActions::Action::showDiagnostics, [&](const QString&) { opened = true; }, [] {}, [] {});
  ASSERT_EQ(actions->page(), Page::settings);
  auto* section = named<QGroupBox>(*view, "connection-diagnostics");
  auto* bar = view->pageArea()->verticalScrollBar();
  ASSERT_TRUE(testing::pumpUntil([&] { return bar->value() > 0; }));
  // A vertical offset of 0 in the viewport means that the section's top edge is exactly at the top
  // of the visible area, not merely somewhere in view.
  EXPECT_EQ(section->mapTo(view->pageArea()->viewport(), QPoint(0, 0)).y(), 0);
}

// The device identity and the host passwords share one keychain path: a save while the identity
// is still being read waits for it, instead of finding the keychain busy and reporting a failure.
// A model whose identity is read through the host's stalling keychain, its engines kept in `engines`.
ViewerSessionModel::Dependencies stallingIdentityModel(testing::TestHostPasswords& host, const KeychainItemKey& item,
                                                       std::vector<std::shared_ptr<FakeEngine>>& engines) {
  // The returned dependencies keep references to the host's objects and to the engine list, so a
  // caller must declare both before the model that receives them.
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<UserKeychainDeviceIdentityStore>(
      item.service, item.account, host.stalling, ExistingIdentityKeychainAPI{},
      UserKeychainDeviceIdentityStore::Environment{
          .arguments = {}, .defaults = &host.defaults, .execution = &host.execution});
  dependencies.engines = [&engines](KeloEngineFacade::Setup setup) {
    engines.push_back(std::make_shared<FakeEngine>(std::move(setup)));
    return engines.back();
  };
  dependencies.timers =
      std::make_unique<testing::ManualModelTimers>(std::make_shared<testing::ManualModelTimers::Shared>());
  // The model uses the same worker as the host passwords. That sharing is what lines up an
  // identity read and a password save one behind the other.
  dependencies.keychain = &host.worker;
  return dependencies;
}

TEST(DesktopConnectionViewKeychain, ASaveDuringIdentityLoadingWaitsForItInsteadOfFailing) {
  testing::qtTestApplication();
  testing::TestHostPasswords host;
  // The passwords read their own item at the start. Waiting for that to end makes sure the stall
  // below catches the identity read and not this one.
  ASSERT_TRUE(testing::pumpUntil([&] { return !host.passwords.fixedLoading(); }));
  const KeychainItemKey identityItem{"velmora.test.identity", "default"};
  std::vector<std::shared_ptr<FakeEngine>> engines;
  ViewerSessionModel model(stallingIdentityModel(host, identityItem, engines));
  MacDesktopActions actions(&model, Page::settings);
  DesktopConnectionView view(model, actions, host.passwords);
  view.show();

  host.stalling->stall();
  model.registration().registerGateway("127.0.0.1", 9000);
  ASSERT_TRUE(model.registration().state().identityLoading);
  // Waits until the identity read really holds the keychain. Saving earlier could put the password
  // ahead of it, and the case under test would not arise.
  ASSERT_TRUE(host.stalling->waitUntilStalled());
  QTest::keyClicks(named<QLineEdit>(view, "host-fixed-password"), "long-secret-1");
  testing::clickInView(view, named(view, "host-fixed-save"));
  auto* pending = named<QLabel>(view, "host-fixed-pending");
  EXPECT_TRUE(pending->isVisibleTo(&view));

  host.stalling->resume();
  // Two independent results are awaited: the save has been answered, and the identity has been
  // read far enough for an engine to be made.
  ASSERT_TRUE(testing::pumpUntil([&] { return !pending->isVisibleTo(&view) && !engines.empty(); }));
  EXPECT_TRUE(named<QLabel>(view, "kelo-window-message")->text().isEmpty())
      << named<QLabel>(view, "kelo-window-message")->text().toStdString();
  EXPECT_TRUE(model.registration().state().error.isEmpty()) << model.registration().state().error.toStdString();
  // Both items must be present at the end, so neither request was dropped in favour of the other.
  EXPECT_TRUE(host.keychain->item(identityItem));
  EXPECT_TRUE(host.keychain->item(kHostPasswordItem()));
  bool done = false;
  model.registration().shutdown(1.0, [&](bool) { done = true; });
  testing::pumpUntil([&] { return done; });
}

// The Secret Service is never asked to prompt: while the identity is read, the connect page says
// the login keyring is being read and must be unlocked, not that a system dialog waits somewhere.
TEST(DesktopConnectionViewKeychain, TheRegistrationWaitSaysTheLoginKeyringIsReadAndMustBeUnlocked) {
  testing::qtTestApplication();
  testing::TestHostPasswords host;
  ASSERT_TRUE(testing::pumpUntil([&] { return !host.passwords.fixedLoading(); }));
  std::vector<std::shared_ptr<FakeEngine>> engines;
  ViewerSessionModel model(stallingIdentityModel(host, {"velmora.test.identity", "default"}, engines));
  MacDesktopActions actions(&model, Page::connection);
  DesktopConnectionView view(model, actions, host.passwords);
  view.show();
  auto* wait = named<QWidget>(view, "identity-registration-wait");
  // Texts are joined with a bar that the expected sentences do not contain, so an exact match also
  // proves that just one label in the wait box has any text.
  const auto waitText = [&] {
    QStringList texts;
    for (auto* label : wait->findChildren<QLabel*>())
      if (!label->text().isEmpty()) texts << label->text();
    return texts.join(QLatin1Char('|'));
  };
  EXPECT_FALSE(wait->isVisibleTo(&view));

  host.stalling->stall();
  model.registration().registerGateway("127.0.0.1", 9000);
  ASSERT_TRUE(host.stalling->waitUntilStalled());
  ASSERT_TRUE(testing::pumpUntil([&] { return wait->isVisibleTo(&view); }));
  EXPECT_EQ(waitText(), "키링 확인 대기 · 로그인 키링을 읽는 중이며 잠금이 해제되어 있어야 합니다");
  auto* footer = named<QLabel>(view, "kelo-footer-status");
  EXPECT_EQ(footer->text(), "기존 장치 식별자 확인 중 · 키링 응답 대기");
  // A label narrower than its size hint would cut its text off. The new width is only set when the
  // layout runs again, hence the wait.
  EXPECT_TRUE(testing::pumpUntil([&] { return footer->width() >= footer->sizeHint().width(); })) << "the footer clips";
  testing::saveScreenshot(view, "main-connect-keyring-wait.png");

  auto* cancel = wait->findChild<QAbstractButton*>();
  ASSERT_NE(cancel, nullptr);
  testing::clickInView(view, cancel);
  // Cancelling cannot interrupt the read, which is still stalled. The request is only marked as
  // cancelled, and the box stays up with another text until the keychain answers.
  ASSERT_TRUE(testing::pumpUntil([&] { return model.registration().state().identityRequestCancelled; }));
  EXPECT_TRUE(testing::pumpUntil([&] { return waitText() == "취소한 키링 요청의 응답을 기다리는 중"; }))
      << waitText().toStdString();
  // There is nothing further to cancel, so a second press must not be possible.
  EXPECT_FALSE(cancel->isEnabled());
  EXPECT_EQ(footer->text(), "서버 미연결 · 취소한 키링 요청 종료 대기");
  EXPECT_TRUE(testing::pumpUntil([&] { return footer->width() >= footer->sizeHint().width(); })) << "the footer clips";
  testing::saveScreenshot(view, "main-connect-keyring-wait-cancelled.png");

  host.stalling->resume();
  ASSERT_TRUE(testing::pumpUntil([&] { return !model.registration().state().identityLoading; }));
  EXPECT_FALSE(wait->isVisibleTo(&view));
  EXPECT_TRUE(engines.empty()) << "a cancelled read registers nothing";
  bool done = false;
  model.registration().shutdown(1.0, [&](bool) { done = true; });
  testing::pumpUntil([&] { return done; });
}

// The same press of the start button as in the fixture's tests, but inside the whole application
// and without a connect handler set by the test, so the request has to travel through the shared
// launcher until the viewer window is shown.
TEST(DesktopConnectionViewInApplication, StartButtonLaunchesTheViewerWithoutAPassword) {
  testing::qtTestApplication();
  auto time = std::make_shared<testing::ManualModelTimers::Shared>();
  std::vector<std::shared_ptr<FakeEngine>> engines;
  testing::TestHostPasswords host;
  KeloMacApp::Options options;
  options.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
  // The factory refers to the local engine list, which is declared before the application and
  // therefore outlives it.
  options.engines = [&](KeloEngineFacade::Setup setup) {
    engines.push_back(std::make_shared<FakeEngine>(std::move(setup)));
    return engines.back();
  };
  options.timers = std::make_unique<testing::ManualModelTimers>(time);
  options.launch.defaultGatewayHost = "127.0.0.1";
  options.launch.autoRegister = true;
  options.hostPasswords = &host.passwords;
  options.tray = false;
  KeloMacApp app(std::move(options));
  app.showMainWindow();
  // Nothing here calls registerGateway: with autoRegister set, bringing up the application and its
  // main window has to lead to an engine by itself.
  ASSERT_TRUE(testing::pumpUntil([&] { return !engines.empty(); }));
  engines.back()->report(KeloDirectViewerState::ready("123456789"));
  ASSERT_TRUE(testing::pumpUntil([&] { return app.model().registration().state().gatewayReady; }));
  auto* view = qobject_cast<DesktopConnectionView*>(app.windows().existing(KeloWindowCoordinator::mainWindowID));
  ASSERT_NE(view, nullptr);
  view->state().setRoute("D");
  auto* field = named<QLineEdit>(*view, "kelo-peer-target");
  QTest::keyClicks(field, "987 654 321");
  testing::clickInView(*view, named(*view, "kelo-peer-connect-start"));
  // MacConnectLaunch is one object for the whole process, so the request is compared field by
  // field to make sure it is the one just launched and not one left by an earlier test.
  const auto& request = MacConnectLaunch::shared().request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "987 654 321");
  EXPECT_EQ(request->asAlias, false);
  EXPECT_EQ(request->policy, SessionRoutePolicy::direct);
  EXPECT_TRUE(testing::pumpUntil([&] { return app.windows().isShown(KeloWindowCoordinator::viewerWindowID); }))
      << app.model().registration().state().error.toStdString();
  bool done = false;
  app.model().registration().shutdown(1.0, [&](bool) { done = true; });
  testing::pumpUntil([&] { return done; });
}

}  // namespace
}  // namespace velmora
