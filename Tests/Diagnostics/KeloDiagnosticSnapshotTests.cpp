/*
 * Fills a snapshot input, builds the snapshot from it and checks which values survive and how the
 * result is written as JSON. A capture time out of range makes the build fail, while the other
 * unfit values tried here just leave their field empty. Encoding comes last and can fail on its
 * own when the text grows too large. Most tests start from the same minimal input and change the
 * members they are about, so each drop can be traced to one rule.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "KeloMacCore/Diagnostics/KeloDiagnosticSnapshot.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/DiagnosticSnapshotFixtures.hpp"

namespace velmora {
namespace {

using Snapshot = KeloDiagnosticSnapshot;
using Phase = KeloControlDiagnostic::Phase;

// Sets the capture time because a value of 0 is refused. The other members keep their defaults,
// which the empty snapshot test further down spells out in full.
Snapshot::Input minimalInput() {
  Snapshot::Input input;
  input.capturedAtMillis = 1'700'000'000'000;
  return input;
}

// For input that must be accepted: EXPECT_TRUE reports a failure but does not leave the function,
// and the ASSERT forms cannot be used where a value is returned. The capture time test, which
// expects refusals, calls Snapshot::make directly.
Snapshot make(Snapshot::Input input) {
  auto snapshot = Snapshot::make(std::move(input));
  EXPECT_TRUE(snapshot.has_value());
  return *snapshot;
}

// Reads the encoded text back so tests can look up members by key. The fallbacks let a failed
// encoding or parse be reported without dereferencing an empty result.
JSONValue encodedJSON(const Snapshot& snapshot) {
  auto text = snapshot.encoded();
  EXPECT_TRUE(text.has_value());
  auto parsed = JSONValue::parse(text.value_or("null"));
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(JSONValue());
}

TEST(KeloDiagnosticSnapshot, CaptureTimeMustLieInsideTheCalendar) {
  struct Case {
    std::int64_t millis;
    bool accepted;
  };
  // Both ends of the range from 1 to lastMillis are accepted, and the neighbours just outside are
  // refused.
  for (auto [millis, accepted] : std::vector<Case>{{0, false},
                                                    {-1, false},
                                                    {1, true},
                                                    {Snapshot::lastMillis, true},
                                                    {Snapshot::lastMillis + 1, false}}) {
    auto input = minimalInput();
    input.capturedAtMillis = millis;
    auto snapshot = Snapshot::make(input);
    EXPECT_EQ(snapshot.has_value(), accepted) << millis;
    if (!accepted) {
      // The error exists only when there is no value, so it is read for refused rows alone.
      EXPECT_EQ(snapshot.error(), Snapshot::SnapshotError::invalidClock);
    }
  }
}

TEST(KeloDiagnosticSnapshot, VersionTextsFollowTheDigitGroupRule) {
  struct Case {
    std::string text;
    bool kept;
  };
  // A version is one or more groups of digits joined by single dots, at most 32 characters in all.
  // "1..2", ".1" and "1." fail because they contain an empty group, and the 33 ones fail on length
  // although they are all digits.
  for (const auto& [text, kept] : std::vector<Case>{{"1.2.3", true},
                                                    {"7", true},
                                                    {"1.2.3.4.5", true},
                                                    {std::string(32, '1'), true},
                                                    {std::string(33, '1'), false},
                                                    {"1.2.3-beta", false},
                                                    {"v1.2", false},
                                                    {"", false},
                                                    {"1..2", false},
                                                    {".1", false},
                                                    {"1.", false},
                                                    {"1 2", false},
                                                    {"3f2a9c1e0b7d", false}}) {
    EXPECT_EQ(Snapshot::version(text).has_value(), kept) << text;
    auto input = minimalInput();
    input.appVersion = text;
    input.buildNumber = text;
    auto snapshot = make(input);
    // A text that breaks the rule empties the field but does not make the snapshot fail. Both
    // members get the same text, so comparing them with each other on the next line shows that
    // they follow one rule.
    EXPECT_EQ(snapshot.appVersion(), kept ? std::optional<std::string>(text) : std::nullopt);
    EXPECT_EQ(snapshot.buildNumber(), snapshot.appVersion());
  }
  EXPECT_FALSE(Snapshot::version(std::nullopt));
}

TEST(KeloDiagnosticSnapshot, AccessCodeOnlyWhileRegisteredAndWellFormed) {
  struct Case {
    std::string text;
    bool ready;
    std::optional<std::uint32_t> stored;
  };
  // The code is stored as a number when the gateway is ready and the text is exactly nine digits
  // without a leading zero. "012345678" has the right length but is dropped, and spaces between
  // groups are not stripped.
  for (const auto& [text, ready, stored] : std::vector<Case>{{"123456789", true, 123456789u},
                                                             {"123456789", false, std::nullopt},
                                                             {"012345678", true, std::nullopt},
                                                             {"12345678", true, std::nullopt},
                                                             {"1234567890", true, std::nullopt},
                                                             {"12345678a", true, std::nullopt},
                                                             {"123 456 789", true, std::nullopt},
                                                             {"", true, std::nullopt}}) {
    auto input = minimalInput();
    input.gatewayReady = ready;
    input.localCode = text;
    EXPECT_EQ(make(input).localCode(), stored) << text << " ready=" << ready;
  }
}

TEST(KeloDiagnosticSnapshot, ViewerFieldsNeedAVisibleViewerWithASession) {
  struct Case {
    bool visible;
    std::optional<std::uint32_t> session;
    bool kept;
  };
  // A session ID of 0 counts as no session, just like a missing one.
  for (auto [visible, session, kept] : std::vector<Case>{{false, 42u, false},
                                                          {true, 0u, false},
                                                          {true, std::nullopt, false},
                                                          {true, 42u, true}}) {
    auto input = minimalInput();
    input.viewerVisible = visible;
    input.viewerSessionID = session;
    input.requestedRoute = SessionRouteMode::relay;
    // The route and the counters are valid in each row, so a missing one can be caused only by the
    // viewer's visibility or session.
    input.outgoingVideo = Snapshot::VideoCounters::make(1, 2, 3, 1920, 1080);
    auto snapshot = make(input);
    EXPECT_EQ(snapshot.viewerSessionID().has_value(), kept);
    EXPECT_EQ(snapshot.requestedRoute().has_value(), kept);
    EXPECT_EQ(snapshot.outgoingVideo().has_value(), kept);
    auto json = encodedJSON(snapshot);
    // A dropped field must be absent from the JSON, not written as null.
    EXPECT_EQ(json.find("requestedRoute") != nullptr, kept);
    EXPECT_EQ(json.find("outgoingVideo") != nullptr, kept);
  }
}

TEST(KeloDiagnosticSnapshot, OnlyTheNewestTwoHundredRecordsAreKept) {
  for (std::size_t count : {std::size_t{200}, std::size_t{250}}) {
    auto input = minimalInput();
    for (std::size_t i = 0; i < count; ++i) {
      KeloControlDiagnostic record(Phase::relayReceived);
      // IDs count up from 1 in insertion order, so an ID tells which record survived.
      record.sessionID = static_cast<std::uint32_t>(i + 1);
      input.diagnostics.push_back(record);
    }
    auto snapshot = make(input);
    ASSERT_EQ(snapshot.diagnostics().size(), 200u);
    // With 250 records the first 50 go and IDs 51 to 250 remain, since 250 - 199 = 51. With
    // exactly 200 nothing is dropped and the first ID is 1. The order stays oldest first.
    EXPECT_EQ(snapshot.diagnostics().front().sessionID, count - 199);
    EXPECT_EQ(snapshot.diagnostics().back().sessionID, count);
  }
}

TEST(KeloDiagnosticSnapshot, CaptureSizeIsKeptOnlyForWholeSidesInRange) {
  struct Case {
    double width;
    double height;
    bool kept;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Width and height are kept or dropped as a pair: 1080.5 costs the valid 1920 as well. A side
  // must be whole and between 1 and 16384. Infinity and NaN have to be refused before any
  // conversion, because casting them to an integer is undefined in C++.
  for (auto [width, height, kept] : std::vector<Case>{{1920, 1080, true},
                                                       {1920.0, 1080.5, false},
                                                       {16384, 1, true},
                                                       {16385, 1, false},
                                                       {0, 1080, false},
                                                       {inf, 1080, false},
                                                       {std::numeric_limits<double>::quiet_NaN(), 1, false}}) {
    auto counters = Snapshot::VideoCounters::make(1, 2, 3, width, height);
    EXPECT_EQ(counters.captureWidth.has_value(), kept) << width << "x" << height;
    EXPECT_EQ(counters.captureHeight.has_value(), kept);
    // A bad size does not affect the frame counters given along with it.
    EXPECT_EQ(counters.deliveredDecodedFrames, 1u);
  }
}

TEST(KeloDiagnosticSnapshot, IncomingStateMapsToItsPhaseAndFields) {
  // The viewer code has nine digits and the host code eight, so one prompt shows that each code is
  // judged separately.
  KeloIncomingPrompt prompt{UUID(), 7, 123456789, 12345678, SessionRouteMode::relay};
  using Incoming = Snapshot::Incoming;
  auto approval = Incoming::from(KeloIncomingState::awaitingApproval(prompt));
  EXPECT_EQ(approval.phase, Incoming::Phase::awaitingApproval);
  EXPECT_EQ(approval.sessionID, 7u);
  EXPECT_EQ(approval.viewerCode, 123456789u);
  EXPECT_FALSE(approval.hostCode) << "an 8-digit code is left out";
  EXPECT_EQ(approval.route, SessionRouteMode::relay);
  EXPECT_FALSE(approval.inputEnabled);

  // A session ID of 0 is left out here too. The changed prompt is reused by the active states
  // below.
  prompt.sessionID = 0;
  EXPECT_FALSE(Incoming::from(KeloIncomingState::punching(prompt)).sessionID);

  // An active state is reported under the phase of its activity, so there is no separate active
  // phase in these results.
  auto capture = Incoming::from(KeloIncomingState::active(prompt, KeloIncomingActivity::captureStarting()));
  EXPECT_EQ(capture.phase, Incoming::Phase::captureStarting);
  EXPECT_EQ(Incoming::from(KeloIncomingState::active(prompt, KeloIncomingActivity::authenticated())).phase,
            Incoming::Phase::authenticated);

  // A display index outside the display count drops the geometry but keeps the input flags.
  auto outside = Incoming::from(KeloIncomingState::active(
      prompt, KeloIncomingActivity::sending({1920, 1080, 2, 2, true, true})));
  EXPECT_EQ(outside.phase, Incoming::Phase::sending);
  // The index must be below the count: 2 of 2 is outside, 1 of 2 is inside. The size goes too,
  // although 1920 by 1080 is valid in itself.
  EXPECT_FALSE(outside.width || outside.height || outside.displayIndex || outside.displayCount);
  EXPECT_EQ(outside.inputEnabled, true);
  EXPECT_EQ(outside.inputCleanupIncomplete, true);
  auto inside = Incoming::from(KeloIncomingState::active(
      prompt, KeloIncomingActivity::sending({1920, 1080, 1, 2, false, false})));
  EXPECT_EQ(inside.width, 1920);
  EXPECT_EQ(inside.displayIndex, 1);
  EXPECT_EQ(inside.displayCount, 2);

  struct Ended {
    std::optional<KeloIncomingFailure> failure;
    std::optional<KeloControlDiagnostic::Reason> reason;
  };
  using R = KeloControlDiagnostic::Reason;
  // A failure with a matching diagnostic reason maps to it, and the two without one become other.
  // Ending without a failure leaves the field empty, which keeps a normal end apart from an
  // unlisted failure.
  for (auto [failure, reason] : std::vector<Ended>{{std::nullopt, std::nullopt},
                                                    {KeloIncomingFailure::approvalTimeout, R::approval_timeout},
                                                    {KeloIncomingFailure::listenerFailed, R::listener_failed},
                                                    {KeloIncomingFailure::encryptionRequired, R::other},
                                                    {KeloIncomingFailure::connectionLost, R::other}}) {
    auto ended = Incoming::from(KeloIncomingState::ended(failure));
    EXPECT_EQ(ended.phase, Incoming::Phase::ended);
    EXPECT_EQ(ended.failure, reason);
    // An ended state is built from the failure alone, without a prompt, so there is no session to
    // report.
    EXPECT_FALSE(ended.sessionID);
  }
  EXPECT_EQ(Incoming::from(KeloIncomingState::idle()), Incoming{});
}

TEST(KeloDiagnosticSnapshot, EmptySnapshotWritesEveryRequiredMemberSorted) {
  auto text = make(minimalInput()).encoded();
  ASSERT_TRUE(text);
  // Compares the whole text, so a new required member, a changed default or a different layout
  // shows up here. Required booleans are written even when false, unlike optional fields, which
  // are left out. Keys are sorted at both levels, an empty array stays on one line and no newline
  // follows the last brace.
  EXPECT_EQ(*text,
            "{\n"
            "  \"capturedAtMillis\": 1700000000000,\n"
            "  \"diagnostics\": [],\n"
            "  \"gatewayReady\": false,\n"
            "  \"hasLocalError\": false,\n"
            "  \"identityLoading\": false,\n"
            "  \"identityRequestCancelled\": false,\n"
            "  \"incoming\": {\n"
            "    \"phase\": \"idle\"\n"
            "  },\n"
            "  \"lifecycleSuspended\": false,\n"
            "  \"physicalDisplayOrLatencyVerified\": false,\n"
            "  \"platform\": \"macOS\",\n"
            "  \"schema\": \"velmora.apple.diagnostic-snapshot.v1\",\n"
            "  \"viewerVisible\": false\n"
            "}");
}

TEST(KeloDiagnosticSnapshot, PlatformIsWrittenAsItsName) {
  struct Case {
    Snapshot::Platform platform;
    const char* text;
  };
  for (auto [platform, text] : std::vector<Case>{{Snapshot::Platform::Linux, "Linux"},
                                                  {Snapshot::Platform::macOS, "macOS"},
                                                  {Snapshot::Platform::iOS, "iOS"}}) {
    auto input = minimalInput();
    input.platform = platform;
    auto json = encodedJSON(make(input));
    // Must stop the test when the member is missing, because the next line dereferences it.
    ASSERT_NE(json.findString("platform"), nullptr);
    EXPECT_EQ(*json.findString("platform"), text);
  }
}

TEST(KeloDiagnosticSnapshot, RecordsAreWrittenWithTheirLineMembers) {
  auto input = minimalInput();
  KeloControlDiagnostic record(Phase::relayReceived);
  record.kind = KeloControlDiagnostic::Kind::initAck;
  record.sessionID = 7;
  record.sourceCode = 123456789;
  // The largest unsigned 64-bit value does not fit a signed integer or a double, so it shows that
  // the digits are written exactly.
  record.heartbeatResponseUptimeMillis = std::numeric_limits<std::uint64_t>::max();
  input.diagnostics = {record};
  auto text = make(input).encoded();
  ASSERT_TRUE(text);
  // Searches the raw text instead of parsing it, so indentation and digits are checked as written.
  // The record sits four spaces deep inside the array, and its closing brace has no comma because
  // it is the last element.
  EXPECT_NE(text->find("    {\n"
                       "      \"heartbeatResponseUptimeMillis\": 18446744073709551615,\n"
                       "      \"kind\": \"session.init.ack\",\n"
                       "      \"phase\": \"relayReceived\",\n"
                       "      \"sessionID\": 7,\n"
                       "      \"sourceCode\": 123456789\n"
                       "    }\n"),
            std::string::npos)
      << *text;
}

TEST(KeloDiagnosticSnapshot, FullestSnapshotFitsTheLimitOnlyWithNarrowIndentation) {
  auto snapshot = make(testing::widestSnapshotInput());
  // These two checks guard the size test: if the fixture's records or fields were dropped, a
  // smaller document would fit and prove nothing.
  ASSERT_EQ(snapshot.diagnostics().size(), Snapshot::eventLimit);
  ASSERT_TRUE(snapshot.localCode() && snapshot.outgoingVideo() && snapshot.incoming().width);
  auto text = snapshot.encoded();
  ASSERT_TRUE(text) << "the fullest document must be exportable";
  EXPECT_LE(text->size(), Snapshot::byteLimit);
  auto json = JSONValue::parse(*text);
  ASSERT_TRUE(json);
  ASSERT_TRUE(json->findArray("diagnostics"));
  EXPECT_EQ(json->findArray("diagnostics")->size(), 200u);

  // Four spaces of indentation instead of the default two push the same snapshot over byteLimit,
  // and encoded reports that instead of cutting the text. Together with the check above, this
  // places the limit between the two sizes, so a wider record or a new field can upset either half
  // of the test.
  auto wide = snapshot.encoded(4);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), Snapshot::SnapshotError::tooLarge);
}

}  // namespace
}  // namespace velmora
