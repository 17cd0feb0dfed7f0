/*
 * Checks how relayDiagnostic turns a gateway event into an optional diagnostic record stamped with
 * the phase the caller passes. Events not named relay give no record; a relay event gives one even
 * when its body is unusable, and fields that fail their type or range check are left empty. The
 * tests build events with relayOf and body, hand them straight to the function and compare the
 * record, so no connection or queue is involved.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"

namespace velmora {
namespace {

using Diagnostic = KeloControlDiagnostic;
using Phase = Diagnostic::Phase;

GatewayEvent relayOf(JSONValue data) { return GatewayEvent{"relay", std::move(data)}; }

JSONValue body(JSONValue::Object members) { return JSONValue(std::move(members)); }

TEST(GatewayRelayDiagnostic, RelayReadsOnlyRelayEvents) {
  EXPECT_FALSE(relayDiagnostic({"ping", body({})}, Phase::relayReceived));
  EXPECT_FALSE(relayDiagnostic({"uniqueId", body({{"kind", "session.init"}})}, Phase::relayReceived));
  // The event name is compared with its case, so a capital R is enough for the event to be
  // ignored.
  EXPECT_FALSE(relayDiagnostic({"Relay", body({})}, Phase::relayReceived));

  // Bodies it cannot read still give the phase alone.
  for (const JSONValue& data : {JSONValue(JSONValue::Array{}), JSONValue(7), JSONValue("not json"),
                                JSONValue("[1,2]"), JSONValue(nullptr)}) {
    auto record = relayDiagnostic(relayOf(data), Phase::relayQueued);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, Diagnostic(Phase::relayQueued));
  }
}

TEST(GatewayRelayDiagnostic, RelayKeepsOnlyValidFields) {
  struct Case {
    const char* key;
    JSONValue value;
    bool kept;
  };
  // A session ID must be an integer from 1 to 4294967295, the top of 32 bits; 7.0 is refused
  // although it is whole, because it is a floating-point value. The two codes must have nine
  // digits, so 99999999 falls just below the range and 1000000000 just above.
  const Case cases[] = {
      {"sessionId", 1, true},           {"sessionId", 4294967295LL, true}, {"sessionId", 0, false},
      {"sessionId", -5, false},         {"sessionId", 4294967296LL, false}, {"sessionId", 7.5, false},
      {"sessionId", "7", false},        {"sessionId", 7.0, false},          {"srcUniqueId", 100000000, true},
      {"srcUniqueId", 999999999, true}, {"srcUniqueId", 12345678, false},   {"srcUniqueId", 1000000000, false},
      {"destUniqueId", 123456789, true}, {"destUniqueId", 99999999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + *c.value.serialize());
    auto record = relayDiagnostic(relayOf(body({{c.key, c.value}})), Phase::relayReceived);
    ASSERT_TRUE(record);
    std::optional<std::uint32_t> field = std::string_view(c.key) == "sessionId"     ? record->sessionID
                                         : std::string_view(c.key) == "srcUniqueId" ? record->sourceCode
                                                                                    : record->destinationCode;
    EXPECT_EQ(field.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(*field, static_cast<std::uint32_t>(*c.value.asInteger()));
    }
  }
}

TEST(GatewayRelayDiagnostic, RelayKindsAndReasons) {
  auto read = [](JSONValue::Object members) { return *relayDiagnostic(relayOf(body(std::move(members))), Phase::relayReceived); };
  EXPECT_EQ(read({{"kind", "session.init.ack"}}).kind, Diagnostic::Kind::initAck);
  EXPECT_EQ(read({{"kind", "session.tcp_candidates_ack"}}).kind, Diagnostic::Kind::candidatesAck);
  // An unknown text becomes other, while a missing value or one that is not text leaves the field
  // empty; reason follows the same rule below.
  EXPECT_EQ(read({{"kind", "session.route"}}).kind, Diagnostic::Kind::other);
  EXPECT_FALSE(read({{"kind", 3}}).kind);
  EXPECT_FALSE(read({}).kind);
  EXPECT_EQ(read({{"reason", "busy"}}).reason, Diagnostic::Reason::busy);
  EXPECT_EQ(read({{"reason", "connection_lost"}}).reason, Diagnostic::Reason::other);
  EXPECT_FALSE(read({{"reason", true}}).reason);
}

TEST(GatewayRelayDiagnostic, RelayReadsABodyGivenAsText) {
  JSONValue::Object members{{"kind", "session.end"}, {"sessionId", 42}, {"srcUniqueId", 123456789},
                            {"destUniqueId", 987654321}, {"reason", "rejected"}, {"pskHex", "00"}};
  auto asObject = relayDiagnostic(relayOf(body(members)), Phase::relayReceived);
  auto text = *body(members).serialize();
  auto asText = relayDiagnostic(relayOf(text), Phase::relayReceived);
  ASSERT_TRUE(asObject && asText);
  EXPECT_EQ(*asObject, *asText);
  EXPECT_EQ(asObject->sessionID, 42u);
  EXPECT_EQ(asObject->reason, Diagnostic::Reason::rejected);

  // The same object padded with spaces past 1 MiB is not read.
  std::string padded = text;
  // The spaces go in after the opening brace, where JSON allows them, and bring the length to
  // 1,048,577 bytes: a text of 120 bytes gets 1,048,457 spaces. The parse check that follows shows
  // the text is still valid, so its size is what loses the fields.
  padded.insert(1, std::string(1'048'577 - text.size(), ' '));
  ASSERT_TRUE(JSONValue::parse(padded));
  EXPECT_EQ(*relayDiagnostic(relayOf(padded), Phase::relayReceived), Diagnostic(Phase::relayReceived));
}

}  // namespace
}  // namespace velmora
