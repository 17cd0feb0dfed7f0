// The application model's display switch on its real engine: this application hosts a private X
// display with two RandR monitors through a second engine, and the model's viewer selects the
// second monitor.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "Engine/SessionEngineTestSupport.hpp"
#include "KeloAppleModels/EngineModelFixture.hpp"
#include "KeloMacCore/Host/KeloIncomingHostOptions.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "Support/TestGateway.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Case = KeloDirectViewerState::Case;

constexpr const char* kApprovalPassword = "velmora-displays-approval";
constexpr std::uint32_t kMain = 0x00FFFF;
constexpr std::uint32_t kSide = 0xFF00FF;

// The local user's prompt on the host, once it shows.
struct Prompts {
  std::mutex lock;
  std::optional<UUID> shown;

  std::optional<UUID> current() {
    std::lock_guard guard(lock);
    return shown;
  }
};

TEST(OutgoingViewerOnTheEngine, SelectingTheSecondMonitorSwitchesTheHostsStream) {
  std::string error;
  auto display = testing::XvfbServer::start(&error);
  ASSERT_NE(display, nullptr) << error;
  auto painter = testing::X11TestClient::connect(display->display());
  ASSERT_NE(painter, nullptr);
  // The screen's own monitor is the main display; a second monitor lies over its top right.
  ASSERT_TRUE(painter->defineMonitor("velmora-side", 1280, 0, 640, 480, false));
  painter->fill(0, 0, 1920, 1080, kMain);
  painter->fill(1280, 0, 640, 480, kSide);

  testing::TestGateway gateway(testing::registryOptions());

  // This application as the host of that display.
  auto hostStates = std::make_shared<testing::EngineRecorder>();
  auto prompts = std::make_shared<Prompts>();
  auto hostConfig = testing::engineConfiguration("displays-host", hostStates, 'h');
  hostConfig.callbacks.onIncomingState = [prompts](const KeloIncomingState& state) {
    if (auto prompt = state.prompt()) {
      std::lock_guard guard(prompts->lock);
      prompts->shown = prompt->id;
    }
  };
  MacIncomingScreenResource::Options screen;
  screen.display = display->display();
  screen.listenAddress = "127.0.0.1";
  hostConfig.incomingHost = KeloIncomingHostOptions{KeloIncomingPolicy{}, MacIncomingScreenResource::prepareHook(screen),
                                                    MacIncomingScreenResource::preparePunchHook(screen)};
  hostConfig.defaultApprovalPassword = kApprovalPassword;
  auto host = KeloDirectViewerSession::make(std::move(hostConfig));
  ASSERT_TRUE(host->startGateway("127.0.0.1", gateway.port()));
  const auto registered = hostStates->waitFor(Case::ready);
  ASSERT_TRUE(registered) << hostStates->trace();

  {
    testing::EngineModel m(gateway.port(), [](KeloDirectViewerSession::Configuration& c) {
      c.defaultApprovalPassword = kApprovalPassword;
    });
    ASSERT_TRUE(m.ready()) << m.model->registration().state().status.toStdString();
    m.viewer().connect(registered->text, "", std::nullopt, SessionRouteMode::direct, false);
    ASSERT_TRUE(m.viewer().state().visible) << m.model->registration().state().error.toStdString();
    ASSERT_TRUE(testing::pumpUntil([&] { return prompts->current().has_value(); }, 20s)) << hostStates->trace();
    host->approveIncoming(*prompts->current(), true, std::nullopt, std::nullopt);

    const auto& state = m.viewer().state();
    ASSERT_TRUE(testing::pumpUntil([&] { return state.hasFrame && state.remoteDisplayCount == 2; }, 30s))
        << m.model->registration().state().status.toStdString();
    EXPECT_EQ(state.remoteDisplayIndex, 0);
    EXPECT_EQ(state.displayMessage, "모니터 1/2");
    EXPECT_EQ(state.captureSize, QSize(1920, 1080));

    // This application sends no audio as a host: the viewer cannot switch it on.
    EXPECT_FALSE(m.viewer().setAudioEnabled(true));
    EXPECT_TRUE(state.audio.bound);
    EXPECT_FALSE(state.audio.permitted);
    EXPECT_FALSE(state.audio.enabled);

    m.viewer().selectDisplay(1);
    EXPECT_EQ(state.displayMessage, "모니터 2 전환 요청 중…");
    ASSERT_TRUE(testing::pumpUntil([&] { return state.remoteDisplayIndex == 1; }, 20s)) << "the host never switched";
    EXPECT_EQ(state.displayMessage, "모니터 2/2");
    EXPECT_EQ(state.remoteDisplayCount, 2);
    EXPECT_EQ(state.captureSize, QSize(640, 480));
    // The pictures now show the second monitor alone.
    std::optional<std::uint32_t> seen;
    EXPECT_TRUE(testing::pumpUntil(
        [&] {
          const auto& frame = m.viewer().videoFeed().frame();
          if (!frame || frame->pixelBuffer.width() * 3 != frame->pixelBuffer.height() * 4) return false;
          seen = testing::centreColour(*frame);
          return seen && testing::near(*seen, kSide);
        },
        20s))
        << std::hex << seen.value_or(0);
    m.viewer().refreshAudio();
    EXPECT_EQ(state.audio.decodedFrames, 0u);
  }
  EXPECT_TRUE(testing::quiesce(*host));
}

}  // namespace
}  // namespace velmora
