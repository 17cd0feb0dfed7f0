/*
 * Runs TCP streams over real loopback sockets against a raw peer and checks their states, reads,
 * writes and the release of the descriptor. The fixture makes a stream, attaches a state handler,
 * starts it on the callback queue and lets the peer accept. Completions arrive asynchronously, so
 * helpers turn them into futures, while states go into a mutex-guarded log that tests wait on. The
 * active-open kind is used throughout, and the last test repeats its exchange over a network
 * connection.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using State = NetworkConnectionState;

using Peer = velmora::testing::RawLoopbackPeer;
// Waits for one completion of a stream call.
template <typename T>
using Pending = velmora::testing::Waiter<T>;

// The arguments of one receive completion. A refused request leaves isComplete false, because the
// stream can still be read; a stream that is unconnected, ended or reset sets it.
struct Received {
  std::optional<Bytes> data;
  bool isComplete = false;
  std::error_code error;
};

// Issues the read without waiting, so a test can act while it is pending. The callback captures
// the promise and not a reference to the pending object.
Pending<Received>& receiveInto(AppleTCPStream& stream, std::size_t minimum, std::size_t maximum, Pending<Received>& pending) {
  stream.receive(minimum, maximum,
                 [promise = pending.promise](std::optional<Bytes> data, bool isComplete, std::error_code error) {
                   promise->set_value(Received{std::move(data), isComplete, error});
                 });
  return pending;
}

// Blocks for the completion. An empty result is distinct from a completion that carries an error,
// so tests assert on it before looking inside.
std::optional<Received> receive(AppleTCPStream& stream, std::size_t minimum, std::size_t maximum) {
  Pending<Received> pending;
  return receiveInto(stream, minimum, maximum, pending).get();
}

// A nullopt is passed on as a send without data, which the last test expects to succeed.
std::optional<std::error_code> send(AppleTCPStream& stream, std::optional<Bytes> bytes) {
  Pending<std::error_code> pending;
  stream.send(std::move(bytes), pending.callback());
  return pending.get();
}

// Equality of error codes compares the category as well as the number, so the same errno in
// generic_category would not match.
std::error_code posix(int code) { return {code, std::system_category()}; }

std::uint16_t freeLocalPort() { return velmora::testing::unusedLoopbackPort(); }

// Records the states a stream reports, on the callback queue the test gives it. The record is
// shared with the handler: a state may still arrive after a test has finished.
struct StateLog {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<State, std::error_code>> states;
};

class ActiveOpenTest : public ::testing::Test {
 protected:
  std::shared_ptr<ActiveOpenTCPStream> make(const TCPPunchCandidate& peer) {
    // A failure is only recorded here and yields a null pointer, since ASSERT cannot be used in a
    // function that returns a value.
    auto made = ActiveOpenTCPStream::make(freeLocalPort(), peer);
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }
  AppleTCPStream wrap(std::shared_ptr<ActiveOpenTCPStream> active) {
    AppleTCPStream stream(std::move(active));
    // Captures the log of this moment and not the fixture, so a later forget() does not redirect
    // streams that are already wrapped.
    stream.setStateHandler([log = log](State state, std::error_code error) {
      {
        std::lock_guard guard(log->lock);
        log->states.emplace_back(state, error);
      }
      log->changed.notify_all();
    });
    return stream;
  }
  // Scans the whole history, so a state reported before the call counts as well. For the same
  // reason a second stream in one test needs forget() first. Gives up after 10 seconds.
  bool waitForState(State state) {
    std::unique_lock guard(log->lock);
    return log->changed.wait_for(guard, 10s, [&] {
      return std::any_of(log->states.begin(), log->states.end(), [&](const auto& s) { return s.first == state; });
    });
  }
  // Drains the callback queue first, so that states already queued are in the log, and returns a
  // copy that can be read without the lock.
  std::vector<std::pair<State, std::error_code>> seen() {
    EXPECT_TRUE(velmora::testing::drained(callbacks));
    std::lock_guard guard(log->lock);
    return log->states;
  }
  // Starts an empty log for the next stream. The old one lives on for as long as a handler still
  // holds it.
  void forget() { log = std::make_shared<StateLog>(); }
  // Ready against the peer: started, accepted, reported.
  AppleTCPStream connected(Peer& peer) {
    auto stream = wrap(make(peer.candidate()));
    stream.start(callbacks);
    EXPECT_TRUE(peer.accept());
    EXPECT_TRUE(waitForState(State::ready));
    return stream;
  }

  DispatchQueue callbacks{"test.stream.callbacks"};
  std::shared_ptr<StateLog> log = std::make_shared<StateLog>();
};

TEST_F(ActiveOpenTest, ConstructionRefusesPortZeroAndAPortInUse) {
  Peer peer;
  // Port zero would let the kernel choose, so it is rejected as bad configuration, unlike a busy
  // port, which is a network error.
  EXPECT_EQ(ActiveOpenTCPStream::make(0, peer.candidate()).error(), TCPPunchError::invalidConfiguration);

  // A listener without port reuse holds the port: binding it again fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed fields mean any local address and a port picked by the kernel. getsockname then
  // fills in that port in network byte order, hence the ntohs below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(holder, 1);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(ActiveOpenTCPStream::make(ntohs(address.sin_port), peer.candidate()).error(), TCPPunchError::network);
  ::close(holder);
}

TEST_F(ActiveOpenTest, ReceiveWaitsForItsMinimumAndRefusesBadRequests) {
  Peer peer;
  auto stream = wrap(make(peer.candidate()));
  // Before start there is no connection, so the read completes with an error instead of waiting
  // for one.
  auto early = receive(stream, 1, 10);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->error, posix(ENOTCONN));
  EXPECT_TRUE(early->isComplete);

  stream.start(callbacks);
  ASSERT_TRUE(peer.accept());
  ASSERT_TRUE(waitForState(State::ready));
  // One maximum just above 64 KiB, a zero minimum, and a minimum above its maximum. All are
  // refused without harming the connection, which the reads below go on using.
  for (auto [minimum, maximum] : {std::pair<std::size_t, std::size_t>{1, 65537}, {0, 10}, {5, 4}}) {
    auto refused = receive(stream, minimum, maximum);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, posix(EINVAL));
    EXPECT_FALSE(refused->isComplete);
  }

  Pending<Received> first;
  receiveInto(stream, 10, 100, first);
  // Only one read may be pending at a time: the newcomer is refused and the earlier one is not
  // disturbed.
  auto second = receive(stream, 1, 10);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, posix(EINVAL));  // the first stays pending
  peer.write("abcd");
  // Four bytes are below the minimum of ten, so the read must still be waiting.
  EXPECT_EQ(first.future.wait_for(50ms), std::future_status::timeout);
  peer.write("efghijkl");
  auto got = first.get();
  ASSERT_TRUE(got && got->data);
  EXPECT_FALSE(got->error);
  EXPECT_FALSE(got->isComplete);
  EXPECT_GE(got->data->size(), 10u);
  // TCP may deliver the second write in pieces, so anything from 10 to 12 bytes is valid and only
  // a prefix of that length is compared.
  EXPECT_EQ(asText(*got->data), std::string("abcdefghijkl").substr(0, got->data->size()));
}

TEST_F(ActiveOpenTest, APeerClosingCompletesAShortReadAndCancels) {
  Peer peer;
  auto stream = connected(peer);
  Pending<Received> pending;
  // Asks for at least 10 bytes but will get 3: the end of the stream overrides the minimum, and
  // the short data is delivered without an error.
  receiveInto(stream, 10, 100, pending);
  peer.write("xyz");
  peer.close();
  auto got = pending.get();
  ASSERT_TRUE(got && got->data);
  EXPECT_EQ(asText(*got->data), "xyz");
  EXPECT_TRUE(got->isComplete);
  EXPECT_FALSE(got->error);
  // An orderly close by the peer ends in cancelled, whereas a reset, tested next, ends in failed
  // with its error code.
  EXPECT_TRUE(waitForState(State::cancelled));
  EXPECT_EQ(send(stream, toBytes("late")), posix(ENOTCONN));
}

TEST_F(ActiveOpenTest, APeerResetFailsTheStream) {
  Peer peer;
  auto stream = connected(peer);
  Pending<Received> pending;
  receiveInto(stream, 1, 100, pending);
  peer.close(/*reset=*/true);
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error, posix(ECONNRESET));
  EXPECT_TRUE(got->isComplete);
  ASSERT_TRUE(waitForState(State::failed));
  // The error has to reach the state handler too, not only the pending read.
  EXPECT_EQ(seen().back(), std::make_pair(State::failed, posix(ECONNRESET)));
}

TEST_F(ActiveOpenTest, WritingToAClosedPeerFailsWithoutASignal) {
  Peer peer;
  auto stream = connected(peer);
  peer.close();
  std::optional<std::error_code> result;
  // The first sends may succeed, since they only hand bytes to the kernel and the peer's reset
  // comes later. The loop repeats until a send fails, at most 100 times.
  for (int i = 0; i < 100 && (!result || !*result); ++i) result = send(stream, Bytes(1024, 0x55));
  ASSERT_TRUE(result);
  // Which error appears depends on whether the write or the stream's own handling notices the end
  // first. A SIGPIPE with its default action would have killed the process before this line.
  EXPECT_TRUE(*result == posix(EPIPE) || *result == posix(ECONNRESET) || *result == posix(ENOTCONN)) << result->message();
}

TEST_F(ActiveOpenTest, ARefusedConnectFailsAndAStartAfterCancelDoesNothing) {
  // Nothing listens on the unused port, so loopback answers with a refusal and not a timeout.
  auto refused = wrap(make(*TCPPunchCandidate::make("127.0.0.1", velmora::testing::unusedLoopbackPort())));
  refused.start(callbacks);
  ASSERT_TRUE(waitForState(State::failed));
  EXPECT_EQ(seen().back(), std::make_pair(State::failed, posix(ECONNREFUSED)));

  Peer peer;
  forget();
  auto stream = wrap(make(peer.candidate()));
  stream.cancel();
  stream.start(callbacks);
  ASSERT_TRUE(waitForState(State::cancelled));
  // A single entry means the late start added no state of a connection attempt.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_EQ(stream.state(), State::cancelled);
}

// A stream whose first write cannot drain: tiny socket buffers, a peer that does not read.
class StalledStreamTest : public ActiveOpenTest {
 protected:
  AppleTCPStream stalled(Peer& peer) {
    auto active = make(peer.candidate());
    // Set before start so that the limit already holds when the connection is made. With the
    // peer's small buffer, a write of 1 MiB cannot drain and stays queued.
    int small = 4096;
    ::setsockopt(active->descriptor().lock()->value(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto stream = wrap(active);
    stream.start(callbacks);
    EXPECT_TRUE(peer.accept());
    EXPECT_TRUE(waitForState(State::ready));
    return stream;
  }
};

TEST_F(StalledStreamTest, TheWriteQueueIsBoundedByCountAndBytes) {
  Peer peer(4096);
  auto stream = stalled(peer);
  // One byte over 2 MiB, refused on size alone while the queue is still empty.
  EXPECT_EQ(send(stream, Bytes(2'097'153, 1)), posix(ENOBUFS));

  std::vector<std::unique_ptr<Pending<std::error_code>>> queued;
  auto enqueue = [&](Bytes bytes) {
    // Held by pointer so that each object keeps its address, and the reference stays valid, when
    // the vector grows.
    auto& pending = *queued.emplace_back(std::make_unique<Pending<std::error_code>>());
    stream.send(std::move(bytes), pending.callback());
  };
  enqueue(Bytes(1'048'576, 2));
  // Brings the queue to 1 + 127 = 128 writes of about 1 MiB in total. The next single byte is
  // therefore refused for the count, not for the size.
  for (int i = 1; i < 128; ++i) enqueue(Bytes(1, 3));
  EXPECT_EQ(send(stream, Bytes(1, 4)), posix(ENOBUFS));
  stream.cancel();
  // Cancelling must complete every accepted write, including the first, which may be partly sent.
  for (auto& pending : queued) EXPECT_EQ(pending->get(), posix(ECANCELED));
}

TEST_F(StalledStreamTest, CancelCompletesQueuedWritesInOrderAndReportsOnce) {
  Peer peer(4096);
  auto stream = stalled(peer);
  std::vector<int> order;
  std::vector<std::error_code> errors;
  Pending<void> both;
  stream.send(Bytes(1'048'576, 1), [&](std::error_code error) {
    order.push_back(1);
    errors.push_back(error);
  });
  stream.send(Bytes(10, 2), [&](std::error_code error) {
    order.push_back(2);
    errors.push_back(error);
    both.promise->set_value();
  });
  stream.cancel();
  // The second callback fulfils the promise after its own entries, so the vectors can be read here
  // without a lock.
  ASSERT_EQ(both.future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(errors, (std::vector<std::error_code>{posix(ECANCELED), posix(ECANCELED)}));
  stream.cancel();
  auto reported = seen();
  // Two calls to cancel must still produce just one cancelled report.
  EXPECT_EQ(std::count_if(reported.begin(), reported.end(), [](const auto& s) { return s.first == State::cancelled; }), 1);
  EXPECT_EQ(reported.back().first, State::cancelled);
}

TEST_F(ActiveOpenTest, ReleasingTheStreamClosesItsDescriptor) {
  Peer peer;
  // Watches the descriptor without owning it, so the test itself cannot keep the socket open.
  std::weak_ptr<const OwnedTCPDescriptor> descriptor;
  {
    auto active = make(peer.candidate());
    descriptor = active->descriptor();
    auto stream = wrap(active);
    stream.start(callbacks);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(waitForState(State::ready));
    // A pending read must not keep the stream or its socket alive once the scope ends.
    stream.receive(1, 10, [](std::optional<Bytes>, bool, std::error_code) {});  // a read source waits
  }
  EXPECT_EQ(peer.readEnd(), 0);  // the peer sees the close
  // Polls for up to 5 seconds. The descriptor object may be gone, which makes lock() return null,
  // or still exist but be marked closed; either will do.
  for (int i = 0; i < 500; ++i) {
    auto held = descriptor.lock();
    if (!held || held->closed()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto held = descriptor.lock();
  EXPECT_TRUE(!held || held->closed());
}

// Both kinds behind the same wrapper: send, receive, the peer's end.
TEST_F(ActiveOpenTest, BothKindsCarryBytesTheSameWay) {
  for (bool activeOpen : {false, true}) {
    SCOPED_TRACE(activeOpen ? "active open" : "network connection");
    Peer peer;
    forget();
    auto stream = activeOpen ? wrap(make(peer.candidate()))
                             : AppleTCPStream(NetworkConnection::make("127.0.0.1", peer.port(), NetworkParameters{}));
    stream.start(callbacks);
    ASSERT_TRUE(peer.accept());
    // Polls the state, for about 10 seconds at most, because only wrap() installs the logging
    // handler and the network connection is built without it.
    for (int i = 0; i < 1000 && stream.state() != State::ready; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(stream.state(), State::ready);
    EXPECT_EQ(send(stream, toBytes("hello")), std::error_code{});
    // A send without data completes without an error and adds no bytes: the peer reads "hello" as
    // sent.
    EXPECT_EQ(send(stream, std::nullopt), std::error_code{});
    EXPECT_EQ(peer.read(5), "hello");
    peer.write("world");
    auto got = receive(stream, 5, 100);
    ASSERT_TRUE(got && got->data);
    EXPECT_EQ(asText(*got->data), "world");
    stream.cancel();
  }
}

}  // namespace
}  // namespace velmora
