/*
 * These tests run the gatherer, its mapping pool and the socket factory over real loopback
 * connections against a fake observation service. A gatherer opens several observer connections,
 * reads one reply on each and completes once, with a pool of mappings or an error. The pool keeps
 * those connections open, because a peer socket must dial from the same local port that the
 * service observed; a mapping whose connection ends is withdrawn. Completions and state changes
 * arrive on other threads, so the tests pass them back through promises and bounded waits.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchSocketFactory.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/Gate.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TestIoThread.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using testing::FakeObservationService;
using Answer = FakeObservationService::Answer;
using Seen = FakeObservationService::Seen;

// Long enough for the deadline to matter only where a test wants it to.
constexpr double generous = 8.0;
// Kept small because the tests that use it have to sit through the whole deadline.
constexpr double shortDeadline = 0.2;

TCPPunchCandidate loopback(std::uint16_t port) { return *TCPPunchCandidate::make("127.0.0.1", port); }

// Starts the gatherer and waits for its one completion (a hang guard, not a timing check).
TCPPunchGatherer::Result gather(const std::shared_ptr<TCPPunchGatherer>& gatherer) {
  // Shared with the completion, so a completion that arrives after the wait below has given up
  // still finds a promise to fulfil.
  auto done = std::make_shared<std::promise<TCPPunchGatherer::Result>>();
  auto result = done->get_future();
  // The queue is captured rather than the gatherer, so the callback itself does not keep the
  // gatherer alive. It checks that the completion runs on the gatherer's own queue.
  gatherer->start([done, queue = gatherer->queue()](TCPPunchGatherer::Result outcome) {
    EXPECT_TRUE(queue.isCurrent());
    done->set_value(std::move(outcome));
  });
  if (result.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the gatherer never completed";
    return std::unexpected(TCPPunchError::network);
  }
  return result.get();
}

// With no authorization given, an empty function is passed on, and the run proceeds as permitted.
std::shared_ptr<TCPPunchGatherer> gatherer(const FakeObservationService& service, std::int64_t count, double timeout,
                                           TCPPunchGatherer::Authorization authorization = {}) {
  return *TCPPunchGatherer::make(service.endpoint(), count, timeout, std::move(authorization));
}

// A loopback listener that reports the port each accepted connection came from.
class Listener {
 public:
  Listener() : acceptor_(thread_.io) { testing::listenOnLoopback(acceptor_); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The remote port of the next connection.
  std::optional<std::uint16_t> acceptOne() {
    auto socket = std::make_shared<asio::ip::tcp::socket>(thread_.io);
    std::promise<std::error_code> accepted;
    acceptor_.async_accept(*socket, [&](std::error_code error) { accepted.set_value(error); });
    auto future = accepted.get_future();
    // The order matters: get is reached only once the future is ready, so a missing connection
    // ends in nullopt after the wait and does not block for good. A set error code also counts as
    // no connection.
    if (future.wait_for(10s) != std::future_status::ready || future.get()) return std::nullopt;
    // Keeping the accepted socket holds the connection open until the listener goes; otherwise the
    // dialling side would see it close as soon as this function returned.
    sockets_.push_back(socket);
    return socket->remote_endpoint().port();
  }
  ~Listener() {
    // The closing is handed to the thread that serves the acceptor and the sockets. The error_code
    // overloads keep a failed close from throwing out of the destructor.
    thread_.sync([this] {
      std::error_code ignored;
      acceptor_.close(ignored);
      for (auto& socket : sockets_) socket->close(ignored);
    });
  }

 private:
  // Must stay the first member: the acceptor and the sockets use its io context, so it has to be
  // built before them and destroyed after them.
  testing::TestIoThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
};

// Waits for a connection's state to reach ready (or give up at failed/cancelled).
bool becomesReady(const std::shared_ptr<NetworkConnection>& connection, const DispatchQueue& queue) {
  auto reached = std::make_shared<std::promise<bool>>();
  // A connection can be ready and later cancelled, which are both final states here. Setting a
  // promise twice throws, so the flag lets only the first of them through.
  auto once = std::make_shared<std::atomic<bool>>(false);
  connection->setStateHandler([reached, once](NetworkConnectionState state, std::error_code) {
    bool final = state == NetworkConnectionState::ready || state == NetworkConnectionState::failed ||
                 state == NetworkConnectionState::cancelled;
    if (final && !once->exchange(true)) reached->set_value(state == NetworkConnectionState::ready);
  });
  // Started after the handler is in place, so no state change is missed.
  connection->start(queue);
  auto future = reached->get_future();
  // Waiting is not among the final states, so a connection that nobody accepts yields false once
  // the ten seconds are over.
  return future.wait_for(10s) == std::future_status::ready && future.get();
}

TEST(TCPPunchSocketFactory, PeerSocketsNeedAReadyObserverConnection) {
  FakeObservationService service;
  const DispatchQueue queue("test.punch.factory");
  // A mere argument: the factory is expected to refuse in every case below, so nothing is dialled.
  const auto peer = loopback(9);

  // Not started.
  auto unstarted = TCPPunchSocketFactory::observer(service.endpoint());
  EXPECT_EQ(errorOf(TCPPunchSocketFactory::activeOpenPeer(*unstarted, peer)),
            std::optional(TCPPunchError::invalidConfiguration));
  EXPECT_EQ(errorOf(TCPPunchSocketFactory::peer(*unstarted, peer)), std::optional(TCPPunchError::invalidConfiguration));

  // Still preparing: asked from inside the state handler, before the connect can complete.
  auto preparing = TCPPunchSocketFactory::observer(service.candidate());
  auto answer = std::make_shared<std::promise<std::optional<TCPPunchError>>>();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // A raw pointer, because a shared one stored in the connection's own handler would form a cycle
  // and keep the connection alive. The flag makes the question asked once even if the state is
  // reported again.
  preparing->setStateHandler([answer, asked, raw = preparing.get(), peer](NetworkConnectionState state, std::error_code) {
    if (state != NetworkConnectionState::preparing || asked->exchange(true)) return;
    answer->set_value(errorOf(TCPPunchSocketFactory::activeOpenPeer(*raw, peer)));
  });
  preparing->start(queue);
  auto refused = answer->get_future();
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(refused.get(), std::optional(TCPPunchError::invalidConfiguration));
  preparing->cancel();

  // Waiting: nobody listens there.
  auto waiting = TCPPunchSocketFactory::observer(loopback(testing::unusedLoopbackPort()));
  auto entered = std::make_shared<std::promise<void>>();
  auto once = std::make_shared<std::atomic<bool>>(false);
  waiting->setStateHandler([entered, once](NetworkConnectionState state, std::error_code) {
    // An unanswered connect goes to waiting rather than failed, and may do so again on a retry,
    // hence the flag around the promise.
    if (state == NetworkConnectionState::waiting && !once->exchange(true)) entered->set_value();
  });
  waiting->start(queue);
  ASSERT_EQ(entered->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorOf(TCPPunchSocketFactory::activeOpenPeer(*waiting, peer)),
            std::optional(TCPPunchError::invalidConfiguration));
  waiting->cancel();

  // A plain connection (no reuse) is never a punch observer, even when ready.
  NetworkParameters plain;
  auto ordinary = NetworkConnection::make("127.0.0.1", service.port(), plain);
  // Brought to ready first, so the refusal that follows is due to the missing reuse and not to the
  // state.
  ASSERT_TRUE(becomesReady(ordinary, queue));
  EXPECT_EQ(errorOf(TCPPunchSocketFactory::activeOpenPeer(*ordinary, peer)),
            std::optional(TCPPunchError::invalidConfiguration));
  ordinary->cancel();
}

TEST(TCPPunchSocketFactory, PeerSocketsDialFromTheObserverPort) {
  FakeObservationService service;
  Listener listener;
  const DispatchQueue queue("test.punch.factory");

  auto observer = TCPPunchSocketFactory::observer(service.endpoint());
  ASSERT_TRUE(becomesReady(observer, queue));
  auto localPort = observer->localPort();
  ASSERT_TRUE(localPort);
  ASSERT_NE(*localPort, 0);
  ASSERT_TRUE(service.waitForConnections(1));
  // The service sees the observer's own local port, which proves that nothing on loopback rewrites
  // it and makes it a fair reference for the peers below.
  EXPECT_EQ(service.seen()[0].port, *localPort);

  auto active = TCPPunchSocketFactory::activeOpenPeer(*observer, loopback(listener.port()));
  ASSERT_TRUE(active);
  // The factory hands back an idle connection, and starting it is left to the caller.
  EXPECT_EQ((*active)->state(), NetworkConnectionState::setup);  // not started
  (*active)->start(queue);
  // Both sides are optionals. localPort is known to be set, so a listener that saw no connection
  // fails the comparison too.
  EXPECT_EQ(listener.acceptOne(), localPort);

  // Another listener: the same local port cannot hold two connections to one address.
  Listener second;
  auto framework = TCPPunchSocketFactory::peer(*observer, loopback(second.port()));
  ASSERT_TRUE(framework);
  EXPECT_EQ((*framework)->state(), NetworkConnectionState::setup);
  // The second kind of peer socket is held to the same rule: it reaches ready while the observer
  // still owns the port, and both ends agree on the number.
  ASSERT_TRUE(becomesReady(*framework, queue));
  EXPECT_EQ(second.acceptOne(), localPort);
  EXPECT_EQ((*framework)->localPort(), localPort);

  (*active)->cancel();
  (*framework)->cancel();
  observer->cancel();
}

TEST(TCPPunchGatherer, GathersOneMappingPerObservationInOrder) {
  FakeObservationService service;
  auto run = gatherer(service, 4, generous);
  auto pool = gather(run);
  ASSERT_TRUE(pool) << rawValue(pool.error());

  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 4u);
  // Connections may reach the service in another order than their indexes, so the ports are
  // compared as sets. The size check after the loop shows that no two observations shared a port.
  std::set<std::uint16_t> served;
  for (const auto& seen : service.seen()) served.insert(seen.port);
  std::set<std::uint16_t> local;
  for (std::size_t i = 0; i < mappings.size(); ++i) {
    EXPECT_EQ(mappings[i].index, static_cast<std::int64_t>(i));
    // On loopback the service sees the socket's own address and port.
    EXPECT_EQ(mappings[i].observed, loopback(mappings[i].localPort));
    local.insert(mappings[i].localPort);
  }
  EXPECT_EQ(local, served);
  EXPECT_EQ(local.size(), 4u);
  (*pool)->close();
}

TEST(TCPPunchGatherer, PeerSocketFromAMappingConnectsFromItsLocalPort) {
  FakeObservationService service;
  Listener listener;
  // The gatherer is a temporary and is released here by the test, yet the pool goes on working
  // without it.
  auto pool = gather(gatherer(service, 2, generous));
  ASSERT_TRUE(pool);
  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 2u);

  const DispatchQueue queue("test.punch.peer");
  for (const auto& mapping : mappings) {
    auto stream = (*pool)->makePeer(mapping.index, loopback(listener.port()));
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->activeOpen());
    // The local port is already fixed before the stream starts, so it can be checked ahead of the
    // dial and again at the listener.
    EXPECT_EQ((*stream)->activeOpen()->localPort(), mapping.localPort);
    (*stream)->start(queue);
    EXPECT_EQ(listener.acceptOne(), mapping.localPort);
    (*stream)->cancel();
  }
  // Two mappings have the indexes 0 and 1, so 7 and -1 lie outside on either side. Both get the
  // same error as a mapping that has been withdrawn.
  EXPECT_EQ(errorOf((*pool)->makePeer(7, loopback(listener.port()))), std::optional(TCPPunchError::notConnected));
  EXPECT_EQ(errorOf((*pool)->makePeer(-1, loopback(listener.port()))), std::optional(TCPPunchError::notConnected));
}

TEST(TCPPunchGatherer, RepliesThatYieldNoMapping) {
  const std::string good = FakeObservationService::reply("203.0.113.7", 40000);
  // Builds a valid reply of exactly the given size, line feed included when there is one. The head
  // takes 52 bytes and the tail 3, so 512 leaves 457 bytes of padding. The total must not be
  // smaller than head and tail together, since the unsigned subtraction would wrap.
  auto padTo = [](std::size_t total, bool feed) {
    std::string head = R"({"publicIp":"203.0.113.7","publicPort":40000,"pad":")";
    std::string tail = feed ? "\"}\n" : "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    const char* name;
    Answer answer;
    bool mapped;
  };
  // A reply may be split over several reads but must end in a line feed within 512 bytes, with
  // nothing behind it. The padded cases sit on that boundary: 512 with the line feed passes, while
  // 512 without it and 513 with it fail.
  const Case cases[] = {
      {"plain reply", {{good}, false}, true},
      {"reply in pieces", {{good.substr(0, 5), good.substr(5, 20), good.substr(25)}, false}, true},
      {"exactly 512 bytes", {{padTo(512, true)}, false}, true},
      {"512 bytes without a line feed", {{padTo(512, false)}, false}, false},
      {"513 bytes", {{padTo(513, true)}, false}, false},
      {"bytes after the line feed", {{good + "x"}, false}, false},
      {"malformed", {{"{\"publicIp\":1}\n"}, false}, false},
      {"reply then close", {{good}, true}, false},
      {"close at once", {{}, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObservationService service([&](const Seen&) { return c.answer; });
    auto result = gather(gatherer(service, 2, generous));
    // Two outcomes are right when the service replies and then closes. If the close is noticed
    // early there is an error, handled by the last branch; if the pool came first, its mappings
    // must disappear.
    if (c.answer.closeAfterwards && !c.answer.pieces.empty() && result) {
      // The end of the stream may arrive after the reply was taken: the mapping goes at once.
      EXPECT_TRUE(test::eventually([&] { return (*result)->mappings().empty(); }, 10s));
    } else if (c.mapped) {
      ASSERT_TRUE(result);
      auto mappings = (*result)->mappings();
      ASSERT_EQ(mappings.size(), 2u);
      EXPECT_EQ(mappings[0].observed, *TCPPunchCandidate::make("203.0.113.7", 40000));
    } else {
      // Every observation settled without a mapping before the deadline.
      EXPECT_EQ(errorOf(result), std::optional(TCPPunchError::network));
    }
  }
}

TEST(TCPPunchGatherer, OneGoodAnswerAmongMalformedOnesIsAPool) {
  FakeObservationService service([](const Seen& seen) {
    // The order counts from zero, so the third connection to arrive gets the good answer. That is
    // why its port is looked up at position 2, whatever index its mapping has.
    if (seen.order == 2) return Answer{{FakeObservationService::reply(seen.address, seen.port)}, false};
    return Answer{{"{}\n"}, false};
  });
  auto pool = gather(gatherer(service, 4, generous));
  ASSERT_TRUE(pool);
  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 1u);
  EXPECT_EQ(mappings[0].localPort, service.seen()[2].port);
  // The peer is created but not started, so port 9 needs no listener.
  EXPECT_TRUE((*pool)->makePeer(mappings[0].index, loopback(9)));
}

TEST(TCPPunchGatherer, DeadlineOutcomes) {
  {
    SCOPED_TRACE("silent service");
    // An answer without pieces and without a close leaves the connection open and silent, so the
    // observation never settles.
    FakeObservationService service([](const Seen&) { return Answer{}; });
    // The error tells the cases apart: timeout when observations were still pending at the
    // deadline, network when all of them had settled without a mapping.
    EXPECT_EQ(errorOf(gather(gatherer(service, 3, shortDeadline))), std::optional(TCPPunchError::timeout));
  }
  {
    SCOPED_TRACE("nobody listening: the connections wait until the deadline");
    auto run = *TCPPunchGatherer::make(loopback(testing::unusedLoopbackPort()), 2, shortDeadline);
    EXPECT_EQ(errorOf(gather(run)), std::optional(TCPPunchError::timeout));
  }
  {
    SCOPED_TRACE("one silent, one answering: the pool comes at the deadline");
    FakeObservationService service([](const Seen& seen) {
      // The first connection stays pending, which keeps the run from completing early. At the
      // deadline the one mapping already gathered is enough for a pool instead of a timeout.
      if (seen.order == 0) return Answer{};
      return Answer{{FakeObservationService::reply(seen.address, seen.port)}, false};
    });
    auto pool = gather(gatherer(service, 2, shortDeadline));
    ASSERT_TRUE(pool);
    auto mappings = (*pool)->mappings();
    ASSERT_EQ(mappings.size(), 1u);
    EXPECT_EQ(mappings[0].localPort, service.seen()[1].port);
    // The silent observation was withdrawn with the run.
    EXPECT_TRUE(service.waitForPeerClose(service.seen()[0].port));
  }
}

TEST(TCPPunchGatherer, CancelAndRestart) {
  {
    SCOPED_TRACE("cancel before start: no connection is opened");
    FakeObservationService service;
    auto run = gatherer(service, 3, generous);
    run->cancel();
    // Starting after a cancel still completes, with cancelled, so a caller waiting for the
    // callback is not left hanging.
    EXPECT_EQ(errorOf(gather(run)), std::optional(TCPPunchError::cancelled));
    // Drained before looking at the service, so that work still queued cannot open a connection
    // after the check.
    EXPECT_TRUE(velmora::testing::drained(run->queue()));
    EXPECT_TRUE(service.seen().empty());
  }
  {
    SCOPED_TRACE("cancel while gathering");
    FakeObservationService service([](const Seen&) { return Answer{}; });
    auto run = gatherer(service, 2, generous);
    auto done = std::make_shared<std::promise<TCPPunchGatherer::Result>>();
    // Started by hand, because gather would block until completion and the cancel has to fall in
    // between.
    run->start([done](TCPPunchGatherer::Result result) { done->set_value(std::move(result)); });
    // Both connections must be open before the cancel, or the closing checked below would prove
    // nothing.
    ASSERT_TRUE(service.waitForConnections(2));
    run->cancel();
    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(errorOf(result.get()), std::optional(TCPPunchError::cancelled));
    for (const auto& seen : service.seen()) EXPECT_TRUE(service.waitForPeerClose(seen.port));
  }
  {
    SCOPED_TRACE("cancel after the pool was delivered, and a second start");
    FakeObservationService service;
    auto run = gatherer(service, 2, generous);
    auto pool = gather(run);
    ASSERT_TRUE(pool);
    run->cancel();
    std::atomic<int> second{0};
    // The second start must neither run again nor call back; a completion of any kind would raise
    // the counter.
    run->start([&](TCPPunchGatherer::Result) { ++second; });
    EXPECT_TRUE(velmora::testing::drained(run->queue()));
    // A second pass also covers work that was queued while the first one ran.
    EXPECT_TRUE(velmora::testing::drained(run->queue()));
    EXPECT_EQ(second.load(), 0);
    // Once delivered, the pool belongs to its receiver, and cancelling the finished run takes
    // nothing from it.
    EXPECT_EQ((*pool)->mappings().size(), 2u);
  }
  {
    SCOPED_TRACE("authorization withdrawn at start");
    FakeObservationService service;
    // The authorization is asked before any connection is opened, and a refusal is reported in the
    // same way as a cancel.
    auto run = gatherer(service, 2, generous, [] { return false; });
    EXPECT_EQ(errorOf(gather(run)), std::optional(TCPPunchError::cancelled));
    EXPECT_TRUE(service.seen().empty());
  }
}

TEST(TCPPunchMappingPool, WithdrawnMappingsAreNoLongerOffered) {
  // Declared first so that it outlives the pool, whose authorization refers to it, and atomic
  // because that function may be asked from another thread.
  std::atomic<bool> wanted{true};
  FakeObservationService service;
  auto pool = gather(gatherer(service, 3, generous, [&] { return wanted.load(); }));
  ASSERT_TRUE(pool);
  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 3u);

  // The service sends one more byte on the middle mapping: its socket is withdrawn.
  ASSERT_TRUE(service.sendOn(mappings[1].localPort, "x"));
  EXPECT_TRUE(test::eventually([&] { return (*pool)->mappings().size() == 2; }, 10s));
  auto left = (*pool)->mappings();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], mappings[0]);
  // The remaining mappings keep their indexes: the last one is now at position 1 but still has
  // index 2. Callers must therefore pass makePeer the index of a mapping and not its position in
  // the list.
  EXPECT_EQ(left[1], mappings[2]);
  EXPECT_EQ(errorOf((*pool)->makePeer(mappings[1].index, loopback(9))), std::optional(TCPPunchError::notConnected));
  EXPECT_TRUE(service.waitForPeerClose(mappings[1].localPort));

  // The service closing a mapped connection withdraws it as well.
  ASSERT_TRUE(service.closeConnection(mappings[2].localPort));
  EXPECT_TRUE(test::eventually([&] { return (*pool)->mappings().size() == 1; }, 10s));

  // The owner no longer wanting the route hides every mapping.
  wanted = false;
  EXPECT_TRUE((*pool)->mappings().empty());
  // The authorization is asked again here, so a mapping fetched earlier cannot be used once the
  // route is unwanted.
  EXPECT_EQ(errorOf((*pool)->makePeer(mappings[0].index, loopback(9))), std::optional(TCPPunchError::notConnected));
  wanted = true;
  // Refusal hides mappings without closing them. Of the three, the two withdrawn ones stay gone
  // and the untouched one returns.
  EXPECT_EQ((*pool)->mappings().size(), 1u);
}

TEST(TCPPunchMappingPool, CloseWithdrawsEveryMapping) {
  FakeObservationService service;
  auto pool = gather(gatherer(service, 3, generous));
  ASSERT_TRUE(pool);
  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 3u);

  // Closing works from a thread other than the one that gathered, and closing again afterwards is
  // harmless. The join makes the two calls follow one another.
  std::thread other([&] { (*pool)->close(); });
  other.join();
  (*pool)->close();
  EXPECT_TRUE((*pool)->mappings().empty());
  EXPECT_EQ(errorOf((*pool)->makePeer(mappings[0].index, loopback(9))), std::optional(TCPPunchError::notConnected));
  // An empty list alone could mean hidden mappings; the service seeing the connections end shows
  // that the sockets were really closed.
  for (const auto& mapping : mappings) EXPECT_TRUE(service.waitForPeerClose(mapping.localPort));
}

TEST(TCPPunchMappingPool, ReleasingThePoolClosesItsSockets) {
  FakeObservationService service;
  auto pool = gather(gatherer(service, 2, generous));
  ASSERT_TRUE(pool);
  auto mappings = (*pool)->mappings();
  ASSERT_EQ(mappings.size(), 2u);
  // Resets the pointer inside the result, dropping the test's hold on the pool without calling
  // close. The mappings were copied out earlier, so their ports can still be checked.
  pool->reset();
  for (const auto& mapping : mappings) EXPECT_TRUE(service.waitForPeerClose(mapping.localPort));
}

}  // namespace
}  // namespace velmora
