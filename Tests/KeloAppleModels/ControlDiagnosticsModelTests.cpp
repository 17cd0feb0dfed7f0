// The diagnostics model alone: the recent records and the support document built from the facts
// the rest of the application gives.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>

#include "KeloAppleModels/ControlDiagnosticsModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"

namespace velmora {
namespace {

using Phase = KeloControlDiagnostic::Phase;

// One test overfills the record list and reads the state back; the other asks for a snapshot and
// compares it with facts supplied by a callback. Session numbers act as markers that show which
// records survived. The capture time is passed in as milliseconds since the epoch instead of being
// read from a clock, so the expected values stay fixed.
KeloControlDiagnostic numbered(std::uint32_t session) {
  KeloControlDiagnostic record(Phase::relayReceived);
  record.sessionID = session;
  return record;
}

std::chrono::system_clock::time_point at(std::int64_t millis) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

TEST(ControlDiagnosticsModel, KeepsTheNewestRecordsWithTheirLinesAndSaysSoEachTime) {
  testing::modelTestApplication();
  ControlDiagnosticsModel model({});
  QSignalSpy changes(&model, &ControlDiagnosticsModel::changed);
  // Numbering starts at 1 and runs two past the limit, so records 1 and 2 are pushed out and 3
  // becomes the oldest. The signal is still expected for every call, including those that drop a
  // record.
  for (std::uint32_t i = 1; i <= ControlDiagnosticsModel::limit + 2; ++i) model.record(numbered(i));
  EXPECT_EQ(changes.count(), static_cast<int>(ControlDiagnosticsModel::limit + 2));
  const auto& state = model.state();
  ASSERT_EQ(state.records.size(), ControlDiagnosticsModel::limit);
  ASSERT_EQ(static_cast<std::size_t>(state.lines.size()), ControlDiagnosticsModel::limit);
  EXPECT_EQ(state.records.front().sessionID, 3u);
  EXPECT_EQ(state.lines.front(), R"({"phase":"relayReceived","sessionID":3})");
  // Lines and records are parallel lists, so dropping an old record must drop its line too.
  EXPECT_EQ(state.lines.back(), QString::fromStdString(state.records.back().jsonLine()));
}

TEST(ControlDiagnosticsModel, TheSnapshotJoinsTheFactsTheRecordsAndTheMoment) {
  testing::modelTestApplication();
  int asked = 0;
  ControlDiagnosticsModel model([&asked] {
    ++asked;
    KeloDiagnosticSnapshot::Input facts;
    facts.gatewayReady = true;
    facts.localCode = "987654321";
    facts.viewerVisible = true;
    facts.viewerSessionID = 77;
    facts.requestedRoute = SessionRouteMode::relay;
    return facts;
  });
  model.record(numbered(77));

  EXPECT_EQ(model.snapshot(at(0)).error(), KeloDiagnosticSnapshot::SnapshotError::invalidClock);
  EXPECT_EQ(asked, 0) << "nothing is read for a refused moment";

  auto snapshot = model.snapshot(at(1'765'000'000'123));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->capturedAtMillis(), 1'765'000'000'123);
  EXPECT_TRUE(snapshot->gatewayReady());
  // The code goes in as the string "987654321" and comes out as a number.
  EXPECT_EQ(snapshot->localCode(), 987654321u);
  EXPECT_EQ(snapshot->viewerSessionID(), 77u);
  EXPECT_EQ(snapshot->requestedRoute(), SessionRouteMode::relay);
  ASSERT_EQ(snapshot->diagnostics().size(), 1u);
  EXPECT_EQ(snapshot->diagnostics()[0].sessionID, 77u);
  EXPECT_TRUE(snapshot->appVersion().has_value());
}

}  // namespace
}  // namespace velmora
