#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "Host/FakeHostGrants.hpp"
#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Host/PSCHostStream.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/PSCClipboardWire.hpp"
#include "KeloMacCore/Wire/PSCE2EHandshake.hpp"
#include "KeloMacCore/Wire/PSCE2EStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPStreamDecoder.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/LogCapture.hpp"
#include "Support/Waiter.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// A viewer stream in memory: the test feeds what the viewer sends and sees what the host wrote;
// while `hold` is set the host's writes stay uncompleted, as on a stalled connection.
class MemoryStream final : public PSCHostStream {
 public:
  void start(StateHandler handler) override { handler(true); }
  void clearStateHandler() override {}
  bool ready() const override { return true; }

  void receive(std::size_t count, Received done) override {
    std::unique_lock lock(mutex_);
    pending_ = std::make_pair(count, std::move(done));
    deliver(lock);
  }

  void send(Bytes bytes, std::function<void(bool)> done) override {
    std::unique_lock lock(mutex_);
    sent_.push_back(std::move(bytes));
    if (hold_) {
      held_.push_back(std::move(done));
      return;
    }
    lock.unlock();
    done(true);
  }

  void cancel() override {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    auto pending = std::exchange(pending_, std::nullopt);
    lock.unlock();
    if (pending) pending->second(std::nullopt);
  }

  void feed(ByteView bytes) {
    std::unique_lock lock(mutex_);
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    deliver(lock);
  }

  void hold(bool on) {
    std::unique_lock lock(mutex_);
    hold_ = on;
    auto released = on ? decltype(held_){} : std::exchange(held_, {});
    lock.unlock();
    for (auto& done : released) done(true);
  }

  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  void deliver(std::unique_lock<std::mutex>& lock) {
    if (!pending_ || cancelled_ || inbound_.size() < pending_->first) return;
    auto [count, done] = std::move(*std::exchange(pending_, std::nullopt));
    Bytes out(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    inbound_.erase(inbound_.begin(), inbound_.begin() + static_cast<std::ptrdiff_t>(count));
    lock.unlock();
    done(std::move(out));
    lock.lock();
  }

  mutable std::mutex mutex_;
  std::deque<std::uint8_t> inbound_;
  std::optional<std::pair<std::size_t, Received>> pending_;
  std::vector<Bytes> sent_;
  std::vector<std::function<void(bool)>> held_;
  bool hold_ = false;
  bool cancelled_ = false;
};

// A streaming session over a memory stream, sealed end to end as every session is: the test
// plays the viewer, sealing what it sends and opening what the host wrote.
class HostTransportGatesTest : public HostTransportHarness {
 protected:
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
  }

  void streaming(bool withGrants = true) {
    const std::string root = negotiateRoot();
    ASSERT_FALSE(root.empty());
    auto made = configuration();
    if (withGrants) {
      made.fileAccess = files;
      made.clipboardAccess = clipboard;
    }
    create(std::move(made));
    auto ready = listen();
    ASSERT_TRUE(ready);
    transport->acceptStream(stream, true);
    ASSERT_TRUE(eventually([&] { return stream->sent().size() == 1; }));
    auto ticket = PSCViewerAuthentication::create(ready->socketAuthentication, sessionID, kViewerCode, kHostCode);
    ASSERT_TRUE(ticket.has_value());
    PSCViewerAuthHandshake handshake(*ticket);
    auto answer = handshake.append(stream->sent()[0]);
    ASSERT_TRUE(answer.has_value());
    stream->feed(std::get<PSCViewerAuthHandshake::Response>(answer->front()).bytes);
    sealWithHost(root);
    ASSERT_TRUE(cipher);
    ASSERT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));
    viewerSend(PSCMessageType::hello, 0, *PSCViewerWire::hello(kViewerCode, sessionID, *PSCViewerOptions::make(0, 30, 2, 0, 8), 1280, 720));
    viewerSend(PSCMessageType::ready, 0, *PSCViewerWire::ready(sessionID));
    ASSERT_TRUE(eventually([&] { return events.read([&] { return events.streaming.size(); }) == 1; }));
  }

  // The viewer's half of the end-to-end handshake: the host's hello follows its proof, and its
  // confirmation ends the handshake; everything after is sealed.
  void sealWithHost(const std::string& root) {
    auto e2e = PSCE2EHandshake::create(root, false);
    ASSERT_TRUE(e2e);
    ASSERT_TRUE(eventually([&] { return stream->sent().size() == 3; }));
    auto reply = e2e->append(stream->sent()[2]);
    ASSERT_TRUE(reply && reply->size() == 1);
    stream->feed(std::get<PSCE2EHandshake::Send>(reply->front()).bytes);
    ASSERT_TRUE(eventually([&] { return stream->sent().size() == 4; }));
    auto done = e2e->append(stream->sent()[3]);
    ASSERT_TRUE(done && done->size() == 1);
    cipher = std::get<PSCE2EHandshake::Established>(done->front()).cipher;
    opened = 4;
    sealedFrames = std::make_unique<PSCE2EStreamDecoder>(cipher);
  }

  void viewerSend(std::uint8_t type, std::uint8_t channel, ByteView body) {
    auto sealed = cipher->encode(type, channel, 0, sequence++, body);
    ASSERT_TRUE(sealed);
    stream->feed(*sealed);
  }

  // Lets the writes of the stream start complete before a test stalls the connection: their
  // completions queue up behind the host's reading, so two requests read one after the other
  // show that every completion queued before them has run.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      int before = events.read([&] { return events.keyframes; });
      viewerSend(PSCMessageType::keyframeRequest, 0, PSCViewerWire::keyframeRequest());
      ASSERT_TRUE(eventually([&] { return events.read([&] { return events.keyframes; }) == before + 1; }));
    }
  }

  // Every PSC message the host wrote after the end-to-end handshake. Each packet is opened once:
  // the cipher's counter only moves forward.
  std::vector<PSCTCPMessage> hostMessages() {
    auto packets = stream->sent();
    for (; opened < packets.size(); ++opened) {
      auto plain = sealedFrames->append(packets[opened]);
      EXPECT_TRUE(plain) << "a frame the viewer cannot open";
      if (!plain) break;
      auto messages = plainFrames.append(*plain);
      if (messages) received.insert(received.end(), messages->begin(), messages->end());
    }
    return received;
  }

  std::vector<PSCViewerWire::Permission> permissions() {
    std::vector<PSCViewerWire::Permission> out;
    for (auto& message : hostMessages())
      if (message.type == PSCMessageType::permissions) out.push_back(*PSCViewerWire::permission(message.body, sessionID));
    return out;
  }

  std::size_t count(std::uint8_t type) {
    std::size_t n = 0;
    for (auto& message : hostMessages()) n += message.type == type;
    return n;
  }

  // A ping's answer shows that the host read everything sent before it.
  bool answered(int pings) {
    return eventually([&] { return count(PSCMessageType::probeAnswer) == static_cast<std::size_t>(pings); });
  }

  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  std::shared_ptr<FakeFileAccess> files = std::make_shared<FakeFileAccess>();
  std::shared_ptr<FakeClipboardAccess> clipboard = std::make_shared<FakeClipboardAccess>();
  std::uint32_t sequence = 0;
  std::shared_ptr<PSCTCPAead> cipher;  // the viewer's
  std::unique_ptr<PSCE2EStreamDecoder> sealedFrames;
  PSCTCPStreamDecoder plainFrames;
  std::size_t opened = 0;  // packets of the host already opened
  std::vector<PSCTCPMessage> received;
};

TEST_F(HostTransportGatesTest, The129thOutstandingControlSendEndsTheSession) {
  streaming(false);
  settle();
  const int settled = events.read([&] { return events.keyframes; });
  stream->hold(true);
  LogCapture log;
  for (int i = 0; i < 128; ++i) viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(i));
  viewerSend(PSCMessageType::keyframeRequest, 0, PSCViewerWire::keyframeRequest());
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.keyframes; }) == settled + 1; }));
  EXPECT_FALSE(events.end().has_value());  // 128 answers outstanding

  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(999));
  EXPECT_TRUE(endedWith(KeloIncomingFailure::transportFailed));
  // 128 sealed answers of 20 bytes and 24 bytes of seal each.
  EXPECT_TRUE(log.contains("send budget exceeded writes=128 bytes=5632 type=36"));
}

TEST_F(HostTransportGatesTest, VideoLeavesRoomForThePingAnswer) {
  streaming(false);
  settle();
  const int settled = events.read([&] { return events.keyframes; });
  stream->hold(true);
  // Units of 1000 KiB: two fit the video backlog but not video's share of the budget, so every
  // one after the first finds the share full. One at a time, as an encoder waiting for the
  // backlog would hand them over.
  for (std::uint32_t sequence = 1; sequence <= 4; ++sequence) {
    transport->sendVideo(unit(sequence, true, 1000 * 1024), 1);
    ASSERT_TRUE(eventually([&] { return transport->videoBacklog() == 1; }));
  }
  // Video found its share of the budget full and asked for a keyframe.
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.keyframes; }) > settled; }));
  // The answer must fit while the connection is still stalled; the input after it shows it was read.
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(7));
  viewerSend(PSCMessageType::input, PSCChannel::input, *PSCViewerWire::key(4, true, 0));
  ASSERT_TRUE(eventually([&] { return events.read([&] { return events.inputs.size(); }) == 1; }));
  EXPECT_FALSE(events.end().has_value());
  stream->hold(false);
  EXPECT_TRUE(answered(1));
  EXPECT_FALSE(events.end().has_value());
}

// A stalled link holds two units; what the encoder hands over beyond them is dropped at once rather
// than queued behind them, and the stream resumes at a keyframe once the link moves.
TEST_F(HostTransportGatesTest, VideoBacklogStopsAtTwoUnitsWhileTheLinkStalls) {
  streaming(false);
  settle();
  stream->hold(true);
  transport->sendVideo(unit(1, true), 1);
  transport->sendVideo(unit(2, false), 1);
  ASSERT_TRUE(ticksPassed());  // both handed to the writer, the first one written and not completed
  EXPECT_EQ(count(PSCMessageType::video), 1u);
  for (std::uint32_t sequence = 3; sequence <= 10; ++sequence) transport->sendVideo(unit(sequence, true), 1);
  EXPECT_EQ(transport->videoBacklog(), 2u);
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(transport->videoBacklog(), 2u);
  EXPECT_EQ(events.read([&] { return events.videoDrained; }), 0);

  stream->hold(false);
  ASSERT_TRUE(eventually([&] { return transport->videoBacklog() == 0; }));
  EXPECT_EQ(events.read([&] { return events.videoDrained; }), 2);
  EXPECT_EQ(count(PSCMessageType::video), 2u);
  // Unit 10 was refused: a later delta unit cannot follow it, a later keyframe can.
  transport->sendVideo(unit(11, false), 1);
  transport->sendVideo(unit(12, true), 1);
  ASSERT_TRUE(eventually([&] { return count(PSCMessageType::video) == 3; }));
  ASSERT_TRUE(ticksPassed());
  std::vector<PSCTCPMessage> videos;
  for (auto& message : hostMessages())
    if (message.type == PSCMessageType::video) videos.push_back(message);
  ASSERT_EQ(videos.size(), 3u);
  EXPECT_EQ(videos[2].flags & 1, 1);
  EXPECT_EQ(ByteReader(videos[2].body).u64().value_or(0), unit(12, true).captureTimestamp);
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportGatesTest, GatesOpenAtReadyAndAreAnnounced) {
  streaming();
  auto announced = permissions();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].mask, 0x13u);  // input, clipboard, files
  EXPECT_EQ(announced[0].revision, 1u);
  EXPECT_TRUE(files->sender && clipboard->sender);
}

TEST_F(HostTransportGatesTest, BusyFileServicePausesReadingUntilItConsumes) {
  streaming();
  viewerSend(PSCMessageType::file, 0, Bytes(16, 1));
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  ASSERT_TRUE(answered(1));
  {
    std::lock_guard lock(files->service->mutex);
    files->service->busy = true;
  }
  viewerSend(PSCMessageType::file, 0, Bytes(16, 2));
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(2));
  ASSERT_TRUE(eventually([&] { return files->service->offered == 2; }));
  ASSERT_TRUE(ticksPassed());
  EXPECT_EQ(count(PSCMessageType::probeAnswer), 1u);  // reading paused behind the waiting message

  std::function<void()> consumed;
  {
    std::lock_guard lock(files->service->mutex);
    files->service->busy = false;
    consumed = files->service->consumed.front();
  }
  consumed();
  EXPECT_TRUE(answered(2));
  std::lock_guard lock(files->service->mutex);
  EXPECT_EQ(files->service->received.size(), 2u);
}

TEST_F(HostTransportGatesTest, MalformedFileMessageIsDroppedAndReadingGoesOn) {
  streaming();
  viewerSend(PSCMessageType::file, 0, Bytes(3, 1));  // shorter than any file message
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  EXPECT_TRUE(answered(1));
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportGatesTest, SecondOutgoingFileMessageClosesFiles) {
  streaming();
  std::atomic<int> refused{0};
  auto record = [&](bool ok) { refused += ok ? 0 : 1; };
  files->sender(Bytes(2'097'117, 1), record);  // could never fit the budget: it waits
  files->sender(Bytes(100, 2), record);        // a second one while the first waits
  ASSERT_TRUE(eventually([&] { return refused.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return permissions().size() == 2; }));
  EXPECT_EQ(permissions()[1].mask, 0x03u);
  EXPECT_EQ(permissions()[1].revision, 2u);
  EXPECT_TRUE(files->service->revoked);
  EXPECT_EQ(count(PSCMessageType::file), 0u);
}

TEST_F(HostTransportGatesTest, RevokedRightsCloseTheirGatesAtOnce) {
  streaming();
  files->granted = false;
  ASSERT_TRUE(eventually([&] { return permissions().size() == 2; }));
  EXPECT_EQ(permissions()[1].mask, 0x03u);
  EXPECT_TRUE(files->service->revoked);
  viewerSend(PSCMessageType::file, 0, Bytes(16, 1));  // dropped, no second update
  clipboard->granted = false;
  ASSERT_TRUE(eventually([&] { return permissions().size() == 3; }));
  EXPECT_EQ(permissions()[2].mask, 0x01u);
  EXPECT_EQ(permissions()[2].revision, 3u);
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  EXPECT_TRUE(answered(1));
  EXPECT_EQ(permissions().size(), 3u);
  std::lock_guard lock(files->service->mutex);
  EXPECT_TRUE(files->service->received.empty());
}

TEST_F(HostTransportGatesTest, ClipboardCarriesOneMessageAtATime) {
  streaming();
  viewerSend(PSCMessageType::clipboard, 0, Bytes(40, 7));
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  ASSERT_TRUE(answered(1));
  {
    std::lock_guard lock(clipboard->service->mutex);
    EXPECT_EQ(clipboard->service->received.size(), 1u);
  }
  velmora::testing::Waiter<bool> first;
  clipboard->sender(Bytes(64, 3), first.callback());
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(count(PSCMessageType::clipboard), 1u);

  stream->hold(true);
  std::atomic<int> refused{0};
  clipboard->sender(Bytes(64, 4), [&](bool ok) { refused += ok ? 0 : 1; });
  clipboard->sender(Bytes(64, 5), [&](bool ok) { refused += ok ? 0 : 1; });
  EXPECT_TRUE(eventually([&] { return refused.load() >= 1; }));
  stream->hold(false);
  ASSERT_TRUE(eventually([&] { return !permissions().empty() && permissions().back().mask == 0x11u; }));
  EXPECT_FALSE(clipboard->granted);
}

// The service's largest message (its header and the largest image) leaves sealed and whole; one
// byte more than the wire allows is refused before anything is written.
TEST_F(HostTransportGatesTest, TheLargestClipboardMessageTheWireAllowsLeavesTheHost) {
  streaming();
  const std::size_t largest = PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG;
  velmora::testing::Waiter<bool> sent;
  clipboard->sender(Bytes(largest, 9), sent.callback());
  EXPECT_EQ(sent.get(), true);
  std::vector<std::size_t> sizes;
  for (auto& message : hostMessages())
    if (message.type == PSCMessageType::clipboard) sizes.push_back(message.body.size());
  EXPECT_EQ(sizes, std::vector<std::size_t>{largest});

  velmora::testing::Waiter<bool> oversized;
  clipboard->sender(Bytes(largest + 1, 9), oversized.callback());
  EXPECT_EQ(oversized.get(), false);
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  ASSERT_TRUE(answered(1));
  EXPECT_EQ(count(PSCMessageType::clipboard), 1u);
}

// The user withdraws clipboard sharing while a 5 MiB image waits for the video ahead of it, either
// while it still waits or just as its turn at the socket comes. What waits is dropped before it is
// sealed; what was sealed is written, since the viewer could not read past a gap in the cipher's
// counter. Either way the image's sender hears it failed and the picture goes on.
struct ClipboardWithdrawalCase {
  const char* name;
  bool atItsTurn;  // the grant ends on another thread just after the transport found the image wanted
  std::size_t written;
};

class HostTransportClipboardWithdrawalTest : public HostTransportGatesTest,
                                             public ::testing::WithParamInterface<ClipboardWithdrawalCase> {};

TEST_P(HostTransportClipboardWithdrawalTest, TheSessionGoesOnStreaming) {
  const ClipboardWithdrawalCase& c = GetParam();
  streaming();
  settle();
  stream->hold(true);
  transport->sendVideo(unit(1, true), 1);
  transport->sendVideo(unit(2, false), 1);
  ASSERT_TRUE(ticksPassed());
  std::atomic<int> results{0};
  std::atomic<bool> imageSent{true};
  clipboard->sender(Bytes(PSCClipboardWire::headerSize + PSCClipboardWire::maxPNG, 9), [&](bool ok) {
    imageSent = ok;
    ++results;
  });
  ASSERT_TRUE(ticksPassed());
  ASSERT_EQ(results.load(), 0) << "the image waits behind the video";
  if (c.atItsTurn) {
    // Its turn comes in the same step that writes the last unit of video.
    std::lock_guard lock(clipboard->service->mutex);
    clipboard->service->checked = [this, fired = false]() mutable {
      if (fired || transport->videoBacklog() != 0) return;
      fired = true;
      clipboard->revokeGrant();
    };
  } else {
    clipboard->revokeGrant();
  }
  stream->hold(false);
  ASSERT_TRUE(eventually([&] { return results.load() == 1; }));
  EXPECT_FALSE(imageSent.load());
  // The viewer hears the clipboard is gone; the picture goes on after it.
  ASSERT_TRUE(eventually([&] { return permissions().back().mask == 0x11u; }));

  for (std::uint32_t sequence = 3; sequence <= 12; ++sequence) {
    transport->sendVideo(unit(sequence, sequence == 3), 1);
    ASSERT_TRUE(eventually([&] { return count(PSCMessageType::video) == sequence; })) << "frame " << sequence;
  }
  EXPECT_EQ(count(PSCMessageType::clipboard), c.written);
  EXPECT_EQ(permissions().size(), 2u);
  EXPECT_FALSE(events.end().has_value());
  EXPECT_FALSE(stream->cancelled());
  std::lock_guard lock(clipboard->service->mutex);
  clipboard->service->checked = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostTransportClipboardWithdrawalTest,
                         ::testing::Values(ClipboardWithdrawalCase{"whileItWaits", false, 0},
                                           ClipboardWithdrawalCase{"atItsTurn", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Input reaches the input sink only while the session may post it: not granted at ready,
// withdrawn while streaming, or granted throughout.
struct InputGateCase {
  const char* name;
  bool grantedAtReady;
  bool withdrawnWhileStreaming;
  bool delivered;
};

class HostTransportInputGateTest : public HostTransportGatesTest,
                                   public ::testing::WithParamInterface<InputGateCase> {};

TEST_P(HostTransportInputGateTest, InputReachesTheSinkOnlyWhileGranted) {
  const InputGateCase& c = GetParam();
  inputAllowed = c.grantedAtReady;
  streaming(false);
  ASSERT_EQ(permissions().size(), 1u);
  EXPECT_EQ(permissions()[0].mask, c.grantedAtReady ? PSCViewerWire::inputPermission : 0u);
  if (c.withdrawnWhileStreaming) {
    inputAllowed = false;
    ASSERT_TRUE(eventually([&] { return permissions().size() == 2; }));  // the next tick withdraws it
    EXPECT_EQ(permissions()[1].mask, 0u);
  }
  viewerSend(PSCMessageType::input, PSCChannel::input, *PSCViewerWire::key(4, true, 0));
  viewerSend(PSCMessageType::input, PSCChannel::input, *PSCViewerWire::mouse(10, 20, true));
  viewerSend(PSCMessageType::probe, 0, PSCViewerWire::ping(1));
  ASSERT_TRUE(answered(1));  // the host has read both inputs
  const auto inputs = events.read([&] { return events.inputs; });
  ASSERT_EQ(inputs.size(), c.delivered ? 2u : 0u);
  if (c.delivered) {
    EXPECT_EQ(inputs[0].body, *PSCViewerWire::key(4, true, 0));
  }
  const int revoked = events.read([&] { return events.inputRevoked; });
  if (c.delivered) {
    EXPECT_EQ(revoked, 0);
  } else {
    EXPECT_GT(revoked, 0);
  }
  EXPECT_FALSE(events.end().has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, HostTransportInputGateTest,
                         ::testing::Values(InputGateCase{"granted", true, false, true},
                                           InputGateCase{"notGranted", false, false, false},
                                           InputGateCase{"withdrawn", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
