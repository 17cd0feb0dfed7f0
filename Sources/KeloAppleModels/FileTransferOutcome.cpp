/*
 * Remembers how one transfer ended: begin names it, end freezes its message, percentage and
 * counters, and the text functions read that copy. Later states are compared with the frozen
 * counters to tell whether the outcome still applies.
 */
#include "KeloAppleModels/FileTransferOutcome.hpp"

#include <algorithm>

namespace velmora {

namespace {
std::array<std::uint64_t, 4> countersOf(const KeloFileTransferState& state) {
  return {state.progress, state.total, static_cast<std::uint64_t>(state.batchCompleted), state.batchCompletedBytes};
}
}  // namespace

void FileTransferOutcome::begin(const QStringList& names) {
  clear();
  running_ = true;
  // Three names give the first plus "외 2개"; an empty list leaves the subject empty, and resultText
  // then shows the message alone.
  if (names.size() == 1) subject_ = names.front();
  else if (names.size() > 1) subject_ = QStringLiteral("%1 외 %2개").arg(names.front()).arg(names.size() - 1);
}

void FileTransferOutcome::end(const KeloFileTransferState& state, double fraction) {
  // An end without a begin, or a second end, changes nothing.
  if (!running_) return;
  running_ = false;
  message_ = QString::fromStdString(state.message);
  // Truncates: 0.429 gives 42, and 1.3 is clamped to 100.
  percent_ = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100);
  // A state with both a failure and the cancelled flag counts as failed.
  ending_ = state.failure ? Ending::failed : state.cancelled ? Ending::cancelled : Ending::done;
  counters_ = countersOf(state);
}

bool FileTransferOutcome::holds(const KeloFileTransferState& state) const {
  return ending_ != Ending::none && countersOf(state) == counters_;
}

bool FileTransferOutcome::stoppedShort(const KeloFileTransferState& state) const {
  return (ending_ == Ending::cancelled || ending_ == Ending::failed) && holds(state);
}

QString FileTransferOutcome::resultText() const {
  if (ending_ == Ending::none) return {};
  // A failure's message names what went wrong itself; the others say what they were about.
  if (ending_ == Ending::failed || subject_.isEmpty()) return message_;
  return message_ + QStringLiteral(" · ") + subject_;
}

QString FileTransferOutcome::progressText() const {
  switch (ending_) {
    case Ending::cancelled: return QStringLiteral("취소됨 · %1%에서 중지").arg(percent_);
    case Ending::failed: return QStringLiteral("실패");
    default: return {};
  }
}

}  // namespace velmora
