// The application as a host, its engine made the way the application makes it (from the
// installation settings, not a test's configuration): a viewer that asks for route R is served
// through the line relay the settings name, where a host without one refused it as an
// unsupported transport.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Case = KeloDirectViewerState::Case;

// Runs a gateway, a fake line relay and the host application on loopback, then connects a bare
// viewer session to that host in relay mode. The fixture brings up gateway and relay first because
// startHost needs both ports; the viewer comes last and shares the test's process and event loop
// with the host. Reaching the streaming state shows that the route works, and the relay's join
// list shows that the two sides met in one room.
constexpr auto kLimit = 30s;

class RelayedHostingEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    // An assertion or skip in the base SetUp returns only from that function, so its outcome is
    // tested here before anything is built.
    if (IsSkipped() || HasFatalFailure()) return;
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    gateway_ = std::make_unique<testing::TestGateway>(testing::registryOptions());
    testing::FakeRelay::Options options;
    options.protocol = testing::FakeRelay::Protocol::keloAll;
    relay_ = std::make_unique<testing::FakeRelay>(options);
  }

  void TearDown() override {
    // The viewer is null when the test was skipped or stopped before startViewer.
    if (viewer_) {
      EXPECT_TRUE(testing::quiesce(*viewer_));
    }
    testing::shutDownApps({&host_});
    // The shared store outlives this fixture, so the entry for the fixed session number is removed
    // by hand.
    SessionE2EStore::shared().forget(kSession, true);
  }

  // The application with the real engine over `installation`, hosting this test's display.
  void startHost(const InstallationSettings& installation) {
    KeloMacApp::Options options;
    options.identities = std::make_shared<testing::FixedIdentityStore>(testing::testIdentity());
    options.environment.installation = installation;
    // The settings supply the relay's address and this last field its port, so both are needed to
    // land on the fake relay.
    options.environment.hosting = KeloEngineFacade::Environment::Hosting{
        {}, [] { return true; }, [] { return std::optional<std::string>(); }, {}, relay_->port()};
    options.launch.defaultGatewayHost = "127.0.0.1";
    options.launch.defaultGatewayPort = gateway_->port();
    options.launch.autoRegister = true;
    options.hostPasswords = &hostPasswords_->passwords;
    options.tray = false;
    host_ = std::make_unique<KeloMacApp>(std::move(options));
    host_->showMainWindow();
    // A failed ASSERT leaves only startHost, which is why the test checks HasFatalFailure after
    // the call.
    ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().registration().state().gatewayReady; }, kLimit))
        << host_->model().registration().state().status.toStdString();
  }

  void startViewer() {
    auto config = testing::engineConfiguration("apple-e2e-relayed-viewer", recorder_, 'e');
    // The viewer uses a key store of its own, apart from the process-wide one that TearDown
    // clears.
    config.e2e = &viewerKeys_;
    viewer_ = KeloDirectViewerSession::make(std::move(config));
    ASSERT_TRUE(viewer_->startGateway("127.0.0.1", gateway_->port()));
    ASSERT_TRUE(viewerSees([](const KeloDirectViewerState& s) { return s.kind == Case::ready; }));
  }

  // Polls the recorder with a zero wait while the event loop is pumped; a blocking wait here would
  // stop the host, which runs in the same process.
  bool viewerSees(const testing::EngineRecorder::Match& match, std::chrono::milliseconds limit = kLimit) {
    return testing::pumpUntil([&] { return recorder_->waitFor(match, 0ms).has_value(); }, limit);
  }

  static constexpr std::uint32_t kSession = 7411;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<testing::FakeRelay> relay_;
  std::unique_ptr<KeloMacApp> host_;
  std::shared_ptr<testing::EngineRecorder> recorder_ = std::make_shared<testing::EngineRecorder>();
  // Declared before viewer_, which is given a pointer to it, so it is destroyed after.
  SessionE2EStore viewerKeys_;
  std::shared_ptr<KeloDirectViewerSession> viewer_;
};

TEST_F(RelayedHostingEndToEndTest, AViewerOnRouteRStreamsThroughTheInstallationsLineRelay) {
  InstallationSettings installation;
  installation.lineRelayHost = "127.0.0.1";
  startHost(installation);
  ASSERT_FALSE(HasFatalFailure());
  startViewer();
  ASSERT_FALSE(HasFatalFailure());
  // The one-time password is passed to connect below, so it must exist first.
  ASSERT_TRUE(testing::pumpUntil([&] { return !hostPasswords_->passwords.oneTime().empty(); }, kLimit));

  const std::string code = host_->model().registration().state().accessCode.toStdString();
  viewer_->connect(code, hostPasswords_->passwords.oneTime(), kSession, std::nullopt, SessionRouteMode::relay, false,
                   *UUID::random(), std::nullopt, [](std::error_code) {});
  EXPECT_TRUE(viewerSees([](const KeloDirectViewerState& s) { return s.kind == Case::streaming; }))
      << recorder_->trace();
  // The host registered the session's room on the relay and the viewer joined it there.
  ASSERT_TRUE(relay_->waitForJoins(2));
  // Two joins have been waited for, so both indexes exist; the host is expected first.
  const auto joins = relay_->joins();
  EXPECT_EQ(joins[0].role, "host");
  EXPECT_EQ(joins[1].role, "viewer");
  EXPECT_EQ(joins[0].room, joins[1].room);
}

}  // namespace
}  // namespace velmora
