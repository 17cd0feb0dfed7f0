/*
 * Keeps a bounded history of engine records, each as a value and as its JSON line, and builds a
 * support document from it on demand. record() trims both lists to the same limit, so they stay in
 * step index by index. snapshot() starts from the injected facts and overwrites the fields filled
 * in here.
 */
#include "KeloAppleModels/ControlDiagnosticsModel.hpp"

#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/BuildStamp.hpp"

namespace velmora {

namespace {

template <class T>
void keepNewest(T& list, std::size_t limit) {
  while (static_cast<std::size_t>(list.size()) > limit) list.pop_front();
}

}  // namespace

ControlDiagnosticsModel::ControlDiagnosticsModel(Facts facts, QObject* parent)
    : QObject(parent), facts_(std::move(facts)) {}

void ControlDiagnosticsModel::record(const KeloControlDiagnostic& record) {
  state_.records.push_back(record);
  keepNewest(state_.records, limit);
  state_.lines.push_back(QString::fromStdString(record.jsonLine()));
  keepNewest(state_.lines, limit);
  emit changed();
}

std::expected<KeloDiagnosticSnapshot, KeloDiagnosticSnapshot::SnapshotError> ControlDiagnosticsModel::snapshot(
    std::chrono::system_clock::time_point at) const {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Whole milliseconds are tested, so a time under 1 ms after the epoch truncates to 0 and is
  // refused before the facts are gathered.
  if (millis < 1 || millis > KeloDiagnosticSnapshot::lastMillis) {
    return std::unexpected(KeloDiagnosticSnapshot::SnapshotError::invalidClock);
  }
  auto input = facts_ ? facts_() : KeloDiagnosticSnapshot::Input{};
  input.platform = KeloDiagnosticSnapshot::Platform::Linux;
  input.capturedAtMillis = millis;
  input.appVersion = std::string(buildinfo::kShortVersion);
  input.buildNumber = std::string(buildinfo::kBuildNumber);
  input.diagnostics.assign(state_.records.begin(), state_.records.end());
  return KeloDiagnosticSnapshot::make(std::move(input));
}

}  // namespace velmora
