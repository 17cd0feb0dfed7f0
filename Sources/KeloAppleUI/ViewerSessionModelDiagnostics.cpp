// Control records on the main thread: the healthy-heartbeat reset of the reconnect backoff and the
// route the engine actually asked for, before the record joins the recent ones; and what the
// support snapshot reads from the rest of the application.
#include <limits>

#include "KeloAppleUI/ControlDiagnosticsModel.hpp"
#include "KeloAppleUI/IncomingRequestModel.hpp"
#include "KeloAppleUI/OutgoingViewerModel.hpp"
#include "KeloAppleUI/ViewerSessionModel.hpp"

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
  viewer_->observe(record);
  diagnostics_->record(record);
}

KeloDiagnosticSnapshot::Input ViewerSessionModel::diagnosticFacts() const {
  KeloDiagnosticSnapshot::Input input;
  input.gatewayReady = gatewayReady_;
  input.localCode = accessCode_.toStdString();
  input.identityLoading = identityLoading_;
  input.identityRequestCancelled = identityRequestCancelled_;
  input.lifecycleSuspended = lifecycleSuspended_;
  input.hasLocalError = !error_.isEmpty();
  const auto& viewer = viewer_->state();
  input.viewerVisible = viewer.visible;
  input.viewerSessionID = viewer_->sessionID();
  input.requestedRoute = viewer.requestedRoute;
  // The frame counters join once the model counts presented frames.
  input.outgoingVideo = KeloDiagnosticSnapshot::VideoCounters::make(0, 0, 0, viewer.captureSize.width(),
                                                                    viewer.captureSize.height());
  input.incoming = KeloDiagnosticSnapshot::Incoming::from(incoming_->state().request);
  return input;
}

}  // namespace velmora
