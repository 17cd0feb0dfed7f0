/*
 * Drives a host transport over loopback TCP with a scripted viewer and checks both ends: the
 * frames the viewer receives and the events the host records. A session goes through fixed steps:
 * connect, answer the socket challenge, run the end-to-end handshake, then hello, welcome, ready,
 * permissions and stream information, after which video and input flow. The fixture's helpers each
 * carry a viewer further along that path, so a test starts at the step it is about. Timing, clock
 * and configuration are set before the transport is created. Host events are recorded concurrently
 * with the test, so they are read through a guarded accessor and mostly polled for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/ManualClock.hpp"
#include "Support/ScriptedHostViewer.hpp"
#include "Support/Waiter.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// The result of make is dereferenced unchecked, so the codec has to be one it accepts. Hello and
// later stream requests share these values, which leaves the size as the one thing a test changes
// between them.
PSCViewerOptions options(std::uint8_t codec = 0) { return *PSCViewerOptions::make(codec, 30, 2, 0, 8); }

class HostTransportNetTest : public HostTransportHarness {
 protected:
  // Runs again between the rows of table tests, so each row negotiates its own root. The short
  // tick keeps checks that wait for the host's periodic work quick. A test that needs other timing
  // changes it after this and before the transport is created.
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
    root = negotiateRoot();
    ASSERT_EQ(root.size(), 64u);
  }

  // A listening transport and its endpoint.
  void listening(Transport::Configuration made) {
    // The transport has to exist before it can listen, and connect() dereferences the ready value
    // stored below, so this comes before any viewer connects.
    create(std::move(made));
    auto got = listen();
    ASSERT_TRUE(got.has_value());
    ready = *got;
  }

  std::optional<ScriptedHostViewer> connect() { return ScriptedHostViewer::connect(ready->endpoint.port); }

  // For the next row of a table: the transport stopped, a new session and nothing reported yet.
  void freshSession() {
    // The old transport is stopped before the events are cleared, so that a late end from it does
    // not count for the next row. Both sides' keys are forgotten before SetUp negotiates the new
    // root. Of the recorded events, just the ends and the authenticated count are reset here.
    if (transport) stopTransport();
    SessionE2EStore::shared().forget(sessionID, false);
    SessionE2EStore::shared().forget(sessionID, true);
    {
      std::lock_guard lock(events.mutex);
      events.ends.clear();
      events.authenticated = 0;
    }
    SetUp();
  }

  // A viewer that authenticated and finished the end-to-end handshake.
  std::optional<ScriptedHostViewer> authenticatedViewer() {
    // The steps run in order and stop at the first that fails, so the end-to-end handshake is
    // tried only on a socket that has authenticated. A caller gets nullopt whichever step failed.
    auto viewer = connect();
    if (!viewer || !viewer->authenticate(ready->socketAuthentication, sessionID, kViewerCode, kHostCode) ||
        !viewer->runE2E(root))
      return std::nullopt;
    return viewer;
  }

  // Width and height are what the viewer asks for; the welcome may answer with a smaller size. It
  // returns void because ASSERT_TRUE needs that.
  void sayHello(ScriptedHostViewer& viewer, int width, int height) {
    ASSERT_TRUE(viewer.send(PSCMessageType::hello, 0, 0,
                            *PSCViewerWire::hello(kViewerCode, sessionID, options(), width, height)));
  }

  // Hello and ready; returns the viewer with permissions and stream information read.
  std::optional<ScriptedHostViewer> streamingViewer() {
    // Reading the messages up to the stream information matters to the callers: the next stream
    // message they receive is then the answer to their own request. The result of sending ready is
    // not checked, since a failure shows up as missing permissions. The stream is at revision 1
    // afterwards.
    auto viewer = authenticatedViewer();
    if (!viewer) return std::nullopt;
    sayHello(*viewer, 1280, 720);
    if (!viewer->receiveType(PSCMessageType::welcome)) return std::nullopt;
    viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID));
    if (!viewer->receiveType(PSCMessageType::permissions) || !viewer->receiveType(PSCMessageType::stream))
      return std::nullopt;
    return viewer;
  }

  // The shared secret text from the latest SetUp; the viewer needs this same value for its
  // end-to-end handshake.
  std::string root;
  std::optional<Transport::Ready> ready;
  ManualClock manual;  // for the tests that move time themselves
};

TEST_F(HostTransportNetTest, ViewerAuthenticatesSaysHelloAndStreams) {
  listening(configuration());
  EXPECT_EQ(ready->endpoint.insideIP, "127.0.0.1");
  EXPECT_EQ(ready->endpoint.publicIP, "");
  EXPECT_NE(ready->endpoint.port, 0);
  EXPECT_TRUE(ready->endpoint.textCommitSupported);

  auto viewer = connect();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->authenticate(ready->socketAuthentication, sessionID, kViewerCode, kHostCode));
  ASSERT_TRUE(viewer->runE2E(root));
  // The viewer can finish its side before the host has recorded the event, so the count is polled
  // instead of read once.
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));

  sayHello(*viewer, 1280, 720);
  // A plain receive() takes the very next message, so this also checks that nothing precedes the
  // welcome. The same holds for permissions and stream information below, whose order is part of
  // the test.
  auto welcome = viewer->receive();
  ASSERT_TRUE(welcome);
  auto parsed = PSCTCPWire::welcome(*welcome);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sessionID, sessionID);
  EXPECT_EQ(std::make_pair(parsed->width, parsed->height), std::make_pair(1280, 720));
  EXPECT_EQ(std::make_pair(parsed->captureWidth, parsed->captureHeight), std::make_pair(1920, 1080));
  EXPECT_TRUE(events.read([&] { return events.streaming.empty(); }));  // nothing before ready

  ASSERT_TRUE(viewer->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID)));
  auto permissions = viewer->receive();
  ASSERT_TRUE(permissions);
  ASSERT_EQ(permissions->type, PSCMessageType::permissions);
  auto permission = PSCViewerWire::permission(permissions->body, sessionID);
  ASSERT_TRUE(permission.has_value());
  EXPECT_EQ(permission->revision, 1u);
  EXPECT_EQ(permission->mask, PSCViewerWire::inputPermission);
  auto info = viewer->receive();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->type, PSCMessageType::stream);
  EXPECT_EQ(info->body.size(), PSCViewerWire::streamInfoSize);
  auto stream = PSCViewerWire::streamInfo(info->body);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(std::make_pair(stream->width, stream->height), std::make_pair(1280, 720));
  EXPECT_EQ(stream->encoder, "libx264");
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.streaming.size(); }) == 1; }));
  auto context = events.read([&] { return events.streaming.front(); });
  EXPECT_EQ(context.revision, 1u);
  EXPECT_EQ(context.displayCount, 1);

  // The first unit of a stream has to be a keyframe, and it must carry the revision the host
  // reported, or it would be skipped.
  transport->sendVideo(unit(1, true), context.revision);
  auto video = viewer->receiveType(PSCMessageType::video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->channel, PSCChannel::video);
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.videoSent.size(); }) == 1; }));

  ASSERT_TRUE(viewer->send(PSCMessageType::probe, 0, 0, PSCViewerWire::ping(42)));
  auto pong = viewer->receiveType(PSCMessageType::probeAnswer);
  ASSERT_TRUE(pong);
  // The answer has to return the probe's body unchanged, which is how a viewer can match it to its
  // ping.
  EXPECT_EQ(pong->body, PSCViewerWire::ping(42));

  ASSERT_TRUE(viewer->send(PSCMessageType::input, PSCChannel::input, 0, *PSCViewerWire::key(4, true, 0)));
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.inputs.size(); }) == 1; }));
  auto input = events.read([&] { return events.inputs.front(); });
  EXPECT_EQ(input.body, *PSCViewerWire::key(4, true, 0));
  EXPECT_EQ(input.channel, PSCChannel::input);

  ASSERT_TRUE(viewer->send(PSCMessageType::hostActionRequest, 0, 0,
                           *PSCViewerWire::hostActionRequest(sessionID, 9, PSCViewerWire::hardwareInputBackend)));
  auto result = viewer->receiveType(PSCMessageType::hostActionResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(PSCViewerWire::hostActionResult(result->body)->result, 1167u);

  ASSERT_TRUE(viewer->send(PSCMessageType::keyframeRequest, 0, 0, PSCViewerWire::keyframeRequest()));
  // At least one, not exactly one, because the viewer is not the only source of keyframe requests.
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.keyframes; }) >= 1; }));
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportNetTest, WelcomeFitsTheRequestIntoTheDisplay) {
  struct Row {
    int displayWidth, displayHeight, requestWidth, requestHeight, width, height;
  };
  // The display is scaled to fit inside the request, keeps its shape and is never enlarged. For
  // 2880x1800 into 1920x1080 the factors are 0.667 and 0.6; the smaller gives 1728x1080. For
  // 1366x768 into 1280x720 the width decides, the height comes to about 719.7, and the expected
  // 718 is the even number below it. A 3840x2160 request on a 1920x1080 display stays at
  // 1920x1080.
  for (auto row : {Row{1920, 1080, 1280, 720, 1280, 720}, Row{2880, 1800, 1920, 1080, 1728, 1080},
                   Row{1366, 768, 1280, 720, 1280, 718}, Row{1920, 1080, 3840, 2160, 1920, 1080}}) {
    SCOPED_TRACE(row.displayWidth);
    freshSession();
    listening(configuration(row.displayWidth, row.displayHeight));
    auto viewer = authenticatedViewer();
    ASSERT_TRUE(viewer);
    sayHello(*viewer, row.requestWidth, row.requestHeight);
    auto welcome = viewer->receiveType(PSCMessageType::welcome);
    ASSERT_TRUE(welcome);
    auto parsed = PSCTCPWire::welcome(*welcome);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(std::make_pair(parsed->width, parsed->height), std::make_pair(row.width, row.height));
    // The capture size stays that of the display; only the stream size follows the request.
    EXPECT_EQ(std::make_pair(parsed->captureWidth, parsed->captureHeight),
              std::make_pair(row.displayWidth, row.displayHeight));
  }
}

TEST_F(HostTransportNetTest, WrongResponseDropsOnlyThatSocket) {
  listening(configuration());
  auto wrong = connect();
  ASSERT_TRUE(wrong);
  // The challenge is read first because the wrong answer is built from it, so the host rejects the
  // answer's content and not its absence.
  auto challenge = wrong->read(PSCSocketHostAuth::challengeSize);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(asText(ByteView(*challenge).first(6)), "QVAUTH");
  ASSERT_TRUE(wrong->answerWrongly(*challenge));
  EXPECT_TRUE(wrong->closedByHost());

  // The same listener has to accept a proper viewer after the rejected one, with no end reported
  // for the session.
  auto viewer = authenticatedViewer();
  EXPECT_TRUE(viewer);
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportNetTest, FourSocketsInTheHandshakeANewOneReplacesTheOldestAndNoneAfterTheOwner) {
  listening(configuration());
  // Four machines, as loopback addresses: each socket keeps its slot.
  std::vector<ScriptedHostViewer> waiting;
  // Each challenge is kept because its bytes have already left the socket; authenticate() takes
  // the stored copy instead of reading it again.
  std::vector<Bytes> challenges;
  for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    auto viewer = ScriptedHostViewer::connect(ready->endpoint.port, "127.0.0.1", source);
    ASSERT_TRUE(viewer) << source;
    auto challenge = viewer->read(PSCSocketHostAuth::challengeSize);  // the first bytes on every socket
    ASSERT_TRUE(challenge) << source;
    challenges.push_back(*challenge);
    waiting.push_back(std::move(*viewer));
  }
  // The fifth took the place of the one waiting longest.
  EXPECT_TRUE(waiting[0].closedByHost());

  // The first socket that proves the key becomes the owner; the others close with the listener.
  ASSERT_TRUE(waiting[1].authenticate(ready->socketAuthentication, sessionID, kViewerCode, kHostCode, challenges[1]));
  ASSERT_TRUE(waiting[1].runE2E(root));
  for (int i : {2, 3, 4}) EXPECT_TRUE(waiting[static_cast<std::size_t>(i)].closedByHost());
  // Either outcome is right: the connection is refused, or it is accepted by the system and then
  // closed without being served.
  auto late = connect();
  EXPECT_TRUE(!late || late->closedByHost(1s));  // the listener is closed
  EXPECT_FALSE(events.end().has_value());
}

// Sockets that connect and say nothing (or less than an answer) cannot lock the viewer out, even
// from the viewer's own address: one address holds at most two slots, and the newest socket
// replaces the one waiting longest.
TEST_F(HostTransportNetTest, SilentProbersCannotLockTheViewerOut) {
  struct Row {
    const char* name;
    std::vector<const char*> probers;   // source addresses, in order
    bool trickle;                       // each sends one byte of its answer
    std::vector<std::size_t> displaced;  // probers replaced by later probers
  };
  // In the first row the third socket exceeds the two slots of its address and replaces prober 0,
  // and the fourth replaces prober 1. In the second row four addresses fill the four slots
  // exactly. In the third row each address holds its two slots. So in the last two rows no prober
  // displaces another, and it is the viewer's own connection that needs a place.
  const Row rows[] = {
      {"four from the viewer's address", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"}, false, {0, 1}},
      {"four from four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, false, {}},
      {"four trickling from two addresses", {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.2"}, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    freshSession();
    listening(configuration());
    std::vector<ScriptedHostViewer> probers;
    for (const char* source : row.probers) {
      auto prober = ScriptedHostViewer::connect(ready->endpoint.port, "127.0.0.1", source);
      ASSERT_TRUE(prober);
      ASSERT_TRUE(prober->read(PSCSocketHostAuth::challengeSize));
      // One byte makes the prober active without completing its answer, so sending a little must
      // not protect its slot from the viewer.
      if (row.trickle) {
        ASSERT_TRUE(prober->write(Bytes{0x42}));
      }
      probers.push_back(std::move(*prober));
    }
    // Checked before the viewer connects, so its arrival cannot be what closed these sockets.
    for (std::size_t index : row.displaced) EXPECT_TRUE(probers[index].closedByHost()) << index;
    auto viewer = authenticatedViewer();
    ASSERT_TRUE(viewer) << "the viewer was locked out";
    EXPECT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));
    // The owner's election closes every other socket.
    for (auto& prober : probers) EXPECT_TRUE(prober.closedByHost());
    EXPECT_FALSE(events.end().has_value());
  }
}

TEST_F(HostTransportNetTest, NoOwnerWithinTheLeaseIsAnApprovalTimeout) {
  auto made = configuration();
  // Nobody connects in this test, so the wait for an owner runs out. Here the continuation ends
  // too, unlike when a streaming viewer hangs up.
  made.lease = 0.2s;
  listening(std::move(made));
  EXPECT_TRUE(endedWith(KeloIncomingFailure::approvalTimeout));
  EXPECT_EQ(events.read([&] { return events.continuationEnded; }), 1);
}

TEST_F(HostTransportNetTest, SilentSocketIsDroppedAndTheWaitGoesOn) {
  auto made = configuration();
  // The handshake limit applies to one socket, the lease to the whole wait for an owner. Running
  // into the first closes the socket and leaves the listener open for the next viewer.
  made.handshake = 0.2s;
  listening(std::move(made));
  auto silent = connect();
  ASSERT_TRUE(silent);
  ASSERT_TRUE(silent->read(PSCSocketHostAuth::challengeSize));
  EXPECT_TRUE(silent->closedByHost());
  EXPECT_FALSE(events.end().has_value());
  auto viewer = connect();
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->authenticate(ready->socketAuthentication, sessionID, kViewerCode, kHostCode));
}

TEST_F(HostTransportNetTest, SilentStreamingViewerIsDropped) {
  // Set before listening() creates the transport. The viewer stays connected but sends nothing
  // more, so the host is the one that closes, and the end is transportFailed instead of
  // connectionLost.
  timing.streamingSilence = 300ms;
  listening(configuration());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(endedWith(KeloIncomingFailure::transportFailed));
  EXPECT_TRUE(viewer->closedByHost());
}

TEST_F(HostTransportNetTest, StreamConfigurationStartsANewRevisionAtAKeyframe) {
  listening(configuration());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->send(PSCMessageType::stream, 0, 0, *PSCViewerWire::stream(options(), 960, 540)));
  auto info = viewer->receiveType(PSCMessageType::stream);
  ASSERT_TRUE(info);
  EXPECT_EQ(PSCViewerWire::streamInfo(info->body)->width, 960);
  // The first entry comes from the hello, the second from this request, hence revision 2.
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.streaming.size(); }) == 2; }));
  EXPECT_EQ(events.read([&] { return events.streaming.back().revision; }), 2u);

  // The same configuration again changes nothing.
  ASSERT_TRUE(viewer->send(PSCMessageType::stream, 0, 0, *PSCViewerWire::stream(options(), 960, 540)));
  // The probe makes the absence of an answer visible. Had the repeated configuration produced
  // stream information, that would arrive before the probe's answer, and the plain receive() below
  // would return it.
  ASSERT_TRUE(viewer->send(PSCMessageType::probe, 0, 0, PSCViewerWire::ping(1)));
  auto next = viewer->receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, PSCMessageType::probeAnswer);

  // Taken before the units are sent, so the check counts just the request caused by the
  // turned-away unit.
  int keyframesBefore = events.read([&] { return events.keyframes; });
  transport->sendVideo(unit(10, true), 1);   // old revision: skipped
  transport->sendVideo(unit(11, false), 2);  // not a keyframe: skipped, keyframe asked for
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.keyframes; }) == keyframesBefore + 1; }));
  transport->sendVideo(unit(12, true), 2);
  auto video = viewer->receiveType(PSCMessageType::video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->flags & 1, 1);  // the keyframe bit
  // Three units were handed over and one was sent, which shows that the other two were really
  // skipped and not merely late.
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.videoSent.size(); }) == 1; }));
  EXPECT_EQ(events.read([&] { return events.videoSent.front().revision; }), 2u);
}

TEST_F(HostTransportNetTest, ProtocolViolationsCloseTheConnection) {
  struct Row {
    const char* name;
    std::function<void(ScriptedHostViewer&)> violate;
  };
  // Each row breaks one rule on a connection that already streams, so the handshake cannot be the
  // reason for the close.
  std::vector<Row> rows{
      {"fragment flag",
       [](ScriptedHostViewer& viewer) {
         viewer.send(PSCMessageType::probe, 0, PSCTCPWire::fragment, PSCViewerWire::ping(1));
       }},
      {"oversized input header",
       [](ScriptedHostViewer& viewer) {
         viewer.send(PSCMessageType::input, PSCChannel::input, 0, Bytes(8196, 5));
       }},
      {"replayed counter",
       [](ScriptedHostViewer& viewer) {
         // The frame is sealed once and written twice. The first copy is valid; the second repeats
         // a counter the host has already seen, and that alone is the violation.
         auto frame = viewer.seal(PSCMessageType::probe, 0, 0, PSCViewerWire::ping(1));
         viewer.write(*frame);
         viewer.write(*frame);
       }},
      {"video from the viewer",
       [](ScriptedHostViewer& viewer) { viewer.send(PSCMessageType::video, PSCChannel::video, 0, Bytes(20, 1)); }},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (transport) stopTransport();
    events.ends.clear();
    // Reset so that the 1 expected at the end of the row counts this row's transport alone.
    events.continuationEnded = 0;
    SessionE2EStore::shared().forget(sessionID, false);
    SetUp();
    listening(configuration());
    auto viewer = streamingViewer();
    ASSERT_TRUE(viewer);
    row.violate(*viewer);
    EXPECT_TRUE(viewer->closedByHost());
    EXPECT_TRUE(endedWith(KeloIncomingFailure::transportFailed));
    EXPECT_EQ(events.read([&] { return events.continuationEnded; }), 1);
  }
}

TEST_F(HostTransportNetTest, OwnerThatHangsUpIsAConnectionLossAndKeepsTheContinuation) {
  listening(configuration());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  viewer->close();
  EXPECT_TRUE(endedWith(KeloIncomingFailure::connectionLost));
  // A viewer that hangs up may be a lost connection, so the continuation survives, whereas a
  // protocol violation ends it.
  EXPECT_EQ(events.read([&] { return events.continuationEnded; }), 0);
  // The session's keys are gone with it.
  EXPECT_TRUE(SessionE2EStore::shared().secret(sessionID, true).empty());
}

TEST_F(HostTransportNetTest, StopBeforeListeningAnswersRejectedWithoutEnd) {
  create(configuration());
  velmora::testing::Waiter<std::expected<Transport::Ready, KeloIncomingFailure>> started;
  // The promise is shared with the callback, so it stays alive for as long as either side holds
  // it; a promise itself cannot be copied.
  auto stopped = std::make_shared<std::promise<void>>();
  transport->stop([stopped] { stopped->set_value(); });
  transport->start(started.callback());
  ASSERT_TRUE(velmora::testing::arrives(stopped->get_future()));
  auto result = started.get();
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), KeloIncomingFailure::permissionDenied);  // a stopped transport starts nothing

  // Stopping while the route waits answers it with `rejected`, and twice is harmless.
  SetUp();
  negotiateRoot();
  create(configuration());
  velmora::testing::Waiter<std::expected<Transport::Ready, KeloIncomingFailure>> pending;
  transport->start(pending.callback());
  auto first = std::make_shared<std::promise<void>>();
  auto second = std::make_shared<std::promise<void>>();
  transport->stop([first] { first->set_value(); });
  transport->stop([second] { second->set_value(); });
  // Waiting for the second stop shows that a repeated call still completes its callback.
  EXPECT_TRUE(velmora::testing::arrives(second->get_future()));
  // The listener may have reported ready before the stop arrived; otherwise the route hears `rejected`.
  auto answered = pending.get();
  ASSERT_TRUE(answered);
  if (!*answered) {
    EXPECT_EQ(answered->error(), KeloIncomingFailure::rejected);
  }
  EXPECT_FALSE(events.end().has_value());
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

TEST_F(HostTransportNetTest, LargestVideoUnitIsSentAndOneByteMoreIsDroppedForAKeyframe) {
  listening(configuration());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  // An ordinary keyframe goes first and is waited for, so the large unit below meets an open
  // stream with nothing still queued ahead of it.
  transport->sendVideo(unit(1, true), 1);
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video));
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.videoSent.size(); }) == 1; }));

  // The size check counts the sealed frame, so whatever passes it also fits the budget.
  const std::size_t largest = Transport::maxVideoFrame - Transport::videoOverhead;
  transport->sendVideo(unit(2, true, largest), 1);
  auto video = viewer->receiveType(PSCMessageType::video);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->body.size(), largest + 16);
  EXPECT_EQ(keyframes(), 0);

  // One byte more can never be sent: it is dropped, not the session, and the stream goes on from
  // the next keyframe.
  transport->sendVideo(unit(3, true, largest + 1), 1);
  ASSERT_TRUE(eventually([&] { return keyframes() == 1; }));
  // After the dropped unit this one has nothing to build on, so it must not reach the viewer. The
  // timestamp check below proves that the next video received is unit 5.
  transport->sendVideo(unit(4, false), 1);
  transport->sendVideo(unit(5, true), 1);
  auto next = viewer->receiveType(PSCMessageType::video);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->flags & 1, 1);
  EXPECT_EQ(ByteReader(next->body).u64().value_or(0), unit(5, true).captureTimestamp);
  EXPECT_FALSE(events.end().has_value());
}

// Whatever asks (the viewer, a unit the keyframe gate turns away), at most one keyframe request per
// pacing interval reaches the encoder. One held back goes out once the interval has passed, unless
// a keyframe went out first.
TEST_F(HostTransportNetTest, KeyframeRequestsArePacedOnEveryPath) {
  // Set before the transport is created. Manual time stands still until advanced, so a slow
  // machine cannot let the pacing interval pass by accident.
  clock = &manual;
  listening(configuration());
  auto viewer = streamingViewer();
  ASSERT_TRUE(viewer);
  // A ping's answer shows the host read everything sent before it.
  std::uint64_t pings = 0;
  auto keyframeRequestRead = [&] {
    return viewer->send(PSCMessageType::keyframeRequest, 0, 0, PSCViewerWire::keyframeRequest()) &&
           viewer->send(PSCMessageType::probe, 0, 0, PSCViewerWire::ping(++pings)) &&
           viewer->receiveType(PSCMessageType::probeAnswer).has_value();
  };
  ASSERT_TRUE(keyframeRequestRead());
  EXPECT_EQ(keyframes(), 1);
  // The first request went out at once; this one falls within the interval and is held. The
  // turned-away unit asks as well and joins it, so the count stays at 1.
  ASSERT_TRUE(keyframeRequestRead());
  transport->sendVideo(unit(1, false), 1);  // the stream starts at a keyframe: turned away
  // A request that must not happen can be checked only after the host has had its chance to send
  // it, so some ticks are awaited before the count is read.
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(keyframes(), 1);

  manual.advance(timing.keyframePacing + 1ms);
  ASSERT_TRUE(eventually([&] { return keyframes() == 2; }));
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(keyframes(), 2);  // both held requests went out as one

  // The request at the previous step started a new interval, so this one is held again.
  ASSERT_TRUE(keyframeRequestRead());
  transport->sendVideo(unit(2, true), 1);
  // The keyframe has to be out before time moves on; otherwise the held request could become due
  // first and raise the count to 3.
  ASSERT_TRUE(viewer->receiveType(PSCMessageType::video));
  manual.advance(timing.keyframePacing + 1ms);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(keyframes(), 2);  // the keyframe answered the held request
  EXPECT_FALSE(events.end().has_value());
}

}  // namespace
}  // namespace velmora::test
