/*
 * Runs an incoming screen session end to end, from a separate broadcast process to a real viewer
 * transport. The child sends synthetic frames over an IPC channel; the test decodes them and hands
 * them to a capture owner, whose resource encodes them for a host transport listening on loopback.
 * The viewer's callbacks collect what arrives in a mutex-guarded record that the test polls. Order
 * matters: the listener must exist before the child starts, the owner needs a first frame before
 * preparation, and the viewer can dial only after the room has announced its port.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "Broadcast/BroadcastResourceFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/BroadcastSyntheticFrame.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/SessionRoot.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Failure = KeloIncomingFailure;
using Role = AppleBroadcastIPCChannel::Role;
using testing::BroadcastSyntheticFrame;
using testing::ChildProcess;
using test::eventually;

// The real host transport with the managed room replaced by a listener on loopback: the relay
// start listens, and the test's viewer dials what it announced.
class LoopbackRoom final : public KeloHostMediaTransport {
 public:
  // `real` does the work of every call, while `announced` carries the listener's address out to
  // the test. The promise is shared with the fixture, so its future stays readable whatever
  // happens to this object.
  LoopbackRoom(std::shared_ptr<PSCApprovedHostTransport> real, std::shared_ptr<std::promise<Ready>> announced)
      : real_(std::move(real)), announced_(std::move(announced)) {}

  void startRelay(Completion<void> completion) override {
    // The promise is filled before the completion runs, so the address is already there once
    // preparation succeeds. A promise takes a value only once, so a second successful start on the
    // same promise would throw. On failure the promise stays unset and the error goes to the
    // completion.
    real_->start([announced = announced_, completion = std::move(completion)](const auto& ready) {
      if (ready.has_value()) {
        announced->set_value(ready.value());
        completion({});
      } else {
        completion(std::unexpected(ready.error()));
      }
    });
  }
  void start(Completion<Ready> completion) override { real_->start(std::move(completion)); }
  void startLegacyRelay(Completion<Ready> completion) override { real_->startLegacyRelay(std::move(completion)); }
  void preparePunch(Completion<PunchReady> completion) override { real_->preparePunch(std::move(completion)); }
  void receivePunchCandidates(const std::vector<TCPPunchCandidate>& candidates, GatewaySend send) override {
    real_->receivePunchCandidates(candidates, std::move(send));
  }
  void sendVideo(PSCVideoAccessUnit unit, std::uint64_t revision) override { real_->sendVideo(std::move(unit), revision); }
  std::size_t videoBacklog() const override { return real_->videoBacklog(); }
  void disableInput() override { real_->disableInput(); }
  void stop(std::function<void()> completion) override { real_->stop(std::move(completion)); }

 private:
  std::shared_ptr<PSCApprovedHostTransport> real_;
  std::shared_ptr<std::promise<Ready>> announced_;
};

// What the viewer engine saw.
struct ViewerSide {
  // Guards the fields below, which the viewer's callbacks write while the test thread reads them.
  std::mutex mutex;
  std::vector<PSCVideoAccessUnit> units;
  std::optional<PSCStreamInfo> info;
  // Stays true once set, even after a failure, so the end of the connection has to be read from
  // `failed`.
  bool streaming = false;
  std::optional<std::string> failed;

  // Takes the mutex itself, as `ended` does. The mutex is not recursive, so a caller already
  // holding it must read the fields directly.
  std::size_t unitCount() {
    std::lock_guard guard(mutex);
    return units.size();
  }
  bool ended() {
    std::lock_guard guard(mutex);
    return failed.has_value();
  }
};

struct BroadcastStreamTest : ::testing::Test {
  // This portrait size goes to the child process and to the viewer's start call, and it is what
  // the viewer must report back as the capture size. Swapping the two gives the 640x360 frame that
  // ends one of the tests.
  static constexpr int width = 360;
  static constexpr int height = 640;

  void SetUp() override {
    // The store of session roots is shared by the whole process, so each fixture takes its own ID:
    // 0x4c000, then 0x4c001, and so on.
    static std::atomic<std::uint32_t> next{0x4c000};
    sessionID = next++;
    root = testing::negotiateSessionRoot(sessionID, test::kBroadcastViewer, test::kBroadcastHost);
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override {
    // Also runs when SetUp or the test body failed early, in which case no viewer was made and the
    // pointer is still null.
    if (viewer) viewer->stop();
    SessionE2EStore::shared().forget(sessionID, false);
    SessionE2EStore::shared().forget(sessionID, true);
  }

  IOSIncomingScreenResource::Options options() {
    IOSIncomingScreenResource::Options made;
    // Captures the promise by value rather than `this`, so the factory does not depend on the
    // fixture's lifetime. A refused admission answers permissionDenied, and a transport that
    // cannot be made answers transportFailed.
    made.makeTransport = [announced = announced](const IOSIncomingScreenResource::Options::TransportSetup& setup,
                                                 KeloHostMediaTransportCallbacks callbacks)
        -> std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> {
      // As the relay route does, the transport takes the room's admission first.
      if (!setup.admission->claimPSC()) return std::unexpected(Failure::permissionDenied);
      PSCApprovedHostTransport::Configuration configuration;
      configuration.permit = setup.permit->transportPermit();
      // Only this transport's copy of the permit becomes direct, which lets it serve a plain
      // loopback connection. The session itself must keep its relay route, because preparation
      // refuses a direct one.
      configuration.permit.route = SessionRouteMode::direct;
      configuration.address = setup.address;
      configuration.sourceWidth = setup.displays->displays().front().width;
      configuration.sourceHeight = setup.displays->displays().front().height;
      configuration.displays = *setup.displays;
      configuration.lease = setup.lease;
      configuration.handshake = setup.handshake;
      auto real = PSCApprovedHostTransport::make(std::move(configuration), std::move(callbacks));
      if (!real) return std::unexpected(Failure::transportFailed);
      return std::make_shared<LoopbackRoom>(*real, announced);
    };
    // One frame interval passes between the cadence's two readings of a frame: none is held back.
    made.uptime = [clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000'000)] {
      // Returns the old value and then adds 20 ms, giving readings of 1.00 s, 1.02 s, 1.04 s. Time
      // moves only when it is read, so the cadence does not depend on how fast the machine runs.
      return clock->fetch_add(20'000'000);
    };
    return made;
  }

  // The viewer engine dials what the room announced and asks for a portrait stream.
  bool connectViewer(const KeloHostMediaTransport::Ready& ready) {
    // A true result means only that the start was accepted. Streaming, stream information and
    // failures arrive later through these callbacks.
    PSCViewerTransport::Callbacks callbacks;
    // The stop at the end reports on the transport's queue, perhaps after the test is gone.
    callbacks.onState = [side = side](const PSCViewerTransportState& state) {
      std::lock_guard guard(side->mutex);
      if (state.kind == PSCViewerTransportState::Kind::streaming) side->streaming = true;
      if (state.kind == PSCViewerTransportState::Kind::failed) side->failed = state.reason;
    };
    callbacks.onVideo = [side = side](PSCVideoAccessUnit unit) {
      std::lock_guard guard(side->mutex);
      side->units.push_back(std::move(unit));
    };
    callbacks.onInfo = [side = side](const PSCStreamInfo& info) {
      std::lock_guard guard(side->mutex);
      side->info = info;
    };
    callbacks.onMessage = [](const PSCTCPMessage&) {};
    callbacks.onPermission = [](std::uint32_t) {};
    callbacks.authorization = [] { return true; };
    viewer = PSCViewerTransport::make(std::move(callbacks));
    // The ticket is built from the authentication the host announced, with the same session,
    // viewer and host IDs that SetUp used to negotiate the root.
    auto ticket = PSCViewerAuthentication::create(ready.socketAuthentication, sessionID, test::kBroadcastViewer,
                                                  test::kBroadcastHost);
    if (!ticket) return false;
    // Only a view of the fixture's string; the transport is given its own copy of the bytes below.
    const ByteView rootBytes = asBytes(root);
    return viewer
        ->start("127.0.0.1", ready.endpoint.port, test::kBroadcastViewer, sessionID,
                *PSCViewerOptions::make(0, 30, 2, 0, 4), width, height, std::nullopt, test::kBroadcastHost, *ticket,
                SecretBytes(rootBytes.begin(), rootBytes.end()), 8.0)
        .has_value();
  }

  std::unique_ptr<ChildProcess> broadcastProcess(const std::string& directory, std::vector<std::string> extra) {
    // The owner and run IDs passed here are the same ones the test gives to `accept`. Extra
    // arguments go last, after the common size options.
    std::vector<std::string> arguments{VELMORA_BROADCAST_PROCESS, "connect", directory, "--role", "broadcast",
                                       "--owner", owner.string(), "--run", run.string(), "--width",
                                       std::to_string(width), "--height", std::to_string(height)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return ChildProcess::start(
        {.arguments = arguments,
         .environment = {"VELMORA_BROADCAST_IDENTITY=" + testing::broadcastTestIdentity().encode()},
         .stderrPath = {}});
  }

  // Returns void because the ASSERT macros leave the function they stand in with a plain return.
  // Each test calls it as its last step, so an early return skips nothing but the rest of this
  // function.
  void streamUntil(const std::vector<std::string>& lastFrame);

  std::uint32_t sessionID = 0;
  std::string root;
  UUID owner = UUID::random().value();
  UUID run = UUID::random().value();
  std::shared_ptr<std::promise<KeloHostMediaTransport::Ready>> announced =
      std::make_shared<std::promise<KeloHostMediaTransport::Ready>>();
  // Must be declared before `seen`, which binds to the object it points to. Members are
  // initialised in order, and pointing `side` elsewhere later would leave `seen` on the old
  // record.
  std::shared_ptr<ViewerSide> side = std::make_shared<ViewerSide>();
  ViewerSide& seen = *side;
  std::shared_ptr<PSCViewerTransport> viewer;
};

// The broadcast process hands its frames over the bridge's channel; each becomes a picture that
// the resource encodes and the host transport streams to the viewer engine, until the last frame
// (as `lastFrame` makes it) ends the broadcast's stream: then the session ends without an end
// report.
void BroadcastStreamTest::streamUntil(const std::vector<std::string>& lastFrame) {
  // One frame fixes the size, four pass through the loop (i = 2 to 5) and one ends the stream,
  // which makes six.
  constexpr int frames = 6;
  test::TempDirectory folder;
  auto listener = AppleBroadcastIPCListener::start(folder.path().string(), "c.sock");
  ASSERT_TRUE(listener) << listener.error().description();
  std::vector<std::string> extra{"--frames", std::to_string(frames)};
  extra.insert(extra.end(), lastFrame.begin(), lastFrame.end());
  auto child = broadcastProcess(folder.path().string(), extra);
  ASSERT_TRUE(child);
  auto channel = (*listener)->accept(Role::app, owner, run, testing::broadcastTestKey(), 5, [] { return true; });
  ASSERT_TRUE(channel) << channel.error().description();
  // Comes before the first `receive`, so frames are read only from an authenticated peer.
  ASSERT_TRUE((*channel)->authenticate());
  auto nextFrame = [&]() -> std::optional<BroadcastSyntheticFrame> {
    auto message = (*channel)->receive();
    if (!message) return std::nullopt;
    return BroadcastSyntheticFrame::decode(*message);
  };
  auto sample = [](const BroadcastSyntheticFrame& frame) {
    // The frame carries nanoseconds while a sample buffer takes seconds: 1,500,000,000 becomes
    // 1.5.
    return test::broadcastSample(static_cast<int>(frame.width), static_cast<int>(frame.height), frame.seed,
                                 static_cast<double>(frame.presentationNanoseconds) / 1e9);
  };

  // The first frame fixes the broadcast's size; then the approved session is prepared.
  auto source = std::make_shared<IOSBroadcastCaptureOwner>();
  auto first = nextFrame();
  ASSERT_TRUE(first);
  // The result says whether a resource took the frame, not whether the owner accepted it. Here it
  // is false although the frame has fixed the size.
  EXPECT_FALSE(source->receive(sample(*first), first->orientation)) << "no viewer yet";
  auto session = test::BroadcastSessionMaker{sessionID}.make();
  // The result has two layers: the outer one says there is an answer at all, the inner one holds
  // either the resource or the failure.
  auto prepared = test::prepare(session, source, options());
  ASSERT_TRUE(prepared && *prepared) << "preparation failed";
  auto resource = **prepared;
  test::ResourceReports reports;
  // Attached before the viewer dials, because a late handler would get only the latest stored
  // activity and the count of two below could be missed.
  reports.attach(*resource);

  auto room = announced->get_future();
  ASSERT_EQ(room.wait_for(testing::kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(connectViewer(room.get()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(seen.mutex);
    return seen.streaming && seen.info.has_value();
  }, testing::kWaitLimit));

  // Each frame is handed on once the one before reached the viewer, so none waits for the encoder.
  for (int i = 2; i < frames; ++i) {
    auto frame = nextFrame();
    ASSERT_TRUE(frame) << i;
    ASSERT_EQ(frame->orientation, BroadcastSyntheticFrame::upright);
    // Counted before the frame is handed over, so a unit that arrives at once still shows as an
    // increase.
    const auto before = seen.unitCount();
    // The owner returns false until the resource's pipeline is running, so the same frame is
    // offered again until it is taken.
    EXPECT_TRUE(eventually([&] { return source->receive(sample(*frame), frame->orientation); }, testing::kWaitLimit))
        << "frame " << i;
    EXPECT_TRUE(eventually([&] { return seen.unitCount() > before; }, testing::kWaitLimit)) << "frame " << i;
  }
  {
    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.info->captureWidth, width);
    EXPECT_EQ(seen.info->captureHeight, height);
    ASSERT_FALSE(seen.units.empty());
    // Decoding can start only at a keyframe, so the first unit the viewer gets must be one.
    EXPECT_TRUE(seen.units.front().keyframe);
  }
  // Polled because a unit can reach the viewer before the host side has reported that it is
  // sending.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(reports.mutex);
    return reports.activities.size() >= 2 &&
           std::holds_alternative<KeloIncomingActivity::Sending>(reports.activities.back().value);
  }));

  // The last frame ends the broadcast's stream: the viewer's connection closes, nothing is reported.
  auto last = nextFrame();
  ASSERT_TRUE(last);
  // The refused frame stops the owner and revokes the session before `receive` returns, so the
  // next two checks need no waiting. The viewer learns of it through its connection, so that check
  // polls.
  EXPECT_FALSE(source->receive(sample(*last), last->orientation));
  EXPECT_FALSE(source->isCurrent());
  EXPECT_FALSE(session.authorization->valid());
  EXPECT_TRUE(eventually([&] { return seen.ended(); }, testing::kWaitLimit));
  EXPECT_TRUE(reports.endList().empty());
  // Waits while the channel and the listener are still open; exit code 0 shows that the child
  // finished without an error of its own.
  EXPECT_EQ(child->wait(testing::kWaitLimit), 0);
  (*listener)->stop();
  (*listener)->removeOwnedEndpoint();
}

TEST_F(BroadcastStreamTest, FramesOfTheBroadcastProcessReachTheViewerUntilTheScreenTurnsRight) {
  // The last frame keeps its size and changes only the orientation, so this covers the orientation
  // check alone.
  streamUntil({"--last-orientation", "6"});
}

TEST_F(BroadcastStreamTest, FramesOfTheBroadcastProcessReachTheViewerUntilTheSizeTurns) {
  // The last size is 640x360 with no orientation option, so only the change of dimensions can end
  // the stream.
  streamUntil({"--last-size", std::to_string(height) + "x" + std::to_string(width)});
}

}  // namespace
}  // namespace velmora
