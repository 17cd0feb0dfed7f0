#pragma once

#include <QPointer>
#include <QWidget>

namespace velmora {

class FileFinalizationHistory;

// The read-only record of recent transfer attempts whose final step was never confirmed, for the
// user to check by hand; it shows nothing while the history is empty. Dismissing an item changes
// nothing on either device. Main thread only.
class FileFinalizationNotice final : public QWidget {
  Q_OBJECT
 public:
  explicit FileFinalizationNotice(FileFinalizationHistory& history, QWidget* parent = nullptr);

 private:
  void rebuild();

  QPointer<FileFinalizationHistory> history_;
  QWidget* rows_ = nullptr;
  QWidget* olderDiscarded_ = nullptr;
};

}  // namespace velmora
