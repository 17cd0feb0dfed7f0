#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "Input/InputMessages.hpp"
#include "KeloMacCore/Input/MacApprovedInputBridge.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"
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

  // The session under test: valid while valid_ holds, granting input while granted_ holds too.
  MacHostPermit permit(bool inputRequested = true) {
    return MacHostPermit{[this] { return valid_.load(); },
                         [this](const std::function<bool()>& body) { return valid_ && granted_ && body(); },
                         inputRequested, kSession};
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

  // Another session whose input is granted throughout.
  std::shared_ptr<MacApprovedInputBridge> otherSessionBridge() {
    auto bridge = MacApprovedInputBridge::system(MacHostPermit{[] { return true; }, nullptr, true, kSession + 1},
                                                 [](bool) {}, server_->display(), options());
    EXPECT_TRUE(bridge);
    if (!bridge) return nullptr;
    (*bridge)->configure(context_);
    return *bridge;
  }

  // Returns once the bridge has handled the messages; every post is a checked request, so the
  // server has processed whatever was posted.
  void send(MacApprovedInputBridge& bridge, std::initializer_list<PSCTCPMessage> messages) {
    for (const auto& message : messages) {
      clock_.advance(2ms);
      bridge.receive(message, context_);
    }
    EXPECT_TRUE(drained(bridge.queue()));
  }

  // Types "b" through another session and waits until the window has it: input posted before it
  // has reached the window by then.
  void typeMarker() {
    auto other = otherSessionBridge();
    ASSERT_TRUE(other);
    send(*other, {keyMessage(5, true, 0, next()), keyMessage(5, false, 0, next())});
    ASSERT_TRUE(client_->waitUntil([&] { return client_->typedText().find('b') != std::string::npos; }))
        << client_->typedText();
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
  std::atomic<bool> granted_ = true;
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
  // Input after the revocation goes nowhere.
  send(*bridge, {keyMessage(6, true, 0, next()), keyMessage(6, false, 0, next()), moveMessage(600, 400, next())});
  typeMarker();
  EXPECT_EQ(client_->typedText(), "ab");
  EXPECT_NE(client_->pointer().x, 1800);
}

TEST_F(MacApprovedInputBridgeX11Test, SessionWithoutTheInputRightMovesNothing) {
  // Without the right, or without a valid permit, no bridge is made at all.
  for (const auto& [requested, valid] : {std::pair{false, true}, std::pair{true, false}}) {
    valid_ = valid;
    auto refused = MacApprovedInputBridge::system(permit(requested), [](bool) {}, server_->display());
    ASSERT_FALSE(refused) << requested << valid;
    EXPECT_EQ(refused.error(), MacApprovedInputBridge::Error{KeloIncomingFailure::permissionDenied});
  }
  valid_ = true;

  // A session whose authorization no longer grants input when its messages come.
  auto bridge = makeBridge();
  ASSERT_TRUE(bridge);
  send(*bridge, {moveMessage(10, 20, next())});
  ASSERT_EQ(client_->pointer().x, 1210);  // granted: it moves
  granted_ = false;
  send(*bridge, {moveMessage(600, 400, next()), buttonMessage(1, true, 600, 400, next()),
                 buttonMessage(1, false, 600, 400, next()), keyMessage(4, true, 0, next()),
                 keyMessage(4, false, 0, next())});
  typeMarker();
  EXPECT_EQ(client_->typedText(), "b");
  EXPECT_EQ(count(Kind::buttonPress, 1), 0);
  EXPECT_EQ(client_->pointer().x, 1210);
  EXPECT_EQ(client_->pointer().y, 120);
}

}  // namespace
}  // namespace velmora
