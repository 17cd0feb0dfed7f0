#include <gtest/gtest.h>

#include "Engine/OutgoingSessionHarness.hpp"
#include "Support/FakeRelay.hpp"
#include "Support/RawLoopbackPeer.hpp"

namespace velmora {
namespace {

using testing::OutgoingSessionTest;
using Case = KeloDirectViewerState::Case;
using Object = JSONValue::Object;

// An automatic session whose host hands out a resume token and then closes the media connection
// as soon as it is made: the session is lost right after the acceptance.
class KeloOutgoingSessionRecoveryTest : public OutgoingSessionTest {
 public:
  void SetUp() override { punchObserver = TCPPunchObservationEndpoint{"127.0.0.1", 3478}; }

  // The recovery announcement, with the completion that answers it.
  std::pair<KeloViewerRecovery, std::function<void(bool)>> loseTheSession(std::uint32_t sid) {
    EXPECT_FALSE(connect(SessionRouteMode::direct, true, std::string(testing::kHostCode), sid));
    velmora::testing::RawLoopbackPeer media;
    deliver(acknowledgement(media.port(), [](Object& ack) {
      ack["approval_resume"] = Object{
          {"version", 2}, {"previousSessionId", ack.at("sessionId")}, {"token", std::string(64, 'c')}, {"ttlMs", 45000}};
    }));
    EXPECT_TRUE(media.accept());
    media.close();
    auto asked = recorder->waitForRecovery(++losses);
    if (!asked) {
      ADD_FAILURE() << "no recovery was announced; last state: "
                    << (recorder->states().empty() ? "none" : describe(recorder->states().back()));
      return {};
    }
    return *asked;
  }
  std::size_t losses = 0;

  std::vector<Object> bodies(const std::string& kind) {
    std::vector<Object> found;
    onQueue([&] { found = gateway->bodies(kind); });
    return found;
  }
};

TEST_F(KeloOutgoingSessionRecoveryTest, AnAcceptedRecoveryEndsTheLostSessionAndAsksAgainWithTheResumeProofOnce) {
  auto [announced, reply] = loseTheSession(0x6160);
  ASSERT_TRUE(reply);
  EXPECT_EQ(announced.previousSessionID, 0x6160u);
  EXPECT_NE(announced.sessionID, 0x6160u);
  EXPECT_EQ(recorder->waitFor(Case::recovering)->recovery, announced);
  EXPECT_TRUE(bodies("session.end").empty()) << "nothing is said to the host before the application answers";

  reply(true);
  reply(true);  // only the first answer counts
  EXPECT_TRUE(velmora::testing::drained(queue));
  const auto ends = bodies("session.end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].at("reason"), JSONValue("viewer_reconnecting"));
  EXPECT_EQ(bodies("session.init").size(), 1u) << "the new request waits until the end went out";

  finishLastSend({});
  EXPECT_TRUE(velmora::testing::drained(queue));
  const auto inits = bodies("session.init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1].at("sessionId"), JSONValue(static_cast<std::int64_t>(announced.sessionID)));
  EXPECT_EQ(inits[1].at("approval_resume").findInteger("previousSessionId"), 0x6160);
  bool continuation = false;
  onQueue([&] { continuation = gateway->sent.back().continuation; });
  EXPECT_TRUE(continuation) << "the host's reply spends the resume proof's authorization";
}

TEST_F(KeloOutgoingSessionRecoveryTest, ADeclinedOrStaleAnswerResumesNothing) {
  struct Row {
    const char* name;
    bool stopFirst;
    bool answer;
    std::optional<std::string> failure;
  };
  const Row rows[] = {
      {"declined", false, false, "viewer_recovery_cancelled"},
      {"accepted after the viewer stopped", true, true, std::nullopt},
  };
  std::uint32_t sid = 0x7170;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [announced, reply] = loseTheSession(sid++);
    ASSERT_TRUE(reply);
    if (row.stopFirst) onQueue([&] { session().end(false); });
    const auto before = recorder->states().size();
    reply(row.answer);
    EXPECT_TRUE(velmora::testing::drained(queue));
    for (const auto& end : bodies("session.end")) EXPECT_NE(end.at("reason"), JSONValue("viewer_reconnecting"));
    const auto states = recorder->states();
    if (row.failure) {
      EXPECT_EQ(states.back(), KeloDirectViewerState::failed(*row.failure));
    } else {
      EXPECT_EQ(states.size(), before);
    }
    bool held = true;
    onQueue([&] { held = session().held(); });
    EXPECT_FALSE(held);
  }
}

// A host's plain relay assignment answering a managed relay request: only where the managed relay
// is optional does it close the managed request and join the relay it names. Where the managed
// relay is mandatory nothing is dialled, whatever shape lets the answer past the managed relay
// viewer's checks, and the request waits on for the managed answer.
TEST_F(OutgoingSessionTest, APlainRelayAssignmentReplacesTheManagedRelayOnlyWhereItIsOptional) {
  testing::FakeRelay relay(testing::FakeRelay::Options{});
  struct Row {
    const char* name;
    bool optional;
    std::function<void(GatewayEvent&)> edit;  // after the end-to-end answer was added
    bool joins;
  };
  auto withoutViewerCode = [](GatewayEvent& ack) { ack.data.asObject()->erase("destUniqueId"); };
  auto asText = [](GatewayEvent& ack) { ack.data = JSONValue(*ack.data.serialize()); };
  const std::vector<Row> rows{
      {"mandatory", false, {}, false},
      {"mandatory, without the viewer's code", false, withoutViewerCode, false},
      {"mandatory, as JSON text", false, asText, false},
      {"optional, but without the viewer's code", true, withoutViewerCode, false},
      {"optional", true, {}, true},
  };
  std::uint32_t sid = 0x6000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++sid;
    onQueue([&] {
      gateway->reset();
      gateway->enabled = true;
      gateway->optional = row.optional;
      gateway->epoch = 3;
      gateway->closedManaged.clear();
    });
    ASSERT_FALSE(connect(SessionRouteMode::relay, false, std::string(testing::kHostCode), sid));
    const std::string room = "room-" + std::to_string(sid);
    GatewayEvent ack = acknowledgement(relay.port(), [&](Object& reply) {
      reply["route"] = "relay";
      reply["transport"] = "tcp";
      reply["relayRoomId"] = room;
      reply["relayIP"] = "127.0.0.1";
      reply["relayPort"] = relay.port();
    });
    if (row.edit) row.edit(ack);
    const auto statesBefore = recorder->states().size();
    deliver(ack);
    std::vector<std::string> closed;
    onQueue([&] { closed = gateway->closedManaged; });

    if (row.joins) {
      EXPECT_EQ(closed, std::vector<std::string>{std::to_string(sid)}) << "the managed request is closed";
      ASSERT_TRUE(relay.waitForJoins(1));
      EXPECT_EQ(relay.joins().back().role, "viewer");
      EXPECT_EQ(relay.joins().back().room, "QV_" + room);  // the line relay's room as the viewer names it
      const auto states = recorder->states();
      ASSERT_GT(states.size(), statesBefore);
      EXPECT_EQ(states[statesBefore], KeloDirectViewerState::connecting("127.0.0.1", relay.port()));
      onQueue([&] { session().end(false); });
      continue;
    }
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(recorder->states().size(), statesBefore) << "the session did not move to the relay";
    bool held = false;
    onQueue([&] { held = session().held(); });
    EXPECT_TRUE(held);
    deliver(hostSays("session.init.nack", sid, "busy"));
    EXPECT_EQ(recorder->states().back(), KeloDirectViewerState::failed("peer_rejected: busy"));
    EXPECT_TRUE(relay.joins().empty()) << "the relay saw a join";
  }
}

// A viewer left open makes session after session: each one's keys go when it ends, so the store
// never fills with sessions that are over.
TEST_F(OutgoingSessionTest, EverySessionsKeysGoWhenItEndsSoAViewerNeverRunsOutOfRoom) {
  const std::uint32_t sessions = SessionE2EStore::Limits{}.perRoleCapacity + 2;
  for (std::uint32_t sid = 0x5000; sid < 0x5000 + sessions; ++sid) {
    SCOPED_TRACE(sid);
    ASSERT_FALSE(connect(SessionRouteMode::direct, false, std::string(testing::kHostCode), sid));
    velmora::testing::RawLoopbackPeer media;
    deliver(acknowledgement(media.port()));
    ASSERT_TRUE(media.accept()) << "the media connection was not opened";
    EXPECT_FALSE(viewerE2E.secret(sid, false).empty());
    onQueue([&] { session().end(true); });
    EXPECT_TRUE(viewerE2E.secret(sid, false).empty()) << "the ended session's keys stayed";
    hostE2E.forget(sid, true);  // as the host does when its media ends
  }
}

}  // namespace
}  // namespace velmora
