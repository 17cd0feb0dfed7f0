/*
 * Drives an outgoing session through its request phase, from connect to the refusal, failed send,
 * time limit or host's answer that ends it. A test first sets the gateway and limits, then calls
 * connect, feeds in what happens next through deliver or finishLastSend, and reads the outcome
 * from the states and diagnostics the recorder kept. Gateway fields and the session's held flag
 * are touched inside onQueue, so they don't race with work on the session's queue. The connect
 * helper returns an error code, so EXPECT_FALSE on it means the request was accepted. Only one
 * request can be held at a time, so a test that makes several must see each one end before the
 * next.
 */
#include <gtest/gtest.h>

#include "Engine/OutgoingSessionHarness.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerError.hpp"
#include "Support/NetTestSupport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::OutgoingSessionTest;
using Case = KeloDirectViewerState::Case;

// Adds nothing to the shared fixture; it gives these tests their own suite name and the row
// lambdas below a concrete type through which to reach the fixture's members.
class KeloOutgoingSessionTest : public OutgoingSessionTest {};

// Each row puts one obstacle in the way and expects its own error straight from connect, with
// nothing sent. The accepted request at the end shows that the obstacles, and not the fixture's
// defaults, caused the refusals.
TEST_F(KeloOutgoingSessionTest, ARequestIsRefusedUntilTheRegistrationAndTheEngineCanCarryIt) {
  struct Row {
    const char* name;
    std::function<void(KeloOutgoingSessionTest&)> setUp;
    SessionRouteMode mode;
    bool automatic;
    std::error_code refusal;
  };
  const Row rows[] = {
      {"not registered", [](auto& t) { t.gateway->code.reset(); }, SessionRouteMode::direct, false,
       make_error_code(KeloDirectViewerError::notRegistered)},
      {"an alias request or a host holds the engine", [](auto& t) { t.othersBusy = true; }, SessionRouteMode::direct,
       false, make_error_code(KeloDirectViewerError::busy)},
      {"punching without an observation service", [](auto&) {}, SessionRouteMode::tcpPunch, false,
       make_error_code(KeloDirectViewerError::unsupportedRoute)},
      {"automatic without an observation service", [](auto&) {}, SessionRouteMode::direct, true,
       make_error_code(KeloDirectViewerError::unsupportedRoute)},
      {"managed relay required, not ready",
       [](auto& t) {
         // Enabled but with no epoch: this is the state the refusal below treats as not ready.
         t.gateway->enabled = true;
         t.gateway->epoch.reset();
       },
       SessionRouteMode::relay, false, make_error_code(ManagedRelayControlError::notReady)},
      {"managed relay waiting for a reconnection",
       [](auto& t) {
         // The epoch is present here, so only the reconnect flag can account for the refusal.
         t.gateway->enabled = true;
         t.gateway->epoch = 3;
         t.gateway->reconnect = true;
       },
       SessionRouteMode::relay, false, make_error_code(ManagedRelayControlError::notReady)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onQueue([&] { row.setUp(*this); });
    EXPECT_EQ(connect(row.mode, row.automatic), row.refusal);
    EXPECT_EQ(sends(), 0u) << "nothing leaves for a refused request";
    // Undo the row before the next one. othersBusy belongs to the fixture, not the gateway, so it
    // is cleared separately.
    onQueue([&] {
      gateway->reset();
      othersBusy = false;
    });
  }
  // A refused request leaves the host side's resumable approval alone.
  EXPECT_EQ(starts, 0);

  // With no obstacle left the defaults are accepted: one message leaves and the start count goes
  // from 0 to 1.
  EXPECT_FALSE(connect());
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(starts, 1);
  auto negotiating = recorder->waitFor(Case::negotiating);
  ASSERT_TRUE(negotiating);
  EXPECT_EQ(negotiating->text, testing::kHostCode);
  // othersBusy is false by now, so this refusal comes from the first request, which is still held
  // under the default id 7.
  EXPECT_EQ(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), 8),
            make_error_code(KeloDirectViewerError::busy))
      << "one request at a time";
}

// Without a gateway client the request is not refused: it negotiates, nothing leaves, and its
// time limit ends it like any unanswered request.
TEST_F(KeloOutgoingSessionTest, WithoutAGatewayClientTheRequestNegotiatesUntilItsTimeLimit) {
  // Set before connect, so that the limit is already short when the request starts.
  timing.negotiationWithoutPassword = 1ms;
  onQueue([&] { gateway->client = false; });
  EXPECT_FALSE(connect());
  ASSERT_TRUE(recorder->waitFor(Case::negotiating));
  EXPECT_EQ(recorder->failure(), "session_init_timeout");
  EXPECT_EQ(sends(), 0u);
  // The request counts as started although no message left, so the start count doesn't depend on a
  // send.
  EXPECT_EQ(starts, 1);
  bool held = true;
  onQueue([&] { held = session().held(); });
  EXPECT_FALSE(held);
}

// The teardown leaves the startup route record as it is, whichever way the session ends; only
// the next connect replaces it.
TEST_F(KeloOutgoingSessionTest, TeardownLeavesTheStartupRouteToTheNextConnect) {
  // An automatic request is refused with unsupportedRoute when there is no observation service, so
  // one must be named before the connects below.
  punchObserver = TCPPunchObservationEndpoint("127.0.0.1", 9);
  struct Row {
    const char* name;
    // Ways for a request to end: two local ends, a host's refusal and a failed send. The refusal
    // names session 7, the id connect uses by default.
    std::function<void(KeloOutgoingSessionTest&)> end;
  };
  const Row rows[] = {
      {"ended without telling the host", [](auto& t) { t.onQueue([&] { t.session().end(false); }); }},
      {"ended telling the host", [](auto& t) { t.onQueue([&] { t.session().end(true); }); }},
      {"refused by the host", [](auto& t) { t.deliver(hostSays("session.init.nack", 7, "rejected")); }},
      {"failed to send", [](auto& t) { t.finishLastSend(make_error_code(std::errc::connection_reset)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(connect(SessionRouteMode::direct, true));
    std::optional<StartupRoute> before;
    // Copied while the request is alive, to compare with the record left after the end.
    onQueue([&] { before = session().startupRoute(); });
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sid, 7u);
    row.end(*this);
    bool held = true;
    std::optional<StartupRoute> after;
    onQueue([&] {
      held = session().held();
      after = session().startupRoute();
    });
    // The request must really be gone, both for the comparison to mean anything and because the
    // next row's connect would otherwise be refused as busy.
    EXPECT_FALSE(held);
    ASSERT_TRUE(after);
    // The id 7 is reused by every row, so the request ID is what shows that this is still the same
    // record.
    EXPECT_EQ(after->requestID, before->requestID);
    EXPECT_EQ(after->sid, 7u);
  }
  // A connect that starts no startup route clears the record.
  ASSERT_FALSE(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), 8));
  std::optional<StartupRoute> replaced;
  onQueue([&] { replaced = session().startupRoute(); });
  EXPECT_FALSE(replaced);
}

// Connect is queued first and the fence moves second, while the queue is blocked. When the queue
// is released, the request runs behind a fence that has already advanced, and must complete with
// notReady instead of sending.
TEST_F(KeloOutgoingSessionTest, ARequestQueuedBeforeAStopIsRefusedOnceItRuns) {
  auto& outgoing = session();
  testing::QueueBlocker blocked(queue);
  testing::Waiter<std::error_code> done;
  // The session's own connect is called with a completion, because the fixture's helper waits for
  // the result and would never return while the queue is blocked.
  outgoing.connect(std::string(testing::kHostCode), "", 7, std::nullopt, SessionRouteMode::direct, false,
                   *UUID::random(), std::nullopt, done.callback());
  outgoing.advanceFence();  // the stop, on its way to the queue
  blocked.release();
  EXPECT_EQ(done.get(), make_error_code(GatewayTransportError::notReady));
  EXPECT_EQ(sends(), 0u);
}

// Three requests with ids 7, 8 and 9 run in turn; each has ended before the next connect, or that
// connect would be busy.
TEST_F(KeloOutgoingSessionTest, AFailedSendEndsOnlyTheRequestItBelongedTo) {
  ASSERT_FALSE(connect());
  finishLastSend(make_error_code(std::errc::connection_reset));
  EXPECT_EQ(recorder->failure(), "session_init_send_failed");

  // A send that fails after its request ended changes nothing.
  ASSERT_FALSE(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), 8));
  onQueue([&] { session().end(false); });
  // Counted after the end and before the late completion, so that any state the completion added
  // would show.
  const auto before = recorder->states().size();
  finishLastSend(make_error_code(std::errc::connection_reset));
  // Let everything queued run first; without this the equal count could just mean that the
  // completion had not been handled yet.
  EXPECT_TRUE(velmora::testing::drained(queue));
  EXPECT_EQ(recorder->states().size(), before);

  // The managed relay's "not ready" asks for a new registration.
  ASSERT_FALSE(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), 9));
  // The error code decides the outcome: a connection reset gave session_init_send_failed above,
  // while this one also sets the gateway's reconnect flag and fails with a text of its own.
  finishLastSend(make_error_code(ManagedRelayControlError::notReady));
  EXPECT_TRUE(velmora::testing::drained(queue));
  bool reconnect = false;
  onQueue([&] { reconnect = gateway->reconnect; });
  EXPECT_TRUE(reconnect);
  const auto states = recorder->states();
  EXPECT_EQ(states.back(), KeloDirectViewerState::failed("managed_session_unavailable_reconnect"));
}

TEST_F(KeloOutgoingSessionTest, AnUnansweredRequestTimesOut) {
  timing.negotiationWithoutPassword = 1ms;
  ASSERT_FALSE(connect());
  EXPECT_EQ(recorder->failure(), "session_init_timeout");
  const auto diagnostics = recorder->diagnostics();
  // The time limit leaves a diagnostic as well as the failed state.
  EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), KeloControlDiagnostic::Phase::viewerTimeout),
            diagnostics.end());
  bool held = true;
  onQueue([&] { held = session().held(); });
  EXPECT_FALSE(held) << "a timed-out request frees the engine";
}

TEST_F(KeloOutgoingSessionTest, TheHostsAnswersEndTheRequestWithTheirReason) {
  struct Row {
    const char* name;
    GatewayEvent event;
    KeloDirectViewerState outcome;
  };
  const Row rows[] = {
      {"refused", hostSays("session.init.nack"), KeloDirectViewerState::failed("peer_rejected: busy")},
      {"gateway: not registered", GatewayEvent{"error", JSONValue("Target Not Registered")},
       KeloDirectViewerState::failed("peer_offline")},
      {"gateway: other error", GatewayEvent{"error", JSONValue("overloaded")},
       KeloDirectViewerState::failed("peer_unavailable")},
  };
  std::uint32_t sid = 7;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, since the rows are const and the id changes with each pass. Only object data can
    // take a session id; the gateway errors carry a plain string and stay as they are.
    GatewayEvent event = row.event;
    if (auto* fields = event.data.asObject()) (*fields)["sessionId"] = sid;
    ASSERT_FALSE(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), sid));
    // With id 7 this refusal names session 107. Were it not ignored, it would end the request as
    // peer_rejected, and the gateway rows would not reach peer_offline or peer_unavailable.
    deliver(hostSays("session.init.nack", sid + 100));  // another session's: ignored
    deliver(event);
    EXPECT_EQ(recorder->states().back(), row.outcome);
    ++sid;
  }
}

// While a managed relay viewer holds the request it takes every gateway message: what it does not
// own is dropped, never read by the gateway error rule or the plain negotiation (which accept a
// reply without the viewer's code, or as JSON text). This holds whether the managed relay is
// mandatory or optional; the host's refusal in the managed form still ends the request.
TEST_F(KeloOutgoingSessionTest, AManagedRelayViewerDropsTheMessagesItDoesNotOwn) {
  // Turns the object into a JSON string that holds the same text, so a reader that expects an
  // object finds none.
  auto asText = [](GatewayEvent event) {
    event.data = JSONValue(*event.data.serialize());
    return event;
  };
  // Needs object data, since the result of asObject is used unchecked; it can't be applied after
  // asText.
  auto withoutViewerCode = [](GatewayEvent event) {
    event.data.asObject()->erase("destUniqueId");
    return event;
  };
  struct Row {
    const char* name;
    // Built per request, so that a host's message carries the current id and isn't dropped merely
    // for naming another session.
    std::function<GatewayEvent(std::uint32_t sid)> event;
  };
  const std::vector<Row> rows{
      {"gateway: not registered", [](std::uint32_t) { return GatewayEvent{"error", JSONValue("Target Not Registered")}; }},
      {"gateway: other error", [](std::uint32_t) { return GatewayEvent{"error", JSONValue("overloaded")}; }},
      {"a refusal without the viewer's code",
       [&](std::uint32_t sid) { return withoutViewerCode(hostSays("session.init.nack", sid, "go away")); }},
      {"a refusal as JSON text", [&](std::uint32_t sid) { return asText(hostSays("session.init.nack", sid, "go away")); }},
      {"an unreadable acknowledgement without the viewer's code",
       [&](std::uint32_t sid) { return withoutViewerCode(hostSays("session.init.ack", sid)); }},
  };
  std::uint32_t sid = 30;
  for (const bool optional : {false, true}) {
    SCOPED_TRACE(optional ? "managed relay optional" : "managed relay mandatory");
    ++sid;
    onQueue([&] {
      gateway->reset();
      gateway->enabled = true;
      gateway->optional = optional;
      // With an epoch set, and the reconnect flag not raised, the managed relay can take the
      // request.
      gateway->epoch = 3;
      gateway->closedManaged.clear();
    });
    ASSERT_FALSE(connect(SessionRouteMode::relay, false, std::string(testing::kHostCode), sid));
    ASSERT_TRUE(recorder->waitFor(Case::negotiating));
    // Taken once the request is negotiating, so only diagnostics caused by the rows count.
    const auto diagnosticsBefore = recorder->diagnostics().size();
    // All rows go to the same request, so each must leave it held and negotiating for the next.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      deliver(row.event(sid));
      EXPECT_EQ(recorder->states().back().kind, Case::negotiating);
      bool held = false;
      onQueue([&] { held = session().held(); });
      EXPECT_TRUE(held) << "the request waits on";
    }
    EXPECT_EQ(recorder->diagnostics().size(), diagnosticsBefore) << "nothing reached the negotiation";
    std::vector<std::string> closed;
    onQueue([&] { closed = gateway->closedManaged; });
    EXPECT_TRUE(closed.empty()) << "the managed request stays open";
    // The same kind of message with the viewer's code intact does end the request, which shows it
    // was still listening. The reason "busy" differs from the rows' "go away", so the failure
    // can't have come from a dropped refusal. It also frees the engine for the second pass.
    deliver(hostSays("session.init.nack", sid, "busy"));
    EXPECT_EQ(recorder->states().back(), KeloDirectViewerState::failed("peer_rejected: busy"));
  }
}

TEST_F(KeloOutgoingSessionTest, WithoutARequestAHostsMessageIsOnlyNoted) {
  // Called only so that the session is obtained before the message arrives; no connect follows, so
  // there is no request for the message to belong to.
  session();
  deliver(hostSays("session.init.ack"));
  EXPECT_TRUE(recorder->states().empty());
  const auto diagnostics = recorder->diagnostics();
  // Exactly one entry: the acknowledgement is noted once and moves no state.
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], KeloControlDiagnostic::Phase::ignoredWithoutOutgoingSession);
}

}  // namespace
}  // namespace velmora
