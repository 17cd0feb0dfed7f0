/*
 * Defines when two snapshots count as equal, for the clipboard exchange and for the file client,
 * comparing the engine objects behind them by identity or id.
 */
#include "KeloMacCore/Engine/Facade/KeloFileClipboard.hpp"

namespace velmora {

bool KeloFileClipboardState::operator==(const KeloFileClipboardState& other) const {
  // A missing owner counts as null, so two ownerless states with equal session and sequence match.
  // Phase, offer and error are left out: a change in them shows only with a new sequence.
  auto exchange = [](const KeloFileClipboardState& state) { return state.owner ? state.owner->identity() : nullptr; };
  return exchange(*this) == exchange(other) && sessionID == other.sessionID && sequence == other.sequence;
}

bool KeloFileTransferState::operator==(const KeloFileTransferState& other) const {
  auto selection = [](const KeloFileTransferState& state) {
    return state.downloadedSelection ? std::optional<UUID>(state.downloadedSelection->id()) : std::nullopt;
  };
  // Fields are listed by hand. A new one must be added here, or states differing only in it
  // compare equal.
  return sessionID == other.sessionID && busy == other.busy && committing == other.committing &&
         progress == other.progress && total == other.total && message == other.message &&
         reconnectRequired == other.reconnectRequired && cancelled == other.cancelled &&
         failure == other.failure && batchActive == other.batchActive &&
         clipboardTransfer == other.clipboardTransfer && selection(*this) == selection(other) &&
         path == other.path && entries == other.entries && shortcuts == other.shortcuts &&
         requestMessage == other.requestMessage && uncertainRemotePath == other.uncertainRemotePath &&
         batchCount == other.batchCount && batchCompleted == other.batchCompleted && batchBytes == other.batchBytes &&
         batchCompletedBytes == other.batchCompletedBytes && treeFinalization == other.treeFinalization;
}

}  // namespace velmora
