/*
 * Runs GatewayTransport against a real loopback gateway and checks the order of its reports, line
 * framing, send limits, authorization, failures and quiescence. Calls on the transport mostly post
 * work to its dispatch queue, and results come back through callbacks that TransportRecorder logs
 * or a Waiter hands to the test thread. Tests that depend on how calls are ordered hold the queue
 * with a QueueBlocker, make their calls and then release it. drain() comes before a check that
 * nothing more has happened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/FaultProxy.hpp"
#include "Support/NetTestSupport.hpp"
#include "Support/TestGateway.hpp"
#include "Support/TransportRecorder.hpp"
#include "Support/Waiter.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::testing::errorOf;
using velmora::testing::FaultProxy;
using velmora::testing::QueueBlocker;
using velmora::testing::TestGateway;
using velmora::testing::TransportRecorder;
using State = GatewayTransportState;
using Phase = KeloControlDiagnostic::Phase;

GatewayDialPlan plainPlan(std::uint16_t port, double connectTimeout = 8.0) {
  return GatewayDialPlan{"127.0.0.1", port, GatewayConnectionProtection::legacyTCP, connectTimeout, std::nullopt,
                         std::nullopt};
}

// The encoded form includes the line end, so results can be joined or cut at any byte before being
// sent raw.
std::string line(const GatewayEvent& event) { return std::string(asText(*GatewayWire::encode(event))); }

template <typename T>
using Outcome = velmora::testing::Waiter<T>;

class GatewayTransportTest : public ::testing::Test {
 protected:
  // Starts against the test gateway and waits for ready and the gateway's session.
  std::shared_ptr<TestGateway::Session> connect() {
    // Both counts are taken before the start, so a second connect() in the same test waits for the
    // new session and the new ready report and is not satisfied by the old ones.
    std::size_t sessions = gateway.sessionCount();
    std::size_t readies = recorder.count(State::ready);
    EXPECT_TRUE(transport->start(plainPlan(gateway.port())));
    EXPECT_TRUE(recorder.waitForState(State::ready, readies + 1));
    return gateway.waitForSession(sessions);
  }
  // Waits until everything already posted to the transport's queue has run.
  void drain() { EXPECT_TRUE(velmora::testing::drained(transport->queue())); }

  TestGateway gateway;
  TransportRecorder recorder;
  // Declared last and so destroyed first, while the recorder behind its callbacks and the gateway
  // still exist.
  std::unique_ptr<GatewayTransport> transport = std::make_unique<GatewayTransport>(recorder.callbacks());
};

TEST_F(GatewayTransportTest, ConnectsAndReportsInOrder) {
  ASSERT_TRUE(transport->start("127.0.0.1", gateway.port()));  // a development host: plain TCP
  ASSERT_TRUE(recorder.waitForState(State::ready));
  // Old evidence is cleared before connecting is reported, and the new evidence arrives before
  // ready, so whoever reacts to ready already has it.
  std::vector<std::string> expected = {"evidence:null",      "state:connecting",       "diagnostic:gatewayConnecting",
                                       "evidence:legacyTCP", "diagnostic:gatewayReady", "state:ready"};
  EXPECT_EQ(recorder.log(), expected);
  auto evidence = recorder.evidence().back();
  ASSERT_TRUE(evidence);
  EXPECT_TRUE(evidence->valid());
  EXPECT_FALSE(evidence->certificateVerifiedTLS());
}

TEST_F(GatewayTransportTest, ReadsLinesAcrossChunks) {
  auto session = connect();
  ASSERT_TRUE(session);
  GatewayEvent first{"alias.resolve", JSONValue::Object{{"alias", "office"}}};
  GatewayEvent second{"pong", nullptr};
  GatewayEvent third{"uniqueId", JSONValue::Object{{"uniqueId", 123456789}}};
  std::string thirdLine = line(third);
  session->sendRaw(line(first) + line(second) + thirdLine.substr(0, 10));
  ASSERT_TRUE(recorder.waitForEvents(2));
  // Ten characters of the third line have been sent by now. Draining the queue first gives a
  // wrongly early third event the chance to show up before the count is checked.
  drain();
  EXPECT_EQ(recorder.events().size(), 2u);
  session->sendRaw(thirdLine.substr(10));
  ASSERT_TRUE(recorder.waitForEvents(3));
  EXPECT_EQ(recorder.events(), (std::vector<GatewayEvent>{first, second, third}));
}

TEST_F(GatewayTransportTest, SendsLinesAndRecordsRelayDiagnostics) {
  auto session = connect();
  ASSERT_TRUE(session);
  Outcome<std::error_code> sent;
  GatewayEvent relay{"relay", JSONValue::Object{{"kind", "session.init"}, {"sessionId", 77}, {"destUniqueId", 123456789}}};
  transport->send(relay, sent.callback());
  EXPECT_EQ(sent.get(), std::error_code{});
  ASSERT_TRUE(gateway.waitForReceived(1));
  EXPECT_EQ(gateway.received().front(), relay);

  session->send({"relay", JSONValue::Object{{"kind", "session.init.ack"}, {"sessionId", 77}}});
  ASSERT_TRUE(recorder.waitForEvents(1));
  auto relayRecords = recorder.diagnostics();
  // Drops the connection records, such as connecting and ready, so that the two relay records can
  // be checked by index. Their order is fixed because the reply is sent after the gateway has
  // received the request.
  std::erase_if(relayRecords, [](const auto& r) { return r.phase != Phase::relayQueued && r.phase != Phase::relayReceived; });
  ASSERT_EQ(relayRecords.size(), 2u);
  EXPECT_EQ(relayRecords[0].phase, Phase::relayQueued);
  EXPECT_EQ(relayRecords[0].kind, KeloControlDiagnostic::Kind::initRequest);
  EXPECT_EQ(relayRecords[0].destinationCode, 123456789u);
  EXPECT_EQ(relayRecords[1].phase, Phase::relayReceived);
  EXPECT_EQ(relayRecords[1].kind, KeloControlDiagnostic::Kind::initAck);
  EXPECT_EQ(relayRecords[1].sessionID, 77u);
}

TEST_F(GatewayTransportTest, DataBeforeTheEndOfTheStreamComesFirst) {
  auto session = connect();
  ASSERT_TRUE(session);
  auto evidence = recorder.evidence().back();
  session->sendRaw(line({"bye", nullptr}));
  session->close();
  ASSERT_TRUE(recorder.waitForState(State::stopped));
  auto log = recorder.log();
  // A missing entry gets the position log.size(), so a lost event:bye or gatewayClosed makes one
  // of the comparisons below fail instead of passing unnoticed.
  auto position = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_LT(position("event:bye"), position("diagnostic:gatewayClosed"));
  EXPECT_LT(position("diagnostic:gatewayClosed"), position("state:stopped"));
  EXPECT_EQ(log.back(), "state:stopped");
  // This is the object handed out while the connection was up; holders of an old copy must see it
  // turn invalid when the connection ends.
  EXPECT_FALSE(evidence->valid());
}

TEST_F(GatewayTransportTest, AnOversizedLineFailsAndTheNextStartReadsAgain) {
  auto session = connect();
  ASSERT_TRUE(session);
  // One byte over the limit and no line end: the transport has to fail on length alone and cannot
  // wait for the line to finish.
  session->sendRaw(std::string(GatewayWire::lineLimit + 1, 'x'));
  ASSERT_TRUE(recorder.waitForState(State::failed));
  auto log = recorder.log();
  auto decodeFailed = std::find(log.begin(), log.end(), "diagnostic:gatewayDecodeFailed");
  ASSERT_NE(decodeFailed, log.end());
  EXPECT_LT(decodeFailed - log.begin(), std::find(log.begin(), log.end(), "state:failed") - log.begin());

  // The rejected bytes must not carry over to the new connection, where they would be put in front
  // of the ping line and spoil it.
  auto next = connect();
  ASSERT_TRUE(next);
  next->send({"ping", nullptr});
  ASSERT_TRUE(recorder.waitForEvents(1));
  EXPECT_EQ(recorder.events().back().event, "ping");
}

TEST_F(GatewayTransportTest, APeerResetFailsWithItsErrorCode) {
  auto session = connect();
  ASSERT_TRUE(session);
  // A plain close ends in stopped, as tested above; a reset counts as a failure and keeps the
  // system's error code.
  session->close(/*reset=*/true);
  ASSERT_TRUE(recorder.waitForState(State::failed));
  auto records = recorder.diagnostics();
  auto failed = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.phase == Phase::gatewayFailed; });
  ASSERT_NE(failed, records.end());
  EXPECT_EQ(failed->errorCode, ECONNRESET);
}

TEST_F(GatewayTransportTest, StopReportsStoppedOnEveryCall) {
  connect();
  transport->stop();
  transport->stop();
  ASSERT_TRUE(recorder.waitForState(State::stopped, 2));
  drain();
  auto log = recorder.log();
  auto ready = std::find(log.begin(), log.end(), "state:ready");
  std::vector<std::string> after(ready + 1, log.end());
  // The second stop finds nothing connected and still withdraws evidence and reports stopped, so a
  // caller may wait for one report per call.
  EXPECT_EQ(after, (std::vector<std::string>{"evidence:null", "state:stopped", "evidence:null", "state:stopped"}));
}

TEST_F(GatewayTransportTest, StartRefusesUnusablePlans) {
  // The refused plans are a host that the short form does not take for plain TCP, port 0, a
  // timeout that is not a number, and system TLS without a server name. The refusal comes back as
  // the return value alone: the log stays empty even after the queue has drained.
  EXPECT_EQ(errorOf(transport->start("example.org", 17984)), GatewayTransportError::invalidEndpoint);
  EXPECT_EQ(errorOf(transport->start(plainPlan(0))), GatewayTransportError::invalidEndpoint);
  EXPECT_EQ(errorOf(transport->start(plainPlan(gateway.port(), std::nan("")))), GatewayTransportError::invalidEndpoint);
  auto noName = plainPlan(gateway.port());
  noName.protection = GatewayConnectionProtection::systemTLS;
  EXPECT_EQ(errorOf(transport->start(noName)), GatewayTransportError::invalidEndpoint);
  drain();
  EXPECT_TRUE(recorder.log().empty());
}

// A server that refuses, or a name that does not resolve, ends the dial at once with what went
// wrong, rather than waiting out the connect timer (a minute here) and failing without a cause.
TEST_F(GatewayTransportTest, ARefusedOrUnresolvableServerFailsAtOnceWithItsCause) {
  struct Row {
    const char* name;
    std::string host;
    std::uint16_t port;
    KeloControlDiagnostic::Reason reason;
  };
  const Row rows[] = {
      {"refused", "127.0.0.1", velmora::testing::unusedLoopbackPort(), KeloControlDiagnostic::Reason::connection_refused},
      {"unresolvable", "no-such-gateway.velmora.invalid", 17984, KeloControlDiagnostic::Reason::name_not_resolved},
  };
  std::size_t failures = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto plan = plainPlan(row.port, 60.0);
    plan.host = row.host;
    ASSERT_TRUE(transport->start(plan));
    // The recorder is shared by the rows, so the first waits for one failure and the second for
    // two. The record count below must match, which means one gatewayFailed record per dial, with
    // the last belonging to this row.
    ASSERT_TRUE(recorder.waitForState(State::failed, ++failures));
    auto records = recorder.diagnostics();
    std::erase_if(records, [](const auto& r) { return r.phase != Phase::gatewayFailed; });
    ASSERT_EQ(records.size(), failures);
    EXPECT_EQ(records.back().reason, row.reason);
    if (row.reason == KeloControlDiagnostic::Reason::connection_refused) {
      EXPECT_EQ(records.back().errorCode, ECONNREFUSED);
    }
  }
}

TEST_F(GatewayTransportTest, SendsAreRefusedWithoutAReadyConnection) {
  // Nothing listens: the connection is refused.
  ASSERT_TRUE(transport->start(plainPlan(velmora::testing::unusedLoopbackPort())));
  ASSERT_TRUE(recorder.waitForState(State::connecting));
  Outcome<std::error_code> sent;
  // The dial may still be under way or may already have failed by now; either way there is no
  // ready connection and the answer is the same.
  transport->send({"ping", nullptr}, sent.callback());
  EXPECT_EQ(sent.get(), make_error_code(GatewayTransportError::notReady));

  // The share came back: a full budget's worth fits again (each refused the same way).
  std::atomic<int> refused{0};
  // 128 sends may be queued at once. Had the refused send above kept its share, only 127 would fit
  // and the last one here would get queueLimit instead of notReady.
  for (int i = 0; i < 128; ++i) {
    transport->send({"ping", nullptr}, [&](std::error_code error) {
      if (error == GatewayTransportError::notReady) ++refused;
    });
  }
  // The callbacks write to a local variable, so the test must not return before all of them have
  // run.
  EXPECT_TRUE(recorder.waitFor([&] { return refused == 128; }));
}

TEST_F(GatewayTransportTest, The129thQueuedSendIsRefusedAtOnceOnTheCallersThread) {
  connect();
  std::atomic<int> delivered{0};
  {
    // With the queue held, none of the 128 sends can complete and give its share back, so the next
    // one is certain to meet a full budget. Its refusal cannot come from the queue either, which
    // is blocked until the scope ends.
    QueueBlocker blocker(transport->queue());
    for (int i = 0; i < 128; ++i) {
      transport->send({"ping", i}, [&](std::error_code error) {
        if (!error) ++delivered;
      });
    }
    std::optional<std::error_code> refusal;
    std::thread::id refusedOn;
    transport->send({"ping", 128}, [&](std::error_code error) {
      refusal = error;
      refusedOn = std::this_thread::get_id();
    });
    ASSERT_TRUE(refusal);  // before send() returned
    EXPECT_EQ(*refusal, make_error_code(GatewayTransportError::queueLimit));
    EXPECT_EQ(refusedOn, std::this_thread::get_id());
  }
  EXPECT_TRUE(recorder.waitFor([&] { return delivered == 128; }));
  EXPECT_TRUE(gateway.waitForReceived(128));
}

TEST_F(GatewayTransportTest, ASendQueuedBeforeAReconnectIsNotDelivered) {
  connect();
  Outcome<std::error_code> sent;
  {
    // Holding the queue makes sure the send is still waiting when start() is called. It belongs to
    // the connection that was current when it was made, so it is refused and not written to the
    // new one.
    QueueBlocker blocker(transport->queue());
    transport->send({"ping", nullptr}, sent.callback());
    ASSERT_TRUE(transport->start(plainPlan(gateway.port())));
  }
  EXPECT_EQ(sent.get(), make_error_code(GatewayTransportError::notReady));
}

TEST_F(GatewayTransportTest, AuthorizationIsAskedBeforeTheWrite) {
  connect();
  Outcome<std::error_code> refused;
  transport->send({"ping", nullptr}, [] { return false; }, false, refused.callback());
  EXPECT_EQ(refused.get(), make_error_code(GatewayTransportError::notReady));

  // Withdrawn while the write is out: delivered only when the reply consumes the authorization.
  for (bool consumes : {false, true}) {
    Outcome<std::error_code> sent;
    auto asked = std::make_shared<std::atomic<int>>(0);
    // The authorization says yes the first time and no afterwards. The first question comes before
    // the write and lets it go out; with consumes false a second one after the write gets no,
    // giving notReady, while with consumes true the send succeeds. The shared counter stays alive
    // for as long as the transport keeps the authorization.
    transport->send({"ping", nullptr}, [asked] { return ++*asked == 1; }, consumes, sent.callback());
    auto expected = consumes ? std::error_code{} : make_error_code(GatewayTransportError::notReady);
    EXPECT_EQ(sent.get(), expected) << consumes;
  }
}

// An empty authorization is refused where it is given: asked on the queue it would end the process.
TEST_F(GatewayTransportTest, AnEmptyAuthorizationIsRefusedAtOnce) {
  connect();
  std::optional<std::error_code> refused;
  transport->send({"ping", nullptr}, GatewayTransport::Authorization{}, false,
                  [&](std::error_code error) { refused = error; });
  // Checked straight after send() returns, without waiting, so the refusal has to be made on the
  // calling thread.
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, make_error_code(GatewayTransportError::notReady));
  // The connection goes on.
  Outcome<std::error_code> sent;
  transport->send({"ping", nullptr}, sent.callback());
  EXPECT_EQ(sent.get(), std::error_code{});
}

TEST_F(GatewayTransportTest, AMessageThatCannotBeEstimatedFailsAtOnce) {
  std::optional<std::error_code> result;
  // The transport was never started, yet the error is invalidEvent and not notReady: the message,
  // here with an empty event name, is checked before the connection is.
  transport->send({"", nullptr}, [&](std::error_code error) { result = error; });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, make_error_code(GatewayWireError::invalidEvent));
}

TEST_F(GatewayTransportTest, QuiescenceRefusesTimeoutsOutsideItsRange) {
  connect();
  // 0.01 lies below the accepted range and 9.0 above it, while other tests here use 2.0. A NaN is
  // neither below nor above any bound, so a range check has to be written in a way that refuses it
  // too.
  for (double timeout : {0.01, 9.0, std::nan(""), double(INFINITY), -1.0}) {
    Outcome<GatewayQuiescenceResult> result;
    transport->stopAndQuiesce(timeout, result.callback());
    EXPECT_EQ(result.get(), GatewayQuiescenceResult::invalidTimeout) << timeout;
  }
  drain();
  EXPECT_EQ(recorder.count(State::stopped), 0u);  // nothing was stopped
}

TEST_F(GatewayTransportTest, QuiescenceWaitsForOutstandingWritesAndClosedConnections) {
  connect();
  std::vector<std::string> order;
  std::mutex lock;
  auto note = [&](std::string what) {
    std::lock_guard guard(lock);
    order.push_back(std::move(what));
  };
  Outcome<GatewayQuiescenceResult> result;
  transport->send({"bulk", std::string(512 * 1024, 'a')}, [&](std::error_code) { note("send"); });
  transport->stopAndQuiesce(2.0, [&](GatewayQuiescenceResult value) {
    // Noted before the promise is set, so the list is complete once get() returns. The
    // half-megabyte send made before it must be answered first, whether or not it succeeded, since
    // its callback ignores the error.
    note("quiesced");
    result.promise->set_value(value);
  });
  EXPECT_EQ(result.get(), GatewayQuiescenceResult::quiesced);
  std::lock_guard guard(lock);
  EXPECT_EQ(order, (std::vector<std::string>{"send", "quiesced"}));
}

TEST_F(GatewayTransportTest, AStartSupersedesAPendingWait) {
  connect();
  Outcome<GatewayQuiescenceResult> result;
  {
    // Keeps the wait from finishing before start() is called; otherwise it could report quiesced
    // and there would be nothing left to supersede.
    QueueBlocker blocker(transport->queue());
    transport->stopAndQuiesce(2.0, result.callback());
    ASSERT_TRUE(transport->start(plainPlan(gateway.port())));
  }
  EXPECT_EQ(result.get(), GatewayQuiescenceResult::superseded);
}

TEST_F(GatewayTransportTest, AtMost32WaitsArePending) {
  connect();
  std::vector<std::unique_ptr<Outcome<GatewayQuiescenceResult>>> results;
  for (int i = 0; i < 33; ++i) results.push_back(std::make_unique<Outcome<GatewayQuiescenceResult>>());
  {
    // All 33 requests are made before the queue can finish one. The last finds 32 pending and is
    // refused; the others go on to quiesce once the queue is released.
    QueueBlocker blocker(transport->queue());
    for (auto& result : results) transport->stopAndQuiesce(2.0, result->callback());
  }
  EXPECT_EQ(results.back()->get(), GatewayQuiescenceResult::queueLimit);
  results.pop_back();
  for (auto& result : results) EXPECT_EQ(result->get(), GatewayQuiescenceResult::quiesced);
}

TEST_F(GatewayTransportTest, AConnectionThatNeverGetsReadyFailsAtItsDeadline) {
  // A black hole: TLS never answers. (A refused connection fails at once with its cause, above.)
  FaultProxy::Faults swallow;
  // The handshake never gets a reply, so the connection cannot become ready and the 0.3 second
  // connect timeout ends it. TLS is needed here because a plain connection would be ready as soon
  // as the proxy accepted it.
  swallow.blackHole = true;
  FaultProxy blackHole(gateway.port(), swallow);
  velmora::testing::TestCertificateAuthority authority;
  GatewayDialPlan silent{"127.0.0.1", blackHole.port(), GatewayConnectionProtection::pinnedTLS, 0.3, "gateway.test",
                         authority.certificateDER()};
  for (const auto& plan : {silent}) {
    std::size_t failures = recorder.count(State::failed);
    ASSERT_TRUE(transport->start(plan));
    ASSERT_TRUE(recorder.waitForState(State::failed, failures + 1));
    auto records = recorder.diagnostics();
    // Searched from the end to find the record of the latest dial.
    auto failed = std::find_if(records.rbegin(), records.rend(), [](const auto& r) { return r.phase == Phase::gatewayFailed; });
    ASSERT_NE(failed, records.rend());
    EXPECT_FALSE(failed->errorCode);  // the deadline decided, not a network error
    EXPECT_EQ(recorder.count(State::ready), 0u);
  }
}

TEST_F(GatewayTransportTest, ReleasingTheTransportWithdrawsEvidenceAndCloses) {
  auto session = connect();
  ASSERT_TRUE(session);
  auto evidence = recorder.evidence().back();
  transport.reset();
  // The session closes on the gateway's side and the test's own copy of the evidence turns
  // invalid, although stop() was never called. Both are polled for, as the close has to reach the
  // gateway first.
  EXPECT_TRUE(gateway.waitUntil([&] { return session->isClosed() && !evidence->valid(); }));
}

}  // namespace
}  // namespace velmora
