/*
 * Runs the input bridge against a fake submit that records events instead of posting them.
 * Messages go in through `receive` and are handled on the bridge's queue, so a test drains that
 * queue before it counts what was posted. When input closes, the bridge lets go of what is held
 * and reports once whether that cleanup was incomplete; tests wait for this report. Consent and
 * trust are flags a test can flip at any moment.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Input/InputMessages.hpp"
#include "KeloMacCore/Input/MacApprovedInputBridge.hpp"
#include "Support/ManualClock.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using namespace std::chrono_literals;

// Must not be zero, since the bridge refuses epoch 0.
constexpr std::uint32_t kEpoch = 9;
const MacInputStreamContext kContext{1, 5, 1920, 1080};

// A bridge over a recording submit, on a manual clock.
struct BridgeHarness {
  ManualClock clock;
  // Atomic because a test changes these while the bridge may be asking from another thread.
  std::atomic<bool> consent = true;
  std::atomic<bool> trusted = true;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<MacHostInputEvent> posted;
  std::vector<bool> disabled;  // onDisabled arguments
  // Guarded by `mutex`. Makes only cleanup events fail; ordinary input still goes through.
  bool releasesFail = false;
  std::shared_ptr<MacApprovedInputBridge> bridge;

  MacApprovedInputBridge::Options options(std::chrono::milliseconds watchdog) {
    MacApprovedInputBridge::Options o;
    o.watchdog = watchdog;
    o.clock = &clock;
    return o;
  }

  // Without the timer nothing closes input in the background, so most tests see only the effects
  // of their own calls.
  explicit BridgeHarness(bool startTimer = false, std::chrono::milliseconds watchdog = 250ms) {
    auto made = MacApprovedInputBridge::make(
        kEpoch, nullptr, [this] { return consent.load(); }, [this] { return trusted.load(); },
        [](const MacInputStreamContext& context) {
          return MacHostInputGeometry::make(context.width, context.height, {0, 0, 1920, 1080});
        },
        [this](const MacHostInputEvent& event, bool cleanup) -> std::expected<void, MacHostInputFailure> {
          std::lock_guard lock(mutex);
          // Returns before recording, so a failed release never shows up in `posted`.
          if (cleanup && releasesFail) return std::unexpected(MacInputSubmissionError::authorizationLost);
          posted.push_back(event);
          changed.notify_all();
          return {};
        },
        [this](bool incomplete) {
          std::lock_guard lock(mutex);
          disabled.push_back(incomplete);
          changed.notify_all();
        },
        startTimer, options(watchdog));
    EXPECT_TRUE(made);
    if (made) bridge = *made;
  }

  // Everything queued so far has run.
  void drain() { EXPECT_TRUE(velmora::testing::drained(bridge->queue())); }
  std::size_t postedCount() {
    std::lock_guard lock(mutex);
    return posted.size();
  }
  bool waitDisabled() {
    std::unique_lock lock(mutex);
    // The predicate also covers a report that came before the wait began; the ten seconds only
    // keep a failing test from hanging.
    return changed.wait_for(lock, 10s, [&] { return !disabled.empty(); });
  }
};

// Each of the first three calls lacks one condition and is refused when the bridge is made, before
// any message. The last has all three.
TEST(MacApprovedInputBridgeTest, RefusesWithoutEpochConsentOrTrust) {
  const auto make = [](std::uint32_t epoch, bool consent, bool trusted) {
    return MacApprovedInputBridge::make(
        epoch, nullptr, [=] { return consent; }, [=] { return trusted; },
        [](const MacInputStreamContext&) { return MacHostInputGeometry::make(1, 1, {0, 0, 1, 1}); },
        [](const MacHostInputEvent&, bool) -> std::expected<void, MacHostInputFailure> { return {}; },
        [](bool) {}, false);
  };
  EXPECT_EQ(make(0, true, true).error(), KeloIncomingFailure::permissionDenied);
  EXPECT_EQ(make(1, false, true).error(), KeloIncomingFailure::permissionDenied);
  EXPECT_EQ(make(1, true, false).error(), KeloIncomingFailure::permissionDenied);
  EXPECT_TRUE(make(1, true, true));
}

TEST(MacApprovedInputBridgeTest, MessagesNeedACurrentConfiguration) {
  BridgeHarness h;
  h.bridge->receive(moveMessage(1, 1, 1), kContext);  // before any configure: dropped
  h.drain();
  EXPECT_EQ(h.postedCount(), 0u);
  EXPECT_EQ(h.bridge->ingress().snapshot().count, 0);  // its reservation came back

  h.bridge->configure(kContext);
  h.bridge->receive(moveMessage(1, 1, 2), kContext);
  // Revision 2 was never configured, so this message is dropped although its sequence is newer.
  h.bridge->receive(moveMessage(2, 2, 3), MacInputStreamContext{2, 5, 1920, 1080});  // another revision
  h.drain();
  EXPECT_EQ(h.postedCount(), 1u);

  // A configuration that is not newer changes nothing; the sequence carries over a newer one.
  h.bridge->configure(kContext);
  // Revision 3 replaces revision 1 but does not restart the sequence: 2 was used under the old
  // revision and stays refused, while 4 passes.
  h.bridge->configure(MacInputStreamContext{3, 5, 1920, 1080});
  h.bridge->receive(moveMessage(3, 3, 2), MacInputStreamContext{3, 5, 1920, 1080});  // not newer than 2
  h.bridge->receive(moveMessage(4, 4, 4), MacInputStreamContext{3, 5, 1920, 1080});
  h.drain();
  EXPECT_EQ(h.postedCount(), 2u);
  EXPECT_TRUE(h.bridge->inputAuthorized());
}

// A body of 8196 bytes is over the limit and closes input instead of just being dropped. The later
// `disable` finds it closed and adds no second report; `false` says that nothing was left held.
TEST(MacApprovedInputBridgeTest, OversizedBodyClosesInputOnce) {
  BridgeHarness h;
  h.bridge->configure(kContext);
  h.bridge->receive(inputMessage(Bytes(8196, 0x41), 1), kContext);
  ASSERT_TRUE(h.waitDisabled());
  h.bridge->disable();
  h.drain();
  EXPECT_EQ(h.disabled, std::vector<bool>{false});
  EXPECT_FALSE(h.bridge->inputAuthorized());
}

TEST(MacApprovedInputBridgeTest, SteadyMovesPassAndAFloodClosesInput) {
  BridgeHarness h;
  h.bridge->configure(kContext);
  for (std::uint32_t i = 1; i <= 1000; ++i) {
    h.clock.advance(1ms);
    h.bridge->receive(moveMessage(static_cast<int>(i % 1900), 5, i), kContext);
    // Messages keep their reservation until the queue has handled them. Draining every 32 stays
    // well below the 64 that may be outstanding.
    if (i % 32 == 0) h.drain();  // the queue keeps up, as it does in real time
  }
  h.drain();
  EXPECT_EQ(h.postedCount(), 1000u);
  EXPECT_TRUE(h.bridge->inputAuthorized());

  // Ten thousand in one instant: the bucket or the queue bound refuses and input closes.
  for (std::uint32_t i = 1001; i <= 11000 && h.bridge->inputAuthorized(); ++i)
    h.bridge->receive(moveMessage(1, 1, i), kContext);
  EXPECT_TRUE(h.waitDisabled());
}

TEST(MacApprovedInputBridgeTest, WatchdogClosesWhenConsentEnds) {
  // The timer runs in real time: the manual clock is never advanced here, and the watchdog still
  // fires.
  BridgeHarness h(true, 20ms);
  h.bridge->configure(kContext);
  h.bridge->receive(keyMessage(4, true, 0, 1), kContext);
  // The press must be posted before consent ends; otherwise no key would be held and there would
  // be nothing to release.
  h.drain();
  h.consent = false;
  ASSERT_TRUE(h.waitDisabled());
  // The held key was let go while closing.
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.posted.size(), 2u);
  EXPECT_EQ(h.posted[1], (MacHostInputEvent{MacHostInputEvent::Key{38, false, false}, 0}));
  EXPECT_EQ(h.disabled, std::vector<bool>{false});
}

// The button goes down while submitting still works, and only then do releases start to fail.
// Losing trust makes the next message close input, the release of the button fails, and the report
// carries `true`.
TEST(MacApprovedInputBridgeTest, FailedReleaseIsReportedAsIncompleteCleanup) {
  BridgeHarness h;
  h.bridge->configure(kContext);
  h.bridge->receive(buttonMessage(1, true, 10, 10, 1), kContext);
  h.drain();
  {
    std::lock_guard lock(h.mutex);
    h.releasesFail = true;
  }
  h.trusted = false;
  h.bridge->receive(moveMessage(3, 3, 2), kContext);  // trust is checked after the message
  ASSERT_TRUE(h.waitDisabled());
  EXPECT_EQ(h.disabled, std::vector<bool>{true});
}

}  // namespace
}  // namespace velmora
