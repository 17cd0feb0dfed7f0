#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "Input/InputMessages.hpp"
#include "KeloMacCore/Input/MacApprovedInputBridge.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"
#include "Support/X11TestFixture.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;
using Kind = X11RecordedEvent::Kind;

constexpr std::uint32_t kSession = 4242;

// A real bridge posting into a private X server, with a recording window over the whole screen and
// a second monitor defined at an offset, which the stream captures.
class MacApprovedInputBridgeX11Test : public X11TestFixture {
 protected:
  void SetUp() override {
    X11TestFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(client_->defineMonitor("velmora-side", 1200, 100, 640, 480, false));
    ASSERT_TRUE(client_->openRecordingWindow(0, 0, 1920, 1080));
    auto connection = X11Connection::open(server_->display());
    ASSERT_TRUE(connection);
    auto monitors = (*connection)->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_EQ(monitors->size(), 2u);
    context_ = MacInputStreamContext{1, (*monitors)[1].id, 640, 480};
  }

  MacHostPermit permit(bool inputRequested = true) {
    return MacHostPermit{[this] { return valid_.load(); }, nullptr, inputRequested, false, kSession};
  }

  MacApprovedInputBridge::Options options() {
    MacApprovedInputBridge::Options o;
    o.clock = &clock_;
    return o;
  }

  std::shared_ptr<MacApprovedInputBridge> makeBridge() {
    auto bridge = MacApprovedInputBridge::system(
        permit(),
        [this](bool incomplete) {
          std::lock_guard lock(mutex_);
          disabled_.push_back(incomplete);
          changed_.notify_all();
        },
        server_->display(), options());
    EXPECT_TRUE(bridge);
    if (!bridge) return nullptr;
    (*bridge)->configure(context_);
    return *bridge;
  }

  void send(MacApprovedInputBridge& bridge, std::initializer_list<PSCTCPMessage> messages) {
    for (const auto& message : messages) {
      clock_.advance(2ms);
      bridge.receive(message, context_);
    }
    bridge.queue().sync([] {});
  }

  bool waitDisabled() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !disabled_.empty(); });
  }

  int count(Kind kind, std::uint32_t detail) const {
    int n = 0;
    for (const auto& event : client_->events()) n += event.kind == kind && event.detail == detail;
    return n;
  }

  MacInputStreamContext context_;
  ManualClock clock_;
  std::atomic<bool> valid_ = true;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> disabled_;
  std::uint32_t sequence_ = 0;
  std::uint32_t next() { return ++sequence_; }
};

TEST_F(MacApprovedInputBridgeX11Test, PointerButtonsAndWheelLandOnTheCapturedDisplay) {
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  send(*bridge, {moveMessage(10, 20, next())});
  EXPECT_EQ(client_->pointer().x, 1210);
  EXPECT_EQ(client_->pointer().y, 120);

  send(*bridge, {buttonMessage(1, true, 30, 40, next()), buttonMessage(1, false, 30, 40, next()),
                 wheelMessage(0, 240, next())});
  ASSERT_TRUE(client_->waitUntil([&] { return count(Kind::buttonRelease, 4) == 2; }));
  EXPECT_EQ(count(Kind::buttonPress, 1), 1);
  EXPECT_EQ(count(Kind::buttonRelease, 1), 1);
  EXPECT_EQ(count(Kind::buttonPress, 4), 2);
  for (const auto& event : client_->events()) {
    if (event.kind == Kind::buttonPress) {
      EXPECT_EQ(std::pair(event.x, event.y), std::pair(1230, 140));
    }
  }
}

TEST_F(MacApprovedInputBridgeX11Test, KeysAndComposedTextArriveInTheFocusedWindow) {
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  send(*bridge, {keyMessage(4, true, 0x0001, next()), keyMessage(4, false, 0x0001, next()),
                 keyMessage(225, false, 0, next()), textMessage("é한", next())});
  ASSERT_TRUE(client_->waitUntil([&] { return client_->typedText() == "Aé한"; })) << client_->typedText();
  EXPECT_EQ(client_->keysDown(), 0);
}

TEST_F(MacApprovedInputBridgeX11Test, ClosingLeavesNothingHeld) {
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  send(*bridge, {keyMessage(225, true, 0x0001, next()), keyMessage(4, true, 0x0001, next()),
                 buttonMessage(1, true, 5, 5, next()), moveMessage(50, 50, next())});
  EXPECT_GT(client_->keysDown(), 0);
  EXPECT_EQ(client_->buttonsDown(), 1);
  bridge->disable();
  ASSERT_TRUE(waitDisabled());
  EXPECT_EQ(disabled_, std::vector<bool>{false});
  EXPECT_EQ(client_->keysDown(), 0);
  EXPECT_EQ(client_->buttonsDown(), 0);
  // Nothing passes a closed bridge.
  send(*bridge, {moveMessage(600, 400, next())});
  EXPECT_EQ(client_->pointer().x, 1250);
}

TEST_F(MacApprovedInputBridgeX11Test, RevokedPermitStopsInputAndReleasesKeys) {
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  send(*bridge, {keyMessage(4, true, 0, next())});
  valid_ = false;  // the watchdog notices within its period
  ASSERT_TRUE(waitDisabled());
  EXPECT_EQ(client_->keysDown(), 0);
}

TEST_F(MacApprovedInputBridgeX11Test, SessionWithoutTheInputRightMovesNothing) {
  const auto before = client_->pointer();
  auto refused = MacApprovedInputBridge::system(permit(false), [](bool) {}, server_->display());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), MacApprovedInputBridge::Error{KeloIncomingFailure::permissionDenied});
  valid_ = false;
  EXPECT_FALSE(MacApprovedInputBridge::system(permit(true), [](bool) {}, server_->display()));
  EXPECT_EQ(client_->pointer().x, before.x);
  EXPECT_EQ(client_->pointer().y, before.y);
}

}  // namespace
}  // namespace velmora
