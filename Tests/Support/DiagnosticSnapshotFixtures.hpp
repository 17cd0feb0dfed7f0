/*
 * Builds diagnostic input whose values are picked for the length of their text, for tests that
 * need a snapshot near its upper size. The three builders nest: widestSnapshotInput() converts the
 * state from widestIncomingState() and fills its event list with copies of widestDiagnostic(). A
 * field added to one of these types needs its longest value here too, or the result is no longer
 * the widest.
 */
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KeloMacCore/Diagnostics/KeloDiagnosticSnapshot.hpp"

namespace velmora::testing {

// A control record with every field present at its widest text.
inline KeloControlDiagnostic widestDiagnostic() {
  KeloControlDiagnostic record(KeloControlDiagnostic::Phase::ignoredWithoutOutgoingSession);
  record.kind = KeloControlDiagnostic::Kind::candidatesAck;
  record.sessionID = std::numeric_limits<std::uint32_t>::max();
  // Nine digits for each of the three codes.
  record.sourceCode = 999'999'999;
  record.destinationCode = 999'999'999;
  record.localCode = 999'999'999;
  record.route = SessionRouteMode::tcpPunch;
  record.reason = KeloControlDiagnostic::Reason::managed_registration_rejected;
  // The minimum is wider than the maximum here: -2147483648 takes 11 characters, 2147483647 only
  // 10.
  record.errorCode = std::numeric_limits<std::int32_t>::min();
  record.heartbeatTickGapMillis = std::numeric_limits<std::uint32_t>::max();
  record.heartbeatReferenceAgeMillis = std::numeric_limits<std::uint32_t>::max();
  // As text, false is one character longer than true.
  record.heartbeatOutstanding = false;
  record.heartbeatHasAcceptedPong = false;
  // Twenty digits, against ten for the 32-bit maximum used above.
  record.heartbeatResponseUptimeMillis = std::numeric_limits<std::uint64_t>::max();
  return record;
}

// The host side's state with the most members at their widest.
inline KeloIncomingState widestIncomingState() {
  KeloIncomingPrompt prompt;
  prompt.sessionID = std::numeric_limits<std::uint32_t>::max();
  prompt.viewerCode = 999'999'999;
  prompt.hostCode = 999'999'999;
  prompt.route = SessionRouteMode::tcpPunch;
  KeloIncomingActivity::Sending sending{16384, 16384, 254, 255, false, false};
  return KeloIncomingState::active(prompt, KeloIncomingActivity::sending(sending));
}

// Every field of the snapshot at the largest size its bounds allow, with more records than it keeps.
inline KeloDiagnosticSnapshot::Input widestSnapshotInput() {
  KeloDiagnosticSnapshot::Input input;
  input.capturedAtMillis = KeloDiagnosticSnapshot::lastMillis;
  input.appVersion = std::string(32, '9');
  input.buildNumber = std::string(32, '9');
  input.gatewayReady = true;
  input.localCode = "999999999";
  input.identityLoading = true;
  input.identityRequestCancelled = true;
  input.lifecycleSuspended = true;
  input.hasLocalError = true;
  input.viewerVisible = true;
  input.viewerSessionID = std::numeric_limits<std::uint32_t>::max();
  input.requestedRoute = SessionRouteMode::tcpPunch;
  // Shared by the three 64-bit counters passed to make(); the last two arguments are set to 16384
  // each.
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  input.outgoingVideo = KeloDiagnosticSnapshot::VideoCounters::make(most, most, most, 16384, 16384);
  input.incoming = KeloDiagnosticSnapshot::Incoming::from(widestIncomingState());
  // Goes 50 over the limit so that trimming happens too. All records are equal, so the kept ones
  // are equally wide whichever are dropped.
  input.diagnostics.assign(KeloDiagnosticSnapshot::eventLimit + 50, widestDiagnostic());
  return input;
}

}  // namespace velmora::testing
