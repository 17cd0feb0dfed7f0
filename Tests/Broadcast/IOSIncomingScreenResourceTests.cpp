/*
 * Checks which frames a capture owner accepts and how the resource behind it prepares, paces,
 * reports and ends a session. Frames enter through the owner's `receive`, pass the resource's
 * cadence, go through a stub encoder and end as revision numbers recorded by a fake transport.
 * Control runs the other way: the tests play the viewer by calling the callbacks which the
 * resource gave that transport. An owner must have accepted one frame before preparation, and
 * callbacks can be played only after it. Pipelines start asynchronously, so their effects are
 * polled, while time moves only when a test advances the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Broadcast/BroadcastResourceFixture.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {
namespace {

using test::broadcastSample;
using test::eventually;
using Failure = KeloIncomingFailure;
using Owner = IOSBroadcastCaptureOwner;

// A host transport that records what the resource asks of it and lets the test play its callbacks.
struct FakeTransport final : KeloHostMediaTransport {
  // Filled when the resource's factory runs during preparation; before that the callbacks are
  // empty and must not be called.
  KeloHostMediaTransportCallbacks callbacks;
  // Guards `sentRevisions`, which the pipeline may append to from another thread while the test
  // reads it.
  std::mutex mutex;
  std::vector<std::uint64_t> sentRevisions;
  std::atomic<int> stops{0};
  std::optional<Failure> relayAnswer;  // none: success

  // Every way of starting other than the relay is rejected, so a resource that chose one could not
  // prepare successfully.
  void start(Completion<Ready> completion) override { completion(std::unexpected(Failure::rejected)); }
  void startLegacyRelay(Completion<Ready> completion) override { completion(std::unexpected(Failure::rejected)); }
  // Completes before it returns, either with the failure a test has set or with success.
  void startRelay(Completion<void> completion) override {
    if (relayAnswer) return completion(std::unexpected(*relayAnswer));
    completion({});
  }
  void preparePunch(Completion<PunchReady> completion) override { completion(std::unexpected(Failure::rejected)); }
  void receivePunchCandidates(const std::vector<TCPPunchCandidate>&, GatewaySend) override {}
  // Drops the unit and keeps its revision, which is enough to tell which stream settings produced
  // it.
  void sendVideo(PSCVideoAccessUnit, std::uint64_t revision) override {
    std::lock_guard guard(mutex);
    sentRevisions.push_back(revision);
  }
  void disableInput() override {}
  void stop(std::function<void()> completion) override {
    ++stops;
    // The caller may pass an empty function, and calling that would throw.
    if (completion) completion();
  }
  std::size_t sent() {
    std::lock_guard guard(mutex);
    return sentRevisions.size();
  }
};

AppleHostStreamContext context(int width, int height, std::uint8_t fps, std::uint64_t revision) {
  // The same size is passed twice, so the plan involves no scaling. Only the rate varies in the
  // viewer options, and both results are dereferenced unchecked, so callers must pass values that
  // `make` accepts.
  auto plan = *AppleHostVideoPlan::make(width, height, width, height, *PSCViewerOptions::make(0, fps, 2, 0, 8));
  return AppleHostStreamContext{plan, revision, AppleHostDisplay{}, 0, 1};
}

// One owner with a first frame, a session and a resource over a fake transport and an encoder
// that answers at once, on a clock the test moves.
struct ResourceFixture : ::testing::Test {
  static constexpr int width = 64;
  static constexpr int height = 48;

  // This frame fixes the owner's geometry at 64x48, which preparation requires. It returns false
  // because no resource is attached yet.
  void SetUp() override { ASSERT_FALSE(owner->receive(broadcastSample(width, height), Owner::upright)); }

  IOSIncomingScreenResource::Options options() {
    IOSIncomingScreenResource::Options made;
    // Reads `transport` and `refuseTransport` when it is called, not when the options are built,
    // so a test can change them up to preparation. It captures `this`, so it may run only while
    // the fixture exists.
    made.makeTransport = [this](const IOSIncomingScreenResource::Options::TransportSetup& setup,
                                KeloHostMediaTransportCallbacks callbacks)
        -> std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> {
      EXPECT_EQ(setup.address, "127.0.0.1");
      EXPECT_EQ(setup.displays->displays().size(), 1u);
      EXPECT_EQ(setup.displays->displays().front().width, width);
      // A broadcast session offers no input: the authorization must answer false and there must be
      // no input handler.
      EXPECT_FALSE(callbacks.inputAuthorized());
      EXPECT_FALSE(callbacks.onInput);
      if (refuseTransport) return std::unexpected(Failure::listenerFailed);
      transport->callbacks = std::move(callbacks);
      return transport;
    };
    auto& encoder = made.encoder.emplace();
    // Captures the shared counters instead of the fixture and completes within the call, so an
    // accepted frame yields its unit without any encoding delay.
    encoder.encode = [counters = counters](const ApplePixelBuffer&, const AppleHostVideoPlan&, std::int64_t,
                                           std::uint64_t, bool, AppleVideoEncoder::Completion completion) {
      ++counters->encodes;
      PSCVideoAccessUnit unit;
      unit.annexB = Bytes{0, 0, 0, 1, 0x65};
      unit.keyframe = true;
      completion(unit);
    };
    encoder.reset = [] {};
    // Time stands still between a test's own changes to the clock, which makes the nanosecond
    // edges below exact.
    made.uptime = [counters = counters] { return counters->clock.load(); };
    return made;
  }

  // Uses the fixture's session and owner, so it suits one successful call per test. Returns null
  // after recording the failure, which is why callers assert on the result.
  std::shared_ptr<IOSIncomingScreenResource> ready() {
    auto result = test::prepare(session, owner, options());
    EXPECT_TRUE(result && *result);
    if (!result || !*result) return nullptr;
    reports.attach(***result);
    return **result;
  }

  // Streams at `fps` and waits for the pipeline: the first frame passes.
  void stream(std::uint8_t fps, std::uint64_t revision = 1) {
    // The pipeline for the new settings is built asynchronously, so frames are offered until one
    // passes. That frame becomes the cadence's reference, at the clock's present reading.
    transport->callbacks.onStreaming(context(width, height, fps, revision));
    ASSERT_TRUE(eventually([&] { return frame(); })) << "no pipeline";
  }
  // True only when the resource took the frame. A pass also moves the cadence's reference time, so
  // calling this is not a neutral check.
  bool frame() { return owner->receive(broadcastSample(width, height), Owner::upright); }
  std::uint64_t lastRevision() {
    std::lock_guard guard(transport->mutex);
    // 0 stands for nothing sent, so tests must use revisions above 0.
    return transport->sentRevisions.empty() ? 0 : transport->sentRevisions.back();
  }

  std::shared_ptr<Owner> owner = std::make_shared<Owner>();
  ManagedRelayHostSession session = test::BroadcastSessionMaker{}.make();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  bool refuseTransport = false;
  // Shared with the encoder and the clock the pipeline calls: its last drain may run on a pool
  // thread after the test is gone.
  struct Counters {
    std::atomic<int> encodes{0};
    std::atomic<std::uint64_t> clock{1'000'000'000};
  };
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  // References into the shared counters, kept for short access. They must be declared after
  // `counters`, because members are initialised in declaration order.
  std::atomic<int>& encodes = counters->encodes;
  std::atomic<std::uint64_t>& clock = counters->clock;
  test::ResourceReports reports;
};

// Accepted pictures run from 16x16 to 7680x4320, are upright, and come as one ready sample with a
// finite time of zero or more. Each refused row breaks one of these rules, so a failing row points
// at a single check.
TEST(IOSBroadcastCaptureOwner, FramesItRefusesStopItForGood) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    int width;
    int height;
    std::uint32_t orientation;
    bool ready;
    int samples;
    bool image;
    double time;
    // Whether the owner stays current and has a geometry. It is not the return value of `receive`,
    // which is false in every row because no resource is attached.
    bool accepted;
  };
  const Case cases[] = {
      {"largest", 7680, 4320, 1, true, 1, true, 0, true},
      {"smallest", 16, 16, 1, true, 1, true, 12.5, true},
      {"7681 wide", 7681, 16, 1, true, 1, true, 0, false},
      {"4321 high", 16, 4321, 1, true, 1, true, 0, false},
      {"15 high", 64, 15, 1, true, 1, true, 0, false},
      {"rotated right", 64, 64, 6, true, 1, true, 0, false},
      {"upside down", 64, 64, 3, true, 1, true, 0, false},
      {"data not ready", 64, 64, 1, false, 1, true, 0, false},
      {"two samples", 64, 64, 1, true, 2, true, 0, false},
      {"no samples", 64, 64, 1, true, 0, true, 0, false},
      {"no picture", 64, 64, 1, true, 1, false, 0, false},
      {"invalid time", 64, 64, 1, true, 1, true, nan, false},
      {"infinite time", 64, 64, 1, true, 1, true, std::numeric_limits<double>::infinity(), false},
      {"negative time", 64, 64, 1, true, 1, true, -0.001, false},
  };
  for (const auto& c : cases) {
    // Each row needs a new owner, since one refusal would spoil all the rows after it.
    Owner owner;
    IOSBroadcastSampleBuffer sample;
    // Without a picture the buffer keeps its default contents. The other fields are still set
    // below, so the missing picture is the only fault.
    if (c.image) sample = broadcastSample(c.width, c.height);
    sample.dataReady = c.ready;
    sample.sampleCount = c.samples;
    sample.presentationTime = c.time;
    EXPECT_FALSE(owner.receive(sample, c.orientation)) << c.name << ": no resource takes it";
    EXPECT_EQ(owner.isCurrent(), c.accepted) << c.name;
    EXPECT_EQ(owner.geometry(), c.accepted ? std::optional<Owner::Geometry>(Owner::Geometry{c.width, c.height})
                                           : std::nullopt)
        << c.name;
    // A refused frame stops the owner for good: a good one afterwards changes nothing.
    EXPECT_FALSE(owner.receive(c.accepted ? sample : broadcastSample(32, 32), Owner::upright));
    // An accepted owner survives the same sample sent twice, while a stopped one is not revived by
    // a valid 32x32 frame.
    EXPECT_EQ(owner.isCurrent(), c.accepted) << c.name;
  }
}

// Refusals must come before anything is created or claimed. The same owner serves every row and is
// still free for the successful preparation at the end.
TEST_F(ResourceFixture, PreparationRefusals) {
  struct Case {
    const char* name;
    test::BroadcastSessionMaker maker;
  };
  // Applies one change to a default maker, so each row differs from a valid session in a single
  // respect.
  auto with = [](auto change) {
    test::BroadcastSessionMaker maker;
    change(maker);
    return maker;
  };
  const Case cases[] = {
      {"route D", with([](auto& m) { m.route = SessionRouteMode::direct; })},
      {"route DP", with([](auto& m) { m.route = SessionRouteMode::tcpPunch; })},
      {"input requested", with([](auto& m) { m.inputRequested = true; })},
      {"another session's admission", with([](auto& m) { m.admissionSession = 0x4b001; })},
  };
  for (const auto& c : cases) {
    auto result = test::prepare(c.maker.make(), owner, options());
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(*result, std::unexpected(Failure::permissionDenied)) << c.name;
  }
  auto revoked = test::BroadcastSessionMaker{}.make();
  // Revoked before preparation starts, so the refusal comes from the session's state and not from
  // its route or admission.
  revoked.authorization->revoke(false);
  EXPECT_EQ(test::prepare(revoked, owner, options()), std::unexpected(Failure::permissionDenied));
  // This owner has seen no frame, so it has no geometry to offer a viewer.
  EXPECT_EQ(test::prepare(session, std::make_shared<Owner>(), options()), std::unexpected(Failure::permissionDenied))
      << "no frame accepted yet";
  EXPECT_EQ(transport->stops, 0) << "nothing was created";
  EXPECT_TRUE(session.authorization->valid()) << "refusals leave the session alone";

  // Held in a local through the next check, in which another session asks for the same owner and
  // is told it is busy.
  auto resource = ready();
  ASSERT_TRUE(resource);
  EXPECT_EQ(test::prepare(test::BroadcastSessionMaker{0x4b002}.make(), owner, options()),
            std::unexpected(Failure::busy));
}

TEST_F(ResourceFixture, TransportRefusalsAndRelayFailuresEndThePreparation) {
  refuseTransport = true;
  // The factory answered listenerFailed, yet preparation reports transportFailed: the factory's
  // own reason is not passed on. Unlike the earlier refusals, this failure also revokes the
  // session.
  EXPECT_EQ(test::prepare(session, owner, options()), std::unexpected(Failure::transportFailed));
  EXPECT_FALSE(session.authorization->valid());

  auto second = std::make_shared<Owner>();
  ASSERT_FALSE(second->receive(broadcastSample(width, height), Owner::upright));
  refuseTransport = false;
  transport->relayAnswer = Failure::unsupportedTransport;
  auto relayed = test::BroadcastSessionMaker{0x4b003}.make();
  // A relay failure, by contrast, reaches the caller unchanged.
  EXPECT_EQ(test::prepare(relayed, second, options()), std::unexpected(Failure::unsupportedTransport));
  EXPECT_FALSE(relayed.authorization->valid());
  // Counts both halves: the refused factory handed out no transport to stop, and the failed relay
  // stopped its transport once.
  EXPECT_EQ(transport->stops, 1);
  EXPECT_TRUE(second->isCurrent()) << "the broadcast goes on for the next viewer";
  EXPECT_FALSE(relayed.admission->active()) << "revoking the session revokes its room";
}

// The interval is 1e9 divided by the rate, rounded up: 33,333,334 ns at 30, 22,222,223 ns at 45
// and 16,666,667 ns at 60. Each edge is tried 1 ns early and then exactly.
TEST_F(ResourceFixture, CadenceFollowsTheViewersRate) {
  auto resource = ready();
  ASSERT_TRUE(resource);
  stream(30);
  // Edges at 30 per second, counted from the last frame that passed.
  clock += 33'333'333;
  // A refused frame leaves the reference time alone; otherwise the single nanosecond added next
  // would not be enough for a pass.
  EXPECT_FALSE(frame()) << "1 ns before ceil(1e9 / 30)";
  clock += 1;
  EXPECT_TRUE(frame()) << "exactly ceil(1e9 / 30)";

  // 60 asked: the next frame passes at once, on the same clock reading.
  transport->callbacks.onStreaming(context(width, height, 60, 2));
  // With the clock standing still the old pipeline refuses every frame, so a pass proves that the
  // new one has taken over.
  EXPECT_TRUE(eventually([&] { return frame(); }));
  clock += 16'666'666;
  EXPECT_FALSE(frame());
  clock += 1;
  EXPECT_TRUE(frame());

  // 40 is no cadence: once it is in force (units carry its revision) frames still pass at 60.
  transport->callbacks.onStreaming(context(width, height, 40, 3));
  // The rate in force does not change here, so a pass proves nothing and the revision has to be
  // watched instead. Each try moves the clock by a full second, so the frame passes whichever
  // pipeline is active.
  ASSERT_TRUE(eventually([&] {
    clock += 1'000'000'000;
    frame();
    return lastRevision() == 3;
  }));
  clock += 16'666'667;
  // An interval for 40 would be 25,000,000 ns and would refuse this frame, so the pass shows that
  // the previous rate was kept.
  EXPECT_TRUE(frame()) << "still 1/60 s";

  transport->callbacks.onStreaming(context(width, height, 45, 4));
  ASSERT_TRUE(eventually([&] { return frame(); }));
  clock += 22'222'222;
  EXPECT_FALSE(frame());
  clock += 1;
  EXPECT_TRUE(frame()) << "ceil(1e9 / 45)";
}

// Follows one revision through both outputs: sent units carry the revision of the stream that made
// them, and only sends of that revision become activities.
TEST_F(ResourceFixture, UnitsOfTheCurrentRevisionAreSentAndReported) {
  auto resource = ready();
  ASSERT_TRUE(resource);
  transport->callbacks.onAuthenticated();
  ASSERT_EQ(reports.activityCount(), 1u);
  // A handler set later gets the stored activity at once.
  test::ResourceReports late;
  resource->setOnActivity([&](const KeloIncomingActivity& a) {
    std::lock_guard guard(late.mutex);
    late.activities.push_back(a);
  });
  ASSERT_EQ(late.activityCount(), 1u);
  EXPECT_EQ(late.activities.front(), KeloIncomingActivity::authenticated());
  stream(30, 7);
  ASSERT_TRUE(eventually([&] { return transport->sent() >= 1; }));
  {
    std::lock_guard guard(transport->mutex);
    EXPECT_EQ(transport->sentRevisions.front(), 7u);
  }
  // Revision 6 is behind the running 7, as when a send from earlier settings finishes late.
  transport->callbacks.onVideoSent(context(width, height, 30, 6));
  EXPECT_EQ(late.activityCount(), 1u) << "an older revision reports nothing";
  transport->callbacks.onVideoSent(context(width, height, 30, 7));
  ASSERT_EQ(late.activityCount(), 2u);
  // The size comes from the stream's plan, and display 0 of 1 matches the last two values that
  // `context` fills in.
  KeloIncomingActivity::Sending sending;
  sending.width = width;
  sending.height = height;
  sending.display = 0;
  sending.displays = 1;
  EXPECT_EQ(late.activities.back(), KeloIncomingActivity::sending(sending));
}

// An end that arrives before a handler is kept for the first handler set and then used up, so no
// failure is lost or reported twice.
TEST_F(ResourceFixture, AnEndBeforeItsHandlerIsDeliveredOnceAndStopReportsNothing) {
  auto result = test::prepare(session, owner, options());
  ASSERT_TRUE(result && *result);
  auto resource = **result;
  // Played while no end handler is set. It still revokes the session and stops the transport at
  // once.
  transport->callbacks.onEnd(Failure::connectionLost);
  EXPECT_FALSE(session.authorization->valid());
  EXPECT_FALSE(owner->receive(broadcastSample(width, height), Owner::upright));
  std::vector<Failure> ends;
  resource->setOnEnd([&](Failure f) { ends.push_back(f); });
  resource->setOnEnd([&](Failure f) { ends.push_back(f); });
  // One entry from two handlers: the first received the stored failure during `setOnEnd`, the
  // second received nothing.
  EXPECT_EQ(ends, std::vector<Failure>{Failure::connectionLost});
  EXPECT_EQ(transport->stops, 1);

  auto second = std::make_shared<Owner>();
  ASSERT_FALSE(second->receive(broadcastSample(width, height), Owner::upright));
  // The first session is revoked and its owner has been used, so the second half needs new ones.
  // The fake transport is shared, and its stop count is checked before this point.
  auto other = test::BroadcastSessionMaker{0x4b004}.make();
  auto made = test::prepare(other, second, options());
  ASSERT_TRUE(made && *made);
  test::ResourceReports quiet;
  quiet.attach(***made);
  (*made).value()->stop();
  // A stop requested by the holder revokes the session just as a failure does, but is not reported
  // back as an end.
  EXPECT_TRUE(quiet.endList().empty());
  EXPECT_FALSE(other.authorization->valid());
}

TEST_F(ResourceFixture, AStreamForAnotherSizeEndsWithPermissionDenied) {
  auto resource = ready();
  ASSERT_TRUE(resource);
  // The plan asks for 128x48 while the broadcast delivers 64x48. The mismatch shows up
  // asynchronously, hence the polling.
  transport->callbacks.onStreaming(context(width * 2, height, 30, 1));
  ASSERT_TRUE(eventually([&] { return !reports.endList().empty(); }));
  EXPECT_EQ(reports.endList(), std::vector<Failure>{Failure::permissionDenied});
  EXPECT_EQ(transport->stops, 1);
}

TEST_F(ResourceFixture, TheBroadcastTurningOrEndingEndsTheSessionSilently) {
  // The first pass turns the size from 64x48 to 48x64 with upright orientation; the second keeps
  // the size and changes the orientation to 6.
  for (bool rotate : {true, false}) {
    auto source = std::make_shared<Owner>();
    ASSERT_FALSE(source->receive(broadcastSample(width, height), Owner::upright));
    auto made = test::BroadcastSessionMaker{rotate ? 0x4b005u : 0x4b006u}.make();
    auto transportHere = std::make_shared<FakeTransport>();
    // Replaces the fixture's transport before preparation, because the factory hands out whatever
    // the member holds at that moment. Each pass therefore starts with a stop count of 0.
    transport = transportHere;
    auto result = test::prepare(made, source, options());
    ASSERT_TRUE(result && *result);
    test::ResourceReports quiet;
    quiet.attach(***result);
    if (rotate) {
      EXPECT_FALSE(source->receive(broadcastSample(height, width), Owner::upright)) << "turned";
    } else {
      EXPECT_FALSE(source->receive(broadcastSample(width, height), 6)) << "orientation right";
    }
    EXPECT_FALSE(source->isCurrent());
    // Checked without polling: the owner's refusal has stopped the transport and revoked the
    // session by the time `receive` returns.
    EXPECT_EQ(transportHere->stops, 1);
    EXPECT_FALSE(made.authorization->valid());
    EXPECT_TRUE(quiet.endList().empty());
  }
}

}  // namespace
}  // namespace velmora
