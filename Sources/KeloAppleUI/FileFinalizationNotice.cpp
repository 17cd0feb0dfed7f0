/*
 * Lists file transfers from the history as a notice, one block per item, with a button that
 * dismisses it. The frame around the blocks is built once; rebuild throws away all blocks and
 * makes them again whenever the items or the flag for discarded older entries change. A dismiss
 * click only tells the history, and the block goes when the history signals the change.
 */
#include "KeloAppleUI/FileFinalizationNotice.hpp"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleModels/FileFinalizationHistory.hpp"
#include "KeloAppleModels/FileFinalizationNoticeText.hpp"
#include "KeloAppleUI/WinStyle.hpp"

namespace velmora {

namespace {

constexpr QColor kOrange{251, 146, 60};

// Passes the length along, since a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QLabel* line(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QFont mono(int pixels, bool bold = false) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

}  // namespace

FileFinalizationNotice::FileFinalizationNotice(FileFinalizationHistory& history, QWidget* parent)
    : QWidget(parent), history_(&history) {
  setObjectName(QStringLiteral("file-finalization-notice"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 8, 8, 8);
  column->setSpacing(8);
  column->addWidget(line(q(FileFinalizationNoticeText::title), Win::font(15, QFont::DemiBold), kOrange, this));
  column->addWidget(line(q(FileFinalizationNoticeText::explanation), Win::font(11), Win::ink, this));
  rows_ = new QWidget(this);
  auto* rows = new QVBoxLayout(rows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(8);
  column->addWidget(rows_);
  column->addWidget(line(q(FileFinalizationNoticeText::footer), Win::font(10), Win::muted, this));
  olderDiscarded_ = line(q(FileFinalizationNoticeText::olderDiscarded), Win::font(10), Win::muted, this);
  column->addWidget(olderDiscarded_);
  connect(&history, &FileFinalizationHistory::itemsChanged, this, &FileFinalizationNotice::rebuild);
  connect(&history, &FileFinalizationHistory::olderDiscardedChanged, this, &FileFinalizationNotice::rebuild);
  rebuild();
}

void FileFinalizationNotice::rebuild() {
  if (!history_) return;
  // Later: the row of a pressed "dismiss" goes while its button is still handling the press.
  for (auto* child : rows_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // Deletion waits for the event loop, so the old block is hidden and taken out of the layout
    // now; otherwise it would show beside its replacement until then.
    child->hide();
    rows_->layout()->removeWidget(child);
    child->deleteLater();
  }
  const auto& items = history_->items();
  // With no items the whole notice disappears, including the line about discarded older entries,
  // whatever its own flag says.
  setVisible(!items.empty());
  olderDiscarded_->setVisible(history_->olderDiscarded());
  for (const auto& item : items) {
    auto* row = new QWidget(rows_);
    auto* stack = new QVBoxLayout(row);
    stack->setContentsMargins(6, 6, 6, 6);
    stack->setSpacing(3);
    const auto& record = item.attempt;
    stack->addWidget(line(QString::fromStdString(FileFinalizationNoticeText::peer(item)), mono(11), Win::ink, row));
    stack->addWidget(line(q(FileFinalizationNoticeText::location(record.location)), mono(11, true), Win::ink, row));
    if (record.status == PSCFileTreeFinalization::Status::incomplete) {
      stack->addWidget(line(q(FileFinalizationNoticeText::notStarted), mono(11), Win::ink, row));
    }
    // Both paths are selectable by mouse and keyboard, so they can be copied out of the notice.
    for (const auto& path : {FileFinalizationNoticeText::stagePath(record), FileFinalizationNoticeText::finalPath(record)}) {
      auto* selectable = line(QString::fromStdString(path), mono(11), Win::ink, row);
      selectable->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      stack->addWidget(selectable);
    }
    stack->addWidget(line(QString::fromStdString(FileFinalizationNoticeText::verifiedFiles(record)), mono(11),
                          Win::ink, row));
    auto* dismiss = new QPushButton(q(FileFinalizationNoticeText::dismiss), row);
    dismiss->setFont(Win::font(11));
    // The id is captured by value, because the record it comes from belongs to the history's list,
    // which may change while the button exists.
    connect(dismiss, &QPushButton::clicked, this, [this, id = record.id] {
      if (history_) history_->dismiss(id);
    });
    stack->addWidget(dismiss, 0, Qt::AlignLeft);
    rows_->layout()->addWidget(row);
    // A child added to a parent that is already visible stays hidden until shown, as happens on
    // each rebuild after the first display.
    row->show();
  }
}

}  // namespace velmora
