/*
 * Runs the punch handshake over real loopback sockets, where the other end is either a second
 * handshake joined through a splicer or a raw peer whose bytes the test writes by hand. Both sides
 * send a 16-byte hello; the viewer then claims its nomination gate and sends 0x4E, and the host
 * answers 0x41. The fixture's helpers return streams that are already ready, because a handshake
 * started on one that is not fails with notConnected. Tests hand start a completion callback, wait
 * for its result, and then read the raw peer to learn whether the stream was closed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchHandshake.hpp"
#include "KeloMacCore/Routes/TCPPunchWire.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/Gate.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using Result = TCPPunchHandshake::Result;

// The ids differ from one another so that viewer, host and session cannot be confused; kSid + 1,
// that is 4712, serves as a foreign session.
constexpr std::uint32_t kSid = 4711;
constexpr std::uint32_t kViewer = 123'456'789;
constexpr std::uint32_t kHost = 987'654'321;
const std::string kPSK(64, 'c');

// Dereferences the result of make directly, so callers must pass values that make accepts.
// Changing only psk or sid yields a session that differs from the default in one respect, which
// the wrong-peer cases rely on.
TCPPunchSession session(TCPPunchRole role, std::string psk = kPSK, std::uint32_t sid = kSid) {
  return *TCPPunchSession::make(sid, kViewer, kHost, role, TCPPunchSession::PasswordPSK{std::move(psk)});
}

// The tests take this to be exactly 16 bytes and compare it byte for byte. Building the string
// from iterators keeps zero bytes, at which a C string would stop.
std::string helloOf(const TCPPunchSession& s) {
  auto bytes = TCPPunchWire::hello(s);
  return std::string(bytes.begin(), bytes.end());
}

using RawPeer = velmora::testing::RawLoopbackPeer;
using Outcome = velmora::testing::Waiter<Result>;

// Builds connected pairs on loopback and the handshakes that run over them. The streams share the
// one callback queue below, which is separate from a handshake's own queue.
class HandshakeTest : public ::testing::Test {
 protected:
  // An actively opened stream, started and ready, to a port on loopback.
  std::shared_ptr<AppleTCPStream> dial(const TCPPunchCandidate& to) {
    auto made = ActiveOpenTCPStream::make(velmora::testing::unusedLoopbackPort(), to);
    EXPECT_TRUE(made);
    // The failure is already recorded above; ASSERT macros cannot be used here because they need a
    // function that returns void.
    if (!made) return nullptr;
    auto stream = std::make_shared<AppleTCPStream>(*made);
    stream->start(callbacks);
    return stream;
  }
  std::shared_ptr<AppleTCPStream> dial(RawPeer& peer) {
    auto stream = dial(peer.candidate());
    // Once both checks pass, the peer holds its end and the stream is ready, so a test can start
    // the handshake and exchange bytes at once.
    EXPECT_TRUE(peer.accept());
    EXPECT_TRUE(test::eventually([&] { return stream->state() == NetworkConnectionState::ready; }));
    return stream;
  }
  // An ordinary connection, ready, to a raw peer: it reports the peer's close as an end of stream.
  std::shared_ptr<NetworkConnection> connect(RawPeer& peer) {
    auto connection = NetworkConnection::make(peer.candidate().ip, peer.candidate().port, NetworkParameters{});
    connection->start(callbacks);
    EXPECT_TRUE(peer.accept());
    EXPECT_TRUE(test::eventually([&] { return connection->state() == NetworkConnectionState::ready; }));
    return connection;
  }
  // A null gate is passed on as it is, while a null authorization is replaced by one that agrees
  // each time. Each call draws a fresh random UUID, so two handshakes sharing a gate carry
  // different ids.
  std::shared_ptr<TCPPunchHandshake> handshake(std::shared_ptr<AppleTCPStream> stream, TCPPunchRole role,
                                               std::shared_ptr<TCPPunchNominationGate> gate = nullptr,
                                               DispatchDuration timeout = 5s,
                                               TCPPunchHandshake::Authorization authorization = nullptr) {
    return TCPPunchHandshake::make(std::move(stream), session(role), timeout, std::move(gate), *UUID::random(),
                                   authorization ? std::move(authorization) : [] { return true; });
  }

  DispatchQueue callbacks{"test.punch.streams"};
};

TEST_F(HandshakeTest, ViewerAndHostNominateOneStreamAndHandItOver) {
  velmora::testing::PunchSplicer splicer;
  auto viewerStream = dial(*TCPPunchCandidate::make("127.0.0.1", splicer.firstPort()));
  // The host side through the stand-alone form, over an ordinary connection.
  auto hostConnection = NetworkConnection::make("127.0.0.1", splicer.secondPort(), NetworkParameters{});
  hostConnection->start(callbacks);
  // Both ends must be ready before either handshake starts, since start does not wait for a
  // connection to come up.
  ASSERT_TRUE(test::eventually([&] {
    return viewerStream->state() == NetworkConnectionState::ready &&
           hostConnection->state() == NetworkConnectionState::ready;
  }));

  std::vector<UUID> claims;
  std::mutex claimsLock;
  // The callback may run on another thread than the test, so the list it fills is guarded by a
  // lock.
  auto gate = std::make_shared<TCPPunchNominationGate>(session(TCPPunchRole::viewer), [&](const UUID& id) {
    std::lock_guard guard(claimsLock);
    claims.push_back(id);
  });
  auto viewer = handshake(viewerStream, TCPPunchRole::viewer, gate);
  auto host = TCPPunchHandshake::make(hostConnection, session(TCPPunchRole::host), 5.0);
  ASSERT_TRUE(host);
  Outcome viewerDone, hostDone;
  viewer->start(viewerDone.callback());
  (*host)->start(hostDone.callback());

  auto viewerResult = viewerDone.get();
  auto hostResult = hostDone.get();
  // The outer check is that a result arrived at all, the inner one that it is a success.
  ASSERT_TRUE(viewerResult && *viewerResult);
  ASSERT_TRUE(hostResult && *hostResult);
  EXPECT_EQ(claims, std::vector<UUID>{viewer->contender()});

  auto& viewerNominated = **viewerResult;
  EXPECT_EQ(viewerNominated->role(), TCPPunchRole::viewer);
  // A take with the wrong host id fails without using up the connection: the correct take that
  // follows still succeeds, and only the one after that reports alreadyConsumed.
  EXPECT_EQ(errorOf(viewerNominated->takeForViewer(kViewer, kHost + 1, kSid)), TCPPunchError::sessionMismatch);
  auto viewerTaken = viewerNominated->takeForViewer(kViewer, kHost, kSid);
  ASSERT_TRUE(viewerTaken);
  EXPECT_EQ(*viewerTaken, viewerStream);
  EXPECT_EQ(errorOf(viewerNominated->takeForViewer(kViewer, kHost, kSid)), TCPPunchError::alreadyConsumed);

  // Each side names its own id first and its peer's second, so the arguments are swapped compared
  // with takeForViewer.
  auto hostTaken = (**hostResult)->takeForHost(kHost, kViewer, kSid);
  ASSERT_TRUE(hostTaken);

  // The stream carries media on from where the handshake left it.
  std::promise<std::optional<Bytes>> arrived;
  (*hostTaken)->receive(3, 3, [&](std::optional<Bytes> data, bool, std::error_code) { arrived.set_value(data); });
  // Had the host left the nomination byte unread, the receive of exactly three bytes would yield
  // 0x4E, 1, 2 instead of 1, 2, 3.
  viewerStream->send(Bytes{1, 2, 3}, [](std::error_code) {});
  auto future = arrived.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), (Bytes{1, 2, 3}));
}

// The viewer's side, in its stand-alone form, against a host played by hand.
TEST_F(HandshakeTest, ViewerMeetsWhatTheHostSends) {
  struct Case {
    const char* name;
    std::string sent;  // what the host side writes, all at once
    bool closeAfter;
    // An empty optional stands for success, which lets one comparison with errorOf cover good and
    // bad cases alike.
    std::optional<TCPPunchError> error;
  };
  const std::string hostHello = helloOf(session(TCPPunchRole::host));
  // The three wrong-peer rows each change one thing in an otherwise valid hello: the role, the PSK
  // or the session id. The two rows that close differ in how far they get: one ends after the full
  // 16 bytes, the other after 10, and both must give network.
  const std::vector<Case> cases = {
      {"accepted", hostHello + "\x41", false, std::nullopt},
      {"own role", helloOf(session(TCPPunchRole::viewer)), false, TCPPunchError::wrongPeer},
      {"another PSK", helloOf(session(TCPPunchRole::host, std::string(64, 'd'))), false, TCPPunchError::wrongPeer},
      {"another session id", helloOf(session(TCPPunchRole::host, kPSK, kSid + 1)), false, TCPPunchError::wrongPeer},
      {"closed after its hello", hostHello, true, TCPPunchError::network},
      {"refusing byte", hostHello + "\x52", false, TCPPunchError::nomination},
      {"short hello then end", hostHello.substr(0, 10), true, TCPPunchError::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    auto made = TCPPunchHandshake::make(connect(peer), session(TCPPunchRole::viewer), 5.0);
    ASSERT_TRUE(made);
    auto viewer = *made;
    Outcome done;
    viewer->start(done.callback());
    // Everything is written in one go, so in the accepted row the hello and the 0x41 may arrive
    // together; the viewer must split them itself and keep the last byte for the nomination step.
    peer.write(c.sent);
    if (c.closeAfter) peer.close();
    auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), c.error);
    // The peer has closed its own socket in these rows, so there is nothing left to read from it.
    if (c.closeAfter) continue;
    // The viewer's hello is expected even where the host's hello is wrong, because it is sent
    // without waiting for the other side to be checked.
    const std::string received = peer.read(16);
    EXPECT_EQ(received, helloOf(session(TCPPunchRole::viewer)));
    if (c.error == TCPPunchError::wrongPeer) {
      EXPECT_TRUE(peer.seesEnd()) << "no nomination after a bad hello";
      continue;
    }
    EXPECT_EQ(peer.read(1), "\x4E");
    if (c.error) {
      EXPECT_TRUE(peer.seesEnd()) << "a failure cancels the stream";
    }
  }
}

// The host's side against a viewer played by hand.
TEST_F(HandshakeTest, HostAnswersOnlyTheNominationByte) {
  struct Case {
    std::string after;
    std::optional<TCPPunchError> error;
  };
  // The host takes 0x4E alone as a nomination. 0x41 is its own answer sent back to it, and the
  // zero byte is built with a count because a literal would end at the zero and give an empty
  // string.
  for (const Case& c : {Case{"\x4E", std::nullopt}, Case{"\x41", TCPPunchError::nomination},
                        Case{std::string(1, '\0'), TCPPunchError::nomination}}) {
    // Traced as a number, 78, 65 or 0, since a zero byte would not show in the output.
    SCOPED_TRACE(static_cast<int>(c.after[0]));
    RawPeer peer;
    auto stream = dial(peer);
    auto host = handshake(stream, TCPPunchRole::host);
    Outcome done;
    host->start(done.callback());
    peer.write(helloOf(session(TCPPunchRole::viewer)) + c.after);
    auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), c.error);
    EXPECT_EQ(peer.read(16), helloOf(session(TCPPunchRole::host)));
    if (c.error) {
      EXPECT_TRUE(peer.seesEnd()) << "the host does not answer";
    } else {
      EXPECT_EQ(peer.read(1), "\x41");
    }
  }
}

TEST_F(HandshakeTest, TwoSocketsOfOneSessionNominateOnlyOnce) {
  RawPeer first, second;
  auto firstStream = dial(first);
  auto secondStream = dial(second);
  // Both handshakes share this gate, which is what limits the session to one nomination; no claim
  // callback is needed here.
  auto gate = std::make_shared<TCPPunchNominationGate>(session(TCPPunchRole::viewer), nullptr);
  auto a = handshake(firstStream, TCPPunchRole::viewer, gate);
  auto b = handshake(secondStream, TCPPunchRole::viewer, gate);
  Outcome aDone, bDone;
  a->start(aDone.callback());
  b->start(bDone.callback());
  const std::string hostHello = helloOf(session(TCPPunchRole::host));
  first.write(hostHello);
  second.write(hostHello);

  // Each host side sees the viewer's hello; then exactly one sees the nomination and the other
  // sees its socket closed.
  EXPECT_EQ(first.read(16).size(), 16u);
  EXPECT_EQ(second.read(16).size(), 16u);
  // The winner can be told only after the gate has chosen. Read too early, the empty selection
  // would match neither contender and b would be taken for the winner.
  ASSERT_TRUE(test::eventually([&] { return gate->selected().has_value(); }));
  const bool firstWon = gate->selected() == a->contender();
  RawPeer& winner = firstWon ? first : second;
  RawPeer& loser = firstWon ? second : first;
  EXPECT_EQ(winner.read(1), "\x4E");
  EXPECT_TRUE(loser.seesEnd());
  // Only the winner is answered; the other handshake has to fail without any further byte from its
  // host side.
  winner.write("\x41");

  auto aResult = aDone.get();
  auto bResult = bDone.get();
  ASSERT_TRUE(aResult && bResult);
  EXPECT_EQ(errorOf(firstWon ? *bResult : *aResult), TCPPunchError::nomination);
  EXPECT_EQ(errorOf(firstWon ? *aResult : *bResult), std::nullopt);
}

TEST_F(HandshakeTest, TimeoutDuringTheNominationCancelsTheStream) {
  RawPeer peer;
  auto stream = dial(peer);
  auto viewer = handshake(stream, TCPPunchRole::viewer, nullptr, 200ms);
  Outcome done;
  viewer->start(done.callback());
  peer.write(helloOf(session(TCPPunchRole::host)));
  // 16 bytes of hello plus one of nomination make 17, so the 200 ms run out while the viewer waits
  // for the answer, not for the hello.
  EXPECT_EQ(peer.read(17).back(), '\x4E');  // the host side never accepts
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::timeout);
  EXPECT_TRUE(peer.seesEnd());
}

TEST_F(HandshakeTest, CancelBeforeStartCancelsTheStream) {
  RawPeer peer;
  auto stream = dial(peer);
  auto viewer = handshake(stream, TCPPunchRole::viewer);
  viewer->cancel();
  EXPECT_TRUE(peer.seesEnd()) << "nothing is sent, the stream is closed";
  Outcome done;
  // A start after cancel still calls back, with cancelled, so a caller waiting on the result is
  // not left hanging.
  viewer->start(done.callback());
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled);
}

TEST_F(HandshakeTest, CancelWhileRunningAndWithdrawnAuthorization) {
  {
    RawPeer peer;
    auto viewer = handshake(dial(peer), TCPPunchRole::viewer);
    Outcome done;
    viewer->start(done.callback());
    // Reading the hello first proves that the handshake is under way, so this cancel differs from
    // one made before start.
    EXPECT_EQ(peer.read(16).size(), 16u);
    viewer->cancel();
    auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled);
    EXPECT_TRUE(peer.seesEnd());
  }
  {
    RawPeer peer;
    auto host = handshake(dial(peer), TCPPunchRole::host, nullptr, 5s, [] { return false; });
    Outcome done;
    host->start(done.callback());
    auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled);
    EXPECT_TRUE(peer.seesEnd());
  }
  {
    // Withdrawn at the claim: the viewer does not nominate.
    RawPeer peer;
    std::atomic<bool> wanted = true;
    auto viewer = handshake(dial(peer), TCPPunchRole::viewer, nullptr, 5s, [&] { return wanted.load(); });
    Outcome done;
    viewer->start(done.callback());
    EXPECT_EQ(peer.read(16).size(), 16u);
    // The order matters: the viewer's hello shows that start went through while authorization
    // held, and the flag drops before the host's hello is written, so the viewer cannot read that
    // hello with the old answer.
    wanted = false;
    peer.write(helloOf(session(TCPPunchRole::host)));
    auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled) << "withdrawn at the read, before the claim";
    EXPECT_TRUE(peer.seesEnd());
  }
}

TEST_F(HandshakeTest, StreamNotReadyAndSecondStart) {
  RawPeer peer;
  // Made but never started, so the stream cannot be ready when the handshake begins.
  auto unstarted = ActiveOpenTCPStream::make(velmora::testing::unusedLoopbackPort(), peer.candidate());
  ASSERT_TRUE(unstarted);
  auto idle = handshake(std::make_shared<AppleTCPStream>(*unstarted), TCPPunchRole::viewer);
  Outcome done;
  std::atomic<int> second = 0;
  idle->start(done.callback());
  idle->start([&](Result) { ++second; });
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::notConnected);
  // Waits until the handshake's queue has run what was put on it; without this, a zero count could
  // just mean that the second callback had not run yet.
  EXPECT_TRUE(velmora::testing::drained(idle->queue()));
  EXPECT_EQ(second, 0);
}

TEST_F(HandshakeTest, ReleasingAnUnfinishedHandshakeClosesItsStream) {
  RawPeer peer;
  auto viewer = handshake(dial(peer), TCPPunchRole::viewer);
  Outcome done;
  viewer->start(done.callback());
  EXPECT_EQ(peer.read(16).size(), 16u);
  // The stream was passed in as a temporary, so the test keeps no reference to it. Dropping the
  // handshake must close the socket, and the completion callback must stay silent.
  viewer.reset();
  EXPECT_TRUE(peer.seesEnd());
  EXPECT_NE(done.future.wait_for(50ms), std::future_status::ready);
}

TEST(TCPPunchHandshakeConstruction, TimeoutBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double timeout;
    bool ok;
  };
  // Both ends of the range, 0.05 and 5.0 seconds, are accepted, while 0.049 and 5.001 are refused.
  // NaN needs its own row because every ordered comparison with it is false, so a check written as
  // two rejections would let it through.
  for (const Case& c : {Case{0.05, true}, Case{5.0, true}, Case{2.5, true}, Case{0.049, false}, Case{5.001, false},
                        Case{0.0, false}, Case{-1.0, false}, Case{nan, false}, Case{inf, false}}) {
    auto connection = NetworkConnection::make("127.0.0.1", 9, NetworkParameters{});
    auto made = TCPPunchHandshake::make(connection, session(TCPPunchRole::viewer), c.timeout);
    EXPECT_EQ(made.has_value(), c.ok) << c.timeout;
    if (!made) {
      EXPECT_EQ(made.error(), TCPPunchError::invalidConfiguration);
    }
  }
}

}  // namespace
}  // namespace velmora
