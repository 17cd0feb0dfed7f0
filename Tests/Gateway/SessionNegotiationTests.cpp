/*
 * Checks how a viewer sets up a session with a host through gateway events, from building the
 * request to judging the answer. A request carries two access codes, a session ID, a route mode
 * and a password proof, and it turns itself into the event that is sent. The negotiation machine
 * then takes the events that come back and reports each as ignored, accepted, rejected, ended or
 * an error. Its tests share a fixture in which the viewer's store makes an offer, the host's store
 * accepts it and then answers, and that order has to be kept for an acknowledgement to be
 * accepted. The remaining tests cover the route fallback chain, the addresses to dial and the
 * strict readers for JSON values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"
#include "KeloMacCore/Gateway/SessionRoutePolicy.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "Support/ManualClock.hpp"

namespace velmora {
namespace {

using Object = JSONValue::Object;
using Case = SessionNegotiationResult::Case;

// The codes are nine digits, differ from each other and do not start with zero, because make()
// refuses anything else. They go into make() as text but appear in events as integers.
constexpr std::uint32_t kViewer = 111222333;
constexpr std::uint32_t kHost = 444555666;
constexpr std::uint32_t kSid = 77;

// Reads the result of make() without checking it, which is undefined behaviour if make() refused
// the arguments. Tests of refused input therefore call make() themselves.
SessionInitRequest request(SessionRouteMode mode = SessionRouteMode::direct, std::string_view password = "pw") {
  return *SessionInitRequest::make(std::to_string(kViewer), std::to_string(kHost), kSid, mode, password);
}

TEST(SessionInitRequestTest, RefusesBadCodesAndSessionZero) {
  struct Row {
    std::string viewer, host;
    std::uint32_t sid;
    SessionNegotiationError error;
  };
  // The rows cover a leading zero, eight digits, a letter, equal codes and ten digits. A row with
  // both a bad code and session zero pins down which error wins.
  const std::vector<Row> rows{
      {"012345678", "444555666", 1, SessionNegotiationError::invalidAccessCode},
      {"12345678", "444555666", 1, SessionNegotiationError::invalidAccessCode},
      {"111222333", "44455566x", 1, SessionNegotiationError::invalidAccessCode},
      {"111222333", "111222333", 1, SessionNegotiationError::invalidAccessCode},
      {"111222333", "1112223334", 1, SessionNegotiationError::invalidAccessCode},
      {"bad", "444555666", 0, SessionNegotiationError::invalidAccessCode},  // codes are checked first
      {"111222333", "444555666", 0, SessionNegotiationError::invalidSessionID},
  };
  for (const auto& row : rows) {
    auto made = SessionInitRequest::make(row.viewer, row.host, row.sid, SessionRouteMode::direct, "");
    // Stops the test if a value came back, since error() may not be read from a result that holds
    // one.
    ASSERT_FALSE(made.has_value()) << row.viewer << " " << row.host;
    EXPECT_EQ(made.error(), row.error) << row.viewer << " " << row.host;
  }
}

// A follow-up attempt takes over the stored proof, so the caller need not supply the password
// again. The session ID and the mode are the parts that change, and zero is refused here just as
// in make().
TEST(SessionInitRequestTest, ContinuedKeepsCodesAndPSK) {
  const SessionInitRequest first = request(SessionRouteMode::direct, "secret");
  auto next = first.continued(kSid + 1, SessionRouteMode::relay);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->viewerCode(), first.viewerCode());
  EXPECT_EQ(next->hostCode(), first.hostCode());
  EXPECT_EQ(next->pskHex(), first.pskHex());
  EXPECT_EQ(next->sessionID(), kSid + 1);
  EXPECT_EQ(next->mode(), SessionRouteMode::relay);
  EXPECT_EQ(first.continued(0, SessionRouteMode::relay), std::unexpected(SessionNegotiationError::invalidSessionID));
}

TEST(SessionInitRequestTest, EventCarriesTheNineKeysPerMode) {
  struct Row {
    SessionRouteMode mode;
    const char* route;
    const char* transport;
  };
  // Neither field identifies a mode by itself: direct and tcpPunch share the route "direct", while
  // direct and relay share the transport "tcp". Both must be read together.
  for (const Row& row : {Row{SessionRouteMode::direct, "direct", "tcp"}, Row{SessionRouteMode::tcpPunch, "direct", "dt"},
                         Row{SessionRouteMode::relay, "relay", "tcp"}}) {
    const GatewayEvent event = request(row.mode, "secret").event();
    EXPECT_EQ(event.event, "relay");
    // The whole object is compared, so an extra key fails the test as surely as a missing one. The
    // "e2e" entry is absent because the viewer's store adds it later, in offer().
    const Object expected{{"destUniqueId", kHost},
                          {"srcUniqueId", kViewer},
                          {"kind", "session.init"},
                          {"sessionId", kSid},
                          {"pskHex", KeloPasswordProof::pskHex("secret")},
                          {"viewer_public_ip", ""},
                          {"route", row.route},
                          {"transport", row.transport},
                          {"strictManual", false}};
    EXPECT_EQ(event.data, JSONValue(expected)) << rawValue(row.mode);
  }
}

// The proof depends on the password alone, so two sides that know the same password get the same
// text. The known digest also fixes the form: 64 lowercase hex digits.
TEST(SessionInitRequestTest, PasswordProof) {
  EXPECT_EQ(KeloPasswordProof::pskHex(""), "");
  EXPECT_EQ(*request(SessionRouteMode::direct, "").event().data.findString("pskHex"), "");
  // SHA-256("abc")
  EXPECT_EQ(KeloPasswordProof::pskHex("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(SessionInitRequestTest, EndEventNamesTheRequest) {
  const GatewayEvent end = request().endEvent("viewer_closed");
  // Uses the same addressing and session ID as the request, so the host can match the end to the
  // session it belongs to.
  EXPECT_EQ(end.data, JSONValue(Object{{"destUniqueId", kHost},
                                       {"srcUniqueId", kViewer},
                                       {"kind", "session.end"},
                                       {"sessionId", kSid},
                                       {"reason", "viewer_closed"}}));
}

TEST(SessionRoutePolicyTest, FirstModeAndFallback) {
  // The automatic policy walks direct, then tcpPunch, then relay, and the empty result after relay
  // is what ends the chain.
  EXPECT_EQ(firstMode(SessionRoutePolicy::automatic), SessionRouteMode::direct);
  EXPECT_EQ(fallback(SessionRoutePolicy::automatic, SessionRouteMode::direct), SessionRouteMode::tcpPunch);
  EXPECT_EQ(fallback(SessionRoutePolicy::automatic, SessionRouteMode::tcpPunch), SessionRouteMode::relay);
  EXPECT_EQ(fallback(SessionRoutePolicy::automatic, SessionRouteMode::relay), std::nullopt);
  EXPECT_EQ(firstMode(SessionRoutePolicy::tcpPunch), SessionRouteMode::tcpPunch);
  // A policy that fixes one route gives no fallback for any mode, even for a mode that the policy
  // itself would not start with.
  for (auto mode : {SessionRouteMode::direct, SessionRouteMode::tcpPunch, SessionRouteMode::relay}) {
    EXPECT_EQ(fallback(SessionRoutePolicy::tcpPunch, mode), std::nullopt);
    EXPECT_EQ(fallback(SessionRoutePolicy::direct, mode), std::nullopt);
  }
  // Policy names are matched with their case, so lowercase text is not taken as a policy.
  EXPECT_EQ(sessionRoutePolicy("AUTO"), SessionRoutePolicy::automatic);
  EXPECT_EQ(sessionRoutePolicy("auto"), std::nullopt);
}

TEST(SessionEndpointTest, DialCandidatesSplitInsideListInOrder) {
  SessionEndpoint endpoint;
  endpoint.insideIP = " 192.168.1.5 , 10.0.0.7,,192.168.1.5 ,";
  endpoint.publicIP = "203.0.113.9";
  EXPECT_EQ(endpoint.dialCandidates(), (std::vector<std::string>{"192.168.1.5", "10.0.0.7", "203.0.113.9"}));
  // Duplicates are also removed between the two fields, so a host whose inside and public
  // addresses match is dialed once.
  endpoint.insideIP = "203.0.113.9";
  EXPECT_EQ(endpoint.dialCandidates(), (std::vector<std::string>{"203.0.113.9"}));
  endpoint.insideIP.clear();
  endpoint.publicIP.clear();
  EXPECT_TRUE(endpoint.dialCandidates().empty());
}

// What a hostile host may put in "inside_ip" and "public_ip": only IPv4 literals are dialed, never
// a name (which would be looked up) or 0.0.0.0, and never more than the limit.
TEST(SessionEndpointTest, DialCandidatesAreFewIPv4Literals) {
  using List = std::vector<std::string>;
  std::string many;
  List firstEight;
  for (int i = 1; i <= 148; ++i) {
    const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    many += address + ",";
    if (firstEight.size() < SessionEndpoint::maxDialCandidates) firstEight.push_back(address);
  }
  std::string repeated;
  // Repeats must not use up places. If each copy counted towards the limit, the public address in
  // this row's expected list would be lost.
  for (int i = 0; i < 1000; ++i) repeated += "10.0.0.1,";
  // Hides the namespace's Case alias inside this test, so Case means a table row here and not a
  // negotiation result.
  struct Case {
    const char* what;
    std::string inside;
    std::string outside;
    List dialed;
  };
  const Case cases[] = {
      {"host names", "localhost, evil.example", "gateway.invalid", {}},
      {"the unspecified address", "0.0.0.0", "0.0.0.0", {}},
      {"names around a literal", "evil.example,10.0.0.7, 0.0.0.0", "localhost", {"10.0.0.7"}},
      {"not canonical", "010.0.0.1,10.0.0.256,10.0.0,1.2.3.4.5,127.1,0x7f.0.0.1,+1.2.3.4", "1.2.3.4 5", {}},
      {"IPv6 and ports", "::1,[::1],fe80::1%eth0", "10.0.0.1:80", {}},
      {"control bytes", std::string("10.0.0.1\0.evil", 14), "10.0.0.2\x7f", {}},
      {"white space around a literal", "\t10.0.0.1\r\n", " 203.0.113.9 ", {"10.0.0.1", "203.0.113.9"}},
      {"148 addresses", many, "203.0.113.9", firstEight},
      {"one address a thousand times", repeated, "203.0.113.9", {"10.0.0.1", "203.0.113.9"}},
      {"commas only", std::string(1 << 20, ','), "203.0.113.9", {"203.0.113.9"}},
  };
  for (const auto& c : cases) {
    SessionEndpoint endpoint;
    endpoint.insideIP = c.inside;
    endpoint.publicIP = c.outside;
    EXPECT_EQ(endpoint.dialCandidates(), c.dialed) << c.what;
  }
}

TEST(SessionNegotiationMachineTest, StrictIntegerRefusesLaxDigits) {
  // An integer and a text made up of digits both give the number.
  EXPECT_EQ(SessionNegotiationMachine::strictInteger(JSONValue(999999999)), 999999999);
  EXPECT_EQ(SessionNegotiationMachine::strictInteger(JSONValue("999999999")), 999999999);
  // A sign, a space, a decimal point or a stray letter refuses the whole text; no leading digits
  // are salvaged. The last text has 20 digits and is larger than a signed 64-bit integer can hold,
  // so it must give nothing instead of a wrapped number.
  for (const char* text : {"9x99999999", "", " 1", "+1", "-1", "1.0", "12345678901234567890"})
    EXPECT_EQ(SessionNegotiationMachine::strictInteger(JSONValue(text)), std::nullopt) << text;
  // The JSON type counts as well as the value: a floating-point 1.0 and a true are refused,
  // although both would convert to 1 in C++.
  EXPECT_EQ(SessionNegotiationMachine::strictInteger(JSONValue(1.0)), std::nullopt);
  EXPECT_EQ(SessionNegotiationMachine::strictInteger(JSONValue(true)), std::nullopt);
}

TEST(SessionNegotiationMachineTest, ObjectReadsObjectsAndJSONText) {
  // The body of an event may arrive as an object or as text holding one. Text with another JSON
  // type, broken text and plain numbers give no object.
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue(Object{{"a", 1}})), (Object{{"a", 1}}));
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue("{\"a\":1}")), (Object{{"a", 1}}));
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue("[1]")), std::nullopt);
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue("{")), std::nullopt);
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue(3)), std::nullopt);
  // This is well-formed JSON, so its length is the reason it is refused: the wrapping adds eight
  // characters to a value that already has maxTextBody of them.
  std::string big = "{\"a\":\"" + std::string(SessionNegotiationMachine::maxTextBody, 'x') + "\"}";
  EXPECT_EQ(SessionNegotiationMachine::object(JSONValue(big)), std::nullopt);
}

JSONValue candidate(std::string ip, int port) {
  Object fields;
  fields.emplace("ip", JSONValue(std::move(ip)));
  fields.emplace("port", JSONValue(port));
  return JSONValue(std::move(fields));
}

JSONValue::Array candidateList(int count) {
  JSONValue::Array array;
  for (int i = 0; i < count; ++i) array.push_back(candidate("10.0.0." + std::to_string(i % 250 + 1), 5000 + i));
  return array;
}

// A viewer and a host store sharing a clock; the host answers as a real host would.
class SessionNegotiationMachineFixture : public ::testing::Test {
 protected:
  // Must be declared before the stores, since members are initialized in declaration order and
  // both stores receive the clock. No test here moves it, so time stands still during a
  // negotiation.
  ManualClock clock;
  SessionE2EStore viewerStore{SessionE2EStore::Limits{}, clock};
  SessionE2EStore hostStore{SessionE2EStore::Limits{}, clock};

  // Brings both sides to the point where the host can answer. offer() adds the viewer's key
  // material to the fields, and accept() then reads those same fields, so the two calls can't be
  // swapped. Tests call this repeatedly with the same session ID on the same stores, so both calls
  // have to succeed for an ID already seen. The machine gets pointers to fixture members, which
  // outlive it.
  SessionNegotiationMachine start(SessionRouteMode mode = SessionRouteMode::direct, std::string password = "pw") {
    SessionInitRequest made = request(mode, password);
    Object fields = *made.event().data.asObject();
    // EXPECT is used because gtest's ASSERT macros return without a value and so don't compile in
    // a function that returns one.
    EXPECT_TRUE(viewerStore.offer(fields, kViewer).has_value());
    const std::vector<std::string> passwords{KeloPasswordProof::pskHex(password)};
    EXPECT_TRUE(hostStore.accept(fields, kHost, passwords).has_value());
    return SessionNegotiationMachine(made, &viewerStore, &clock);
  }

  // Messages from the host travel the other way, so source and destination are swapped compared
  // with the request.
  static Object header(std::string kind) {
    return Object{{"kind", std::move(kind)}, {"sessionId", kSid}, {"srcUniqueId", kHost}, {"destUniqueId", kViewer}};
  }

  // An acknowledgement with the host's answer; `edit` changes it before the answer is added.
  GatewayEvent ack(std::function<void(Object&)> edit = {}) {
    // Needs start() first, because the host's store answers the offer it accepted there. The event
    // is built after hostStore.ack(), which writes the answer into the fields.
    Object fields = header("session.init.ack");
    fields["host_endpoint"] = Object{{"port", 4000}, {"inside_ip", "192.168.1.5"}, {"public_ip", "203.0.113.9"}};
    // The default argument is an empty function, and calling that would throw
    // std::bad_function_call.
    if (edit) edit(fields);
    EXPECT_TRUE(hostStore.ack(fields).has_value());
    return GatewayEvent{"relay", JSONValue(fields)};
  }

  static GatewayEvent message(Object fields) { return GatewayEvent{"relay", JSONValue(std::move(fields))}; }
};

TEST_F(SessionNegotiationMachineFixture, AcceptsAndDerivesTheRoot) {
  auto machine = start();
  auto result = machine.receive(ack([](Object& f) {
    // The ticket repeats the session ID and both codes of this request, with a key of 64 hex
    // digits, which is 32 bytes.
    f["tcp_auth"] = Object{{"version", 1}, {"sid", kSid}, {"viewer", kViewer}, {"host", kHost},
                           {"keyHex", std::string(64, 'a')}};
    (*f["host_endpoint"].asObject())["android_text_commit"] = 1;
    f["relayIP"] = "";
    // Above 65535, the highest port number. In direct mode this doesn't fail the acknowledgement;
    // the relay port is just left unset.
    f["relayPort"] = 70000;
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->kind, Case::accepted);
  const SessionEndpoint& endpoint = *result->endpoint;
  EXPECT_EQ(endpoint.port, 4000);
  EXPECT_EQ(endpoint.insideIP, "192.168.1.5");
  EXPECT_EQ(endpoint.publicIP, "203.0.113.9");
  EXPECT_TRUE(endpoint.textCommitSupported);
  EXPECT_EQ(endpoint.relayHost, "");
  EXPECT_EQ(endpoint.relayPort, std::nullopt);
  ASSERT_TRUE(endpoint.authentication);
  EXPECT_TRUE(endpoint.authentication->pending());
  EXPECT_TRUE(machine.active());
  EXPECT_FALSE(machine.finished());
  // Equality alone would also hold if both stores had no secret, hence the extra check that it
  // isn't empty.
  EXPECT_EQ(viewerStore.secret(kSid, false), hostStore.secret(kSid, true));
  EXPECT_FALSE(viewerStore.secret(kSid, false).empty());
  // A second acknowledgement is ignored once one was accepted.
  EXPECT_EQ(machine.receive(ack())->kind, Case::ignored);
}

TEST_F(SessionNegotiationMachineFixture, IgnoresWhatIsNotThisRequestsAnswer) {
  // IDs must be JSON integers here, so "77" does not match 77 even though strictInteger() would
  // read it. The value 4294967296 is one more than 32 bits can hold and must not be narrowed
  // before it is compared.
  const std::vector<std::pair<const char*, std::function<void(Object&)>>> rows{
      {"sid as string", [](Object& f) { f["sessionId"] = "77"; }},
      {"other sid", [](Object& f) { f["sessionId"] = 78; }},
      {"sid too large", [](Object& f) { f["sessionId"] = std::int64_t{4'294'967'296}; }},
      {"src as string", [](Object& f) { f["srcUniqueId"] = "444555666"; }},
      {"other src", [](Object& f) { f["srcUniqueId"] = 444555667; }},
      {"dest as string", [](Object& f) { f["destUniqueId"] = "111222333"; }},
      {"other dest", [](Object& f) { f["destUniqueId"] = 111222334; }},
      {"no kind", [](Object& f) { f.erase("kind"); }},
      {"other kind", [](Object& f) { f["kind"] = "session.route"; }},
  };
  for (const auto& [name, edit] : rows) {
    auto machine = start();
    // Built by hand without the host's encrypted answer. A matching message like this would fail
    // with encryptionFailed, so an ignored result shows that the addressing is checked before the
    // encryption.
    Object fields = header("session.init.ack");
    fields["host_endpoint"] = Object{{"port", 4000}, {"inside_ip", "10.0.0.1"}};
    edit(fields);
    auto result = machine.receive(message(fields));
    ASSERT_TRUE(result.has_value()) << name;
    EXPECT_EQ(result->kind, Case::ignored) << name;
    // A stray message leaves the negotiation open instead of ending it, so the real answer can
    // still arrive.
    EXPECT_FALSE(machine.active()) << name;
  }
  auto machine = start();
  EXPECT_EQ(machine.receive(GatewayEvent{"error", JSONValue("x")})->kind, Case::ignored);
}

TEST_F(SessionNegotiationMachineFixture, AcceptsWithoutDestinationAndFromJSONText) {
  auto machine = start();
  GatewayEvent event = ack();
  // A missing destination is accepted, whereas a wrong one makes the message ignored.
  event.data.asObject()->erase("destUniqueId");  // after the host's answer, which names the viewer
  event.data = JSONValue(*event.data.serialize());
  auto result = machine.receive(event);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, Case::accepted);
}

TEST_F(SessionNegotiationMachineFixture, BrokenAcknowledgementsThrowTheirError) {
  struct Row {
    const char* name;
    SessionRouteMode mode;
    std::function<void(Object&)> edit;
    SessionNegotiationError error;
  };
  // The explicit return type matters: without it the lambda would return a copy, and the edits
  // would not reach the acknowledgement.
  auto endpoint = [](Object& f) -> Object& { return *f["host_endpoint"].asObject(); };
  auto cands = [](int n) { return candidateList(n); };
  // Each row breaks an otherwise valid acknowledgement and names the error expected for it. A room
  // is an error on a direct route and required on a relay route, while candidates are required for
  // tcpPunch.
  const std::vector<Row> rows{
      {"no endpoint", SessionRouteMode::direct, [](Object& f) { f.erase("host_endpoint"); },
       SessionNegotiationError::malformedAck},
      {"bad ticket first", SessionRouteMode::direct,
       [](Object& f) {
         // Two things are wrong at once, a missing endpoint and a bad ticket. The expected error
         // shows that the ticket is judged first.
         f.erase("host_endpoint");
         f["tcp_auth"] = Object{{"version", 2}};
       },
       SessionNegotiationError::invalidAuthentication},
      {"port 0", SessionRouteMode::direct, [&](Object& f) { endpoint(f)["port"] = 0; }, SessionNegotiationError::malformedAck},
      {"port text", SessionRouteMode::direct, [&](Object& f) { endpoint(f)["port"] = "4000"; },
       SessionNegotiationError::malformedAck},
      {"no address", SessionRouteMode::direct,
       [&](Object& f) {
         // A public address that is a number counts as absent, so with the inside address erased
         // there is nothing to dial.
         endpoint(f).erase("inside_ip");
         endpoint(f)["public_ip"] = 5;
       },
       SessionNegotiationError::malformedAck},
      {"room on D", SessionRouteMode::direct, [](Object& f) { f["relayRoomId"] = "room"; },
       SessionNegotiationError::routeMismatch},
      {"R without room", SessionRouteMode::relay, [](Object&) {}, SessionNegotiationError::routeMismatch},
      {"R with empty room", SessionRouteMode::relay, [](Object& f) { f["relayRoomId"] = ""; },
       SessionNegotiationError::routeMismatch},
      {"DP without candidates", SessionRouteMode::tcpPunch, [](Object&) {}, SessionNegotiationError::malformedAck},
      {"DP 0 candidates", SessionRouteMode::tcpPunch, [&](Object& f) { endpoint(f)["host_tcp_cands"] = cands(0); },
       SessionNegotiationError::malformedAck},
      {"DP 65 candidates", SessionRouteMode::tcpPunch, [&](Object& f) { endpoint(f)["host_tcp_cands"] = cands(65); },
       SessionNegotiationError::malformedAck},
      {"DP bad candidate", SessionRouteMode::tcpPunch,
       [&](Object& f) {
         // Two good candidates don't save the list: 300 is out of range for an IPv4 part, and one
         // bad entry refuses the whole acknowledgement instead of being skipped.
         auto list = cands(2);
         list.push_back(candidate("10.0.0.300", 1));
         endpoint(f)["host_tcp_cands"] = list;
       },
       SessionNegotiationError::malformedAck},
  };
  for (const Row& row : rows) {
    auto machine = start(row.mode);
    auto result = machine.receive(ack(row.edit));
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
    // An error leaves both flags false, unlike a refusal from the host, which sets finished().
    EXPECT_FALSE(machine.active()) << row.name;
    EXPECT_FALSE(machine.finished()) << row.name;
  }
}

TEST_F(SessionNegotiationMachineFixture, AnAnswerOfAnotherPasswordFailsEncryption) {
  // The steps of start() are written out because the host has to receive different fields from
  // those the viewer offered.
  SessionInitRequest made = request(SessionRouteMode::direct, "pw");
  Object fields = *made.event().data.asObject();
  ASSERT_TRUE(viewerStore.offer(fields, kViewer).has_value());
  // Changes a copy, so the viewer's own offer stays as it was and the two sides work from
  // different proofs.
  Object tampered = fields;
  (*tampered["e2e"].asObject())["proof"] = "";  // the host answers as for a request without password
  const std::vector<std::string> none;
  // The host must accept the altered request, so that the failure appears on the viewer's side
  // when it checks the answer.
  ASSERT_TRUE(hostStore.accept(tampered, kHost, none).has_value());
  SessionNegotiationMachine machine(made, &viewerStore, &clock);
  auto result = machine.receive(ack());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SessionNegotiationError::encryptionFailed);
  // Without any answer at all it fails the same way.
  auto bare = start();
  Object plain = header("session.init.ack");
  // The endpoint is valid for a direct route, which leaves the absent answer as the reason for the
  // error.
  plain["host_endpoint"] = Object{{"port", 1}, {"inside_ip", "10.0.0.1"}};
  EXPECT_EQ(bare.receive(message(plain)).error(), SessionNegotiationError::encryptionFailed);
}

TEST_F(SessionNegotiationMachineFixture, RouteSpecificAcceptance) {
  {
    auto machine = start(SessionRouteMode::relay);
    auto result = machine.receive(ack([](Object& f) {
      // A relay endpoint may come without any address, which would be malformed on a direct route,
      // because the connection goes through the relay's host and port.
      f["host_endpoint"] = Object{{"port", 9}};
      f["relayRoomId"] = "room-1";
      f["relayIP"] = "198.51.100.4";
      f["relayPort"] = 43443;
    }));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->endpoint->relayRoomID, "room-1");
    EXPECT_EQ(result->endpoint->relayHost, "198.51.100.4");
    EXPECT_EQ(result->endpoint->relayPort, 43443);
  }
  {
    auto machine = start(SessionRouteMode::direct);
    auto result = machine.receive(ack([](Object& f) {
      f["relayRoomId"] = "";
      JSONValue::Array five(5, JSONValue(Object{{"ip", "10.0.0.1"}, {"port", 1}}));
      (*f["host_endpoint"].asObject())["host_tcp_cands"] = five;
      (*f["host_endpoint"].asObject())["android_text_commit"] = "1";
    }));
    ASSERT_TRUE(result.has_value());
    // Outside tcpPunch the candidates are counted but not kept, so the count can be five while the
    // list is empty.
    EXPECT_EQ(result->endpoint->hostCandidateCount, 5);
    EXPECT_TRUE(result->endpoint->hostCandidates.empty());
    // The flag is taken from the number 1 or from true, but not from the text "1".
    EXPECT_FALSE(result->endpoint->textCommitSupported);
    EXPECT_EQ(result->endpoint->relayRoomID, std::nullopt);
  }
  {
    auto machine = start(SessionRouteMode::tcpPunch);
    auto result = machine.receive(ack([](Object& f) {
      // The first two entries are equal. The count covers all three as received, while the list
      // keeps two, in their original order.
      JSONValue::Array list{Object{{"ip", "10.0.0.2"}, {"port", 7}}, Object{{"ip", "10.0.0.2"}, {"port", 7}},
                            Object{{"ip", "198.51.100.1"}, {"port", 8}}};
      (*f["host_endpoint"].asObject())["host_tcp_cands"] = list;
      (*f["host_endpoint"].asObject())["android_text_commit"] = true;
    }));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->endpoint->hostCandidateCount, 3);
    EXPECT_EQ(result->endpoint->hostCandidates,
              (std::vector<TCPPunchCandidate>{{"10.0.0.2", 7}, {"198.51.100.1", 8}}));
    EXPECT_TRUE(result->endpoint->textCommitSupported);
  }
}

TEST_F(SessionNegotiationMachineFixture, RefusalAndEndFollowTheStateTable) {
  {  // end before acknowledgement: ignored; refusal: rejected with its reason; then everything ignored
    auto machine = start();
    // Nothing has been accepted yet, so there is no session to end, and the machine stays open for
    // the refusal that follows.
    EXPECT_EQ(machine.receive(message(header("session.end")))->kind, Case::ignored);
    Object nack = header("session.init.nack");
    nack["reason"] = "busy";
    EXPECT_EQ(*machine.receive(message(nack)), SessionNegotiationResult::rejected("busy"));
    EXPECT_TRUE(machine.finished());
    EXPECT_EQ(machine.receive(ack())->kind, Case::ignored);
  }
  {  // refusal without a text reason
    auto machine = start();
    Object nack = header("session.init.nack");
    // A reason that isn't text is replaced by the fixed word "rejected", so the caller still gets
    // a string.
    nack["reason"] = 3;
    EXPECT_EQ(*machine.receive(message(nack)), SessionNegotiationResult::rejected("rejected"));
  }
  {  // refusal after acceptance
    auto machine = start();
    ASSERT_EQ(machine.receive(ack())->kind, Case::accepted);
    Object nack = header("session.init.nack");
    nack["reason"] = "";
    EXPECT_EQ(*machine.receive(message(nack)), SessionNegotiationResult::rejected(""));
    // The two flags are independent. A refusal after acceptance finishes the machine but leaves it
    // active, so active() alone doesn't tell whether the negotiation is still open.
    EXPECT_TRUE(machine.active());
    EXPECT_TRUE(machine.finished());
  }
  {  // end after acceptance
    auto machine = start();
    ASSERT_EQ(machine.receive(ack())->kind, Case::accepted);
    // This message carries no reason, and the result reports "peer_ended". Unlike a late refusal,
    // an end also clears active().
    EXPECT_EQ(*machine.receive(message(header("session.end"))), SessionNegotiationResult::ended("peer_ended"));
    EXPECT_FALSE(machine.active());
    EXPECT_TRUE(machine.finished());
  }
}

}  // namespace
}  // namespace velmora
