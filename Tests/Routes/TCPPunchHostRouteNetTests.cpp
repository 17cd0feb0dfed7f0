/*
 * Drives the host's route through gathering, the exchange of candidates and the race, against an
 * observation service and a viewer side that run on loopback. A route reports through two
 * callbacks: prepare's carries the candidates or any failure up to that point, and the nomination
 * callback carries whatever ends the route afterwards. Both write into a shared, locked record
 * that the tests poll, since the callbacks run on the route's queue. Most tests prepare, deliver
 * viewer candidates with receive, then cancel or release the route and check that the service saw
 * its connections close.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchHostRoute.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/Gate.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/PunchViewerSide.hpp"
#include "Support/Waiter.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Route = TCPPunchHostRoute;
using Service = velmora::testing::FakeObservationService;

constexpr std::uint32_t kSession = 0x7A11;
constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
constexpr std::uint64_t kToken = 0x0123456789ABCDEFull;

// The two sides of a test differ only in role; ids and token stay the same, so each accepts the
// other as its peer.
TCPPunchSession session(TCPPunchRole role, std::uint64_t token = kToken) {
  return TCPPunchSession{kSession, kViewer, kHost, role, token};
}

// What a route reported, from its queue. The route's callbacks share it with the test, so a late
// one never outlives it.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::expected<std::vector<TCPPunchCandidate>, TCPPunchError>> ready;
  std::vector<std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>> nominated;
  std::vector<GatewayEvent> sent;
  // Read by the route's authorization callback on each call, so a test can withdraw consent while
  // the route is running.
  std::atomic<bool> allowed{true};
  // Set once the test released the route; a callback that sees it came too late.
  std::atomic<bool> released{false};
  std::atomic<int> late{0};

  // Called with the mutex held by the callbacks, but the flags are atomic because release and the
  // tests touch them without the lock.
  void arrived() {
    if (released) ++late;
  }

  std::size_t readyCount() {
    std::lock_guard lock(mutex);
    return ready.size();
  }
  std::size_t nominatedCount() {
    std::lock_guard lock(mutex);
    return nominated.size();
  }
  std::size_t sentCount() {
    std::lock_guard lock(mutex);
    return sent.size();
  }
  // Lets table-driven tests reuse one record for each row. It leaves allowed alone, so a test that
  // changes that flag has to set it again for the next row.
  void clear() {
    std::lock_guard lock(mutex);
    ready.clear();
    nominated.clear();
    sent.clear();
    released = false;
    late = 0;
  }
};

// Waits until a route let go of every connection the service saw, so that nothing of it is still
// closing when the case ends.
bool released(const Service& service) {
  // Stops at the first connection that does not close in time. If the service saw no connections,
  // the answer is true.
  for (const auto& seen : service.seen())
    if (!service.waitForPeerClose(seen.port)) return false;
  return true;
}

class TCPPunchHostRouteNetTest : public ::testing::Test {
 protected:
  // Limits gathering to 2 s and the race to 5 s. candidateWait keeps the route's own default
  // unless a test sets it.
  Route::Timing shortTiming() {
    Route::Timing timing;
    timing.gather = std::chrono::duration<double>(2.0);
    timing.race = std::chrono::duration<double>(5.0);
    return timing;
  }

  std::unique_ptr<Route> makeRoute(TCPPunchObservationEndpoint observer,
                                   std::optional<Route::Timing> timing = std::nullopt) {
    // The lambdas copy the shared pointer to the record instead of capturing the fixture, so a
    // callback that runs late still writes to live memory and is counted.
    auto made = Route::make(
        session(TCPPunchRole::host), std::move(observer),
        [record = record_] { return record->allowed.load(); },
        [record = record_](std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError> result) {
          std::lock_guard lock(record->mutex);
          record->arrived();
          record->nominated.push_back(std::move(result));
        },
        timing.value_or(shortTiming()));
    EXPECT_TRUE(made.has_value());
    // The expectation above records a failure but does not stop the test, so the null has to be
    // returned explicitly.
    return made ? std::move(*made) : nullptr;
  }

  void prepare(Route& route) {
    route.prepare([record = record_](std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
      std::lock_guard lock(record->mutex);
      record->arrived();
      record->ready.push_back(std::move(result));
    });
  }

  // Prepares and waits for the candidates.
  std::vector<TCPPunchCandidate> prepared(Route& route) {
    prepare(route);
    // Waits for exactly one outcome, so the record must hold none from an earlier row; that is why
    // the loops call clear first.
    EXPECT_TRUE(eventually([&] { return outcomes.readyCount() == 1; }));
    std::lock_guard lock(outcomes.mutex);
    // An empty list stands for a failed or missing outcome, and callers assert on it before they
    // go on.
    if (outcomes.ready.empty() || !outcomes.ready.front()) return {};
    return *outcomes.ready.front();
  }

  // The flag is set only after reset has returned. A callback that reset is waiting for may still
  // finish properly; set earlier, the flag would make that callback count as late.
  void release(std::unique_ptr<Route>& route) {
    route.reset();
    outcomes.released = true;
  }

  // The completion takes true for a failure: passing fail = true makes the route report network,
  // while the default false lets it go on to the race.
  Route::Send recordingSend(bool fail = false) {
    return [record = record_, fail](const GatewayEvent& event, std::function<void(bool)> completion) {
      {
        // The lock ends before completion is called. Completion can lead the route to report an
        // outcome, whose callback takes the same mutex, and locking a std::mutex twice on one
        // thread is not allowed.
        std::lock_guard lock(record->mutex);
        record->sent.push_back(event);
      }
      completion(fail);
    };
  }

  // Does not wait, so callers first wait for the outcome to arrive. Anything other than exactly
  // one failed outcome gives an empty optional, which then fails the comparison with the expected
  // error.
  std::optional<TCPPunchError> readyError() {
    std::lock_guard lock(outcomes.mutex);
    if (outcomes.ready.size() != 1 || outcomes.ready.front()) return std::nullopt;
    return outcomes.ready.front().error();
  }

  // Waits for the first nomination outcome by itself. An empty optional means that none came in
  // time or that the route succeeded.
  std::optional<TCPPunchError> nominatedError() {
    if (!eventually([&] { return outcomes.nominatedCount() >= 1; })) return std::nullopt;
    std::lock_guard lock(outcomes.mutex);
    if (outcomes.nominated.front()) return std::nullopt;
    return outcomes.nominated.front().error();
  }

  // Ports count up from firstPort, so no candidate repeats: two give 40000 and 40001, and 65 run
  // up to 40064.
  static std::vector<TCPPunchCandidate> loopbackCandidates(std::size_t count, std::uint16_t firstPort = 40000) {
    std::vector<TCPPunchCandidate> made;
    for (std::size_t i = 0; i < count; ++i)
      made.push_back(TCPPunchCandidate{"127.0.0.1", static_cast<std::uint16_t>(firstPort + i)});
    return made;
  }

  Service service;
  std::shared_ptr<Outcomes> record_ = std::make_shared<Outcomes>();
  // Both references are bound to the record, so they must be declared after record_; members are
  // initialized in the order of declaration.
  Outcomes& outcomes = *record_;
  std::atomic<bool>& allowed = record_->allowed;
};

TEST_F(TCPPunchHostRouteNetTest, PrepareHandsOutTheObservedMappings) {
  auto route = makeRoute(service.endpoint());
  auto candidates = prepared(*route);
  ASSERT_EQ(candidates.size(), static_cast<std::size_t>(Route::gatherCount));
  // Each candidate is a mapping the service saw: its address and the observation's local port.
  std::set<std::uint16_t> seenPorts;
  for (const auto& seen : service.seen()) seenPorts.insert(seen.port);
  std::set<std::uint16_t> candidatePorts;
  for (const auto& candidate : candidates) {
    EXPECT_EQ(candidate.ip, "127.0.0.1");
    EXPECT_TRUE(seenPorts.contains(candidate.port));
    candidatePorts.insert(candidate.port);
  }
  // A set drops duplicates, so equal sizes prove that each candidate has its own port.
  EXPECT_EQ(candidatePorts.size(), candidates.size());
  // Gathering alone must not end the route; the nomination callback stays unused until something
  // happens after ready.
  EXPECT_EQ(outcomes.nominatedCount(), 0u);
  EXPECT_EQ(route->description(), "TCPPunchHostRoute(role: host, proof: <redacted>)");
  release(route);
  EXPECT_TRUE(released(service));
  EXPECT_EQ(outcomes.late, 0);
}

TEST_F(TCPPunchHostRouteNetTest, ARouteNeedsAnAuthorizationWhateverItsObserver) {
  // Creation succeeds for a numeric address and for a host name alike. The route is not prepared
  // here, so the check covers construction alone.
  for (const char* host : {"127.0.0.1", "localhost", "203.0.113.9"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(Route::make(session(TCPPunchRole::host), TCPPunchObservationEndpoint{host, 3478}, [] { return true; },
                            [](auto) {}));
  }
  // Without an authorization the route could only fail later, on its queue, with the process.
  auto unauthorized = Route::make(session(TCPPunchRole::host), TCPPunchObservationEndpoint{"127.0.0.1", 3478},
                                  std::function<bool()>{}, [](auto) {});
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), TCPPunchError::invalidConfiguration);
}

// Bytes written on one stream arrive on the other.
bool carries(AppleTCPStream& from, AppleTCPStream& to) {
  velmora::testing::Waiter<std::error_code> sent;
  from.send(Bytes{1, 2, 3, 4}, sent.callback());
  velmora::testing::Waiter<std::optional<Bytes>> got;
  // Asks for exactly four bytes, so the callback does not fire with a part of them; an error turns
  // into an empty result.
  to.receive(4, 4, [done = got.callback()](std::optional<Bytes> bytes, bool, std::error_code error) {
    done(error ? std::nullopt : std::move(bytes));
  });
  const auto bytes = got.get();
  const auto error = sent.get();
  // The outer optional says whether the send completed in time, and the error code inside it is
  // false when there was no error, hence the double test.
  return bytes && *bytes == Bytes{1, 2, 3, 4} && error && !*error;
}

TEST_F(TCPPunchHostRouteNetTest, RaceAgainstAViewerNominatesOneStreamOnEachSideAfterOneAcknowledgement) {
  auto route = makeRoute(service.endpoint());
  auto host = prepared(*route);
  ASSERT_FALSE(host.empty());
  PunchViewerSide viewer(service.endpoint(), session(TCPPunchRole::viewer));
  ASSERT_FALSE(viewer.candidates().empty());
  // Both sides dial the splicer, which stands in for the two NATs whose SYNs cross.
  velmora::testing::PunchSplicer splicer;
  // Each side gets the other's port on the splicer in place of the candidates it gathered, so the
  // route dials the second port, the viewer the first, and the two connections meet in between.
  std::vector<TCPPunchCandidate> viewerCandidates{{"127.0.0.1", splicer.secondPort()}};
  std::vector<TCPPunchCandidate> hostAsSeen{{"127.0.0.1", splicer.firstPort()}};

  route->receive(viewerCandidates, recordingSend());
  // A second delivery is ignored: no second acknowledgement, no second race.
  route->receive(viewerCandidates, recordingSend());
  ASSERT_TRUE(eventually([&] { return outcomes.sentCount() >= 1; }));
  GatewayEvent acknowledgement;
  {
    std::lock_guard lock(outcomes.mutex);
    acknowledgement = outcomes.sent.front();
  }
  EXPECT_EQ(acknowledgement.event, "relay");
  ASSERT_NE(acknowledgement.data.find("raceStartDelayMs"), nullptr);
  // The delay travels inside the acknowledgement: the viewer reads 300 from this event and must
  // end up with the same value, which is checked after its race begins.
  EXPECT_EQ(acknowledgement.data.findInteger("raceStartDelayMs"), 300);
  // The acknowledgement goes from host to viewer, so the host is the source and the viewer the
  // destination.
  EXPECT_EQ(acknowledgement.data.findInteger("srcUniqueId"), kHost);
  EXPECT_EQ(acknowledgement.data.findInteger("destUniqueId"), kViewer);
  EXPECT_EQ(acknowledgement.data.findInteger("sessionId"), kSession);
  // The viewer starts only once it holds the acknowledgement, so the route must send that before
  // its own race can succeed.
  ASSERT_TRUE(viewer.race(acknowledgement, hostAsSeen));
  EXPECT_EQ(viewer.delay, 300u);

  auto viewerOutcome = viewer.outcome();
  ASSERT_TRUE(viewerOutcome.has_value());
  auto& viewerNominated = *viewerOutcome;
  ASSERT_TRUE(viewerNominated.has_value()) << rawValue(viewerNominated.error());
  ASSERT_TRUE(eventually([&] { return outcomes.nominatedCount() == 1; }));
  std::shared_ptr<NominatedPunchConnection> hostNominated;
  {
    std::lock_guard lock(outcomes.mutex);
    ASSERT_TRUE(outcomes.nominated.front().has_value()) << rawValue(outcomes.nominated.front().error());
    hostNominated = *outcomes.nominated.front();
  }
  // The ids are given as own first, then peer, so the two takes name them in opposite order.
  auto hostStream = hostNominated->takeForHost(kHost, kViewer, kSession);
  auto viewerStream = (*viewerNominated)->takeForViewer(kViewer, kHost, kSession);
  ASSERT_TRUE(hostStream.has_value());
  ASSERT_TRUE(viewerStream.has_value());
  EXPECT_TRUE(carries(**viewerStream, **hostStream));
  EXPECT_TRUE(carries(**hostStream, **viewerStream));

  // The route has already reported its outcome, so neither a further delivery nor a cancel may add
  // to the record.
  route->receive(viewerCandidates, recordingSend());
  route->cancel();
  // Whatever comes later, exactly one acknowledgement and one outcome.
  EXPECT_FALSE(happens([&] { return outcomes.sentCount() > 1 || outcomes.nominatedCount() > 1; }));
  (*hostStream)->cancel();
  (*viewerStream)->cancel();
  release(route);
  EXPECT_TRUE(released(service));
  EXPECT_EQ(outcomes.late, 0);
}

TEST_F(TCPPunchHostRouteNetTest, ViewerCandidatesBeforeTheHostsAreIgnoredAndALaterDeliveryCounts) {
  auto route = makeRoute(service.endpoint());
  // Queued before prepare: the route has no candidates of its own yet.
  route->receive(loopbackCandidates(2), recordingSend());
  auto host = prepared(*route);
  ASSERT_FALSE(host.empty());
  // The early delivery was queued ahead of prepare, so it had been handled by the time ready
  // arrived. A count of zero therefore means that it was dropped, not that it is still waiting.
  EXPECT_EQ(outcomes.sentCount(), 0u);
  route->receive(loopbackCandidates(2), recordingSend());
  EXPECT_TRUE(eventually([&] { return outcomes.sentCount() == 1; }));
  // The candidates lead nowhere useful, so the race is ended here; as ready was already given, the
  // cancellation is reported as the nomination outcome.
  route->cancel();
  EXPECT_EQ(nominatedError(), TCPPunchError::cancelled);
  EXPECT_TRUE(released(service));
}

TEST_F(TCPPunchHostRouteNetTest, CancelBeforeReadyAnswersReadyOnly) {
  // Cancelled before prepare, and cancelled while gathering from a service that never answers.
  Service silent([](const Service::Seen&) { return Service::Answer{}; });
  for (bool beforePrepare : {true, false}) {
    SCOPED_TRACE(beforePrepare ? "before prepare" : "while gathering");
    outcomes.clear();
    auto route = makeRoute(silent.endpoint());
    if (beforePrepare) {
      route->cancel();
      // Prepare on a cancelled route still has to answer, so that its caller is not left waiting.
      prepare(*route);
    } else {
      prepare(*route);
      // Without this wait, the cancel could overtake gathering and the pass would repeat the one
      // before it.
      ASSERT_TRUE(silent.waitForConnections(1));
      route->cancel();
    }
    ASSERT_TRUE(eventually([&] { return outcomes.readyCount() == 1; }));
    EXPECT_EQ(readyError(), TCPPunchError::cancelled);
    // Prepared twice: the second callback is dropped.
    prepare(*route);
    EXPECT_TRUE(released(silent));
  }
  EXPECT_FALSE(happens([&] { return outcomes.readyCount() > 1 || outcomes.nominatedCount() > 0; }));
}

TEST_F(TCPPunchHostRouteNetTest, FailuresBeforeReadyGoToReady) {
  // A port that nothing listens on, so connections to it are refused.
  auto closed = velmora::testing::unusedLoopbackPort();
  Service nonsense([](const Service::Seen&) { return Service::Answer{{"not a reply\n"}, false}; });
  struct Row {
    const char* name;
    TCPPunchObservationEndpoint observer;
    bool authorized;
    double gather;
    TCPPunchError error;
  };
  const Row rows[] = {
      // A refused connection waits to be retried, as a connection does, until gathering runs out.
      {"no service", TCPPunchObservationEndpoint{"127.0.0.1", closed}, true, 0.3, TCPPunchError::timeout},
      {"unreadable replies", nonsense.endpoint(), true, 2.0, TCPPunchError::network},
      {"authorization withdrawn", service.endpoint(), false, 2.0, TCPPunchError::cancelled},
      {"gatherer refused", service.endpoint(), true, 0.01, TCPPunchError::invalidConfiguration},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    outcomes.clear();
    // Set before the route is made, because clear keeps the value left by the previous row.
    allowed = row.authorized;
    auto timing = shortTiming();
    timing.gather = std::chrono::duration<double>(row.gather);
    auto route = makeRoute(row.observer, timing);
    prepare(*route);
    ASSERT_TRUE(eventually([&] { return outcomes.readyCount() == 1; }));
    EXPECT_EQ(readyError(), row.error);
    // Both services are checked because the rows use different observers, and no connection to
    // either may outlast its row.
    EXPECT_TRUE(released(service) && released(nonsense));
  }
  EXPECT_EQ(outcomes.nominatedCount(), 0u);
}

TEST_F(TCPPunchHostRouteNetTest, FailuresAfterReadyGoToNominated) {
  struct Row {
    const char* name;
    std::vector<TCPPunchCandidate> viewer;  // nothing delivered when empty
    bool failSend;
    bool withdraw;
    TCPPunchError error;
    // Counts calls to the send function, not successes. The row whose send fails expects 1,
    // because the event is recorded before the failure is reported; the rows with 0 end before
    // anything is sent.
    std::size_t acknowledgements;
  };
  const Row rows[] = {
      {"no viewer candidates in time", {}, false, false, TCPPunchError::timeout, 0},
      {"65 candidates", loopbackCandidates(65), false, false, TCPPunchError::invalidConfiguration, 0},
      {"acknowledgement not sent", loopbackCandidates(2), true, false, TCPPunchError::network, 1},
      {"authorization withdrawn", loopbackCandidates(2), false, true, TCPPunchError::cancelled, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    outcomes.clear();
    allowed = true;
    auto timing = shortTiming();
    // The row without candidates has to time out, so it waits only 0.1 s. The others get 30 s so
    // that the timeout cannot come before the error they are meant to show.
    timing.candidateWait = std::chrono::duration<double>(row.viewer.empty() ? 0.1 : 30.0);
    auto route = makeRoute(service.endpoint(), timing);
    ASSERT_FALSE(prepared(*route).empty());
    // Withdrawn only after the candidates are ready; any earlier, and the failure would go to
    // ready instead.
    if (row.withdraw) allowed = false;
    if (!row.viewer.empty()) route->receive(row.viewer, recordingSend(row.failSend));
    EXPECT_EQ(nominatedError(), row.error);
    EXPECT_EQ(outcomes.sentCount(), row.acknowledgements);
    EXPECT_TRUE(released(service));
  }
}

TEST_F(TCPPunchHostRouteNetTest, NoViewerCandidatesClosesTheMappings) {
  auto timing = shortTiming();
  timing.candidateWait = std::chrono::duration<double>(0.1);
  auto route = makeRoute(service.endpoint(), timing);
  auto host = prepared(*route);
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(nominatedError(), TCPPunchError::timeout);
  // On loopback a candidate's port is the one the service saw, so it can be used to look up the
  // connection that has to close.
  for (const auto& candidate : host) EXPECT_TRUE(service.waitForPeerClose(candidate.port));
}

TEST_F(TCPPunchHostRouteNetTest, CancelAfterReadyGoesToNominatedOnce) {
  auto route = makeRoute(service.endpoint());
  auto host = prepared(*route);
  ASSERT_FALSE(host.empty());
  route->cancel();
  // The second cancel must add no second outcome; the check further down watches for one.
  route->cancel();
  EXPECT_EQ(nominatedError(), TCPPunchError::cancelled);
  for (const auto& candidate : host) EXPECT_TRUE(service.waitForPeerClose(candidate.port));
  // A delivery after cancel must neither be acknowledged nor start a race.
  route->receive(loopbackCandidates(2), recordingSend());
  EXPECT_FALSE(happens([&] { return outcomes.nominatedCount() > 1 || outcomes.sentCount() > 0; }));
  EXPECT_EQ(outcomes.readyCount(), 1u);
}

TEST_F(TCPPunchHostRouteNetTest, ReleasedRouteReportsNothingAndClosesItsMappings) {
  // Released while waiting, and released right behind a cancel whose outcome is still queued.
  for (bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst ? "cancel queued" : "waiting");
    // Also resets the released flag, which the previous pass left set; otherwise the callbacks of
    // the new route would be counted as late.
    outcomes.clear();
    auto route = makeRoute(service.endpoint());
    auto host = prepared(*route);
    ASSERT_FALSE(host.empty());
    if (cancelFirst) route->cancel();
    release(route);
    // The mappings close on the route's queue, after anything queued before the release.
    for (const auto& candidate : host) EXPECT_TRUE(service.waitForPeerClose(candidate.port));
    EXPECT_EQ(outcomes.late, 0);
    // With a cancel queued, its outcome may or may not get through before the release, so only the
    // pass without a cancel can demand that nothing was reported.
    if (!cancelFirst) {
      EXPECT_EQ(outcomes.nominatedCount(), 0u);
    }
  }
}

TEST_F(TCPPunchHostRouteNetTest, ReleaseWaitsForTheCallbackUnderWay) {
  // The callback sets entered and then watches for releaseReturned, which the owner thread sets
  // after reset. If it sees that flag while still running, ranPastRelease records that the release
  // did not wait.
  struct Hold {
    std::atomic<bool> entered{false};
    std::atomic<bool> releaseReturned{false};
    std::atomic<bool> ranPastRelease{false};
  };
  auto hold = std::make_shared<Hold>();
  auto route = makeRoute(service.endpoint());
  route->prepare([hold, record = record_](std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> result) {
    hold->entered = true;
    // The release below must not return while this runs.
    hold->ranPastRelease = happens([&] { return hold->releaseReturned.load(); });
    std::lock_guard lock(record->mutex);
    record->ready.push_back(std::move(result));
  });
  // The release must start while the callback is running, or there would be nothing for it to wait
  // for.
  ASSERT_TRUE(eventually([&] { return hold->entered.load(); }));
  // Reset is expected to block until the callback ends, and only then is the flag set, so the
  // callback's watch must run out without seeing it.
  std::thread owner([&] {
    route.reset();
    hold->releaseReturned = true;
  });
  owner.join();
  EXPECT_FALSE(hold->ranPastRelease.load());
  // The callback stores its result as its last step, so a count of one after the join shows that
  // it ran to its end.
  EXPECT_EQ(outcomes.readyCount(), 1u);
  EXPECT_TRUE(released(service));
  EXPECT_EQ(outcomes.nominatedCount(), 0u);
}

}  // namespace
}  // namespace velmora::test
