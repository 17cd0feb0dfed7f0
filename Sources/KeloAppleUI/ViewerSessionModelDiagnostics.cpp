// Control records on the main thread: the healthy-heartbeat reset of the reconnect backoff, the
// route the engine actually asked for, the recent records, and the support snapshot.
#include <algorithm>
#include <limits>

#include "KeloAppleUI/ViewerSessionModel.hpp"
#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/BuildStamp.hpp"

namespace velmora {

namespace {

// The shown access code as a number, when it is one that fits 32 bits.
std::optional<std::uint32_t> codeNumber(const QString& text) {
  if (text.isEmpty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c.unicode() - u'0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Larger uptimes would overflow when turned into nanoseconds.
constexpr std::uint64_t largestResponseMillis = std::numeric_limits<std::uint64_t>::max() / 1'000'000;

template <class T>
void keepNewest(T& list, std::size_t limit) {
  while (static_cast<std::size_t>(list.size()) > limit) list.pop_front();
}

}  // namespace

void ViewerSessionModel::recordDiagnostic(const KeloControlDiagnostic& record) {
  using Phase = KeloControlDiagnostic::Phase;
  if (record.phase == Phase::gatewayHeartbeatAccepted && gatewayReady_ && !lifecycleSuspended_) {
    const auto code = codeNumber(accessCode_);
    const auto received = record.heartbeatResponseUptimeMillis;
    if (code && record.localCode == code && received && *received <= largestResponseMillis) {
      gatewayReconnectPolicy_.healthyResponse(*received * 1'000'000, timers_->uptimeNanos());
    }
  }
  if (record.phase == Phase::viewerRequested && record.route && viewerVisible_ && record.sessionID &&
      activeSessionID_ == record.sessionID && *record.route != requestedRoute_) {
    assign(requestedRoute_, *record.route, &ViewerSessionModel::requestedRouteChanged);
  }

  diagnosticEvents_.push_back(record);
  keepNewest(diagnosticEvents_, diagnosticLimit);
  auto lines = diagnosticLines_;
  lines.push_back(QString::fromStdString(record.jsonLine()));
  keepNewest(lines, diagnosticLimit);
  assign(diagnosticLines_, std::move(lines), &ViewerSessionModel::diagnosticLinesChanged);
}

std::expected<KeloDiagnosticSnapshot, KeloDiagnosticSnapshot::SnapshotError> ViewerSessionModel::diagnosticSnapshot(
    std::chrono::system_clock::time_point at) const {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  if (millis < 1 || millis > KeloDiagnosticSnapshot::lastMillis) {
    return std::unexpected(KeloDiagnosticSnapshot::SnapshotError::invalidClock);
  }
  KeloDiagnosticSnapshot::Input input;
  input.platform = KeloDiagnosticSnapshot::Platform::macOS;
  input.capturedAtMillis = millis;
  input.appVersion = std::string(buildinfo::kShortVersion);
  input.buildNumber = std::string(buildinfo::kBuildStamp);
  input.gatewayReady = gatewayReady_;
  input.localCode = accessCode_.toStdString();
  input.identityLoading = identityLoading_;
  input.identityRequestCancelled = identityRequestCancelled_;
  input.lifecycleSuspended = lifecycleSuspended_;
  input.hasLocalError = !error_.isEmpty();
  input.viewerVisible = viewerVisible_;
  input.viewerSessionID = activeSessionID_;
  input.requestedRoute = requestedRoute_;
  // The frame counters join once the model counts presented frames.
  input.outgoingVideo = KeloDiagnosticSnapshot::VideoCounters::make(0, 0, 0, captureSize_.width(),
                                                                    captureSize_.height());
  input.incoming = KeloDiagnosticSnapshot::Incoming::from(incomingState_);
  input.diagnostics.assign(diagnosticEvents_.begin(), diagnosticEvents_.end());
  return KeloDiagnosticSnapshot::make(std::move(input));
}

}  // namespace velmora
