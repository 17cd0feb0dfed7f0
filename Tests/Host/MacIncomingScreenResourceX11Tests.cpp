/*
 * Runs the screen-sharing resource against a private X server and checks what a scripted viewer
 * receives over loopback, a relay or a prepared punch. Most tests follow one path: an
 * authorization is prepared into a resource, the viewer authenticates, sets up encryption and says
 * ready, and then video flows out and input flows in. The decoded pictures and the server's
 * pointer and keys are the evidence, next to the activities and ends the resource reports. Where a
 * real connection would only get in the way, a fake transport lets the test fire the resource's
 * callbacks by hand. Session keys live in a store shared by the whole process, so each test uses
 * its own session id and forgets it afterwards.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "Host/HostTransportHarness.hpp"
#include "Host/PasswordHostHarness.hpp"
#include "Input/InputMessages.hpp"
#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Admission/KeloIncomingClipboardSelection.hpp"
#include "KeloMacCore/Admission/KeloIncomingFileSelection.hpp"
#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"
#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Host/KeloIncomingHost.hpp"
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCVideoWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/PixelColour.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/LogCapture.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/ScriptedFileViewer.hpp"
#include "Support/ScriptedHostViewer.hpp"
#include "Support/ScriptedIncomingViewer.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/Waiter.hpp"
#include "Support/X11TestFixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::test::eventually;
using velmora::test::kHostCode;
using velmora::test::kViewerCode;
using velmora::test::ScriptedHostViewer;
using Failure = KeloIncomingFailure;
using Result = MacIncomingScreenResource::Result;
using velmora::testing::showsColour;

// Red, green, blue and yellow as 0xRRGGBB. The picture checks read them in the order top left, top
// right, bottom left, bottom right, so a flipped or swapped image cannot pass.
constexpr std::uint32_t kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};

// The viewer's next video unit, which must be a keyframe, decoded as the viewer would, in BGRA.
std::optional<ApplePixelBuffer> nextKeyframe(ScriptedHostViewer& viewer) {
  auto video = viewer.receiveType(PSCMessageType::video, 20s);
  if (!video) return std::nullopt;
  auto unit = PSCVideoWire::parse(*video, 0);
  // A unit of the wrong kind is reported as a failure in its own right, while a timeout only
  // yields nullopt and is left to the caller's assertion.
  if (!unit || !unit->keyframe) {
    ADD_FAILURE() << "the unit is no keyframe";
    return std::nullopt;
  }
  // A new decoder has no earlier pictures to refer to, so success also proves that the unit can be
  // decoded alone.
  AppleVideoDecoder decoder;
  auto decoded = decoder.decode(*unit, 0);
  if (!decoded || decoded->size() != 1) return std::nullopt;
  const auto& picture = decoded->front().pixelBuffer;
  return picture.converted(ApplePixelFormat::bgra, picture.width(), picture.height());
}

// A host transport the test drives by hand through the callbacks the resource gave it.
class FakeTransport final : public KeloHostMediaTransport {
 public:
  // Completes at once, within the call, with an endpoint nobody is meant to connect to. Only
  // direct sessions can be prepared on this fake; the relay and punch starts below are refused.
  void start(Completion<Ready> completion) override {
    Ready ready;
    ready.endpoint = *KeloIncomingEndpoint::direct("127.0.0.1", "", 9, true);
    ready.socketAuthentication = JSONValue::Object{{"v", 1}};
    completion(ready);
  }
  void startLegacyRelay(Completion<Ready> completion) override {
    completion(std::unexpected(Failure::unsupportedTransport));
  }
  void startRelay(Completion<void> completion) override { completion(std::unexpected(Failure::unsupportedTransport)); }
  void preparePunch(Completion<PunchReady> completion) override {
    completion(std::unexpected(Failure::unsupportedTransport));
  }
  void receivePunchCandidates(const std::vector<TCPPunchCandidate>&, GatewaySend) override {}
  void sendVideo(PSCVideoAccessUnit, std::uint64_t) override { ++videos; }
  void disableInput() override { ++inputDisabled; }
  void stop(std::function<void()> completion) override {
    ++stops;
    if (completion) completion();
  }

  KeloHostMediaTransportCallbacks callbacks;
  // Atomic because the resource may call the transport from its own threads while a test polls the
  // counters.
  std::atomic<int> videos = 0;
  std::atomic<int> inputDisabled = 0;
  std::atomic<int> stops = 0;
};

// What a resource reported through its handlers.
struct Reports {
  std::mutex mutex;
  std::vector<KeloIncomingActivity> activities;
  std::vector<Failure> ends;

  KeloIncomingResource::ActivityHandler activity() {
    return [this](const KeloIncomingActivity& value) {
      std::lock_guard lock(mutex);
      activities.push_back(value);
    };
  }
  KeloIncomingResource::EndHandler end() {
    return [this](Failure failure) {
      std::lock_guard lock(mutex);
      ends.push_back(failure);
    };
  }
  std::vector<KeloIncomingActivity> seen() {
    std::lock_guard lock(mutex);
    return activities;
  }
  std::vector<Failure> ended() {
    std::lock_guard lock(mutex);
    return ends;
  }
  // Looks for the newest sending report and skips activities of other kinds, since a change of
  // display or of input permission publishes a further one.
  std::optional<KeloIncomingActivity::Sending> lastSending() {
    std::lock_guard lock(mutex);
    for (auto it = activities.rbegin(); it != activities.rend(); ++it)
      if (const auto* sending = std::get_if<KeloIncomingActivity::Sending>(&it->value)) return *sending;
    return std::nullopt;
  }
};

// A resource on this test's own X server, listening on loopback, for a session whose end-to-end
// root the scripted viewer shares.
class MacIncomingScreenResourceX11Test : public velmora::testing::X11TestFixture {
 protected:
  void SetUp() override {
    X11TestFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function. Without this check the
    // lines below would use a client that may never have been made.
    if (HasFatalFailure()) return;
    // Every test in this process gets a new id, because the store of session roots is shared and a
    // reused id could meet the root of an earlier session.
    static std::atomic<std::uint32_t> next{0x61000};
    sessionID = next++;
    root = velmora::test::negotiateSessionRoot(sessionID);
    // Puts the pointer in the far corner of the 1920 by 1080 screen, away from the positions the
    // tests move it to, so that arriving there proves the input was applied.
    client_->warpPointer(1919, 1079);
  }

  void TearDown() override {
    // The resource is stopped and released while the X server, the fake and the reports its
    // handlers write to are all still alive.
    if (resource) resource->stop();
    resource.reset();
    SessionE2EStore::shared().forget(sessionID, false);
    SessionE2EStore::shared().forget(sessionID, true);
  }

  std::shared_ptr<KeloIncomingAuthorization> authorize(bool input = true,
                                                       SessionRouteMode route = SessionRouteMode::direct) {
    KeloIncomingPrompt prompt{UUID::random().value_or(UUID{}), sessionID, kViewerCode, kHostCode, route};
    return KeloIncomingAuthorization::approved(prompt, input, "media proof");
  }

  // The listen address is loopback with the port left to the resource, so a test asks
  // endpoint().port where to connect. The display is the fixture's own server, not the one the
  // tests were started from.
  MacIncomingScreenResource::Options options() {
    MacIncomingScreenResource::Options made;
    made.display = server_->display();
    made.listenAddress = "127.0.0.1";
    made.transportTick = 10ms;
    return made;
  }

  MacIncomingScreenResource::Options faked() {
    auto made = options();
    // Hands the resource a new fake and keeps a pointer to it along with the callbacks. Calling
    // those callbacks is how a test plays the authenticated viewer, the start of streaming or a
    // lost connection.
    made.makeTransport = [this](const MacIncomingScreenResource::Options::TransportSetup&,
                                KeloHostMediaTransportCallbacks callbacks)
        -> std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> {
      fake = std::make_shared<FakeTransport>();
      fake->callbacks = std::move(callbacks);
      return fake;
    };
    return made;
  }

  // Prepares and waits; `synchronous` tells whether the completion ran before prepare returned.
  Result prepare(std::shared_ptr<KeloIncomingAuthorization> permit, MacIncomingScreenResource::Options made,
                 bool* synchronous = nullptr) {
    velmora::testing::Waiter<Result> done;
    MacIncomingScreenResource::prepare(std::move(permit), done.callback(), std::move(made));
    // A wait of zero only looks: the future is ready here if the completion has already run. The
    // refusal table uses this to tell early checks from those that need the display.
    if (synchronous) *synchronous = done.future.wait_for(0s) == std::future_status::ready;
    // If no answer arrives in time the result reads as rejected. No test here expects that failure
    // from a preparation, so a timeout cannot pass for the refusal under test.
    return done.get().value_or(Result(std::unexpected(Failure::rejected)));
  }

  // Prepares a resource and installs the recording handlers.
  void prepared(std::shared_ptr<KeloIncomingAuthorization> permit, MacIncomingScreenResource::Options made) {
    // Keeps the permit so a test can revoke it while the session is running.
    authorization = permit;
    auto result = prepare(std::move(permit), std::move(made));
    ASSERT_TRUE(result.has_value()) << rawValue(result.error());
    resource = *result;
    resource->setOnActivity(reports.activity());
    resource->setOnEnd(reports.end());
  }

  // A viewer that authenticated, said hello and ready, and read permissions and stream information.
  std::optional<ScriptedHostViewer> streamingViewer(std::uint32_t* permissionMask = nullptr) {
    // The order is that of the protocol: the ticket is proven first, then the end-to-end layer is
    // set up from the shared root, and only then come hello, welcome and ready. Permissions and
    // stream information answer ready and are consumed here, so a later permissions message is a
    // real change.
    auto viewer = ScriptedHostViewer::connect(resource->endpoint().port);
    if (!viewer) return std::nullopt;
    auto ticket = resource->tcpAuthentication();
    if (!ticket || !viewer->authenticate(*ticket, sessionID, kViewerCode, kHostCode) || !viewer->runE2E(root))
      return std::nullopt;
    if (!viewer->sendHello(kViewerCode, sessionID) || !viewer->receiveType(PSCMessageType::welcome))
      return std::nullopt;
    viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID));
    auto permissions = viewer->receiveType(PSCMessageType::permissions);
    if (!permissions || !viewer->receiveType(PSCMessageType::stream)) return std::nullopt;
    if (permissionMask) *permissionMask = PSCViewerWire::permission(permissions->body, sessionID)->mask;
    return viewer;
  }

  bool sendInput(ScriptedHostViewer& viewer, Bytes body) {
    return viewer.send(PSCMessageType::input, PSCChannel::input, 0, body);
  }

  std::uint32_t sessionID = 0;
  std::string root;
  std::shared_ptr<KeloIncomingAuthorization> authorization;
  std::shared_ptr<KeloIncomingHostResource> resource;
  std::shared_ptr<FakeTransport> fake;
  Reports reports;
};

TEST_F(MacIncomingScreenResourceX11Test, ApprovedSessionStreamsTheScreenAndAMoveLandsOnItsPixel) {
  client_->fillQuadrants(0, 0, 1920, 1080, kQuadrants);
  prepared(authorize(), options());
  EXPECT_TRUE(resource->readyForAcknowledgement());
  EXPECT_EQ(resource->endpoint().insideIP, "127.0.0.1");
  EXPECT_NE(resource->endpoint().port, 0);
  EXPECT_EQ(std::static_pointer_cast<MacIncomingScreenResource>(resource)->description(),
            "MacIncomingScreenResource(authentication: <redacted>)");

  std::uint32_t mask = 0;
  auto viewer = streamingViewer(&mask);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(mask, PSCViewerWire::inputPermission);

  // The first unit after ready is a keyframe, and it shows this X server's screen.
  auto picture = nextKeyframe(*viewer);
  ASSERT_TRUE(picture);
  // The 1920 by 1080 screen is sent at 1280 by 720, two thirds of its size. The points checked
  // next are the quadrants' centres at that size: 320 and 960 across, 180 and 540 down.
  ASSERT_EQ(std::pair(picture->width(), picture->height()), std::pair(1280, 720));
  EXPECT_TRUE(showsColour(*picture, 320, 180, kQuadrants[0]));
  EXPECT_TRUE(showsColour(*picture, 960, 180, kQuadrants[1]));
  EXPECT_TRUE(showsColour(*picture, 320, 540, kQuadrants[2]));
  EXPECT_TRUE(showsColour(*picture, 960, 540, kQuadrants[3]));

  ASSERT_TRUE(eventually([&] { return reports.lastSending().has_value(); }));
  const auto activities = reports.seen();
  ASSERT_GE(activities.size(), 3u);
  EXPECT_EQ(activities[0], KeloIncomingActivity::authenticated());
  EXPECT_EQ(activities[1], KeloIncomingActivity::captureStarting());
  // Display 0 was sent at 1280 by 720 with input enabled. After a change of display the third
  // value becomes the new display and the fourth goes from 1 to 2.
  EXPECT_EQ(*reports.lastSending(), (KeloIncomingActivity::Sending{1280, 720, 0, 1, true, false}));

  // Coordinates are the captured display's pixels.
  ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::mouse(700, 300, true)));
  ASSERT_TRUE(client_->waitUntil([&] { return client_->pointer().x == 700 && client_->pointer().y == 300; }));

  // A keyframe request brings another keyframe.
  ASSERT_TRUE(viewer->send(PSCMessageType::keyframeRequest, 0, 0, PSCViewerWire::keyframeRequest()));
  bool keyframe = false;
  // Ordinary units sent before the request took effect may still be waiting to be read, so the
  // test reads on until a keyframe turns up, for at most 200 units.
  for (int i = 0; i < 200 && !keyframe; ++i) {
    auto video = viewer->receiveType(PSCMessageType::video);
    ASSERT_TRUE(video);
    keyframe = PSCVideoWire::parse(*video, 0)->keyframe;
  }
  EXPECT_TRUE(keyframe);
  EXPECT_TRUE(reports.ended().empty());
}

TEST_F(MacIncomingScreenResourceX11Test, ChoosingAnotherDisplayRestartsCaptureThere) {
  constexpr std::uint32_t kMain = 0x00FFFF, kSide = 0xFF00FF;
  // Defines a second monitor as a region of the same screen, 640 by 480 with its corner at 1200,
  // 100. The main display covers that area too, so it is painted after the rest.
  ASSERT_TRUE(client_->defineMonitor("velmora-side", 1200, 100, 640, 480, false));
  client_->fill(0, 0, 1920, 1080, kMain);
  client_->fill(1200, 100, 640, 480, kSide);
  prepared(authorize(), options());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  // Waits until the first display is really streaming, so that what follows is a restart and not a
  // first start.
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video, 20s));

  const auto viewerOptions = *PSCViewerOptions::make(0, 30, 2, 0, 8);
  ASSERT_TRUE(viewer->send(PSCMessageType::stream, 0, 0, *PSCViewerWire::display(1, 2, viewerOptions, 640, 480)));
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::stream));
  // The first unit of the new stream is a keyframe of the side display alone.
  auto picture = nextKeyframe(*viewer);
  ASSERT_TRUE(picture);
  ASSERT_EQ(std::pair(picture->width(), picture->height()), std::pair(640, 480));
  EXPECT_TRUE(showsColour(*picture, 320, 240, kSide));
  // A point near the corner as well as the centre: if the capture were off by more than 20 pixels,
  // or showed the whole desktop scaled down, the main colour would appear here.
  EXPECT_TRUE(showsColour(*picture, 20, 20, kSide));
  ASSERT_TRUE(eventually([&] { return reports.lastSending() && reports.lastSending()->display == 1; }));
  EXPECT_EQ(*reports.lastSending(), (KeloIncomingActivity::Sending{640, 480, 1, 2, true, false}));

  // Input now maps onto the side display.
  ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::mouse(10, 20, true)));
  EXPECT_TRUE(client_->waitUntil([&] { return client_->pointer().x == 1210 && client_->pointer().y == 120; }));
}

// The stream was planned for the old size: the session ends with a reason instead of freezing.
TEST_F(MacIncomingScreenResourceX11Test, AShrinkingScreenEndsTheSessionInsteadOfFreezingIt) {
  prepared(authorize(false), options());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video, 20s));
  ASSERT_TRUE(client_->resizeScreen(1280, 720));
  ASSERT_TRUE(eventually([&] { return !reports.ended().empty(); }, 10s));
  // The comparison is with a list of one, so the shrinking screen may not report a second end on
  // top of the first.
  EXPECT_EQ(reports.ended(), std::vector<Failure>{Failure::transportFailed});
  EXPECT_TRUE(viewer->closedByHost());
}

TEST_F(MacIncomingScreenResourceX11Test, AFloodWithdrawsInputAndTheViewerIsTold) {
  prepared(authorize(), options());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(eventually([&] { return reports.lastSending().has_value(); }));
  // Far more moves than a person could make, sent without a pause. Each differs from the one
  // before, as x runs from 0 to 1899 and starts over.
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::mouse(i % 1900, 500, true)));

  auto update = viewer->receiveType(PSCMessageType::permissions, 10s);
  ASSERT_TRUE(update);
  auto permission = PSCViewerWire::permission(update->body, sessionID);
  ASSERT_TRUE(permission.has_value());
  // Revision 1 was the message streamingViewer read, so this is the first change after it. Only
  // the input bit has to be gone; the session itself goes on.
  EXPECT_EQ(permission->revision, 2u);
  EXPECT_EQ(permission->mask & PSCViewerWire::inputPermission, 0u);
  ASSERT_TRUE(eventually([&] { return reports.lastSending() && !reports.lastSending()->inputEnabled; }));

  // The session streams on without input.
  client_->warpPointer(5, 5);
  ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::mouse(800, 800, true)));
  EXPECT_TRUE(viewer->receiveType(PSCMessageType::video));
  EXPECT_EQ(client_->pointer().x, 5);
  EXPECT_TRUE(reports.ended().empty());
}

TEST_F(MacIncomingScreenResourceX11Test, ARevokedPermitEndsCaptureAndLetsGoOfHeldKeys) {
  LogCapture log;
  prepared(authorize(), options());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video, 20s));
  // The viewer presses the key and never sends its release. Only the host can let go of it later,
  // and a key left down would go on affecting the person at the machine.
  ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::key(4, true, 0)));
  ASSERT_TRUE(client_->waitUntil([&] { return client_->keysDown() > 0; }));

  // Waits until the running capture has written its first log line. Without that, a count that
  // stays the same after the end would prove nothing.
  ASSERT_TRUE(eventually([&] { return log.contains("capture complete="); }));
  authorization->revoke(false);
  ASSERT_TRUE(eventually([&] { return !reports.ended().empty(); }));
  EXPECT_EQ(reports.ended().front(), Failure::permissionDenied);
  EXPECT_TRUE(viewer->closedByHost());
  EXPECT_TRUE(client_->waitUntil([&] { return client_->keysDown() == 0; }));
  EXPECT_FALSE(resource->readyForAcknowledgement());

  // Capture has stopped: while a capture started now watches two of its periods, the stopped one,
  // which wrote a cadence line every period, writes none.
  const auto lines = log.count("cadence");
  // Shared with the callback, so the counter lives as long as the watching capture may still
  // report to it.
  auto periods = std::make_shared<std::atomic<int>>(0);
  MacApprovedScreenSource::Options watchOptions;
  watchOptions.display = server_->display();
  // The watcher uses the default interval, which options() leaves alone, so its periods are as
  // long as those of the stopped capture and two of them are enough to catch a line.
  watchOptions.permissionInterval = MacIncomingScreenResource::Options{}.capturePermissionInterval;
  auto watch = MacApprovedScreenSource::make(
      MacHostPermit{[] { return true; }, nullptr, false, 9}, nullptr,
      [periods](const MacScreenCadenceSnapshot& snapshot) { *periods += snapshot.closed ? 0 : 1; }, nullptr,
      watchOptions);
  watch->start(std::nullopt, 30, nullptr);
  ASSERT_TRUE(eventually([&] { return *periods >= 2; }, 10s));
  watch->stop();
  EXPECT_EQ(log.count("cadence"), lines);
}

TEST_F(MacIncomingScreenResourceX11Test, AGrantedClipboardIsOfferedAndGoesWithItsGrant) {
  auto permit = authorize(false);
  std::mutex mutex;
  std::vector<bool> sessions;  // whether the panel was handed a live exchange
  // The clipboard has to be bound before the resource is prepared here, as the first permission
  // mask the viewer reads is expected to include it. The authorization is view only, so that mask
  // holds the clipboard bit alone.
  ASSERT_TRUE(permit->bindClipboard(KeloIncomingClipboardSelection(
      permit->prompt(), [&](std::shared_ptr<KeloIncomingClipboardSession> session) {
        std::lock_guard lock(mutex);
        sessions.push_back(session != nullptr);
      })));
  prepared(permit, options());
  std::uint32_t mask = 0;
  auto viewer = streamingViewer(&mask);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(mask, PSCViewerWire::clipboardPermission);
  {
    // The lock is held just for this check. The selection's callback takes the same mutex, and
    // revokeClipboard() below may call it before returning.
    std::lock_guard lock(mutex);
    EXPECT_EQ(sessions, std::vector<bool>{true});
  }

  permit->revokeClipboard();
  auto update = viewer->receiveType(PSCMessageType::permissions);
  ASSERT_TRUE(update);
  EXPECT_EQ(PSCViewerWire::permission(update->body, sessionID)->mask, 0u);
  EXPECT_TRUE(viewer->receiveType(PSCMessageType::video, 20s));
  EXPECT_TRUE(reports.ended().empty());
  std::lock_guard lock(mutex);
  // After the grant is withdrawn the panel is handed a null session, which tells it that the
  // exchange it held is over.
  EXPECT_FALSE(sessions.back());
}

TEST_F(MacIncomingScreenResourceX11Test, AGrantedFolderIsServedAndGoesWithItsGrant) {
  auto permit = authorize(false);
  test::SharedFolderFixture folder;
  // The selection is made for this very prompt and names the folder by its file URL. It is bound
  // before preparation, so the first mask already carries the files bit.
  auto selection = KeloIncomingFileSelection::make(permit->prompt(), "file://" + folder.shared().string(), true);
  ASSERT_TRUE(selection && permit->bindFiles(*selection));
  auto made = options();
  // The service may report on its queue after the test body: the sink holds what it writes to.
  struct Seen {
    std::mutex mutex;
    std::vector<PSCHostFileActivity> activities;
  };
  auto seen = std::make_shared<Seen>();
  made.fileActivity = [seen](const PSCHostFileActivity& activity) {
    std::lock_guard lock(seen->mutex);
    seen->activities.push_back(activity);
  };
  prepared(permit, made);
  std::uint32_t mask = 0;
  auto viewer = streamingViewer(&mask);
  ASSERT_TRUE(viewer);
  EXPECT_EQ(mask, PSCViewerWire::filesPermission);
  auto files = test::ScriptedFileViewer::over(*viewer);
  test::ScriptedFileViewer::Upload upload;
  upload.name = "sent";
  upload.data = test::SharedFolderFixture::pattern(40000);
  ASSERT_TRUE(files.upload(upload).has_value());
  EXPECT_EQ(test::SharedFolderFixture::read(folder.shared() / "sent"), upload.data);
  // The upload can be complete for the viewer before the host's activity report has arrived, so
  // the report is awaited rather than read at once.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(seen->mutex);
    return !seen->activities.empty() && seen->activities.back().finished && seen->activities.back().receiving;
  }));

  permit->revokeFiles();
  auto update = viewer->receiveType(PSCMessageType::permissions);
  ASSERT_TRUE(update);
  EXPECT_EQ(PSCViewerWire::permission(update->body, sessionID)->mask, 0u);
  // Withdrawing the folder changes the mask but ends nothing: the session was approved for viewing
  // apart from it.
  EXPECT_TRUE(reports.ended().empty());
}

TEST_F(MacIncomingScreenResourceX11Test, PreparationRefusesBeforeBuildingAnything) {
  struct Row {
    const char* name;
    std::shared_ptr<KeloIncomingAuthorization> permit;
    std::function<void(MacIncomingScreenResource::Options&)> adjust;
    Failure failure;
    // True means the refusal arrives before prepare() returns. The rows expecting that can be
    // decided from the permit alone, without asking the display or the transport.
    bool synchronous;
  };
  auto revoked = authorize();
  revoked->revoke(false);
  const std::vector<Row> rows{
      {"route DP without an observer", authorize(true, SessionRouteMode::tcpPunch), {}, Failure::permissionDenied, true},
      {"revoked", revoked, {}, Failure::permissionDenied, true},
      // What the display answers comes from its own thread.
      {"no screen access", authorize(false), [](auto& o) { o.screenAccess = [] { return false; }; },
       Failure::permissionDenied, false},
      {"input without accessibility", authorize(true), [](auto& o) { o.accessibility = [] { return false; }; },
       Failure::permissionDenied, false},
      {"no listen address", authorize(), [](auto& o) { o.listenAddress = ""; }, Failure::listenerFailed, false},
      {"no display", authorize(false),
       [](auto& o) {
         // Access is reported as granted so that the row gets past that check and fails on opening
         // the display itself, giving listenerFailed instead of permissionDenied.
         o.screenAccess = [] { return true; };
         o.display = ":65000";
       },
       Failure::listenerFailed, false},
      // Routes still to come refuse once the transport is asked for them.
      {"legacy relay", authorize(true, SessionRouteMode::relay), {}, Failure::unsupportedTransport, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = options();
    // Rows that leave out the adjustment hold an empty std::function, and calling one would throw.
    if (row.adjust) row.adjust(made);
    bool synchronous = false;
    auto result = prepare(row.permit, made, &synchronous);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), row.failure);
    EXPECT_EQ(synchronous, row.synchronous);
  }
}

// A managed relay session: the resource's transport joins the granted room on the node over
// verified TLS, and the viewer the node pairs in gets this screen without socket authentication.
TEST_F(MacIncomingScreenResourceX11Test, AManagedSessionJoinsTheGrantedRoomAndStreamsThroughIt) {
  velmora::testing::TestCertificateAuthority authority{"Velmora Relay Test Root"};
  velmora::test::TempDirectory trustDirectory;
  authority.writeCertificatePEM(trustDirectory / "roots.pem");
  // TLS clients based on OpenSSL read this variable to find their roots, which is how the test's
  // own authority becomes trusted. It is declared after the directory, so it is restored before
  // the file it names is removed.
  velmora::test::ScopedEnvironment trust{"SSL_CERT_FILE", (trustDirectory / "roots.pem").string()};
  std::uint16_t viewerPort = 0;
  const int listener = velmora::testing::listenOnLoopback(viewerPort);
  velmora::testing::FakeRelay::Options relayOptions;
  relayOptions.protocol = RelayJoinProtocol::unifiedKeloTLS;
  // The certificate names localhost, and the session below is told to expect that same name. The
  // transport verifies the node, so the two have to agree.
  relayOptions.tls = authority.issue({"localhost"});
  relayOptions.viewerPort = viewerPort;
  velmora::testing::FakeRelay relay(relayOptions);

  auto permit = authorize(true, SessionRouteMode::relay);
  const std::string boot(32, 'b');
  auto admission = *UnifiedRelayHostAdmission::make(UnifiedKeloRelayNode::relay78, boot, "kelo-" + boot,
                                                    std::string(64, 'c'), kHostCode, kViewerCode, sessionID,
                                                    SystemClock::shared().now() + 20s);
  ManagedRelayHostSession session{admission, permit, {}, "localhost"};
  auto made = options();
  // Points the transport at the fake node's port, while the rest of the session stays as granted.
  made.relayNodePort = relay.port();
  velmora::testing::Waiter<Result> done;
  MacIncomingScreenResource::prepareManaged(session, done.callback(), made);
  auto result = done.get().value_or(Result(std::unexpected(Failure::rejected)));
  ASSERT_TRUE(result.has_value()) << rawValue(result.error());
  resource = *result;
  EXPECT_TRUE(admission->joined()) << "answered once the room is joined";
  ASSERT_TRUE(relay.waitForJoins(1));
  EXPECT_EQ(relay.joins()[0].role, "host");

  // In this arrangement the viewer listens and the fake node connects to it, once the node has a
  // host to pair it with.
  auto viewer = ScriptedHostViewer::accept(listener);
  ::close(listener);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->write(asBytes("QVMUX1|viewer\n")));
  // The host's greeting is exactly 12 bytes: seven for "QVMUX1|", four for "host" and the line
  // feed. Reading more would take bytes that belong to the encrypted layer after it.
  auto answer = viewer->read(12);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(asText(*answer)), "QVMUX1|host\n");
  // Goes straight to the end-to-end setup without a ticket. The shared root still has to match, so
  // being paired by the node is not enough to see the screen.
  ASSERT_TRUE(viewer->runE2E(root));
  ASSERT_TRUE(viewer->sendHello(kViewerCode, sessionID));
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::welcome));
  viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID));
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video));

  // Stopped here and not left to TearDown, because the test has yet to see that the admission
  // becomes inactive. TearDown stops it once more, which has no further effect.
  resource->stop();
  EXPECT_TRUE(eventually([&] { return !admission->active(); })) << "the room ends with the session";
}

TEST_F(MacIncomingScreenResourceX11Test, PunchPreparationHandsOutTheHostsCandidatesAndAnswersTheViewers) {
  auto punch = [&](TCPPunchObservationEndpoint observer) {
    velmora::testing::Waiter<MacIncomingScreenResource::PunchResult, 30> done;
    MacIncomingScreenResource::preparePunch(authorize(true, SessionRouteMode::tcpPunch), std::move(observer),
                                            done.callback(), options());
    return done.get().value_or(MacIncomingScreenResource::PunchResult(std::unexpected(Failure::rejected)));
  };

  // Nothing answers where the observation service should be: the gathering runs out.
  auto unreachable = punch(TCPPunchObservationEndpoint{"127.0.0.1", velmora::testing::unusedLoopbackPort()});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error(), Failure::connectionLost);

  velmora::testing::FakeObservationService service;
  auto punched = punch(service.endpoint());
  ASSERT_TRUE(punched.has_value());
  // This local hides the fixture's member of the same name, so TearDown does not know of it and
  // the test has to stop it before it ends.
  auto resource = *punched;
  EXPECT_FALSE(resource->punchCandidates().empty());
  EXPECT_TRUE(resource->tcpAuthentication().isObject());
  EXPECT_TRUE(resource->readyForAcknowledgement());

  std::promise<GatewayEvent> acknowledged;
  resource->receiveCandidates({{"127.0.0.1", 40000}}, [&acknowledged](GatewayEvent event, KeloGatewaySendCompletion done) {
    acknowledged.set_value(std::move(event));
    // Tells the resource that the acknowledgement was sent without error, as the gateway would
    // after a successful send.
    done({});
  });
  auto acknowledgement = acknowledged.get_future();
  ASSERT_EQ(acknowledgement.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(acknowledgement.get().data.findInteger("raceStartDelayMs"), 300);
  resource->stop();
}

TEST_F(MacIncomingScreenResourceX11Test, AnEndBeforeAHandlerIsDeliveredOnceAndDecidesTheContinuation) {
  struct Row {
    std::optional<Failure> failure;  // none: stop()
    bool continuationKept;
  };
  // A lost connection, a closed authorization or a plain stop keeps the continuation, so the
  // viewer may come back. A denied permission or a failed transport takes it away.
  for (auto row : {Row{Failure::connectionLost, true}, Row{Failure::authorizationClosed, true},
                   Row{Failure::permissionDenied, false}, Row{Failure::transportFailed, false},
                   Row{std::nullopt, true}}) {
    SCOPED_TRACE(row.failure ? std::string(rawValue(*row.failure)) : std::string("stop"));
    auto permit = authorize(false);
    auto lease = std::make_shared<AppleIncomingApprovalLease>();
    ASSERT_TRUE(permit->bindContinuation(lease));
    auto result = prepare(permit, faked());
    ASSERT_TRUE(result.has_value());
    auto made = *result;
    if (row.failure) {
      fake->callbacks.onEnd(*row.failure);
    } else {
      // The second stop must change nothing: the transport's counter is expected to be 1 in every
      // row.
      made->stop();
      made->stop();
    }
    ASSERT_TRUE(eventually([&] { return fake->stops.load() == 1; }));
    EXPECT_FALSE(made->readyForAcknowledgement());
    Reports late;
    // The end happened before any handler was there, so the first one installed receives it at
    // once. Installing it again must not deliver it twice, which is why the list is compared with
    // exactly one entry, or none after stop().
    made->setOnEnd(late.end());
    made->setOnEnd(late.end());
    EXPECT_EQ(late.ended(), row.failure ? std::vector<Failure>{*row.failure} : std::vector<Failure>{});
    EXPECT_EQ(lease->active(), row.continuationKept);
    EXPECT_TRUE(permit->valid());  // on route D the admission side revokes
  }
}

TEST_F(MacIncomingScreenResourceX11Test, ActivityIsPublishedOnceAndReplayedToALateHandler) {
  auto result = prepare(authorize(false), faked());
  ASSERT_TRUE(result.has_value());
  resource = *result;
  fake->callbacks.onAuthenticated();
  fake->callbacks.onAuthenticated();
  Reports probe;
  ASSERT_TRUE(eventually([&] {
    // Installing a handler replays what is already known, so the loop does so again and again
    // until the authentication has been processed and published.
    resource->setOnActivity(probe.activity());
    return !probe.seen().empty();
  }));
  resource->setOnActivity(reports.activity());
  resource->setOnEnd(reports.end());
  // Two authentications were reported, yet the new handler sees one: repeats are dropped, and the
  // replay does not add another.
  EXPECT_EQ(reports.seen(), std::vector<KeloIncomingActivity>{KeloIncomingActivity::authenticated()});
  fake->callbacks.onAuthenticated();
  // Reported on the same queue after it: a second publication would have arrived before the end.
  fake->callbacks.onEnd(Failure::transportFailed);
  ASSERT_TRUE(eventually([&] { return !reports.ended().empty(); }));
  EXPECT_EQ(reports.seen().size(), 1u);
}

TEST_F(MacIncomingScreenResourceX11Test, AnEncoderFailureEndsTheSessionWithTransportFailed) {
  auto made = faked();
  AppleHostVideoEncoderHooks hooks;
  // Fails every picture the moment it is handed over, so the session reaches its encoder but never
  // has a unit to send.
  hooks.encode = [](const ApplePixelBuffer&, const AppleHostVideoPlan&, std::int64_t, std::uint64_t, bool,
                    AppleVideoEncoder::Completion completion) {
    completion(std::unexpected(AppleVideoEncoderError::videoToolbox(-1)));
  };
  hooks.reset = [] {};
  made.encoder = hooks;
  prepared(authorize(false), made);

  // The test opens its own connection to describe the display, because the fake transport leaves
  // it to the test to supply the streaming context a real one would.
  auto connection = X11Connection::open(server_->display());
  ASSERT_TRUE(connection);
  auto catalog = MacHostDisplays::snapshot(**connection);
  ASSERT_TRUE(catalog);
  const auto& display = catalog->displays().front();
  AppleHostStreamContext context{*AppleHostVideoPlan::make(display.width, display.height, 1280, 720,
                                                           *PSCViewerOptions::make(0, 30, 2, 0, 8)),
                                 1, display, 0, 1};
  fake->callbacks.onStreaming(context);
  ASSERT_TRUE(eventually([&] { return !reports.ended().empty(); }));
  EXPECT_EQ(reports.ended(), std::vector<Failure>{Failure::transportFailed});
  // Capture was announced, but sending was not, since no unit was ever encoded. Authentication is
  // missing because the fake never reported it.
  EXPECT_EQ(reports.seen(), std::vector<KeloIncomingActivity>{KeloIncomingActivity::captureStarting()});
  EXPECT_EQ(fake->videos.load(), 0);
}

// The whole path: a relayed request admitted by password, the resource prepared by the
// admission, the viewer connecting to the announced endpoint with the acknowledged ticket.
TEST_F(MacIncomingScreenResourceX11Test, AdmittedRequestStreamsThisScreenAndTakesThePointer) {
  // Sets a high bit to get a second id from the first: 0x61000 becomes 0x861000. The fixture's ids
  // count up from 0x61000, so the two ranges stay apart.
  const std::uint32_t sid = sessionID | 0x800000;  // the fixture's session has its root already
  const std::string password = "k3x9q2";
  DispatchQueue queue{"velmora.apple.viewer.session"};
  std::mutex mutex;
  std::vector<GatewayEvent> sent;
  std::vector<KeloIncomingState> states;
  // The queue, the mutex and both lists are declared before the host, so they outlive it and its
  // callbacks never write to something already destroyed.
  auto host = velmora::test::makePasswordHost(
      queue, password, MacIncomingScreenResource::prepareHook(options()),
      [&](const KeloIncomingState& state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
      },
      [&](GatewayEvent event) {
        std::lock_guard lock(mutex);
        sent.push_back(std::move(event));
      });
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->registerCode(kHostCode, 3); }));
  velmora::test::ScriptedIncomingViewer requester(kViewerCode, kHostCode, SystemClock::shared());
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&, request = requester.init(sid, password)] {
    host->receive(request, false);
  }));

  std::optional<JSONValue::Object> ack;
  // Of the events the host sends, the one with a tcp_auth field is the acknowledgement. It appears
  // only when the password was accepted and the resource is listening, so waiting for it covers
  // the whole admission.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    for (const auto& event : sent)
      if (const auto* fields = event.data.asObject(); fields && fields->contains("tcp_auth")) ack = *fields;
    return ack.has_value();
  }));
  // Completes the requester's half of the key agreement. The viewer's end-to-end setup below takes
  // its root from the requester's store, so it cannot be read before this step.
  ASSERT_TRUE(requester.finish(*ack));
  const auto& endpoint = ack->at("host_endpoint");
  ASSERT_TRUE(endpoint.findString("inside_ip"));
  EXPECT_EQ(*endpoint.findString("inside_ip"), "127.0.0.1");
  auto viewer = ScriptedHostViewer::connect(static_cast<std::uint16_t>(*endpoint.findInteger("port")));
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->authenticate(ack->at("tcp_auth"), sid, kViewerCode, kHostCode));
  ASSERT_TRUE(viewer->runE2E(std::string(asText(requester.store().secret(sid, false)))));
  ASSERT_TRUE(viewer->sendHello(kViewerCode, sid));
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::welcome));
  ASSERT_TRUE(viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sid)));
  auto video = viewer->receiveType(PSCMessageType::video, 20s);
  ASSERT_TRUE(video);
  EXPECT_TRUE(PSCVideoWire::parse(*video, 0)->keyframe);

  // The position is in screen pixels and lies in the middle of the screen, far from the corner
  // where SetUp left the pointer.
  ASSERT_TRUE(sendInput(*viewer, *PSCViewerWire::mouse(1234, 567, true)));
  EXPECT_TRUE(client_->waitUntil([&] { return client_->pointer().x == 1234 && client_->pointer().y == 567; }));
  // The admission shows the session as streaming with input.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !states.empty() && states.back().activity ==
                                  KeloIncomingActivity::sending({1280, 720, 0, 1, true, false});
  }));

  // Ends the admission on its own queue. The viewer then sees its connection closed, which shows
  // that the reset reaches down to the resource the admission prepared.
  EXPECT_TRUE(velmora::testing::onQueue(queue, [&] { host->reset(false); }));
  EXPECT_TRUE(viewer->closedByHost());
  // TearDown forgets only the fixture's id, so this test removes the entries of its own session
  // itself.
  SessionE2EStore::shared().forget(sid, false);
  SessionE2EStore::shared().forget(sid, true);
}

}  // namespace
}  // namespace velmora
