/*
 * Runs a host transport through a TCP punch on loopback and checks how the session comes up and
 * how it ends. A test builds the transport, asks for its candidates and feeds it the viewer's; the
 * event it sends back starts the viewer's race, and the resulting stream is driven through socket
 * authentication, the end-to-end handshake and hello. The other tests break that path at one step,
 * with a wrong answer, a refused preparation, a stop, an unreachable observer or a revoked permit.
 * Results come back through callbacks, so they are awaited or polled, and sent events sit behind a
 * mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "Host/HostTransportHarness.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Routes/ActiveOpenTCPStream.hpp"
#include "KeloMacCore/Routes/OwnedTCPDescriptor.hpp"
#include "KeloMacCore/Wire/PSCSocketHostAuth.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/FakeObservationService.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/PunchSplicer.hpp"
#include "Support/PunchViewerSide.hpp"
#include "Support/ScriptedHostViewer.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Failure = KeloIncomingFailure;
using Service = velmora::testing::FakeObservationService;

// Route DP of the host transport against a viewer built from the real punch pieces; the two
// races meet through the splicer that stands in for both NATs.
class HostTransportPunchNetTest : public HostTransportHarness {
 protected:
  // The base setup goes first so that the values below are the ones that last. Timing is handed
  // over when a transport is made, so a test that needs another value must set it before create().
  void SetUp() override {
    HostTransportHarness::SetUp();
    timing.tick = 10ms;
    timing.punchGather = std::chrono::duration<double>(2.0);
    timing.punchRace = std::chrono::duration<double>(5.0);
    root = negotiateRoot();
  }

  // Passing nullopt leaves the punch route without an observer, which is how the last part of the
  // refusal test gets a configuration that cannot be built.
  Transport::Configuration punchConfiguration(std::optional<TCPPunchObservationEndpoint> observer) {
    auto made = configuration();
    made.permit.route = SessionRouteMode::tcpPunch;
    made.punchObserver = std::move(observer);
    return made;
  }

  using Prepared = std::expected<Transport::PunchReady, Failure>;

  // Asks for the host's candidates; the future is answered from the transport's queue.
  std::future<Prepared> preparePunch() {
    // Shared ownership keeps the promise alive in the callback after this function returns. A
    // promise takes one value and throws on a second, so the transport must answer at most once.
    auto promise = std::make_shared<std::promise<Prepared>>();
    auto future = promise->get_future();
    transport->preparePunch([promise](Prepared result) { promise->set_value(std::move(result)); });
    return future;
  }

  // Returns nullopt when nothing arrived in 10 seconds, and otherwise the transport's own result,
  // which may still be a failure. get() uses up the future, so wait on each one once.
  static std::optional<Prepared> waitFor(std::future<Prepared>& future) {
    if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  Transport::GatewaySend recordingSend() {
    return [this](const GatewayEvent& event, std::function<void(bool)> completion) {
      {
        std::lock_guard lock(sentMutex);
        sent.push_back(event);
      }
      // Completes only after the lock is released, so a completion that leads back to sentCount()
      // cannot deadlock on the non-recursive mutex.
      completion(false);
    };
  }

  std::size_t sentCount() {
    std::lock_guard lock(sentMutex);
    return sent.size();
  }

  // Runs route DP to the end: the viewer's nominated stream, driven as a scripted viewer.
  std::optional<ScriptedHostViewer> punchedViewer(Transport::PunchReady& ready) {
    // The viewer can only be built now, because its punch token comes from the authentication
    // object the host has just prepared.
    viewer.emplace(service.endpoint(), TCPPunchSession{sessionID, kViewerCode, kHostCode, TCPPunchRole::viewer,
                                                       viewerToken(ready.socketAuthentication)});
    if (!viewer->gathered()) return std::nullopt;
    // Each side is given a port of the splicer instead of the other's address: the host gets the
    // second port here and the viewer gets the first one below.
    transport->receivePunchCandidates({{"127.0.0.1", splicer.secondPort()}}, recordingSend());
    // The host must answer with exactly one event. The viewer's race needs that event, so nothing
    // can go on before it has arrived.
    if (!eventually([&] { return sentCount() == 1; })) return std::nullopt;
    GatewayEvent acknowledgement;
    {
      std::lock_guard lock(sentMutex);
      acknowledgement = sent.front();
    }
    if (!viewer->race(acknowledgement, {{"127.0.0.1", splicer.firstPort()}})) return std::nullopt;
    auto outcome = viewer->outcome();
    // Both layers are checked before the double dereference below: there may be no outcome at all,
    // or an outcome that holds no stream.
    if (!outcome || !*outcome) return std::nullopt;
    auto stream = (**outcome)->takeForViewer(kViewerCode, kHostCode, sessionID);
    if (!stream) return std::nullopt;
    // Held by the fixture so that the stream outlives this function; the scripted viewer returned
    // below is made from its raw descriptor number.
    viewerStream = *stream;
    auto descriptor = viewerStream->activeOpen() ? viewerStream->activeOpen()->descriptor().lock() : nullptr;
    if (!descriptor) return std::nullopt;
    return ScriptedHostViewer::adopt(descriptor->value());
  }

  // The punch token the viewer derives from the "tcp_auth" object it was given.
  std::uint64_t viewerToken(const JSONValue& tcpAuth) {
    auto ticket = PSCViewerAuthentication::create(tcpAuth, sessionID, kViewerCode, kHostCode);
    EXPECT_TRUE(ticket.has_value());
    // A token of 0 lets the helper return after the failed expectation above, which has already
    // marked the test as failed.
    return ticket ? (*ticket)->punchToken() : 0;
  }

  Service service;
  velmora::testing::PunchSplicer splicer;
  std::optional<PunchViewerSide> viewer;
  std::shared_ptr<AppleTCPStream> viewerStream;
  std::string root;
  // Guards sent, which the transport's send callback fills while the test polls its size.
  std::mutex sentMutex;
  std::vector<GatewayEvent> sent;
};

TEST_F(HostTransportPunchNetTest, NominatedStreamBecomesTheAuthenticatedViewer) {
  create(punchConfiguration(service.endpoint()));
  auto future = preparePunch();
  auto prepared = waitFor(future);
  ASSERT_TRUE(prepared && prepared->has_value());
  auto& ready = **prepared;
  EXPECT_FALSE(ready.candidates.empty());
  for (const auto& candidate : ready.candidates) EXPECT_EQ(candidate.ip, "127.0.0.1");
  EXPECT_TRUE(ready.socketAuthentication.isObject());

  auto scripted = punchedViewer(ready);
  ASSERT_TRUE(scripted);
  ASSERT_EQ(sentCount(), 1u);
  EXPECT_EQ(sent.front().data.findInteger("raceStartDelayMs"), 300);
  // Winning the punch does not replace socket authentication: the viewer answers with the same
  // object its punch token was derived from.
  ASSERT_TRUE(scripted->authenticate(ready.socketAuthentication, sessionID, kViewerCode, kHostCode));
  ASSERT_TRUE(scripted->runE2E(root));
  EXPECT_TRUE(eventually([&] { return events.read([&] { return events.authenticated; }) == 1; }));

  ASSERT_TRUE(scripted->sendHello(kViewerCode, sessionID));
  EXPECT_TRUE(scripted->receiveType(PSCMessageType::welcome));
  // Candidates delivered again change nothing.
  transport->receivePunchCandidates({{"127.0.0.1", splicer.secondPort()}}, recordingSend());
  // The viewer's ready, read after them, is answered once they were handled.
  ASSERT_TRUE(scripted->send(PSCMessageType::ready, 0, 0, *PSCViewerWire::ready(sessionID)));
  EXPECT_TRUE(scripted->receiveType(PSCMessageType::stream));
  // Still one event, so the second delivery of candidates was not acknowledged again.
  EXPECT_EQ(sentCount(), 1u);
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportPunchNetTest, NominatedStreamThatAnswersWronglyEndsTheSession) {
  create(punchConfiguration(service.endpoint()));
  auto future = preparePunch();
  auto prepared = waitFor(future);
  ASSERT_TRUE(prepared && prepared->has_value());
  auto scripted = punchedViewer(**prepared);
  ASSERT_TRUE(scripted);
  // Reads the whole challenge first, so the session ends because of the wrong answer and not
  // because of a short exchange.
  auto challenge = scripted->read(PSCSocketHostAuth::challengeSize);
  ASSERT_TRUE(challenge);
  ASSERT_TRUE(scripted->answerWrongly(*challenge));
  EXPECT_TRUE(endedWith(Failure::transportFailed));
}

TEST_F(HostTransportPunchNetTest, PreparePunchRefusesWhatIsNotARoutePunch) {
  struct Row {
    const char* name;
    SessionRouteMode route;
    bool twice;
  };
  // The first row fails on its route alone, since it does have an observer. The second has the
  // right route and fails only because a preparation is already under way.
  const Row rows[] = {
      {"route D", SessionRouteMode::direct, false},
      {"second preparation", SessionRouteMode::tcpPunch, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = punchConfiguration(service.endpoint());
    made.permit.route = row.route;
    create(std::move(made));
    std::future<Prepared> first;
    // Not awaited yet, so the second request is made without waiting for the first to finish.
    if (row.twice) first = preparePunch();
    auto refused = preparePunch();
    auto result = waitFor(refused);
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), Failure::permissionDenied);
    // A refusal goes to the caller only; the session itself is not reported as ended.
    EXPECT_FALSE(events.end().has_value());
    if (row.twice) {
      // The refused second request must not disturb the first, which still delivers its
      // candidates.
      auto kept = waitFor(first);
      EXPECT_TRUE(kept && kept->has_value());
    }
    stopTransport();
  }
  // Without an observation endpoint route DP cannot even be built.
  auto refused = Transport::make(punchConfiguration(std::nullopt), callbacks(), timing, SystemClock::shared());
  ASSERT_FALSE(refused.has_value());
  // The error is a variant, and std::get throws if it holds another alternative, so this also
  // checks which kind of error came back.
  EXPECT_EQ(std::get<Failure>(refused.error()), Failure::permissionDenied);
}

TEST_F(HostTransportPunchNetTest, StopWhilePreparingAnswersRejectedAndDropsEarlyCandidates) {
  Service silent([](const Service::Seen&) { return Service::Answer{}; });
  create(punchConfiguration(silent.endpoint()));
  auto future = preparePunch();
  // Makes sure gathering has really begun, so that the candidates and the stop both land in the
  // middle of it.
  ASSERT_TRUE(silent.waitForConnections(1));
  // The host's own candidates are not out yet: the viewer's are dropped unanswered.
  transport->receivePunchCandidates({{"127.0.0.1", splicer.secondPort()}}, recordingSend());
  stopTransport();
  auto result = waitFor(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Failure::rejected);
  EXPECT_EQ(sentCount(), 0u);
  // A stop asked for by the owner answers the pending preparation but is not reported as an end of
  // the session.
  EXPECT_FALSE(events.end().has_value());
}

TEST_F(HostTransportPunchNetTest, AnUnreachableObservationServiceEndsTheSession) {
  timing.punchGather = std::chrono::duration<double>(0.3);
  create(punchConfiguration(TCPPunchObservationEndpoint{"127.0.0.1", velmora::testing::unusedLoopbackPort()}));
  auto future = preparePunch();
  auto result = waitFor(future);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), Failure::connectionLost);
  // Unlike a refused request, a failed gathering reaches both the completion and the session's
  // end, with the same failure.
  EXPECT_TRUE(endedWith(Failure::connectionLost));
}

TEST_F(HostTransportPunchNetTest, RevokedPermitWhilePunchingEndsTheSession) {
  struct Row {
    HostTransportPermit::State state;
    Failure failure;
  };
  for (const auto& row : {Row{HostTransportPermit::State::inactive, Failure::permissionDenied},
                          Row{HostTransportPermit::State::outOfScope, Failure::authorizationClosed}}) {
    {
      std::lock_guard lock(events.mutex);
      // The event record is shared by both rows, so an end left from the first would be taken for
      // the second's.
      events.ends.clear();
    }
    // The previous row left the permit revoked, so it has to be valid again before the next
    // transport prepares.
    permitState = HostTransportPermit::State::valid;
    create(punchConfiguration(service.endpoint()));
    auto future = preparePunch();
    auto prepared = waitFor(future);
    ASSERT_TRUE(prepared && prepared->has_value());
    // No call into the transport follows this change: it has to notice the new permit state by
    // itself.
    permitState = row.state;
    EXPECT_TRUE(endedWith(row.failure));
    // The route is gone: late candidates are not answered.
    transport->receivePunchCandidates({{"127.0.0.1", splicer.secondPort()}}, recordingSend());
    stopTransport();
    EXPECT_EQ(sentCount(), 0u);
  }
}

}  // namespace
}  // namespace velmora::test
