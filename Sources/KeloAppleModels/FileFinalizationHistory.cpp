/*
 * Takes finalization records as they are published and keeps the unconfirmed ones of one session
 * in a short list, signalling observers when it changes. Calls run one at a time on the main
 * thread, so items_ and the two markers need no lock.
 */
#include "KeloAppleModels/FileFinalizationHistory.hpp"

#include <algorithm>

namespace velmora {

void FileFinalizationHistory::observe(const PSCFileTreeFinalization& record, const SavedDeviceAddress& address,
                                      std::uint32_t sessionID) {
  if (record.sessionID != sessionID || !record.isUnconfirmed()) return;
  // The same record arrives with every publication of a state; the first one counts.
  if (lastSeen_ == record.id) return;
  // Kept apart from items_, so a dismissed record that is published again right away stays
  // dismissed.
  lastSeen_ = record.id;
  if (std::any_of(items_.begin(), items_.end(), [&](const auto& item) { return item.attempt.id == record.id; }))
    return;
  items_.push_back(FileFinalizationNoticeItem{record, address});
  bool discarded = false;
  if (items_.size() > limit) {
    // With nine items and a limit of 8, this erases the single oldest.
    items_.erase(items_.begin(), items_.end() - static_cast<std::ptrdiff_t>(limit));
    discarded = !olderDiscarded_;
    olderDiscarded_ = true;
  }
  Q_EMIT itemsChanged();
  if (discarded) Q_EMIT olderDiscardedChanged();
}

void FileFinalizationHistory::dismiss(const UUID& id) {
  const auto removed = std::erase_if(items_, [&](const auto& item) { return item.attempt.id == id; });
  if (removed > 0) Q_EMIT itemsChanged();
}

}  // namespace velmora
