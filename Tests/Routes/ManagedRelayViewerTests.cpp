/*
 * Drives a ManagedRelayViewer through the inputs it needs before it names a relay: the host's
 * acknowledgement, the gateway's prompt and the matching grant. The fixture makes one request,
 * passes it through a viewer store and a host store on the same manual clock, and builds matching
 * messages from shared constants. The tests send these messages, whole or altered, and look at the
 * update that comes back: ignored, selected, rejected or ended. Ignored answers both a step that
 * is still incomplete and a message that does not match, so some tests also look at the viewer's
 * state.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;

constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
constexpr std::uint32_t kSid = 91;
constexpr std::uint64_t kEpoch = 5;
const std::string kBinding = "0123456789abcdef0123456789abcdef";
const std::string kRoom = "kelo-" + kBinding;
const std::string kNode = "relay-78.test";

// A managed request with a viewer and a host store sharing a clock: the host answers as a real
// host would, and the gateway's prompt and grant name the same session.
class ManagedViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    request = *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), kSid, SessionRouteMode::relay,
                                        "pw");
    // One object passes through the viewer's offer and then the host's accept, in that order, so
    // whatever the offer leaves in the fields is what the host sees.
    Object fields = *request.event().data.asObject();
    ASSERT_TRUE(viewerStore.offer(fields, kViewer).has_value());
    // The host's list holds a key derived from the same "pw" the request was made with.
    const std::vector<std::string> passwords{KeloPasswordProof::pskHex("pw")};
    ASSERT_TRUE(hostStore.accept(fields, kHost, passwords).has_value());
    InstallationSettings nodes;
    nodes.relay78Host = kNode;
    // The selected relay takes its port from the 4000 given here, not from the 43443 in the
    // acknowledgement.
    viewer = *ManagedRelayViewer::make(request, kEpoch, {nodes, 4000}, &viewerStore, &clock);
    prompt.id = *UUID::random();
    prompt.binding = kBinding;
    prompt.sessionID = kSid;
    prompt.hostCode = kHost;
    prompt.viewerCode = kViewer;
    prompt.hostEpoch = 3;
    // Must equal the epoch given to make, or the prompt is not stored. The hostEpoch of 3 differs
    // from it and does not stop a selection.
    prompt.viewerEpoch = kEpoch;
    prompt.role = ManagedRelayRole::viewer;
  }

  // Builds a new grant object on each call for the prompt it is given; room, binding and lease
  // stay those of the fixture.
  std::shared_ptr<ManagedRelayGrant> grant(ManagedRelayPrompt named) {
    ManagedRelayGrant::Room room{UnifiedKeloRelayNode::relay78, kNode, kBinding, kRoom, std::string(64, 'd')};
    // Expiring 20 s from now on the grant's clock (nanoseconds since its epoch).
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    return std::make_shared<ManagedRelayGrant>(named, room, lease, static_cast<std::uint64_t>(now) + 20'000'000'000ull,
                                               clock, false);
  }

  static Object header(std::string kind) {
    return Object{{"kind", std::move(kind)}, {"sessionId", kSid}, {"srcUniqueId", kHost}, {"destUniqueId", kViewer}};
  }

  // The edit runs before hostStore.ack, so the host store works on the altered fields and the
  // event carries them as the host would send them. The default edit is an empty function, which
  // tests false and is skipped.
  GatewayEvent ack(std::function<void(Object&)> edit = {}) {
    Object fields = header("session.init.ack");
    fields["route"] = "relay";
    fields["transport"] = "tcp";
    fields["relayRoomId"] = kRoom;
    fields["relayIP"] = kNode;
    fields["relayPort"] = 43443;
    fields["managedRelayBinding"] = kBinding;
    fields["host_endpoint"] = Object{{"inside_ip", ""}, {"public_ip", kNode}, {"port", 43443},
                                     {"enable_tcp_punch", false}, {"android_text_commit", 1}};
    if (edit) edit(fields);
    EXPECT_TRUE(hostStore.ack(fields).has_value());
    return GatewayEvent{"relay", JSONValue(fields)};
  }

  // An error gives false here and in isIgnored, so expecting either one also fails on an error.
  static bool isSelected(const ManagedRelayViewer::Result& result) {
    return result && std::holds_alternative<ManagedViewerUpdate::Selected>(result->value);
  }
  static bool isIgnored(const ManagedRelayViewer::Result& result) {
    return result && std::holds_alternative<ManagedViewerUpdate::Ignored>(result->value);
  }

  // The stores are built on this clock and the viewer gets pointers to the clock and a store.
  // Members are destroyed in reverse order, so clock and stores must stay declared above viewer.
  ManualClock clock;
  SessionE2EStore viewerStore{SessionE2EStore::Limits{}, clock};
  SessionE2EStore hostStore{SessionE2EStore::Limits{}, clock};
  // Only fills the member until SetUp assigns the real request, with session 91 in place of 1.
  SessionInitRequest request = *SessionInitRequest::make("111222333", "444555666", 1, SessionRouteMode::relay, "");
  std::unique_ptr<ManagedRelayViewer> viewer;
  ManagedRelayPrompt prompt;
  std::shared_ptr<ManagedRelayLease> lease = std::make_shared<ManagedRelayLease>([] { return true; }, [] { return true; });
};

TEST_F(ManagedViewerTest, AnyOrderSelectsTheGrantedRoomOnce) {
  // Acknowledgement first, then the grant (ignored before the prompt), the prompt, the grant.
  EXPECT_TRUE(isIgnored(viewer->receive(ack(), 10)));
  EXPECT_TRUE(isIgnored(viewer->receiveGrant(grant(prompt))));
  EXPECT_TRUE(isIgnored(viewer->prepare(prompt)));
  // The grant sent before the prompt was not kept: with the acknowledgement already there, the
  // prompt alone did not select, and the grant has to come again.
  auto selected = viewer->receiveGrant(grant(prompt));
  ASSERT_TRUE(isSelected(selected)) << (selected ? std::to_string(selected->value.index()) : selected.error().message());
  const auto& choice = std::get<ManagedViewerUpdate::Selected>(selected->value);
  EXPECT_EQ(choice.relay.host, kNode);
  EXPECT_EQ(choice.relay.port, 4000);
  EXPECT_EQ(choice.relay.room, kRoom);
  EXPECT_EQ(choice.relay.wire, RelayJoinProtocol::unifiedKeloTLS);
  ASSERT_TRUE(choice.relay.admission);
  EXPECT_TRUE(choice.endpoint.textCommitSupported);
  auto continuation = viewer->takeContinuationACK();
  ASSERT_TRUE(continuation);
  // The 10 is the number that was passed to receive together with the acknowledgement.
  EXPECT_EQ(continuation->second, 10u);
  EXPECT_FALSE(viewer->takeContinuationACK()) << "taken once";

  // Selected: further acknowledgements, prompts and grants change nothing; an end still counts.
  EXPECT_TRUE(isIgnored(viewer->receive(ack(), 11)));
  auto end = header("session.end");
  end["reason"] = "busy";
  auto ended = viewer->receive(GatewayEvent{"relay", JSONValue(end)}, 12);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(std::holds_alternative<ManagedViewerUpdate::Ended>(ended->value));
  EXPECT_EQ(std::get<ManagedViewerUpdate::Ended>(ended->value).reason, "busy");
  EXPECT_FALSE(choice.relay.admission->active()) << "the stopped request revokes its admission";
  EXPECT_FALSE(viewer->acceptsEnd(prompt));
}

TEST_F(ManagedViewerTest, WhatIsIgnored) {
  struct Row {
    const char* name;
    std::function<void(Object&)> edit;
  };
  // Each row changes one field of an acknowledgement that otherwise matches. The match is strict
  // about type and case: "43443" is refused where the number 43443 is right, and so is the same
  // binding with capital letters. A mismatch is ignored and is not reported as an error.
  const std::vector<Row> rows{
      {"relayPort as a string", [](Object& f) { f["relayPort"] = "43443"; }},
      {"relayPort 443", [](Object& f) { f["relayPort"] = 443; }},
      {"a binding of 31 characters", [](Object& f) { f["managedRelayBinding"] = kBinding.substr(1); }},
      {"a binding of 33 characters", [](Object& f) { f["managedRelayBinding"] = kBinding + "0"; }},
      {"an upper-case binding", [](Object& f) { f["managedRelayBinding"] = "0123456789ABCDEF0123456789abcdef"; }},
      {"another binding", [](Object& f) { f["managedRelayBinding"] = std::string(32, 'f'); }},
      {"sessionId as a string", [](Object& f) { f["sessionId"] = std::to_string(kSid); }},
      {"another room", [](Object& f) { f["relayRoomId"] = "kelo-" + std::string(32, 'e'); }},
      {"another node", [](Object& f) { f["relayIP"] = "relay-91.test"; }},
      {"route direct", [](Object& f) { f["route"] = "direct"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives each row a new viewer and a new prompt id, so no state is carried over in the viewer.
    // The stores are not rebuilt, so offer and accept run again for the same session and must
    // succeed again.
    SetUp();
    // Prompt and grant go in first, so the acknowledgement is the last part missing and only its
    // altered field can hold back the selection.
    ASSERT_TRUE(isIgnored(viewer->prepare(prompt)));
    ASSERT_TRUE(isIgnored(viewer->receiveGrant(grant(prompt))));
    EXPECT_TRUE(isIgnored(viewer->receive(ack(row.edit), 1)));
  }

  // Prompts of the host's role or of another epoch.
  SetUp();
  auto hostRole = prompt;
  hostRole.role = ManagedRelayRole::host;
  EXPECT_TRUE(isIgnored(viewer->prepare(hostRole)));
  auto otherEpoch = prompt;
  otherEpoch.viewerEpoch = kEpoch + 1;
  EXPECT_TRUE(isIgnored(viewer->prepare(otherEpoch)));
  // A good prompt also returns Ignored, so only this check shows that neither prompt was stored.
  EXPECT_FALSE(viewer->hasPrompt());
}

TEST_F(ManagedViewerTest, RefusalsEndsAndLegacyAssignments) {
  struct Row {
    const char* kind;
    std::optional<JSONValue> reason;
    bool rejected;
    std::string expected;
  };
  // A nack gives Rejected and an end gives Ended. A known reason passes through, while unknown
  // text, a missing reason or a number such as 7 becomes "peer_ended".
  const std::vector<Row> rows{
      {"session.end", JSONValue("something else"), false, "peer_ended"},
      {"session.end", JSONValue("busy"), false, "busy"},
      {"session.init.nack", std::nullopt, true, "peer_ended"},
      {"session.init.nack", JSONValue(7), true, "peer_ended"},
      {"session.init.nack", JSONValue("password_required"), true, "password_required"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    SetUp();
    auto fields = header(row.kind);
    if (row.reason) fields["reason"] = *row.reason;
    auto result = viewer->receive(GatewayEvent{"relay", JSONValue(fields)}, 1);
    ASSERT_TRUE(result);
    if (row.rejected) {
      ASSERT_TRUE(std::holds_alternative<ManagedViewerUpdate::Rejected>(result->value));
      EXPECT_EQ(std::get<ManagedViewerUpdate::Rejected>(result->value).reason, row.expected);
    } else {
      ASSERT_TRUE(std::holds_alternative<ManagedViewerUpdate::Ended>(result->value));
      EXPECT_EQ(std::get<ManagedViewerUpdate::Ended>(result->value).reason, row.expected);
    }
    EXPECT_TRUE(isIgnored(viewer->prepare(prompt))) << "stopped";
  }

  // A plain relay assignment may replace the managed path only before any prompt, and never one
  // that names the managed context.
  SetUp();
  Object legacy = header("session.init.ack");
  legacy["route"] = "relay";
  legacy["transport"] = "tcp";
  legacy["relayRoomId"] = "room-9";
  legacy["relayIP"] = "relay.example";
  legacy["relayPort"] = 5000;
  EXPECT_TRUE(viewer->mayUseLegacyAssignment(GatewayEvent{"relay", JSONValue(legacy)}));
  // The two values just outside the valid port range of 1 to 65535.
  for (const int port : {0, 65536}) {
    Object outOfRange = legacy;
    outOfRange["relayPort"] = port;
    EXPECT_FALSE(viewer->mayUseLegacyAssignment(GatewayEvent{"relay", JSONValue(outOfRange)})) << port;
  }
  // The presence of the key is enough to refuse; its object is empty.
  Object managedContext = legacy;
  managedContext["managedRelayContext"] = Object{};
  EXPECT_FALSE(viewer->mayUseLegacyAssignment(GatewayEvent{"relay", JSONValue(managedContext)}));
  ASSERT_TRUE(isIgnored(viewer->prepare(prompt)));
  // The same assignment was allowed a few lines up, so the stored prompt alone changes the answer.
  EXPECT_FALSE(viewer->mayUseLegacyAssignment(GatewayEvent{"relay", JSONValue(legacy)})) << "a prompt is stored";
}

// The first request fails for its direct route although its epoch is 1; the second has the relay
// route but epoch 0, which does not count as an epoch.
TEST_F(ManagedViewerTest, OnlyRouteRWithAnEpoch) {
  auto direct = *SessionInitRequest::make("111222333", "444555666", 5, SessionRouteMode::direct, "");
  EXPECT_EQ(ManagedRelayViewer::make(direct, 1, {}).error(), ManagedRelayControlError::wrongScope);
  EXPECT_EQ(ManagedRelayViewer::make(request, 0, {}).error(), ManagedRelayControlError::wrongScope);
}

}  // namespace
}  // namespace velmora
