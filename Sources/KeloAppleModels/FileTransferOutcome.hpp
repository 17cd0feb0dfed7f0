#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"

namespace velmora {

// How the last transfer the file browser started ended, in the words its footer shows: the file
// client's closing message with what was moved, or where a cancel stopped it. Kept after the
// client's message moved on to the listings that refresh the panes. A value; main thread only.
class FileTransferOutcome {
 public:
  enum class Ending { none, done, cancelled, failed };

  // A transfer of these items (names as the user sees them) started; the last outcome goes.
  void begin(const QStringList& names);
  // Its work ended with `state`, `fraction` of it moved.
  void end(const KeloFileTransferState& state, double fraction);
  void clear() { *this = {}; }

  bool running() const { return running_; }
  Ending ending() const { return ending_; }
  // The result cell's text; empty while nothing ended.
  QString resultText() const;
  // The progress cell's text for a cancelled or failed transfer; empty otherwise.
  QString progressText() const;
  // It ended and nothing has moved since (the listings that refresh the panes move no bytes): the
  // footer still speaks of it, even while such a listing runs.
  bool holds(const KeloFileTransferState& state) const;
  // It holds, and it was cancelled or failed.
  bool stoppedShort(const KeloFileTransferState& state) const;

  bool operator==(const FileTransferOutcome&) const = default;

 private:
  QString subject_;
  QString message_;
  int percent_ = 0;
  std::array<std::uint64_t, 4> counters_{};  // progress, total and the batch's counts at the end
  bool running_ = false;
  Ending ending_ = Ending::none;
};

}  // namespace velmora
