/*
 * Builds what tests of the incoming screen resource need: painted samples, an approved relay
 * session, a recorder for the resource's two handlers and a blocking form of its prepare call.
 * BroadcastSessionMaker gives admission, authorization and prompt the same pair of codes and, by
 * default, the same session id, so changing one field is enough to create a mismatch. The session
 * from make goes into prepare, and ResourceReports collects what a resource it is attached to
 * reports.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Broadcast/IOSBroadcastCaptureOwner.hpp"
#include "KeloMacCore/Broadcast/IOSIncomingScreenResource.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"
#include "Support/Gate.hpp"
#include "Support/Waiter.hpp"

namespace velmora::test {

constexpr std::uint32_t kBroadcastViewer = 111222333;
constexpr std::uint32_t kBroadcastHost = 444555666;

// A picture of the broadcast: NV12, as the phone's screen broadcast delivers it, painted from a
// seed so that consecutive frames differ.
inline IOSBroadcastSampleBuffer broadcastSample(int width, int height, std::uint32_t seed = 0, double time = 0) {
  IOSBroadcastSampleBuffer sample;
  sample.presentationTime = time;
  auto image = ApplePixelBuffer::allocate(width, height, ApplePixelFormat::nv12);
  EXPECT_TRUE(image.has_value());
  // A failed allocation fails the test, but the sample still returns, with its time set and no
  // image painted.
  if (!image) return sample;
  for (int plane = 0; plane < 2; ++plane) {
    for (int y = 0; y < image->planeHeight(plane); ++y) {
      std::uint8_t* row = image->mutableData(plane) + static_cast<std::ptrdiff_t>(y) * image->bytesPerRow(plane);
      // Fills whole rows, padding included. The first plane holds x + y + 7 * seed modulo 256, so
      // x 1, y 2 and seed 3 give 24. The second stays between 128 and 143; the same y and seed
      // give 133.
      for (int x = 0; x < image->bytesPerRow(plane); ++x)
        row[x] = static_cast<std::uint8_t>(plane == 0 ? (x + y + seed * 7) : 128 + ((seed + y) & 15));
    }
  }
  sample.image = std::move(*image);
  return sample;
}

// One approved managed relay session of the phone, as its admission code holds it.
struct BroadcastSessionMaker {
  std::uint32_t sessionID = 0x4b000;
  SessionRouteMode route = SessionRouteMode::relay;
  bool inputRequested = false;
  std::uint32_t admissionSession = 0;  // another session's admission when not 0

  ManagedRelayHostSession make() const {
    // With admissionSession at 5, the admission is made for session 5 while both prompts still
    // name sessionID, which is how a test gets a session whose parts disagree.
    const std::uint32_t admitted = admissionSession != 0 ? admissionSession : sessionID;
    auto admission = UnifiedRelayHostAdmission::make(UnifiedKeloRelayNode::relay78, std::string(32, 'a'), "room-1",
                                                     std::string(64, 'b'), kBroadcastHost, kBroadcastViewer, admitted,
                                                     SystemClock::shared().now() + std::chrono::minutes(5));
    EXPECT_TRUE(admission.has_value());
    std::shared_ptr<UnifiedRelayHostAdmission> held = *admission;
    // The callbacks below hold the admission weakly. The authorization therefore does not keep it
    // alive, and once the last owner lets go, the check answers false and revoking does nothing.
    std::weak_ptr<UnifiedRelayHostAdmission> weak = held;
    KeloIncomingPrompt prompt{*UUID::random(), sessionID, kBroadcastViewer, kBroadcastHost, route};
    auto authorization = KeloIncomingAuthorization::scoped(
        prompt, inputRequested, std::nullopt,
        [weak] {
          auto a = weak.lock();
          return a && a->active();
        },
        [weak] {
          if (auto a = weak.lock()) a->revoke();
        });
    ManagedRelayPrompt relayPrompt;
    // Both prompts carry the same random id, so they speak of one request.
    relayPrompt.id = prompt.id;
    relayPrompt.sessionID = sessionID;
    relayPrompt.hostCode = kBroadcastHost;
    relayPrompt.viewerCode = kBroadcastViewer;
    relayPrompt.role = ManagedRelayRole::host;
    return ManagedRelayHostSession{held, authorization, relayPrompt, "relay-78.velmora.invalid"};
  }
};

// What a resource reported through its two handlers.
struct ResourceReports {
  std::mutex mutex;
  std::vector<KeloIncomingActivity> activities;
  std::vector<KeloIncomingFailure> ends;

  // The handlers keep a pointer to this object, so it must outlive the resource's last report. The
  // mutex lets them run on another thread while a test reads.
  void attach(IOSIncomingScreenResource& resource) {
    resource.setOnActivity([this](const KeloIncomingActivity& a) {
      std::lock_guard guard(mutex);
      activities.push_back(a);
    });
    resource.setOnEnd([this](KeloIncomingFailure f) {
      std::lock_guard guard(mutex);
      ends.push_back(f);
    });
  }
  std::size_t activityCount() {
    std::lock_guard guard(mutex);
    return activities.size();
  }
  // Returns a copy made under the lock, which the caller can inspect while further reports arrive.
  std::vector<KeloIncomingFailure> endList() {
    std::lock_guard guard(mutex);
    return ends;
  }
};

// Turns the asynchronous prepareManaged into a call that waits for its result.
inline std::optional<IOSIncomingScreenResource::Result> prepare(const ManagedRelayHostSession& session,
                                                                const std::shared_ptr<IOSBroadcastCaptureOwner>& owner,
                                                                IOSIncomingScreenResource::Options options) {
  testing::Waiter<IOSIncomingScreenResource::Result> prepared;
  IOSIncomingScreenResource::prepareManaged(session, owner, prepared.callback(), std::move(options));
  return prepared.get();
}

}  // namespace velmora::test
