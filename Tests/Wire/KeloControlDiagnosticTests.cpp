/*
 * Checks how a control diagnostic record becomes JSON text, is read back, and reaches the log. A
 * record is built from a phase, optional fields are filled in, and the text is compared byte for
 * byte, so key order and spelling are part of the contract. The decoding tests then feed
 * hand-written JSON to the reader, and the last test follows a record through the log writer into
 * a capture.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Diagnostics/KeloControlLog.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/KeloControlDiagnostic.hpp"
#include "Support/LogCapture.hpp"

namespace velmora {
namespace {

using Diagnostic = KeloControlDiagnostic;
using Phase = Diagnostic::Phase;

TEST(KeloControlDiagnostic, JsonLineSortsKeysAndLeavesOutAbsentFields) {
  EXPECT_EQ(Diagnostic(Phase::gatewayReady).jsonLine(), R"({"phase":"gatewayReady"})");

  Diagnostic relay(Phase::relayReceived);
  relay.kind = Diagnostic::Kind::initAck;
  relay.sessionID = 7;
  relay.sourceCode = 123456789;
  // The keys come out in alphabetical order, not in the order in which the fields were set, and no
  // key is written for a field left unset.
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
  // The largest unsigned 32-bit value, which would print as -1 if it passed through a signed type.
  full.heartbeatTickGapMillis = 4294967295u;
  full.heartbeatReferenceAgeMillis = 0;
  full.heartbeatOutstanding = true;
  full.heartbeatHasAcceptedPong = false;
  // This is 2^53 + 1, which a double cannot hold, so the exact digits in the text show that the
  // number stays an integer all the way.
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
  // The parse result is dereferenced at once, so each text must be valid JSON; a refusal then
  // comes from fromJSON.
  auto decode = [](const char* text) { return Diagnostic::fromJSON(*JSONValue::parse(text)); };
  EXPECT_TRUE(decode(R"({"phase":"mediaFailed","unknown":1})"));
  // Numbers sit just outside their range: 4294967296 is 2^32 and 2147483648 is 2^31. The reader
  // refuses a bad optional field instead of dropping it, while an unknown key passes.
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
  // Unlike parseReason, this form never comes back empty for an unknown word; it falls back to
  // other.
  EXPECT_EQ(Diagnostic::reasonOrOther("Busy"), Diagnostic::Reason::other);
  EXPECT_EQ(Diagnostic::rawValue(Phase::incomingSending), "incomingSending");
  EXPECT_EQ(Diagnostic::parsePhase("ignoredWithoutOutgoingSession"), Phase::ignoredWithoutOutgoingSession);
  EXPECT_EQ(Diagnostic::rawValue(Diagnostic::Reason::local_scheduler_gap), "local_scheduler_gap");
  // Kinds are spelled as dotted message names, so the text may differ from the enumerator: this
  // one maps to candidates.
  EXPECT_EQ(Diagnostic::parseKind("session.tcp_candidates"), Diagnostic::Kind::candidates);
  EXPECT_FALSE(Diagnostic::parseKind("initRequest"));
}

TEST(KeloControlLog, WritesTheJsonLineUnderTheControlCategory) {
  // The capture has to exist before the write, or the record would not be collected.
  LogCapture capture;
  Diagnostic record(Phase::registrationFailed);
  record.reason = Diagnostic::Reason::registration_timeout;
  KeloControlLog::write(record);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].subsystem, "ai.zentiq.velmora.kelo");
  EXPECT_EQ(records[0].category, "control");
  EXPECT_EQ(records[0].message, record.jsonLine());
}

}  // namespace
}  // namespace velmora
