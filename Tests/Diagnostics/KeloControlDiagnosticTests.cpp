/*
 * Checks how gateway relay events become diagnostic records, how those records are written as one
 * line of JSON and read back, and how that line reaches the log. Relay tests wrap a JSON body in
 * an event, hand it to the relay reader with a phase and look at the optional fields of the
 * result. The two readers differ in strictness: the relay reader drops a bad field and keeps the
 * record, while fromJSON refuses the whole record.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Diagnostics/KeloControlDiagnostic.hpp"
#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "Support/LogCapture.hpp"

namespace velmora {
namespace {

using Diagnostic = KeloControlDiagnostic;
using Phase = Diagnostic::Phase;

GatewayEvent relayOf(JSONValue data) { return GatewayEvent{"relay", std::move(data)}; }

JSONValue body(JSONValue::Object members) { return JSONValue(std::move(members)); }

TEST(KeloControlDiagnostic, RelayReadsOnlyRelayEvents) {
  EXPECT_FALSE(Diagnostic::relay({"ping", body({})}, Phase::relayReceived));
  // The event name decides before the body is looked at: this body holds a valid kind and is still
  // refused. The next line shows that the name match is case-sensitive.
  EXPECT_FALSE(Diagnostic::relay({"uniqueId", body({{"kind", "session.init"}})}, Phase::relayReceived));
  EXPECT_FALSE(Diagnostic::relay({"Relay", body({})}, Phase::relayReceived));

  // Bodies it cannot read still give the phase alone.
  for (const JSONValue& data : {JSONValue(JSONValue::Array{}), JSONValue(7), JSONValue("not json"),
                                JSONValue("[1,2]"), JSONValue(nullptr)}) {
    // The text "[1,2]" is valid JSON but not an object, so parsing alone does not make a body
    // readable.
    auto record = Diagnostic::relay(relayOf(data), Phase::relayQueued);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Diagnostic(Phase::relayQueued));
  }
}

TEST(KeloControlDiagnostic, RelayKeepsOnlyValidFields) {
  struct Case {
    const char* key;
    JSONValue value;
    bool kept;
  };
  // Session IDs run from 1 to 4294967295, the largest 32-bit value, and device codes from
  // 100000000 to 999999999, so they have exactly nine digits. The rows sit on both sides of these
  // bounds. 7.0 is refused although it is whole, because the number must be held as an integer,
  // and the text "7" is not converted.
  const Case cases[] = {
      {"sessionId", 1, true},           {"sessionId", 4294967295LL, true}, {"sessionId", 0, false},
      {"sessionId", -5, false},         {"sessionId", 4294967296LL, false}, {"sessionId", 7.5, false},
      {"sessionId", "7", false},        {"sessionId", 7.0, false},          {"srcUniqueId", 100000000, true},
      {"srcUniqueId", 999999999, true}, {"srcUniqueId", 12345678, false},   {"srcUniqueId", 1000000000, false},
      {"destUniqueId", 123456789, true}, {"destUniqueId", 99999999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + *c.value.serialize());
    auto record = Diagnostic::relay(relayOf(body({{c.key, c.value}})), Phase::relayReceived);
    ASSERT_TRUE(record);
    // Any key other than the first two falls through to destinationCode, so a row with a new key
    // needs its own branch here.
    std::optional<std::uint32_t> field = std::string_view(c.key) == "sessionId"     ? record->sessionID
                                         : std::string_view(c.key) == "srcUniqueId" ? record->sourceCode
                                                                                    : record->destinationCode;
    EXPECT_EQ(field.has_value(), c.kept);
    if (c.kept) {
      // The integer is dereferenced for kept rows alone, where the value exists and fits in 32
      // bits.
      EXPECT_EQ(*field, static_cast<std::uint32_t>(*c.value.asInteger()));
    }
  }
}

TEST(KeloControlDiagnostic, RelayKindsAndReasons) {
  // The dereference relies on an event named relay giving a record whatever its body holds.
  auto read = [](JSONValue::Object members) { return *Diagnostic::relay(relayOf(body(std::move(members))), Phase::relayReceived); };
  EXPECT_EQ(read({{"kind", "session.init.ack"}}).kind, Diagnostic::Kind::initAck);
  EXPECT_EQ(read({{"kind", "session.tcp_candidates_ack"}}).kind, Diagnostic::Kind::candidatesAck);
  // An unknown text becomes other, while a missing or non-text kind leaves the field empty, so a
  // reader can tell a new kind from no kind. Reasons follow the same rule below.
  EXPECT_EQ(read({{"kind", "session.route"}}).kind, Diagnostic::Kind::other);
  EXPECT_FALSE(read({{"kind", 3}}).kind);
  EXPECT_FALSE(read({}).kind);
  EXPECT_EQ(read({{"reason", "busy"}}).reason, Diagnostic::Reason::busy);
  EXPECT_EQ(read({{"reason", "connection_lost"}}).reason, Diagnostic::Reason::other);
  EXPECT_FALSE(read({{"reason", true}}).reason);
}

TEST(KeloControlDiagnostic, RelayReadsABodyGivenAsText) {
  JSONValue::Object members{{"kind", "session.end"}, {"sessionId", 42}, {"srcUniqueId", 123456789},
                            {"destUniqueId", 987654321}, {"reason", "rejected"}, {"pskHex", "00"}};
  auto asObject = Diagnostic::relay(relayOf(body(members)), Phase::relayReceived);
  auto text = *body(members).serialize();
  auto asText = Diagnostic::relay(relayOf(text), Phase::relayReceived);
  ASSERT_TRUE(asObject && asText);
  EXPECT_EQ(*asObject, *asText);
  EXPECT_EQ(asObject->sessionID, 42u);
  EXPECT_EQ(asObject->reason, Diagnostic::Reason::rejected);

  // The same object padded with spaces past 1 MiB is not read.
  std::string padded = text;
  // The result is 1048577 bytes, one more than 1 MiB. The spaces go in after the opening brace, so
  // the text stays valid JSON, and the parse check below shows that length is what stops it from
  // being read.
  padded.insert(1, std::string(1'048'577 - text.size(), ' '));
  ASSERT_TRUE(JSONValue::parse(padded));
  EXPECT_EQ(*Diagnostic::relay(relayOf(padded), Phase::relayReceived), Diagnostic(Phase::relayReceived));
}

TEST(KeloControlDiagnostic, JsonLineSortsKeysAndLeavesOutAbsentFields) {
  EXPECT_EQ(Diagnostic(Phase::gatewayReady).jsonLine(), R"({"phase":"gatewayReady"})");

  Diagnostic relay(Phase::relayReceived);
  relay.kind = Diagnostic::Kind::initAck;
  relay.sessionID = 7;
  relay.sourceCode = 123456789;
  // The line uses the record's own member names, such as sessionID and sourceCode, not the
  // sessionId and srcUniqueId of a relay body. The kind is written as its wire text.
  EXPECT_EQ(relay.jsonLine(), R"({"kind":"session.init.ack","phase":"relayReceived","sessionID":7,"sourceCode":123456789})");

  Diagnostic full(Phase::gatewayHeartbeatTiming);
  full.kind = Diagnostic::Kind::other;
  full.sessionID = 1;
  full.sourceCode = 100000000;
  full.destinationCode = 999999999;
  full.localCode = 555555555;
  full.route = SessionRouteMode::tcpPunch;
  full.reason = Diagnostic::Reason::local_scheduler_gap;
  full.errorCode = -61;
  full.heartbeatTickGapMillis = 4294967295u;
  // Zero and false are values, not absences, so they must appear in the line.
  full.heartbeatReferenceAgeMillis = 0;
  full.heartbeatOutstanding = true;
  full.heartbeatHasAcceptedPong = false;
  // This is 2^53 + 1, which a double cannot hold; a writer that went through double would print a
  // different last digit.
  full.heartbeatResponseUptimeMillis = 9007199254740993ull;
  EXPECT_EQ(full.jsonLine(),
            R"({"destinationCode":999999999,"errorCode":-61,"heartbeatHasAcceptedPong":false,)"
            R"("heartbeatOutstanding":true,"heartbeatReferenceAgeMillis":0,)"
            R"("heartbeatResponseUptimeMillis":9007199254740993,"heartbeatTickGapMillis":4294967295,)"
            R"("kind":"other","localCode":555555555,"phase":"gatewayHeartbeatTiming",)"
            R"("reason":"local_scheduler_gap","route":"DP","sessionID":1,"sourceCode":100000000})");

  // The keyed form writes the same text and reads back the same record.
  EXPECT_EQ(*full.toJSON().serialize(), full.jsonLine());
  auto decoded = Diagnostic::fromJSON(full.toJSON());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, full);
}

TEST(KeloControlDiagnostic, DecodingRefusesWhatItCannotRepresent) {
  // The parse result is dereferenced, so each text below must be valid JSON and the refusal must
  // come from fromJSON.
  auto decode = [](const char* text) { return Diagnostic::fromJSON(*JSONValue::parse(text)); };
  EXPECT_TRUE(decode(R"({"phase":"mediaFailed","unknown":1})"));
  // An unknown kind or reason is refused here, where the relay reader would turn it into other.
  // The numeric rows lie just outside their types: 4294967296 for an unsigned and 2147483648 for a
  // signed 32-bit field. A 1 does not count as a boolean.
  for (const char* text : {R"({})", R"({"phase":"GatewayReady"})", R"({"phase":"gatewayReady","kind":"x"})",
                           R"({"phase":"gatewayReady","reason":"Busy"})", R"({"phase":"gatewayReady","route":"d"})",
                           R"({"phase":"gatewayReady","sessionID":-1})", R"({"phase":"gatewayReady","sessionID":4294967296})",
                           R"({"phase":"gatewayReady","errorCode":2147483648})", R"({"phase":"gatewayReady","errorCode":"1"})",
                           R"({"phase":"gatewayReady","heartbeatOutstanding":1})", R"([])"}) {
    EXPECT_FALSE(decode(text)) << text;
  }
}

TEST(KeloControlDiagnostic, RawValuesAreExact) {
  EXPECT_EQ(Diagnostic::parseReason("busy"), Diagnostic::Reason::busy);
  EXPECT_FALSE(Diagnostic::parseReason("Busy"));
  EXPECT_FALSE(Diagnostic::parseReason(" busy"));
  // The same text that parseReason refuses becomes other here, so callers choose between strict
  // and lenient reading.
  EXPECT_EQ(Diagnostic::reasonOrOther("Busy"), Diagnostic::Reason::other);
  EXPECT_EQ(Diagnostic::rawValue(Phase::incomingSending), "incomingSending");
  EXPECT_EQ(Diagnostic::parsePhase("ignoredWithoutOutgoingSession"), Phase::ignoredWithoutOutgoingSession);
  EXPECT_EQ(Diagnostic::rawValue(Diagnostic::Reason::local_scheduler_gap), "local_scheduler_gap");
  EXPECT_EQ(Diagnostic::parseKind("session.tcp_candidates"), Diagnostic::Kind::candidates);
  EXPECT_FALSE(Diagnostic::parseKind("initRequest"));
}

TEST(KeloControlLog, WritesTheJsonLineUnderTheControlCategory) {
  LogCapture capture;
  Diagnostic record(Phase::registrationFailed);
  record.reason = Diagnostic::Reason::registration_timeout;
  KeloControlLog::write(record);
  auto records = capture.records();
  // Must stop the test on failure, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "ai.zentiq.velmora.kelo");
  EXPECT_EQ(records[0].category, "control");
  EXPECT_EQ(records[0].message, record.jsonLine());
}

}  // namespace
}  // namespace velmora
