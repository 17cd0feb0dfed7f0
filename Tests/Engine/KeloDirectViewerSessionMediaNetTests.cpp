#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "KeloMacCore/Engine/KeloDirectViewerSession.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoDecoding.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Media/PSCViewerTransportError.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCDataError.hpp"
#include "KeloMacCore/Wire/PSCHostWire.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Engine/SessionEngineTestSupport.hpp"
#include "Support/Gate.hpp"
#include "Support/ManualClock.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/ScriptedPSCHost.hpp"
#include "Support/ScriptedSessionPeer.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/TestGateway.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::registryOptions;
using testing::ScriptedPSCHost;
using testing::ScriptedSessionPeer;
using testing::TestGateway;
using Case = KeloDirectViewerState::Case;

constexpr std::uint32_t kSession = 0x1000'2001;
const std::string kPassword = "media-test-password";

// Polls what no callback announces (what a scripted host received).
template <class Predicate>
bool eventually(Predicate predicate) {
  return test::eventually(std::move(predicate), 10s);
}

// A connection of the test's own, closed at once, that `host` accepted and let go: the host
// takes connections in the order they came, so any that came before it was taken first.
bool probeAcceptedBehindEarlierConnections(const ScriptedPSCHost& host) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(host.port());
  bool served = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::shutdown(probe, SHUT_WR) == 0;
  // The host closes once it read the end (after whatever it says first); a host still busy with
  // an earlier connection never does.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool closed = false;
  while (served && !closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd wait{probe, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) != 1) {
      served = false;
      break;
    }
    char buffer[4096];
    closed = ::recv(probe, buffer, sizeof buffer, 0) <= 0;
  }
  ::close(probe);
  return served && closed;
}

// What the engine reports, readable from the test thread.
struct Outputs {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KeloDirectViewerState> states;
  std::size_t frames = 0;
  std::size_t decodedUnits = 0;  // units the engine's decoder finished, whether or not shown
  std::vector<std::uint32_t> masks;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hostResults;

  template <class Predicate>
  bool waitUntil(Predicate predicate, std::chrono::milliseconds wait = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return predicate(); });
  }
  std::size_t count(Case kind) const {
    std::size_t n = 0;
    for (const auto& state : states) n += state.kind == kind ? 1 : 0;
    return n;
  }
  // Waits for the first state of this kind.
  std::optional<KeloDirectViewerState> waitFor(Case kind, std::chrono::milliseconds wait = 10s) {
    std::optional<KeloDirectViewerState> found;
    waitUntil(
        [&] {
          for (const auto& state : states)
            if (state.kind == kind) return (found = state), true;
          return false;
        },
        wait);
    return found;
  }
  std::vector<KeloDirectViewerState> connecting() {
    std::lock_guard lock(mutex);
    std::vector<KeloDirectViewerState> out;
    for (const auto& state : states)
      if (state.kind == Case::connecting) out.push_back(state);
    return out;
  }
  std::string trace() {
    std::lock_guard lock(mutex);
    std::string text;
    for (const auto& state : states) text += describe(state) + "; ";
    return text;
  }
};

// The platform decoder, counting the units it finished, so that a test can wait for decoding.
class CountingDecoder final : public AppleVideoDecoding {
 public:
  explicit CountingDecoder(std::shared_ptr<Outputs> out) : out_(std::move(out)) {}
  Result decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) override {
    auto result = decoder_.decode(unit, presentationTime);
    std::lock_guard lock(out_->mutex);
    ++out_->decodedUnits;
    out_->changed.notify_all();
    return result;
  }
  bool waitingForKeyframe() const override { return decoder_.waitingForKeyframe(); }
  void reset() override { decoder_.reset(); }

 private:
  std::shared_ptr<Outputs> out_;
  AppleVideoDecoder decoder_;
};

// A viewer engine and a scripted host device on the test gateway: the device answers the
// engine's request with a real end-to-end answer and names the media hosts the test builds.
class EngineMediaTest : public ::testing::Test {
 protected:
  TestGateway gateway{registryOptions()};
  ScriptedSessionPeer peer{gateway.port(), testing::silentScript()};  // until the test says what to answer
  ManualClock mediaClock;
  std::shared_ptr<Outputs> out = std::make_shared<Outputs>();
  DispatchQueue decodeQueue{"velmora.apple.media.decode.tests"};
  std::shared_ptr<KeloDirectViewerSession> engine;
  std::string viewerCode;
  std::string hostCode;
  std::uint32_t session = kSession;
  std::vector<std::unique_ptr<ScriptedPSCHost>> hosts;

  void SetUp() override {
    hostCode = peer.waitForCode();
    ASSERT_FALSE(hostCode.empty());
    auto configuration = testing::engineConfiguration("media-viewer");
    configuration.callbacks.onState = [out = out](const KeloDirectViewerState& state) {
      std::lock_guard lock(out->mutex);
      out->states.push_back(state);
      out->changed.notify_all();
    };
    configuration.callbacks.onFrame = [out = out](const AppleDecodedVideoFrame&) {
      std::lock_guard lock(out->mutex);
      ++out->frames;
      out->changed.notify_all();
    };
    configuration.callbacks.onInputState = [out = out](std::uint32_t, std::uint32_t mask, bool) {
      std::lock_guard lock(out->mutex);
      out->masks.push_back(mask);
      out->changed.notify_all();
    };
    configuration.mediaTiming = testing::mediaTimingOn(mediaClock);
    configuration.pipelineOptions = [out = out, decode = decodeQueue] {
      AppleVideoPipelineOptions options;
      options.decoder = std::make_unique<CountingDecoder>(out);
      options.decodeQueue = decode;
      return options;
    };
    engine = KeloDirectViewerSession::make(std::move(configuration));
    engine->setOnHostResult([out = out](std::uint32_t action, std::uint32_t result) {
      std::lock_guard lock(out->mutex);
      out->hostResults.emplace_back(action, result);
      out->changed.notify_all();
    });
    ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
    auto ready = out->waitFor(Case::ready);
    ASSERT_TRUE(ready);
    viewerCode = ready->text;
  }

  void TearDown() override {
    if (engine) {
      EXPECT_TRUE(testing::quiesce(*engine));
    }
    engine.reset();
    hosts.clear();
  }

  // A media host of this session on `address`; its root is the one the device agreed.
  ScriptedPSCHost& addHost(std::string address = "127.0.0.1", std::uint16_t port = 0,
                           std::optional<std::uint32_t> challengeSession = std::nullopt) {
    ScriptedPSCHost::Script script;
    script.sessionID = challengeSession.value_or(session);
    script.viewer = static_cast<std::uint32_t>(std::stoul(viewerCode));
    script.host = static_cast<std::uint32_t>(std::stoul(hostCode));
    script.rootFrom = [sid = session] { return std::string(asText(SessionE2EStore::shared().secret(sid, true))); };
    script.address = std::move(address);
    script.port = port;
    script.width = 320;
    script.height = 240;
    hosts.push_back(std::make_unique<ScriptedPSCHost>(std::move(script)));
    return *hosts.back();
  }

  // The device names 127.0.0.2 inside and 127.0.0.1 outside, on the good host's port, with the
  // good host's ticket.
  void acknowledgeTwoTargets(const ScriptedPSCHost& good) {
    ScriptedSessionPeer::Script script;
    script.password = kPassword;
    script.hostEndpoint = {{"port", good.port()}, {"inside_ip", "127.0.0.2"}, {"public_ip", "127.0.0.1"}};
    script.extra = {{"tcp_auth", good.tcpAuth()}};
    peer.setScript(std::move(script));
  }

  // A session streaming from `good` alone, with its stream information (two displays) and the
  // rights in `mask` granted.
  void streamFrom(ScriptedPSCHost& good, std::uint32_t mask) {
    ScriptedSessionPeer::Script script;
    script.password = kPassword;
    script.hostEndpoint = {{"port", good.port()}, {"inside_ip", "127.0.0.1"}, {"public_ip", ""}};
    script.extra = {{"tcp_auth", good.tcpAuth()}};
    peer.setScript(std::move(script));
    connect();
    ASSERT_TRUE(out->waitFor(Case::streaming)) << out->trace();
    ASSERT_TRUE(good.waitForMessages(3));  // hello, ready, keyframe request
    const auto info = PSCHostWire::streamInfo(test::nativePlan(320, 240, 0), 0, 2, 100, "libx264");
    ASSERT_TRUE(info);
    ASSERT_TRUE(good.send(PSCMessageType::stream, PSCChannel::control, *info));
    const auto permissions = PSCHostWire::permissions(session, 1, mask);
    ASSERT_TRUE(permissions);
    ASSERT_TRUE(good.send(PSCMessageType::permissions, PSCChannel::control, *permissions));
    ASSERT_TRUE(out->waitUntil([&] { return !out->masks.empty() && out->masks.back() == mask; }));
  }

  static std::vector<PSCTCPMessage> ofType(const ScriptedPSCHost& host, std::uint8_t type) {
    std::vector<PSCTCPMessage> found;
    for (auto& message : host.received())
      if (message.type == type) found.push_back(std::move(message));
    return found;
  }

  void connect() {
    const auto error = testing::callEngine([&](KeloDirectViewerSession::Completion done) {
      engine->connect(hostCode, kPassword, session, std::nullopt, SessionRouteMode::direct, false, *UUID::random(),
                      std::nullopt, std::move(done));
    });
    ASSERT_FALSE(error) << error.message();
  }

  void settle() { testing::settle(*engine); }

  // Encodes `count` synthetic frames, a keyframe first, and sends them from `host` as video.
  static void sendFrames(ScriptedPSCHost& host, int count) {
    AppleVideoEncoder encoder;
    const auto plan = test::nativePlan(320, 240, 0);
    for (int i = 0; i < count; ++i) {
      auto unit = encoder.encode(test::syntheticFrame(320, 240, i), plan, 1000 * (i + 1), 1000 * (i + 1), i == 0);
      ASSERT_TRUE(unit);
      auto message = PSCHostWire::video(*unit);
      ASSERT_TRUE(message);
      ASSERT_TRUE(host.send(message->type, message->channel, message->body, message->flags));
    }
  }

  // Moves the media clock past the startup deadline of the attempt that published the `n`th
  // connecting state, until the engine moves on. The attempt arms its deadline just after the
  // state is out, so one step may come too early: step again until something happens.
  void expireAttempt(std::size_t n) {
    for (int step = 0; step < 50; ++step) {
      mediaClock.advance(9s);
      if (out->waitUntil([&] { return out->count(Case::connecting) > n || out->count(Case::failed) > 0; }, 100ms)) {
        return;
      }
    }
    ADD_FAILURE() << "attempt " << n << " never ended: " << out->trace();
  }
};

TEST_F(EngineMediaTest, ARefusedFirstAddressMovesToTheNextAndStreamsDecodedFrames) {
  session = kSession + 1;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();  // nothing listens on 127.0.0.2
  acknowledgeTwoTargets(good);
  connect();
  ASSERT_TRUE(out->waitUntil([&] { return out->count(Case::connecting) == 1; }));
  expireAttempt(1);
  ASSERT_TRUE(out->waitFor(Case::streaming)) << out->trace();
  const auto dialled = out->connecting();
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_EQ(dialled[0], KeloDirectViewerState::connecting("127.0.0.2", good.port()));
  EXPECT_EQ(dialled[1], KeloDirectViewerState::connecting("127.0.0.1", good.port()));
  EXPECT_EQ(good.connections(), 1u);

  ASSERT_NO_FATAL_FAILURE(sendFrames(good, 3));
  EXPECT_TRUE(out->waitUntil([&] { return out->frames >= 1; })) << out->trace();
}

// The first address answers with a challenge the viewer cannot pass. When it answered with the
// ticket's key, the key is spent and no further socket can authenticate; when the challenge
// belongs to another session, socket authentication failed and that is never retried elsewhere.
TEST_F(EngineMediaTest, NoFurtherTargetOnceTheTicketIsSpentOrTheSocketAuthenticationFailed) {
  struct Scenario {
    const char* what;
    std::uint32_t session;
    std::uint32_t challengeSession;
    std::string reason;
  };
  for (const auto& c : {Scenario{"claimed ticket", kSession + 10, kSession + 10, "media: peer_closed"},
                        Scenario{"socket authentication failed", kSession + 20, kSession + 21,
                                 "media: tcp_auth_failed"}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    out = std::make_shared<Outputs>();
    SetUp();
    session = c.session;
    ScriptedPSCHost& good = addHost();
    ScriptedPSCHost& first = addHost("127.0.0.2", good.port(), c.challengeSession);
    acknowledgeTwoTargets(good);
    connect();
    const auto failed = out->waitFor(Case::failed);
    ASSERT_TRUE(failed) << out->trace();
    EXPECT_EQ(failed->text, c.reason);
    EXPECT_EQ(out->connecting().size(), 1u) << out->trace();
    EXPECT_EQ(first.connections(), 1u);
    EXPECT_EQ(good.connections(), 0u);
  }
}

// No media connection without end-to-end keys: the second attempt finds the root gone, shows
// that it is connecting and fails before it opens a socket.
TEST_F(EngineMediaTest, AnAttemptWithoutTheRootFailsBeforeItDials) {
  session = kSession + 3;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();
  acknowledgeTwoTargets(good);
  connect();
  ASSERT_TRUE(out->waitUntil([&] { return out->count(Case::connecting) == 1; }));
  settle();  // the first attempt took its root and dials
  SessionE2EStore::shared().forget(session, false);
  expireAttempt(1);
  const auto failed = out->waitFor(Case::failed);
  ASSERT_TRUE(failed) << out->trace();
  EXPECT_EQ(failed->text, "encryption_required");
  EXPECT_EQ(out->connecting().size(), 2u) << out->trace();
  settle();  // whatever the attempt did, it did on the engine's queue
  ASSERT_TRUE(probeAcceptedBehindEarlierConnections(good));
  EXPECT_EQ(good.connections(), 1u) << "the attempt dialled the host";
}


// Collects the completions of many commands; waits until all of them answered.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::error_code> errors;

  KeloDirectViewerSession::Completion slot() {
    return [this](std::error_code error) {
      std::lock_guard lock(mutex);
      errors.push_back(error);
      changed.notify_all();
    };
  }
  std::vector<std::error_code> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return errors.size() >= count; });
    return errors;
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};

std::error_code answerOf(const std::function<void(KeloDirectViewerSession::Completion)>& command) {
  testing::Waiter<std::error_code> answered;
  command(answered.callback());
  return answered.get().value_or(make_error_code(std::errc::timed_out));
}

const std::error_code kNotStreaming = make_error_code(PSCViewerTransportError::notStreaming);
const std::error_code kQueueLimit = make_error_code(PSCViewerTransportError::queueLimit);
const std::error_code kInvalidInput = make_error_code(PSCViewerTransportError::invalidInput);

TEST_F(EngineMediaTest, ViewerCommandsReachTheHost) {
  session = kSession + 4;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();
  streamFrom(good, 0x13);  // input, clipboard, files

  const Bytes input{5, 1, 2, 3};
  EXPECT_FALSE(answerOf([&](auto done) { engine->sendInput(input, std::move(done)); }));
  EXPECT_FALSE(answerOf([&](auto done) { engine->selectDisplay(1, std::move(done)); }));
  EXPECT_FALSE(answerOf([&](auto done) { engine->sendClipboard(PSCClipboardWire::Content::text("copied"), std::move(done)); }));
  testing::Waiter<std::expected<std::uint64_t, PSCDataError>> query;
  engine->requestFileClipboardTarget(query.callback());
  const auto target = query.get();
  ASSERT_TRUE(target);
  EXPECT_TRUE(*target);
  mediaClock.advance(1s);  // past the spacing after the welcome's keyframe request
  engine->requestKeyframe();
  engine->requestInputBackend(true);

  const auto sent = [&](std::uint8_t type) { return ofType(good, type); };
  ASSERT_TRUE(eventually([&] { return !sent(PSCMessageType::hostActionRequest).empty(); }));
  ASSERT_TRUE(eventually([&] { return sent(PSCMessageType::keyframeRequest).size() == 2; }));
  ASSERT_TRUE(eventually([&] { return !sent(PSCMessageType::fileClipboardQuery).empty(); }));
  ASSERT_EQ(sent(PSCMessageType::input).size(), 1u);
  EXPECT_EQ(sent(PSCMessageType::input)[0].body, input);
  EXPECT_EQ(sent(PSCMessageType::input)[0].channel, PSCChannel::input);
  EXPECT_EQ(sent(PSCMessageType::stream).size(), 1u);
  EXPECT_EQ(sent(PSCMessageType::clipboard).size(), 1u);
  EXPECT_EQ(sent(PSCMessageType::fileClipboardQuery).size(), 1u);
  EXPECT_EQ(sent(PSCMessageType::keyframeRequest).size(), 2u);

  // The host answers the first numbered request; an answer to another number is not ours.
  good.send(PSCMessageType::hostActionResult, PSCChannel::control, PSCHostWire::hostActionResult(session, 2, 7, 9));
  good.send(PSCMessageType::hostActionResult, PSCChannel::control, PSCHostWire::hostActionResult(session, 1, 7, 0));
  ASSERT_TRUE(out->waitUntil([&] { return !out->hostResults.empty(); }));
  EXPECT_EQ(out->hostResults, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{7, 0}}));

  // Refused before the engine's queue is asked.
  for (const Bytes& bad : {Bytes{5}, Bytes(8196, 5), Bytes{6, 0}}) {
    EXPECT_EQ(answerOf([&](auto done) { engine->sendInput(bad, std::move(done)); }), kInvalidInput);
  }
}

// Each command's own budget in the engine is full while the engine's queue is held: the next one
// is refused at once, before anything reaches the media connection; what was admitted goes out.
TEST_F(EngineMediaTest, AFullEngineBudgetRefusesBeforeTheTransport) {
  session = kSession + 5;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();
  streamFrom(good, 0x13);

  Answers inputs;
  Answers displays;
  Answers clipboards;
  std::error_code refusedInput;
  std::error_code refusedDisplay;
  std::error_code refusedClipboard;
  {
    testing::QueueBlocker held(engine->queue());
    for (int i = 0; i < 64; ++i) engine->sendInput(Bytes{5, static_cast<std::uint8_t>(i)}, inputs.slot());
    engine->sendInput(Bytes{5, 64}, [&](std::error_code error) { refusedInput = error; });
    for (int i = 0; i < 8; ++i) engine->selectDisplay(1, displays.slot());
    engine->selectDisplay(0, [&](std::error_code error) { refusedDisplay = error; });
    // Two images of 5 MiB do not fit the engine's 8 MiB at once.
    engine->sendClipboard(PSCClipboardWire::Content::png(Bytes(PSCClipboardWire::maxPNG, 1)), clipboards.slot());
    engine->sendClipboard(PSCClipboardWire::Content::png(Bytes(PSCClipboardWire::maxPNG, 2)),
                          [&](std::error_code error) { refusedClipboard = error; });
    EXPECT_EQ(refusedInput, kQueueLimit);
    EXPECT_EQ(refusedDisplay, kQueueLimit);
    EXPECT_EQ(refusedClipboard, pscErrorCode(PSCDataError::limit));
    EXPECT_EQ(inputs.size() + displays.size() + clipboards.size(), 0u);
  }
  const auto inputAnswers = inputs.wait(64);
  ASSERT_EQ(inputAnswers.size(), 64u);
  for (const auto& error : inputAnswers) EXPECT_FALSE(error) << error.message();
  ASSERT_EQ(displays.wait(8).size(), 8u);
  ASSERT_EQ(clipboards.wait(1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return ofType(good, PSCMessageType::input).size() == 64; }));
  const auto received = ofType(good, PSCMessageType::input);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].body, (Bytes{5, static_cast<std::uint8_t>(i)}));

  // Room again once the admitted ones completed.
  EXPECT_FALSE(answerOf([&](auto done) { engine->sendInput(Bytes{5, 65}, std::move(done)); }));
}

// A stop advances the send fence on the caller's thread: work of the stopped session that was
// already queued on the engine never reaches the host, and no frame of it is delivered, even
// while the stop's own teardown has not run yet.
TEST_F(EngineMediaTest, AStopDropsQueuedWorkOfTheStoppedSession) {
  session = kSession + 6;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();
  streamFrom(good, 0x13);

  Answers answers;
  std::promise<void> teardown;
  // Whatever happens below, the engine's queue is let go in the end.
  std::shared_ptr<void> release(nullptr, [&teardown](void*) { teardown.set_value(); });
  {
    testing::QueueBlocker held(engine->queue());
    for (int i = 0; i < 3; ++i) engine->sendInput(Bytes{5, static_cast<std::uint8_t>(i)}, answers.slot());
    engine->selectDisplay(1, answers.slot());
    engine->sendClipboard(PSCClipboardWire::Content::text("late"), answers.slot());
    // Holds back what comes after the sends: the decoded frames and the stop's teardown.
    engine->queue().async([gate = teardown.get_future().share()] { gate.wait_for(60s); });
    ASSERT_NO_FATAL_FAILURE(sendFrames(good, 3));
    // The frames decode and wait on the engine's queue: once the decoder finished the third, the
    // decode queue's next pass has handed its picture on.
    ASSERT_TRUE(out->waitUntil([&] { return out->decodedUnits >= 3; })) << out->trace();
    ASSERT_TRUE(testing::drained(decodeQueue));
    engine->stopViewer();
  }
  // The sends run now, on a session that is still streaming as far as the engine's queue knows.
  EXPECT_TRUE(eventually([&] { return answers.size() >= 3; }));
  release.reset();

  const auto errors = answers.wait(5);
  ASSERT_EQ(errors.size(), 5u);
  for (const auto& error : errors) EXPECT_TRUE(error) << "a send of the stopped session succeeded";
  // Back to ready after the stream.
  ASSERT_TRUE(out->waitUntil([&] { return out->states.back().kind == Case::ready; })) << out->trace();
  // Whatever the viewer sent arrived before its connection closed.
  ASSERT_TRUE(good.waitUntilClosed(1));
  EXPECT_TRUE(ofType(good, PSCMessageType::input).empty());
  EXPECT_TRUE(ofType(good, PSCMessageType::clipboard).empty());
  EXPECT_TRUE(ofType(good, PSCMessageType::stream).empty());
  std::lock_guard lock(out->mutex);
  EXPECT_EQ(out->frames, 0u);
}

// Quitting: the shutdown ends the stream, completes once what the engine ran went quiet, and the
// engine starts nothing afterwards.
TEST_F(EngineMediaTest, AShutdownEndsTheStreamGoesQuietAndStartsNothingAfterwards) {
  session = kSession + 7;  // the shared key store outlives each test
  ScriptedPSCHost& good = addHost();
  streamFrom(good, 0x13);
  ASSERT_NO_FATAL_FAILURE(sendFrames(good, 3));
  ASSERT_TRUE(out->waitUntil([&] { return out->frames >= 1; })) << out->trace();

  testing::Waiter<GatewayQuiescenceResult> refused;
  engine->shutdown(0.0, refused.callback());
  EXPECT_EQ(refused.get(), GatewayQuiescenceResult::invalidTimeout);

  testing::Waiter<GatewayQuiescenceResult> quiet;
  engine->shutdown(2.0, quiet.callback());
  EXPECT_EQ(quiet.get(), GatewayQuiescenceResult::quiesced) << out->trace();
  EXPECT_TRUE(good.waitUntilClosed(1));

  ASSERT_TRUE(engine->startGateway("127.0.0.1", gateway.port()));
  testing::settle(*engine);
  std::lock_guard lock(out->mutex);
  ASSERT_FALSE(out->states.empty());
  EXPECT_EQ(out->states.back().kind, Case::stopped) << out->trace();
}

}  // namespace
}  // namespace velmora
