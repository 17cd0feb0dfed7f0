#pragma once

#include <QObject>

#include <cstdint>
#include <optional>
#include <vector>

#include "KeloMacCore/Engine/Facade/KeloFileRecords.hpp"

namespace velmora {

struct FileFinalizationNoticeItem {
  PSCFileTreeFinalization attempt;
  SavedDeviceAddress address;
  bool operator==(const FileFinalizationNoticeItem&) const = default;
};

// The last transfer attempts whose final step was never confirmed, for the user to check by
// hand. Read-only and in memory: nothing is retried, moved or deleted, and dismissing an item
// changes nothing on either device. Main thread only.
class FileFinalizationHistory final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool olderDiscarded READ olderDiscarded NOTIFY olderDiscardedChanged)
 public:
  static constexpr std::size_t limit = 8;

  explicit FileFinalizationHistory(QObject* parent = nullptr) : QObject(parent) {}

  // Oldest first.
  const std::vector<FileFinalizationNoticeItem>& items() const { return items_; }
  bool olderDiscarded() const { return olderDiscarded_; }

  // Lists an unconfirmed record of `sessionID` once; a listed attempt is never updated.
  void observe(const PSCFileTreeFinalization& record, const SavedDeviceAddress& address, std::uint32_t sessionID);
  void dismiss(const UUID& id);

 Q_SIGNALS:
  void itemsChanged();
  void olderDiscardedChanged();

 private:
  std::vector<FileFinalizationNoticeItem> items_;
  bool olderDiscarded_ = false;
  std::optional<UUID> lastSeen_;
};

}  // namespace velmora
