/*
 * Builds the file clipboard panel once, with every row in place, and afterwards only shows, hides,
 * enables or relabels those rows. Clicks go to the model, whose changed signal leads back to
 * refresh, the one place that turns state into what the rows show. Receiving takes a detour
 * through a folder picker that answers later, so it carries copies of the offer and the session's
 * generation with it. The list of offered items is the exception to the fixed rows: it is rebuilt
 * when an offer with another id appears.
 */
#include "KeloAppleUI/FileClipboardView.hpp"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "KeloAppleModels/DisplayedPeerText.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleUI/FormButtons.hpp"
#include "KeloAppleUI/KeloStandardDialogs.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

// One line, cut with "…" at whatever width the panel gives it.
class ElidedLine final : public QLabel {
 public:
  // The whole text is kept in full_, because the label's own text is replaced by the cut version.
  // Plain text format makes the label show markup characters in a name as they are.
  ElidedLine(QString text, QWidget* parent) : QLabel(parent), full_(std::move(text)) {
    setTextFormat(Qt::PlainText);
    setFont(Win::font(WinText::caption));
    WinText::setColour(this, Win::ink);
    setToolTip(full_);
  }
  // A minimum width of zero lets the layout squeeze the line; QLabel's own hint would let a long
  // name force the panel wider.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  // Measured from full_ rather than from the text on show, otherwise a line that was once cut
  // would never ask for its full width again.
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height()}; }

 protected:
  // Cuts from full_ each time, so widening the panel brings back what was hidden. The text set
  // here does not change either width hint, so it cannot start a round of ever narrower layouts.
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    setText(fontMetrics().elidedText(full_, Qt::ElideRight, event->size().width()));
  }

 private:
  QString full_;
};

// Opens the dialog without blocking and returns at once; done is called from the finished signal,
// with no folder when the user cancelled.
void openFolderChooser(QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done) {
  auto* dialog = KeloStandardDialogs::folderDialog(parent, QStringLiteral("이 목록 받기 · 저장 폴더 선택"));
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("여기에 받기"));
  QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    const QStringList chosen = dialog->selectedFiles();
    // The result is tested as well as the list, because a file dialog can report a selected
    // directory even after a cancel.
    if (result != QDialog::Accepted || chosen.isEmpty()) return done(std::nullopt);
    done(std::filesystem::path(chosen.first().toStdString()));
  });
  dialog->open();
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
  auto* b = formButton(title, name, parent);
  b->setFont(Win::font(WinText::body));
  return b;
}

QLabel* caption(const QString& text, const char* name, QWidget* parent, const QColor& colour = Win::ink) {
  auto* l = WinText::label(text, WinText::caption, QFont::Normal, colour, true, parent);
  l->setObjectName(QString::fromLatin1(name));
  return l;
}

void setShownText(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

}  // namespace

FileClipboardView::FileClipboardView(FileClipboardModel& model, QWidget* parent)
    : QWidget(parent), model_(&model), pickFolder_(openFolderChooser) {
  setObjectName(QStringLiteral("file-clipboard-panel"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  // Two ways into the column: add keeps a row at its natural width on the left, as buttons need,
  // while addWide gives it the full width, which wrapping captions, the path and the progress bar
  // need.
  auto add = [column](QWidget* row) {
    column->addWidget(row, 0, Qt::AlignLeft);
    return row;
  };
  auto addWide = [column](QWidget* row) {
    column->addWidget(row);
    return row;
  };

  add(WinText::label(QStringLiteral("파일 클립보드"), WinText::headline, QFont::DemiBold, Win::ink, false, this));
  addWide(caption(QStringLiteral("파일·클립보드 권한이 모두 필요합니다. 자동 동기화·덮어쓰기 없이 선택한 폴더에 저장합니다."),
                  "", this));
  askTarget_ = button(QStringLiteral("파일 관리자에서 복사한 파일 · 원격 저장 위치 확인"), "file-clipboard-ask-target", this);
  connect(askTarget_, &QPushButton::clicked, this, [this] {
    if (model_) model_->requestLocalFileClipboard();
  });
  add(askTarget_);
  localCount_ = caption({}, "file-clipboard-local-count", this);
  addWide(localCount_);

  // The host's folder, selectable and whole however long: a read-only line scrolls within itself.
  targetPath_ = new QLineEdit(this);
  targetPath_->setObjectName(QStringLiteral("file-clipboard-target"));
  targetPath_->setReadOnly(true);
  targetPath_->setFrame(false);
  targetPath_->setFocusPolicy(Qt::ClickFocus);
  targetPath_->setFont(Win::font(WinText::caption));
  targetPath_->setTextMargins(-2, 0, 0, 0);  // in line with the captions, past the field's own margin
  targetPath_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0; color: %1; }").arg(Win::ink.name()));
  addWide(targetPath_);
  paste_ = button(QStringLiteral("이 폴더에 파일 복사"), "file-clipboard-paste", this);
  connect(paste_, &QPushButton::clicked, this, [this] {
    if (model_) model_->confirmLocalFileClipboard();
  });
  add(paste_);
  cancelPending_ = button(QStringLiteral("위치 확인 취소"), "file-clipboard-cancel-target", this);
  connect(cancelPending_, &QPushButton::clicked, this, [this] {
    if (model_) model_->cancelPendingFileClipboard();
  });
  add(cancelPending_);

  offerTitle_ = WinText::label({}, WinText::subheadline, QFont::DemiBold, Win::ink, false, this);
  offerTitle_->setObjectName(QStringLiteral("file-clipboard-offer-title"));
  add(offerTitle_);
  // The item lines get a container of their own, so showOfferItems can empty and refill it without
  // disturbing the rows around it.
  offerItems_ = new QWidget(this);
  offerItems_->setObjectName(QStringLiteral("file-clipboard-offer-items"));
  offerItemRows_ = new QVBoxLayout(offerItems_);
  offerItemRows_->setContentsMargins(0, 0, 0, 0);
  offerItemRows_->setSpacing(4);
  addWide(offerItems_);
  receive_ = button(QStringLiteral("이 목록 받기 · 저장 폴더 선택"), "file-clipboard-receive", this);
  connect(receive_, &QPushButton::clicked, this, &FileClipboardView::receiveOffer);
  add(receive_);

  copyDownloaded_ = button({}, "file-clipboard-copy-downloaded", this);
  connect(copyDownloaded_, &QPushButton::clicked, this, [this] {
    if (model_) model_->copyDownloadedFilesToClipboard();
  });
  add(copyDownloaded_);
  message_ = caption({}, "file-clipboard-message", this);
  addWide(message_);

  progress_ = new QProgressBar(this);
  progress_->setObjectName(QStringLiteral("file-clipboard-progress"));
  // A fixed scale of thousandths, because the bar takes int values while the transfer's counts are
  // 64-bit; refresh does the scaling.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  addWide(progress_);
  transferMessage_ = caption({}, "file-clipboard-transfer-message", this);
  addWide(transferMessage_);
  stopTransfer_ = button(QStringLiteral("파일 전송 중지"), "file-clipboard-stop-transfer", this);
  connect(stopTransfer_, &QPushButton::clicked, this, [this] {
    if (model_) model_->cancelFileTransfer();
  });
  add(stopTransfer_);

  addWide(caption(QStringLiteral("진행·완료 SHA 및 미완료 임시 항목은 파일 창에서 확인하세요. Ctrl+C/V 자동 파일 연동은 아직 "
                                 "지원하지 않습니다."),
                  "", this, Win::muted));

  connect(&model, &FileClipboardModel::changed, this, &FileClipboardView::refresh);
  refresh();
}

// Local files waiting for the host's folder do not outlive the panel.
FileClipboardView::~FileClipboardView() {
  // The check covers a model destroyed before the panel, where there is nothing left to withdraw.
  if (model_) model_->cancelPendingFileClipboard();
}

void FileClipboardView::setFolderPicker(FolderPicker picker) {
  // An empty picker restores the default, so pickFolder_ can be called without a check. A chooser
  // that is already open is not affected.
  pickFolder_ = picker ? std::move(picker) : FolderPicker(openFolderChooser);
}

void FileClipboardView::receiveOffer() {
  if (!model_) return;
  const auto& state = model_->state();
  const auto offer = state.availableOffer();
  // Tested here too, although the button is disabled in the same case: the method is public and
  // can be called without the button.
  if (!state.canReceive() || !offer) return;
  // The chooser outlives the panel: what it leads to is bound to the session the panel showed.
  const std::uint64_t generation = state.generation;
  // The callback holds a guarded pointer to the model and copies of the offer and generation,
  // never the panel itself. Nothing is compared here when the folder arrives: the model receives
  // the values as they were when the chooser opened, so a newer offer is not picked up by mistake.
  QPointer<FileClipboardModel> model = model_;
  pickFolder_(window(), [model, offer = *offer, generation](std::optional<std::filesystem::path> folder) {
    if (model && folder) model->downloadFileClipboard(offer, *folder, generation);
  });
}

// Rereads the whole state on each change, progress included, so it must be cheap to repeat and
// must not disturb rows whose content stayed the same.
void FileClipboardView::refresh() {
  if (!model_) return;
  const auto& state = model_->state();

  askTarget_->setEnabled(state.canPaste());
  const bool waiting = state.localFileCount >= 1;
  localCount_->setVisible(waiting);
  setShownText(localCount_, QStringLiteral("이 기기 파일 %1개").arg(state.localFileCount));
  const auto target = state.availableTarget();
  targetPath_->setVisible(target.has_value());
  paste_->setVisible(target.has_value());
  if (target) {
    const QString path = QStringLiteral("원격 폴더 · ") + displayedPeerText(target->path, 1024);
    // Setting the text would drop the user's selection, so an unchanged path is left alone.
    if (targetPath_->text() != path) {
      targetPath_->setText(path);
      // setText leaves the cursor at the end, which would scroll a long path to its tail; moving
      // it to 0 shows the beginning.
      targetPath_->setCursorPosition(0);
    }
  }
  paste_->setEnabled(state.canPaste());
  cancelPending_->setVisible(waiting);

  const auto offer = state.availableOffer();
  offerTitle_->setVisible(offer.has_value());
  offerItems_->setVisible(offer.has_value());
  receive_->setVisible(offer.has_value());
  receive_->setEnabled(state.canReceive());
  if (offer) setShownText(offerTitle_, QStringLiteral("상대가 복사한 항목 %1개").arg(offer->items.size()));
  // Lines are rebuilt only when the id differs from the last one shown, so items under the same id
  // are taken to be unchanged. Forgetting the id when the offer goes makes the next offer build
  // its lines even if it has the same id.
  if (!offer) {
    shownOffer_.reset();
  } else if (shownOffer_ != offer->id) {
    shownOffer_ = offer->id;
    showOfferItems();
  }

  copyDownloaded_->setVisible(state.downloadedAvailable());
  copyDownloaded_->setText(state.localBusy ? QStringLiteral("저장 항목 확인 중…")
                                           : QStringLiteral("저장한 파일을 이 기기 클립보드에 복사"));
  copyDownloaded_->setEnabled(state.canCopyDownloaded());
  setShownText(message_, state.message);

  const auto& files = state.files;
  progress_->setVisible(files.busy);
  // At least 1, so an unknown total of 0 does not divide by zero. Progress is capped at the total:
  // 300 of 1200 gives 250, and 1500 of 1200 counts as 1200 and gives 1000.
  const std::uint64_t total = std::max<std::uint64_t>(files.total, 1);
  progress_->setValue(static_cast<int>(std::min<std::uint64_t>(files.progress, total) * 1000 / total));
  // The bar above shows for any busy file transfer, but this message and the stop button belong to
  // clipboard transfers only. The message stays after the transfer stops being busy, the button
  // does not.
  transferMessage_->setVisible(files.clipboardTransfer);
  setShownText(transferMessage_, displayedPeerText(files.message, 512));
  stopTransfer_->setVisible(files.clipboardTransfer && files.busy);
  stopTransfer_->setEnabled(state.canStopTransfer());
}

void FileClipboardView::showOfferItems() {
  // takeAt hands over the layout item but not its widget, so both are deleted. Deleting at once is
  // fine here because the lines have no click handlers that could still be running.
  while (auto* item = offerItemRows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (!model_) return;
  const auto offer = model_->state().availableOffer();
  if (!offer) return;
  int index = 0;
  for (const auto& item : offer->items) {
    auto* line = new ElidedLine((item.folder ? QStringLiteral("폴더 · ") : QStringLiteral("파일 · ")) +
                                    displayedPeerText(item.name),
                                offerItems_);
    line->setObjectName(QStringLiteral("file-clipboard-offer-item-%1").arg(index++));
    offerItemRows_->addWidget(line);
  }
}

}  // namespace velmora
