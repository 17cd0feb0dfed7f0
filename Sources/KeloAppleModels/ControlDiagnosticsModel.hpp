#pragma once

#include <QObject>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>

#include "KeloMacCore/Engine/Facade/KeloDiagnostics.hpp"

namespace velmora {

// The newest control records the engine reported, as the settings page lists them, and the support
// document of a moment. Main thread only.
class ControlDiagnosticsModel final : public QObject {
  Q_OBJECT

 public:
  struct State {
    std::deque<KeloControlDiagnostic> records;  // oldest first
    QStringList lines;                          // the records' JSON lines
  };

  static constexpr std::size_t limit = 200;

  // What the rest of the application contributes to the support document: its connection state
  // and the host side's; the time, the version and the records are added here.
  using Facts = std::function<KeloDiagnosticSnapshot::Input()>;

  explicit ControlDiagnosticsModel(Facts facts, QObject* parent = nullptr);

  const State& state() const { return state_; }

  // A record the engine reported (already in the control log); the oldest goes past the limit.
  void record(const KeloControlDiagnostic& record);

  // The support document of `at`; invalidClock for a time outside the snapshot's range.
  std::expected<KeloDiagnosticSnapshot, KeloDiagnosticSnapshot::SnapshotError> snapshot(
      std::chrono::system_clock::time_point at) const;

 signals:
  void changed();

 private:
  const Facts facts_;
  State state_;
};

}  // namespace velmora
