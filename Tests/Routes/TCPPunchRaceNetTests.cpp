/*
 * Runs TCPPunchRace over real loopback sockets, from construction to its final result. The
 * fixture's ObservationService tells each gathering socket its own address, and gather() turns
 * those answers into the mapping pool that a race dials from. A race takes the pool over: it
 * closes it when it ends, is cancelled or is released, so a test that needs a second race gathers
 * again. Results arrive on callbacks, which Waiter turns into blocking gets with a time limit, and
 * counters are read through snapshots. The helper servers run their own threads, so what they
 * share with the test sits behind a mutex.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"
#include "KeloMacCore/Routes/TCPPunchWire.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/FaultProxy.hpp"
#include "Support/Gate.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/RawLoopbackPeer.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::errorOf;
using Result = TCPPunchRace::Result;

constexpr std::uint32_t kSid = 31337;
constexpr std::uint32_t kViewer = 123'456'789;
constexpr std::uint32_t kHost = 987'654'321;
// Must stay 64 lower-case hex characters, or TCPPunchSession::make refuses it and session()
// dereferences an empty result.
const std::string kPSK(64, 'e');

// Both roles are built from the same ids and PSK, so their tokens match and each side accepts the
// other's hello.
TCPPunchSession session(TCPPunchRole role) {
  return *TCPPunchSession::make(kSid, kViewer, kHost, role, TCPPunchSession::PasswordPSK{kPSK});
}

// Accepts and never answers: a dial that connects and then waits for a hello.
velmora::testing::FaultProxy::Faults blackHole() {
  velmora::testing::FaultProxy::Faults faults;
  faults.blackHole = true;
  return faults;
}

// The result is dereferenced unchecked, so pass only ports that make accepts. The port 0 case in
// PeersAreNormalized fills the struct directly instead.
TCPPunchCandidate loopback(std::uint16_t port) { return *TCPPunchCandidate::make("127.0.0.1", port); }

using velmora::testing::listenOnLoopback;
// Races gather first: a longer hang guard.
template <typename T>
using Waiter = velmora::testing::Waiter<T, 30>;

// An observation service on loopback: answers every connection with the address it came from and
// keeps it open, so each answer becomes one mapping.
class ObservationService {
 public:
  // The listener and the wake pipe must exist before the thread starts, because run() reads both
  // without the lock.
  ObservationService() {
    listener_ = listenOnLoopback(port_);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  // The byte in the pipe wakes poll, and the join comes before any close. Closing first could
  // leave run() polling a descriptor number that the process has already reused.
  ~ObservationService() {
    char byte = 0;
    (void)::write(wake_[1], &byte, 1);
    thread_.join();
    closeAll();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TCPPunchCandidate candidate() const { return loopback(port_); }
  // Ends every mapping: the observations see the end of their streams.
  void closeAll() {
    // Called from the test's thread while run() may be adding a connection. Clearing the list
    // keeps the destructor's later call from closing the same descriptors twice.
    std::lock_guard guard(lock_);
    for (int fd : open_) ::close(fd);
    open_.clear();
  }

 private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      // A failed poll, for example one interrupted by a signal, leaves revents unusable, so the
      // loop polls again.
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is looked at before the listener, so shutdown wins over connections still
      // waiting to be accepted.
      if (fds[0].revents) return;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Loopback rewrites no ports, so the public port reported here is also the socket's local
      // port: a connection from port 50123 is told 50123. The port arrives in network byte order,
      // hence ntohs.
      const std::string reply =
          "{\"publicIp\":\"127.0.0.1\",\"publicPort\":" + std::to_string(ntohs(from.sin_port)) + "}\n";
      // Kept before it is answered: a gatherer that has its answer finds it among those closeAll ends.
      std::lock_guard guard(lock_);
      open_.push_back(fd);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  // Guards open_ alone; the other members are set before the thread starts and stay as they are
  // until it has joined.
  std::mutex lock_;
  std::vector<int> open_;
  std::thread thread_;
};

class RaceTest : public ::testing::Test {
 protected:
  // Uses EXPECT and an early return because gtest's ASSERT macros need a function that returns
  // void. Callers get nullptr when gathering failed, with the failure already recorded.
  std::shared_ptr<TCPPunchMappingPool> gather(std::int64_t count) {
    auto gatherer = TCPPunchGatherer::make(service.candidate(), count, 2.5);
    EXPECT_TRUE(gatherer);
    if (!gatherer) return nullptr;
    Waiter<TCPPunchGatherer::Result> done;
    (*gatherer)->start(done.callback());
    // Two layers to check: the outer one is empty when the wait ran out, the inner one holds the
    // gatherer's error. The pool is behind both.
    auto result = done.get();
    EXPECT_TRUE(result && *result);
    if (!result || !*result) return nullptr;
    EXPECT_EQ((**result)->mappings().size(), static_cast<std::size_t>(count));
    return **result;
  }
  // Blocks until the race hands over its counters. If the wait runs out, an empty snapshot comes
  // back, so a caller may see zeros rather than a crash.
  static TCPPunchRaceSnapshot statsOf(TCPPunchRace& race) {
    Waiter<TCPPunchRaceSnapshot> snapshot;
    race.snapshot(snapshot.callback());
    return snapshot.get().value_or(TCPPunchRaceSnapshot{});
  }

  // As a fixture member it outlives the races and pools local to a test body, so mappings do not
  // lose their far end early.
  ObservationService service;
};

TEST_F(RaceTest, ConstructionBounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::int64_t delay;
    double duration;
    bool ok;
  };
  // Each limit is tried on both sides: delays 1 and 5000 pass while 0 and 5001 fail, durations
  // 0.05 and 12.0 pass while 0.04 and 12.5 fail. NaN has its own row because it compares false
  // with everything, so a plain "below minimum or above maximum" test would let it through.
  const std::vector<Case> cases = {
      {1, 12.0, true},     {5000, 0.05, true},  {0, 12.0, false},   {5001, 12.0, false},
      {300, 0.04, false},  {300, 12.5, false},  {300, nan, false},  {300, -1.0, false},
  };
  const std::vector<TCPPunchCandidate> peers{loopback(40000)};
  auto pool = gather(1);
  for (const auto& c : cases) {
    auto made = TCPPunchRace::make(pool, session(TCPPunchRole::viewer), peers, c.delay, c.duration, nullptr);
    EXPECT_EQ(made.has_value(), c.ok) << c.delay << " " << c.duration;
    if (made) {
      made->reset();  // a released race closes its pool
      // Only the two accepted rows use up a pool. The six refused rows after them share the one
      // gathered here on the second pass.
      pool = gather(1);
    } else {
      EXPECT_EQ(made.error(), TCPPunchError::invalidConfiguration);
    }
  }
  EXPECT_EQ(errorOf(TCPPunchRace::make(nullptr, session(TCPPunchRole::viewer), peers, 300, nullptr)),
            TCPPunchError::invalidConfiguration);
  // Closing empties the pool's mappings, which leaves the race nothing to dial from.
  pool->close();
  EXPECT_EQ(errorOf(TCPPunchRace::make(pool, session(TCPPunchRole::viewer), peers, 300, nullptr)),
            TCPPunchError::invalidConfiguration)
      << "a pool without mappings";
}

TEST_F(RaceTest, PeersAreNormalized) {
  auto pool = gather(1);
  std::vector<TCPPunchCandidate> many;
  // Ports 1 to 65 give 65 distinct peers, one over the limit. The pop_back further down leaves 64,
  // which is accepted.
  for (std::uint16_t port = 1; port <= 65; ++port) many.push_back(loopback(port));
  EXPECT_EQ(errorOf(TCPPunchRace::make(pool, session(TCPPunchRole::host), many, 300, nullptr)),
            TCPPunchError::invalidConfiguration);
  EXPECT_EQ(errorOf(TCPPunchRace::make(pool, session(TCPPunchRole::host), {}, 300, nullptr)),
            TCPPunchError::invalidConfiguration);
  EXPECT_EQ(errorOf(TCPPunchRace::make(pool, session(TCPPunchRole::host), {TCPPunchCandidate{"127.0.0.1", 0}}, 300, nullptr)),
            TCPPunchError::invalidConfiguration);

  // Duplicates go and the first occurrence keeps its place: 3, 1, 3, 2, 1 becomes 3, 1, 2. The
  // order is not sorted, and it matters because mappings walk the peers by position.
  auto race = TCPPunchRace::make(pool, session(TCPPunchRole::host),
                                 {loopback(3), loopback(1), loopback(3), loopback(2), loopback(1)}, 300, nullptr);
  ASSERT_TRUE(race);
  EXPECT_EQ((*race)->peers(), (std::vector<TCPPunchCandidate>{loopback(3), loopback(1), loopback(2)}));
  many.pop_back();
  // Releasing this race closes its pool, so the 64-peer case gathers a new one.
  race->reset();
  EXPECT_TRUE(TCPPunchRace::make(gather(1), session(TCPPunchRole::host), many, 300, nullptr)) << "64 peers";
}

// Two sides, each with pools gathered from the observation service, meet through the splicer
// (standing in for NATs whose SYNs cross) and agree on one stream.
TEST_F(RaceTest, ViewerAndHostRacesNominateOneStream) {
  velmora::testing::PunchSplicer splicer;
  auto viewerPool = gather(2);
  auto hostPool = gather(2);
  auto viewer = TCPPunchRace::make(viewerPool, session(TCPPunchRole::viewer), {loopback(splicer.firstPort())}, 1,
                                   [] { return true; });
  auto host = TCPPunchRace::make(hostPool, session(TCPPunchRole::host), {loopback(splicer.secondPort())}, 1,
                                 [] { return true; });
  ASSERT_TRUE(viewer && host);
  Waiter<Result> viewerDone, hostDone;
  (*viewer)->start(viewerDone.callback());
  (*host)->start(hostDone.callback());
  // Both races are already running here. Waiting for the viewer before starting the host would
  // only run into the deadline, since each side needs the other's hello.
  auto viewerResult = viewerDone.get();
  auto hostResult = hostDone.get();
  ASSERT_TRUE(viewerResult && hostResult);
  ASSERT_TRUE(*viewerResult) << rawValue(viewerResult->error());
  ASSERT_TRUE(*hostResult) << rawValue(hostResult->error());

  // Each side names its own id first and its peer's second, so the two calls pass the ids in
  // opposite order.
  auto viewerStream = (**viewerResult)->takeForViewer(kViewer, kHost, kSid);
  auto hostStream = (**hostResult)->takeForHost(kHost, kViewer, kSid);
  ASSERT_TRUE(viewerStream && hostStream);
  // The callback keeps its own handle on the promise instead of a reference to the local Waiter.
  Waiter<std::optional<Bytes>> arrived;
  (*hostStream)->receive(4, 4, [promise = arrived.promise](std::optional<Bytes> data, bool, std::error_code) {
    promise->set_value(std::move(data));
  });
  (*viewerStream)->send(Bytes{9, 8, 7, 6}, [](std::error_code) {});
  EXPECT_EQ(arrived.get(), std::optional<Bytes>(Bytes{9, 8, 7, 6}));

  // One nomination per side, however many dials got through. The peak cannot pass 2 because each
  // pool holds two mappings.
  for (auto* race : {viewer->get(), host->get()}) {
    auto stats = statsOf(*race);
    EXPECT_EQ(stats.outcome, TCPPunchRaceSnapshot::Outcome::succeeded);
    EXPECT_EQ(stats.nominationCount, 1);
    EXPECT_GE(stats.helloStarted, 1);
    EXPECT_LE(stats.peakActive, 2);
  }
  EXPECT_TRUE(viewerPool->mappings().empty()) << "the race closes its pool";
  EXPECT_TRUE(hostPool->mappings().empty());
}

// Four listeners that note which local port each connection came from and reset it at once, so
// every mapping moves on to its next peer.
class RecordingPeers {
 public:
  RecordingPeers() {
    for (auto& listener : listeners_) listener.fd = listenOnLoopback(listener.port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingPeers() {
    char byte = 0;
    (void)::write(wake_[1], &byte, 1);
    thread_.join();
    for (auto& listener : listeners_) ::close(listener.fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  // Listed in listener order, so the index stored in reached_ is also the peer's position in the
  // race. The walk test compares the two directly.
  std::vector<TCPPunchCandidate> candidates() const {
    std::vector<TCPPunchCandidate> out;
    for (const auto& listener : listeners_) out.push_back(loopback(listener.port));
    return out;
  }
  // For each local port, the listeners it reached, in order.
  std::map<std::uint16_t, std::vector<std::size_t>> reached() {
    // Returns a copy, so callers can index it with [] without adding empty entries to the shared
    // map.
    std::lock_guard guard(lock_);
    return reached_;
  }

 private:
  struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
  };
  void run() {
    for (;;) {
      // Slot 0 is the wake pipe and listener i sits in slot i + 1. The sizes 5 and 4 here must
      // change together with listeners_.
      pollfd fds[5] = {{wake_[0], POLLIN, 0}};
      for (std::size_t i = 0; i < 4; ++i) fds[i + 1] = {listeners_[i].fd, POLLIN, 0};
      if (::poll(fds, 5, -1) < 0) continue;
      if (fds[0].revents) return;
      for (std::size_t i = 0; i < 4; ++i) {
        if (!fds[i + 1].revents) continue;
        sockaddr_in from{};
        socklen_t length = sizeof from;
        int fd = ::accept4(listeners_[i].fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
          std::lock_guard guard(lock_);
          // The source port is turned to host order to match the localPort of the mapping that
          // dialled.
          reached_[ntohs(from.sin_port)].push_back(i);
        }
        // Lingering for zero seconds makes close send a reset instead of an orderly end. It also
        // leaves no TIME_WAIT behind, so the same local port can reach this listener again on the
        // next lap.
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
      }
    }
  }

  Listener listeners_[4];
  int wake_[2] = {-1, -1};
  std::mutex lock_;
  std::map<std::uint16_t, std::vector<std::size_t>> reached_;
  std::thread thread_;
};

TEST_F(RaceTest, EachMappingWalksThePeersFromItsOwnPosition) {
  for (TCPPunchRole role : {TCPPunchRole::viewer, TCPPunchRole::host}) {
    SCOPED_TRACE(role == TCPPunchRole::viewer ? "viewer" : "host");
    RecordingPeers peers;
    auto pool = gather(4);
    ASSERT_TRUE(pool);
    // Copied before the race runs, because the pool is empty once the race has closed it. The
    // index in this copy is the mapping's starting position.
    const auto mappings = pool->mappings();
    auto race = TCPPunchRace::make(pool, session(role), peers.candidates(), 1, nullptr);
    ASSERT_TRUE(race);
    Waiter<Result> done;
    (*race)->start(done.callback());
    // Five dials over four peers mean that each mapping has wrapped round at least once, so the
    // step back to the start is checked too.
    ASSERT_TRUE(test::eventually([&] {
      auto reached = peers.reached();
      return std::ranges::all_of(mappings, [&](const auto& m) { return reached[m.localPort].size() >= 5; });
    }));
    (*race)->cancel();
    ASSERT_TRUE(done.get());
    auto reached = peers.reached();
    for (std::size_t k = 0; k < mappings.size(); ++k) {
      const auto& sequence = reached[mappings[k].localPort];
      for (std::size_t step = 0; step < sequence.size(); ++step) {
        // Both roles start at their own index, then viewers step forward and hosts step backward.
        // Mapping 1 goes 1, 2, 3, 0, 1 as viewer and 1, 0, 3, 2, 1 as host. Adding 4 keeps the
        // unsigned subtraction from going below zero.
        const std::size_t expected = role == TCPPunchRole::viewer ? (k + step) % 4 : (4 + k - step % 4) % 4;
        EXPECT_EQ(sequence[step], expected) << "mapping " << k << " step " << step;
      }
    }
  }
}

TEST_F(RaceTest, NeverMoreThanEightOpen) {
  velmora::testing::FaultProxy silent(velmora::testing::unusedLoopbackPort(), blackHole());
  // Ten mappings against a limit of eight, so the limit holds the dials back and not the size of
  // the pool.
  auto race = TCPPunchRace::make(gather(10), session(TCPPunchRole::viewer), {loopback(silent.port())}, 1, nullptr);
  ASSERT_TRUE(race);
  Waiter<Result> done;
  (*race)->start(done.callback());
  // Every dial connects and then waits for a hello that never comes.
  ASSERT_TRUE(test::eventually([&] { return statsOf(**race).helloStarted >= 8; }));
  // Exactly eight attempts show that the two spare mappings have not dialled while the other eight
  // are still waiting.
  auto stats = statsOf(**race);
  EXPECT_EQ(stats.peakActive, 8);
  EXPECT_EQ(stats.attempts, 8);
  (*race)->cancel();
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled);
  EXPECT_EQ(statsOf(**race).outcome, TCPPunchRaceSnapshot::Outcome::cancelled);
}

TEST_F(RaceTest, CancelBeforeStartClosesThePool) {
  auto pool = gather(2);
  auto race = TCPPunchRace::make(pool, session(TCPPunchRole::host), {loopback(40000)}, 300, nullptr);
  ASSERT_TRUE(race);
  (*race)->cancel();
  // The close happens some time after cancel returns, so it is polled for.
  ASSERT_TRUE(test::eventually([&] { return pool->mappings().empty(); }));
  // A start after the cancel still gets its callback, with the cancelled error, and no dial is
  // made.
  Waiter<Result> done;
  (*race)->start(done.callback());
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::cancelled);
  auto stats = statsOf(**race);
  EXPECT_EQ(stats.attempts, 0);
  EXPECT_EQ(stats.outcome, TCPPunchRaceSnapshot::Outcome::cancelled);
}

TEST_F(RaceTest, SecondStartIsIgnoredAndTheDeadlineEndsTheRace) {
  // Nobody listens: every dial is refused and the race runs out of time.
  auto race = TCPPunchRace::make(gather(1), session(TCPPunchRole::viewer),
                                 {loopback(velmora::testing::unusedLoopbackPort())}, 1, 0.05, nullptr);
  ASSERT_TRUE(race);
  Waiter<Result> done;
  // Counts calls to the second start's callback, which must stay at zero even after the race has
  // ended.
  std::atomic<int> second = 0;
  (*race)->start(done.callback());
  (*race)->start([&](Result) { ++second; });
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::timeout);
  auto stats = statsOf(**race);
  EXPECT_EQ(stats.outcome, TCPPunchRaceSnapshot::Outcome::timeout);
  // The deadline may pass before a refused dial is counted, and then there is no network error to
  // look at.
  if (stats.failedDials > 0) {
    EXPECT_EQ(stats.lastNetworkErrorDomain, TCPPunchRaceSnapshot::ErrorDomain::posix);
    // Nothing listens there: refused, or reset when the SYN meets a socket bound to that port.
    EXPECT_TRUE(stats.lastNetworkErrorCode == ECONNREFUSED || stats.lastNetworkErrorCode == ECONNRESET)
        << stats.lastNetworkErrorCode.value_or(0);
  }
  EXPECT_EQ(second, 0);
}

TEST_F(RaceTest, LosingEveryMappingEndsTheRace) {
  // A peer that accepts and stays silent keeps the dials from failing, so losing the mappings is
  // what ends the race.
  velmora::testing::FaultProxy silent(velmora::testing::unusedLoopbackPort(), blackHole());
  auto race = TCPPunchRace::make(gather(2), session(TCPPunchRole::host), {loopback(silent.port())}, 1, nullptr);
  ASSERT_TRUE(race);
  Waiter<Result> done;
  (*race)->start(done.callback());
  // Ending the observation streams takes away both mappings. The race then reports notConnected
  // instead of running on to its timeout.
  service.closeAll();
  auto result = done.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(errorOf(*result), TCPPunchError::notConnected);
  EXPECT_EQ(statsOf(**race).outcome, TCPPunchRaceSnapshot::Outcome::notConnected);
}

// A host played by hand: answers the first connection's hello, takes the nomination, then resets.
TEST_F(RaceTest, AClaimedHandshakeThatFailsEndsTheRaceWithItsError) {
  velmora::testing::RawLoopbackPeer host;
  auto race = TCPPunchRace::make(gather(1), session(TCPPunchRole::viewer), {host.candidate()}, 1, nullptr);
  ASSERT_TRUE(race);
  Waiter<Result> done;
  (*race)->start(done.callback());

  ASSERT_TRUE(host.accept());
  // This hello passes the viewer's checks because it carries the same token and the opposite role.
  const auto hello = TCPPunchWire::hello(session(TCPPunchRole::host));
  host.write(std::string(hello.begin(), hello.end()));
  // Sixteen bytes of hello and one nomination byte, 0x4E. Reading up to that byte before the reset
  // ensures that the viewer has already claimed this connection.
  const std::string received = host.read(17);
  ASSERT_EQ(received.size(), 17u);
  EXPECT_EQ(received.back(), '\x4E');
  host.close(/*reset=*/true);

  auto result = done.get();
  ASSERT_TRUE(result);
  // Once a connection is claimed there is no second choice: its failure becomes the race's result.
  // The caller gets the network error while the snapshot records the outcome as other.
  EXPECT_EQ(errorOf(*result), TCPPunchError::network);
  auto stats = statsOf(**race);
  EXPECT_EQ(stats.nominationCount, 1);
  EXPECT_EQ(stats.handshakeFailures, 1);
  EXPECT_EQ(stats.outcome, TCPPunchRaceSnapshot::Outcome::other);
}

}  // namespace
}  // namespace velmora
