/*
 * Builds one host transport per test on a loopback configuration and records what it reports, so a
 * test can wait for an outcome instead of hooking the transport itself. A fixture usually
 * negotiates the root, adjusts a configuration, passes it to create and then starts a route. From
 * there the transport's callbacks write into the event record under its mutex while the test
 * thread polls that record. Control flows the other way through atomics: the test changes the
 * permit state or the input grant, and the transport sees the new value when it next asks.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/PSCTCPMessage.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/Gate.hpp"
#include "Support/SessionRoot.hpp"

namespace velmora::test {

constexpr std::uint32_t kViewerCode = 111222333;
constexpr std::uint32_t kHostCode = 444555666;

// Runs the gateway exchange of both roles in the shared store; returns the viewer's root.
inline std::string negotiateSessionRoot(std::uint32_t sessionID) {
  // Inside velmora::test the unqualified name testing resolves to velmora::testing, which is why
  // GoogleTest's own namespace is written with leading colons in this header.
  auto root = testing::negotiateSessionRoot(sessionID, kViewerCode, kHostCode);
  EXPECT_FALSE(root.empty());
  return root;
}

// What the transport reported, collected from its queue.
struct TransportEvents {
  mutable std::mutex mutex;
  std::vector<AppleHostStreamContext> streaming;
  std::vector<AppleHostStreamContext> videoSent;
  std::vector<PSCTCPMessage> inputs;
  std::vector<KeloIncomingFailure> ends;
  int authenticated = 0;
  int keyframes = 0;
  int videoDrained = 0;
  int inputRevoked = 0;
  int continuationEnded = 0;

  // Runs f under the lock and returns its result by value, since plain auto drops references:
  // returning inputs from f hands back a copy that stays stable while callbacks keep appending.
  // The mutex is not recursive, so f must not call read or end.
  template <typename F>
  auto read(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }
  // Gives the first failure reported, or nothing while the session has not ended. Later ones stay
  // in ends, where a test can count them.
  std::optional<KeloIncomingFailure> end() const {
    std::lock_guard lock(mutex);
    if (ends.empty()) return std::nullopt;
    return ends.front();
  }
};

// One transport with recorded callbacks, an authorization the test controls and a fresh session
// whose end-to-end root both roles hold in the shared store.
class HostTransportHarness : public ::testing::Test {
 protected:
  using Transport = PSCApprovedHostTransport;

  // The counter is shared by all tests in the process, so the first gets 0x51000 and the next
  // 0x51001, and their roots do not collide in the shared store. A fixture that overrides this
  // must call it before using sessionID.
  void SetUp() override {
    static std::atomic<std::uint32_t> next{0x51000};
    sessionID = next++;
  }

  // The transport goes first because its callbacks point into this fixture. It is null when a test
  // never created one or creation failed.
  void TearDown() override {
    if (transport) stopTransport();
    SessionE2EStore::shared().forget(sessionID, false);
    SessionE2EStore::shared().forget(sessionID, true);
  }

  std::string negotiateRoot() { return negotiateSessionRoot(sessionID); }

  HostTransportPermit permit() {
    HostTransportPermit made;
    made.sessionID = sessionID;
    made.viewerCode = kViewerCode;
    made.hostCode = kHostCode;
    made.route = SessionRouteMode::direct;
    made.inputRequested = true;
    // Called by the transport, so it touches only atomics; the count it keeps is what ticksPassed
    // measures.
    made.state = [this] {
      ++permitReads;
      return permitState.load();
    };
    made.endContinuation = [this] {
      std::lock_guard lock(events.mutex);
      ++events.continuationEnded;
    };
    return made;
  }

  Transport::Configuration configuration(int width = 1920, int height = 1080) {
    Transport::Configuration made;
    made.permit = permit();
    made.address = "127.0.0.1";
    made.sourceWidth = width;
    made.sourceHeight = height;
    made.scalePercent = 100;
    return made;
  }

  Transport::Callbacks callbacks() {
    Transport::Callbacks made;
    made.onStreaming = [this](const AppleHostStreamContext& context) {
      std::lock_guard lock(events.mutex);
      events.streaming.push_back(context);
    };
    made.onAuthenticated = [this] {
      std::lock_guard lock(events.mutex);
      ++events.authenticated;
    };
    made.onVideoSent = [this](const AppleHostStreamContext& context) {
      std::lock_guard lock(events.mutex);
      events.videoSent.push_back(context);
    };
    made.onKeyframe = [this] {
      std::lock_guard lock(events.mutex);
      ++events.keyframes;
    };
    made.onVideoDrained = [this] {
      std::lock_guard lock(events.mutex);
      ++events.videoDrained;
    };
    // Asked afresh on each call, so clearing inputAllowed in mid-session takes effect without
    // rebuilding the transport.
    made.inputAuthorized = [this] { return inputAllowed.load(); };
    made.onInput = [this](const PSCTCPMessage& message, const AppleHostStreamContext&) {
      std::lock_guard lock(events.mutex);
      events.inputs.push_back(message);
    };
    made.onInputRevoked = [this] {
      std::lock_guard lock(events.mutex);
      ++events.inputRevoked;
    };
    made.onEnd = [this](KeloIncomingFailure failure) {
      std::lock_guard lock(events.mutex);
      events.ends.push_back(failure);
    };
    return made;
  }

  // Changes to timing or clock belong before this call. A failed assertion leaves only this
  // function, so the caller carries on with a null transport unless it checks.
  void create(Transport::Configuration made) {
    auto result = Transport::make(std::move(made), callbacks(), timing, *clock);
    ASSERT_TRUE(result.has_value());
    transport = *result;
  }

  // Starts route D and waits for the endpoint.
  std::optional<Transport::Ready> listen() {
    std::promise<std::expected<Transport::Ready, KeloIncomingFailure>> promise;
    auto future = promise.get_future();
    transport->start([&promise](std::expected<Transport::Ready, KeloIncomingFailure> result) {
      promise.set_value(std::move(result));
    });
    // A timeout and a reported failure both come back as nullopt.
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    auto result = future.get();
    if (!result) return std::nullopt;
    return *result;
  }

  // Starts a route and waits (five seconds) for what its completion reports.
  template <typename Result, typename Start>
  static std::optional<Result> awaitRoute(Start start) {
    // The completion shares ownership of the promise, so one that arrives after the five seconds
    // still has a valid object to fill.
    auto promise = std::make_shared<std::promise<Result>>();
    auto future = promise->get_future();
    start([promise](Result result) { promise->set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void stopTransport() {
    std::promise<void> done;
    transport->stop([&done] { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(5));
    // Leaves nothing for TearDown to stop again when a test has already called this.
    transport.reset();
  }

  int keyframes() const { return events.read([&] { return events.keyframes; }); }

  // Lets a few of the transport's ticks pass (every tick reads the permit).
  bool ticksPassed(int ticks = 5) {
    const int before = permitReads;
    return eventually([&] { return permitReads >= before + ticks; });
  }

  // Compares against the first failure only: an empty end keeps the wait going, and a different
  // first failure can never turn into a match.
  bool endedWith(KeloIncomingFailure failure) {
    return eventually([&] { return events.end() == failure; });
  }

  static PSCVideoAccessUnit unit(std::uint32_t sequence, bool keyframe, std::size_t size = 64) {
    PSCVideoAccessUnit made;
    made.sequence = sequence;
    made.keyframe = keyframe;
    // Derived from the sequence so that a test can recognise a unit on the wire: unit 12 carries
    // 1012.
    made.captureTimestamp = 1000 + sequence;
    // An Annex B start code and one H.264 NAL header byte: 0x65 is an IDR slice, 0x41 a non-IDR
    // one. The size includes these five bytes, so 64 adds 59 of filler and anything below five
    // still yields five.
    made.annexB = Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
    made.annexB.resize(std::max<std::size_t>(size, made.annexB.size()), 0xAB);
    return made;
  }

  std::uint32_t sessionID = 0;
  std::atomic<HostTransportPermit::State> permitState{HostTransportPermit::State::valid};
  std::atomic<bool> inputAllowed{true};
  std::atomic<int> permitReads{0};  // every tick reads the permit
  Transport::Timing timing;
  const Clock* clock = &SystemClock::shared();  // must outlive the transport
  TransportEvents events;
  // Declared last and therefore destroyed first, while the events and atomics its callbacks use
  // still exist.
  std::shared_ptr<Transport> transport;
};

}  // namespace velmora::test
