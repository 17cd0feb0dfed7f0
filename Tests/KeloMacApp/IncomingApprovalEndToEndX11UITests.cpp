// A request from a real viewer engine, through the test gateway on loopback, to the application
// hosting its own X display with its main window closed: the approval window opens by itself and
// shows the verification code the viewer computed; approving starts the session and its box,
// refusing answers "rejected" on the viewer, and a request nobody answers times out.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>

#include <memory>
#include <string>
#include <vector>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/KeloWindowCoordinator.hpp"
#include "KeloMacApp/WinIncomingApprovalView.hpp"
#include "KeloMacApp/WinIncomingSessionBox.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Case = KeloDirectViewerState::Case;

constexpr const char* kApprovalPassword = "velmora-default-approval";
constexpr auto kLimit = 30s;

class IncomingApprovalEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();  // on the test's own Qt application
    gateway_ = std::make_unique<testing::TestGateway>(testing::registryOptions());
  }

  // The host: the application on this test's display, its windows timed by the test's clock.
  void startHost(DispatchDuration approvalPeriod = 30s) {
    KeloMacApp::Options options;
    options.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    options.engines = makeDirectEngineFactory([this, approvalPeriod](KeloDirectViewerSession::Configuration& c) {
      c.defaultApprovalPassword = kApprovalPassword;
      c.timing.incomingApproval = approvalPeriod;
      testing::hostDisplay(c, testing::qtTestDisplay(), *hostPasswords_);
    });
    options.launch.defaultGatewayHost = "127.0.0.1";
    options.launch.defaultGatewayPort = gateway_->port();
    options.launch.autoRegister = true;
    options.hostPasswords = &hostPasswords_->passwords;
    options.tray = false;
    // The windows read the time as `sinceRequest` after the model first saw the request.
    options.incomingClock.now = [this] {
      const QDateTime started = host_ ? host_->model().incoming().state().startedAt : QDateTime();
      return started.isValid() ? started.addMSecs(sinceRequest_.count()) : QDateTime::currentDateTime();
    };
    host_ = std::make_unique<KeloMacApp>(std::move(options));
    QObject::connect(&host_->windows(), &KeloWindowCoordinator::windowOpened,
                     [this](const QString& id) { opened_.push_back(id); });

    // Registered through the main window, which the user then closes.
    host_->showMainWindow();
    ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().registration().state().gatewayReady; }, kLimit))
        << host_->model().registration().state().status.toStdString();
    host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::mainWindowID))->close();
    ASSERT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::mainWindowID); }));
  }

  // The viewer: a session engine of its own with its own key store, registered at the same gateway.
  void startViewer() {
    auto config = testing::engineConfiguration("apple-e2e-incoming-viewer", recorder_, 'c');
    config.defaultApprovalPassword = kApprovalPassword;
    config.e2e = &viewerKeys_;
    viewer_ = KeloDirectViewerSession::make(std::move(config));
    ASSERT_TRUE(viewer_->startGateway("127.0.0.1", gateway_->port()));
    ASSERT_TRUE(viewerSees([](const KeloDirectViewerState& s) { return s.kind == Case::ready; }));
  }

  // Asks to view the host without a password, so that its user decides.
  void request() {
    const std::string host = host_->model().registration().state().accessCode.toStdString();
    viewer_->connect(host, "", kSession, std::nullopt, SessionRouteMode::direct, false, *UUID::random(), std::nullopt,
                     [](std::error_code) {});
    ASSERT_TRUE(testing::pumpUntil([&] { return shown(KeloWindowCoordinator::approvalWindowID); }, kLimit))
        << recorder_->trace();
  }

  void TearDown() override {
    if (viewer_) {
      EXPECT_TRUE(testing::quiesce(*viewer_));
    }
    testing::shutDownApps({&host_});
    SessionE2EStore::shared().forget(kSession, true);
  }

  bool shown(const char* id) { return host_->windows().isShown(QString::fromLatin1(id)); }
  WinIncomingApprovalView& approval() {
    return *qobject_cast<WinIncomingApprovalView*>(
        host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID)));
  }
  QString label(QWidget& window, const char* name) {
    auto* found = window.findChild<QLabel*>(QString::fromLatin1(name));
    return found ? found->text() : QStringLiteral("(no %1)").arg(QString::fromLatin1(name));
  }
  // Keeps the host's event loop running while the viewer engine works on its own queues.
  bool viewerSees(const testing::EngineRecorder::Match& match, std::chrono::milliseconds limit = kLimit) {
    return testing::pumpUntil([&] { return recorder_->waitFor(match, 0ms).has_value(); }, limit);
  }
  bool viewerFailedWith(const std::string& reason) {
    return viewerSees([&](const KeloDirectViewerState& s) {
      return s.kind == Case::failed && s.text.find(reason) != std::string::npos;
    });
  }

  static constexpr std::uint32_t kSession = 7301;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<KeloMacApp> host_;
  std::chrono::milliseconds sinceRequest_{400};
  std::vector<QString> opened_;
  std::shared_ptr<testing::EngineRecorder> recorder_ = std::make_shared<testing::EngineRecorder>();
  SessionE2EStore viewerKeys_;
  std::shared_ptr<KeloDirectViewerSession> viewer_;
};

TEST_F(IncomingApprovalEndToEndTest, ApprovingStartsTheSessionAndItsBoxWithTheCodeTheViewerComputed) {
  startHost();
  startViewer();
  request();
  WinIncomingApprovalView& window = approval();
  EXPECT_FALSE(shown(KeloWindowCoordinator::mainWindowID));
  EXPECT_EQ(label(window, "incoming-countdown"), "남은 승인 시간 29초");
  const QString shownCode = label(window, "incoming-security-code");
  EXPECT_EQ(shownCode.size(), 6) << shownCode.toStdString();
  testing::saveScreenshot(window, "e2e-incoming-approval.png");

  QTest::mouseClick(window.findChild<QAbstractButton*>(QStringLiteral("incoming-approve")), Qt::LeftButton);
  ASSERT_TRUE(testing::pumpUntil([&] { return shown(KeloWindowCoordinator::sessionWindowID); }, kLimit));
  EXPECT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::approvalWindowID); }))
      << "nothing is pending any more";
  ASSERT_TRUE(viewerSees([](const KeloDirectViewerState& s) { return s.kind == Case::streaming; }))
      << recorder_->trace();

  // Both ends derived the same code from the session's keys; the host showed it before deciding.
  EXPECT_EQ(shownCode.toStdString(), viewerKeys_.verificationCode(kSession, false));
  auto& box = *host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::sessionWindowID));
  EXPECT_EQ(label(box, "incoming-session-title"), "원격 연결 1건");
  EXPECT_EQ(label(box, "incoming-session-code"), shownCode);
  testing::saveScreenshot(box, "e2e-incoming-session.png");
  EXPECT_FALSE(shown(KeloWindowCoordinator::mainWindowID));

  // The viewer leaves: the box says so and closes by itself.
  viewer_->stopViewer();
  ASSERT_TRUE(testing::pumpUntil([&] { return !host_->model().incoming().sessionActive(); }, kLimit));
  EXPECT_EQ(label(box, "incoming-session-title"), "연결 종료");
  EXPECT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::sessionWindowID); }, 10s));
}

TEST_F(IncomingApprovalEndToEndTest, RefusingAnswersRejectedOnTheViewer) {
  startHost();
  startViewer();
  request();
  QTest::mouseClick(approval().findChild<QAbstractButton*>(QStringLiteral("incoming-reject")), Qt::LeftButton);
  EXPECT_TRUE(viewerFailedWith("rejected")) << recorder_->trace();
  EXPECT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::approvalWindowID); }));
  EXPECT_FALSE(shown(KeloWindowCoordinator::sessionWindowID)) << "no session ran";
  EXPECT_EQ(host_->model().incoming().state().message, "요청을 거절했습니다.");
}

TEST_F(IncomingApprovalEndToEndTest, ARequestNobodyAnswersTimesOut) {
  // The host's approval period, shortened; the window's own countdown runs on the test's clock.
  startHost(3s);
  // Read as soon as the window is up, whatever the host does next.
  QString atStart, atEnd;
  QObject::connect(&host_->model().incoming(), &IncomingRequestModel::changed, [&] {
    auto* window = host_->windows().existing(QString::fromLatin1(KeloWindowCoordinator::approvalWindowID));
    if (!atStart.isEmpty() || !window || !host_->model().incoming().state().startedAt.isValid()) return;
    approval().tick();
    atStart = label(approval(), "incoming-countdown");
    sinceRequest_ = 29'600ms;
    approval().tick();
    atEnd = label(approval(), "incoming-countdown");
    testing::saveScreenshot(approval(), "e2e-incoming-approval-ending.png");
  });
  startViewer();
  request();
  EXPECT_EQ(atStart, "남은 승인 시간 29초");
  EXPECT_EQ(atEnd, "남은 승인 시간 0초");

  EXPECT_TRUE(viewerFailedWith("approval_timeout")) << recorder_->trace();
  EXPECT_TRUE(testing::pumpUntil([&] { return !shown(KeloWindowCoordinator::approvalWindowID); }));
  EXPECT_EQ(host_->model().incoming().state().message, "승인 대기 시간이 지나 요청을 종료했습니다.");
  EXPECT_FALSE(shown(KeloWindowCoordinator::sessionWindowID));
}

}  // namespace
}  // namespace velmora
