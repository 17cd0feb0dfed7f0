/*
 * Drives an app channel and a broadcast channel through sockets whose far ends the test holds,
 * covering the handshake, frame sizes and sequences, timeouts and revocation. Bytes sent by one
 * side reach the other only when the test reads them from one wire and writes them to the other,
 * so it can repeat, drop, reorder, truncate or misdirect them. Authenticated completes the
 * handshake first, which must precede any send or receive. Several failures must also stop the
 * channel, so tests often follow the error kind with current().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <sys/ioctl.h>

#include "Broadcast/BroadcastChannelFixture.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastIPCListener.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using testing::SplicedChannels;
using testing::errorOf;
using Role = AppleBroadcastIPCChannel::Role;
using Kind = AppleBroadcastIPCError::Kind;

// Empty on success, so comparing the result with a Kind fails when an operation unexpectedly
// succeeds.
std::optional<Kind> kindOf(const AppleBroadcastIPCResult<void>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

template <class T>
std::optional<Kind> kindOf(const AppleBroadcastIPCResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// Reads the big-endian length that leads a frame and excludes its own four bytes: 0, 0, 64, 40
// gives 64 * 256 + 40 = 16424.
std::uint32_t lengthPrefix(const Bytes& frame) {
  return (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) | (std::uint32_t{frame[2]} << 8) | frame[3];
}

struct Authenticated : SplicedChannels {
  explicit Authenticated(Options options = {}) : SplicedChannels(std::move(options)) {
    auto [appDone, broadcastDone] = authenticate();
    EXPECT_TRUE(appDone.has_value());
    EXPECT_TRUE(broadcastDone.has_value());
  }
};

TEST(BroadcastIPCChannel, MessageSizesAtTheBoundsTravelAsOneFrameEach) {
  struct Case {
    std::size_t size;
    // The prefix value is the message size plus 40 bytes of overhead: 16384 becomes 16424, and the
    // whole frame is 16428 bytes with the prefix.
    std::uint32_t length;
  } cases[] = {{0, 40}, {1, 41}, {16384, 16424}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Authenticated channels;
    const Bytes message(c.size, 0x5a);
    // Sent from another thread so the test can drain the wire while the send runs; a large frame
    // need not fit in the socket buffer.
    auto sent = std::async(std::launch::async, [&] { return channels.app->send(message); });
    auto frame = testing::readRawFrame(channels.appWire);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), c.length + 4u);
    EXPECT_EQ(lengthPrefix(*frame), c.length);
    EXPECT_TRUE(testing::within(sent).value_or(std::unexpected(AppleBroadcastIPCError::timedOut())));
    testing::writeRaw(channels.broadcastWire, *frame);
    auto received = channels.broadcast->receive();
    ASSERT_TRUE(received) << received.error().description();
    EXPECT_EQ(*received, message);
  }
}

TEST(BroadcastIPCChannel, AnOversizedMessageIsRefusedAndStopsTheChannel) {
  Authenticated channels;
  EXPECT_EQ(kindOf(channels.app->send(Bytes(16385, 1))), Kind::invalidFrame);
  EXPECT_FALSE(channels.app->current());
  // This message is small enough, so the refusal comes from the stopped channel.
  EXPECT_EQ(kindOf(channels.app->send(Bytes(1, 1))), Kind::revoked);
}

TEST(BroadcastIPCChannel, FramesBothWaysCountTheirOwnSequences) {
  Authenticated channels;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(channels.app->send(asBytes("to broadcast")));
    testing::writeRaw(channels.broadcastWire, testing::readRawFrame(channels.appWire).value());
    EXPECT_EQ(channels.broadcast->receive().value(), toBytes("to broadcast"));
    ASSERT_TRUE(channels.broadcast->send(asBytes("to app")));
    testing::writeRaw(channels.appWire, testing::readRawFrame(channels.broadcastWire).value());
    EXPECT_EQ(channels.app->receive().value(), toBytes("to app"));
  }
}

// What the middle does with two frames the app sent: which of them (and in which order) the
// broadcast side gets. The first delivery is accepted; the case's delivery is not.
TEST(BroadcastIPCChannel, FramesOutOfSequenceFailAuthentication) {
  struct Case {
    const char* name;
    std::vector<int> deliveries;  // indexes of the app's frames, in delivery order
  } cases[] = {{"repeated", {0, 0}}, {"skipped", {1}}, {"reordered", {1, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticated channels;
    ASSERT_TRUE(channels.app->send(asBytes("first")));
    ASSERT_TRUE(channels.app->send(asBytes("second")));
    const Bytes frames[] = {testing::readRawFrame(channels.appWire).value(),
                            testing::readRawFrame(channels.appWire).value()};
    for (int index : c.deliveries) testing::writeRaw(channels.broadcastWire, frames[index]);
    // Only the repeated case starts with a frame that is in order. Its first copy is accepted and
    // the second refused; skipped and reordered already fail on frame 1, so in the reordered case
    // frame 0 is never read.
    if (c.deliveries.front() == 0) {
      EXPECT_EQ(channels.broadcast->receive().value(), toBytes("first"));
    }
    EXPECT_EQ(kindOf(channels.broadcast->receive()), Kind::authentication);
    EXPECT_FALSE(channels.broadcast->current());
  }
}

TEST(BroadcastIPCChannel, AFrameSentBackToItsSenderFailsAuthentication) {
  Authenticated channels;
  ASSERT_TRUE(channels.app->send(asBytes("hello")));
  // The frame is intact and the app has received nothing yet, so its direction alone is what makes
  // it wrong.
  testing::writeRaw(channels.appWire, testing::readRawFrame(channels.appWire).value());
  EXPECT_EQ(kindOf(channels.app->receive()), Kind::authentication);
}

TEST(BroadcastIPCChannel, AFrameOfAnotherRunFailsAuthentication) {
  // Same key, owner and run: only the handshake's fresh nonces tell the two sessions apart.
  SplicedChannels::Options options;
  // Both sessions copy one Options object, whose owner and run were drawn once when it was built.
  Authenticated first(options);
  Authenticated second(options);
  ASSERT_TRUE(first.app->send(asBytes("meant for the first run")));
  testing::writeRaw(second.broadcastWire, testing::readRawFrame(first.appWire).value());
  EXPECT_EQ(kindOf(second.broadcast->receive()), Kind::authentication);
}

TEST(BroadcastIPCChannel, HandshakeRefusesAnotherKeyOrRun) {
  {
    SCOPED_TRACE("another key");
    SplicedChannels::Options options;
    // When a side refuses, the next pass() may wait for a message that does not come, for up to
    // timeout plus 500 ms: 1000 ms here instead of 5500.
    options.timeout = 0.5;
    options.broadcastKey = testing::broadcastTestKey(std::string(64, 'b'));
    SplicedChannels channels(options);
    auto [appDone, broadcastDone] = channels.authenticate();
    EXPECT_EQ(kindOf(appDone), Kind::authentication);
    // The app finds the mismatch in the response, the one message it receives. The broadcast side
    // then fails for want of a valid confirmation, and its error kind is left open.
    EXPECT_FALSE(broadcastDone);
    EXPECT_FALSE(channels.app->isAuthenticated());
  }
  {
    SCOPED_TRACE("another run");
    SplicedChannels::Options options;
    options.timeout = 0.5;
    options.broadcastRun = UUID::random().value();
    SplicedChannels channels(options);
    auto [appDone, broadcastDone] = channels.authenticate();
    EXPECT_EQ(kindOf(broadcastDone), Kind::authentication);
    EXPECT_FALSE(appDone);
  }
}

TEST(BroadcastIPCChannel, OneHandshakePerChannelAndNothingBeforeIt) {
  {
    Authenticated channels;
    EXPECT_TRUE(channels.app->isAuthenticated());
    EXPECT_EQ(kindOf(channels.app->authenticate()), Kind::authentication);
    EXPECT_FALSE(channels.app->current());
  }
  {
    SplicedChannels channels;
    EXPECT_EQ(kindOf(channels.app->send(asBytes("early"))), Kind::notAuthenticated);
    EXPECT_FALSE(channels.app->current());
  }
  {
    SplicedChannels channels;
    EXPECT_EQ(kindOf(channels.broadcast->receive()), Kind::notAuthenticated);
  }
}

TEST(BroadcastIPCChannel, APartialFrameTimesOut) {
  SplicedChannels::Options options;
  options.timeout = 0.2;
  Authenticated channels(options);
  ASSERT_TRUE(channels.app->send(asBytes("cut short")));
  const Bytes frame = testing::readRawFrame(channels.appWire).value();
  // The frame is 53 bytes: 4 of prefix, 40 of overhead and 9 of message. Ten of them deliver the
  // length and 6 bytes of the body, so the receive starts a frame it cannot finish.
  testing::writeRaw(channels.broadcastWire, ByteView(frame).first(10));
  EXPECT_EQ(kindOf(channels.broadcast->receive()), Kind::timedOut);
  EXPECT_FALSE(channels.broadcast->current());
}

TEST(BroadcastIPCChannel, AWithdrawnPermissionEndsAWaitingReceive) {
  auto allowed = std::make_shared<std::atomic<bool>>(true);
  SplicedChannels::Options options;
  options.broadcastAllowed = [allowed] { return allowed->load(); };
  Authenticated channels(options);
  auto receiving = std::async(std::launch::async, [&] { return channels.broadcast->receive(); });
  // The receive is waiting on a silent peer; its own 5 s limit is far behind the guard below.
  EXPECT_FALSE(testing::arrives(receiving, std::chrono::milliseconds(50)));
  // Nothing wakes the channel here; the receive has to ask broadcastAllowed again while it waits.
  allowed->store(false);
  ASSERT_TRUE(testing::arrives(receiving, std::chrono::milliseconds(4000)));
  EXPECT_EQ(kindOf(receiving.get()), Kind::revoked);
  EXPECT_FALSE(channels.broadcast->current());
}

TEST(BroadcastIPCChannel, StopWakesABlockedReceive) {
  Authenticated channels;
  auto receiving = std::async(std::launch::async, [&] { return channels.broadcast->receive(); });
  EXPECT_FALSE(testing::arrives(receiving, std::chrono::milliseconds(50)));
  channels.broadcast->stop();
  // Four seconds is below the channel's default 5 s timeout, so a receive that merely timed out
  // would miss this.
  ASSERT_TRUE(testing::arrives(receiving, std::chrono::milliseconds(4000)));
  const auto kind = kindOf(receiving.get());
  EXPECT_TRUE(kind == Kind::closed || kind == Kind::revoked) << static_cast<int>(kind.value_or(Kind::system));
}

TEST(BroadcastIPCChannel, ARevokedAuthorizationEndsASendBetweenPieces) {
  // A small send buffer and a middle that reads nothing keep the frame in several pieces.
  SplicedChannels::Options options;
  options.appSendBuffer = 1;
  Authenticated channels(options);
  // Twenty seconds outlasts the channel's 5 s timeout and stays under the 30 s ceiling on system
  // tokens.
  auto authorization = AppleBroadcastMessageAuthorization::make(broadcastUptimeNanoseconds() + 20'000'000'000).value();
  const Bytes message(16384, 7);
  auto sending = std::async(std::launch::async, [&] { return channels.app->send(message, authorization); });
  // Wait until some of the frame is in the middle's socket, then withdraw the permission.
  const auto guard = std::chrono::steady_clock::now() + testing::kWaitLimit;
  int queued = 0;
  // FIONREAD reports the bytes waiting at the test's end; a non-zero count shows that the send has
  // begun writing, so the revoke lands after the frame's start.
  while ((::ioctl(channels.appWire, FIONREAD, &queued) != 0 || queued == 0) && std::chrono::steady_clock::now() < guard)
    std::this_thread::yield();
  authorization->revoke();
  ASSERT_TRUE(testing::arrives(sending, std::chrono::milliseconds(6000)));
  EXPECT_EQ(kindOf(sending.get()), Kind::revoked);
  // Part of a frame is already on the wire, so the stream cannot carry another one and the channel
  // has ended.
  EXPECT_FALSE(channels.app->current());
}

TEST(BroadcastIPCChannel, AnAuthorizationCarriesExactlyOneMessage) {
  Authenticated channels;
  auto authorization = AppleBroadcastMessageAuthorization::make(broadcastUptimeNanoseconds() + 20'000'000'000).value();
  ASSERT_TRUE(channels.app->send(asBytes("once"), authorization));
  EXPECT_FALSE(authorization->valid());
  // The token's 20 s are not over; it is refused because the first send used it up.
  EXPECT_EQ(kindOf(channels.app->send(asBytes("twice"), authorization)), Kind::revoked);
  EXPECT_FALSE(channels.app->current());
}

}  // namespace
}  // namespace velmora
