/*
 * Shows one list of saved devices, favourites or recents, and turns presses on it into calls on
 * the library model. Presses do not edit the cards directly: the model's changed signal leads to
 * render, which reads the state and rows anew and lets renderCards match the cards to them. Typing
 * in the search field takes the same path. The form and the delete question are tracked in editor_
 * and confirmation_, at most one of each, and their closing handlers clear that tracking.
 */
#include "KeloAppleUI/SavedDevicesView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDeviceCard.hpp"
#include "KeloAppleUI/SavedDeviceEditor.hpp"
#include "KeloAppleUI/SavedDevicesColours.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

namespace {

QPushButton* pageButton(const QString& title, const QString& name) {
  auto* button = new QPushButton(title);
  button->setObjectName(name);
  button->setAutoDefault(false);
  button->setFont(Win::font(WinText::body));
  return button;
}

}  // namespace

SavedDevicesView::SavedDevicesView(SavedDevicesModel& library, bool favorites, bool mayConnect,
                                   PrepareConnection prepareConnection, QWidget* parent)
    : QWidget(parent),
      library_(&library),
      favorites_(favorites),
      mayConnect_(mayConnect),
      prepareConnection_(std::move(prepareConnection)) {
  setObjectName(favorites ? QStringLiteral("saved-devices-favorites") : QStringLiteral("saved-devices-recents"));
  setPalette(Win::darkPalette());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);

  auto* title = WinText::label(favorites ? QStringLiteral("즐겨찾기") : QStringLiteral("최근 접속"), WinText::title2,
                               QFont::Bold, Win::ink, false);
  title->setObjectName(QStringLiteral("saved-device-title"));
  column->addWidget(title);
  scope_ = WinText::label(QString(), WinText::caption, QFont::Normal, KeloPalette::muted, false);
  scope_->setObjectName(QStringLiteral("saved-device-scope"));
  scope_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(scope_);

  auto* searchRow = new QHBoxLayout;
  searchRow->setSpacing(10);
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("saved-device-search"));
  search_->setPlaceholderText(QStringLiteral("접속번호 또는 표시 이름 검색"));
  search_->setFont(Win::font(WinText::body));
  search_->setMinimumHeight(28);
  searchRow->addWidget(search_, 1);
  // add_ is made for the favourites list alone, which is why render tests it before use.
  if (favorites) {
    add_ = pageButton(QStringLiteral("장치 추가"), QStringLiteral("saved-device-add"));
    searchRow->addWidget(add_);
    connect(add_, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
  }
  column->addLayout(searchRow);

  message_ = WinText::label(QString(), WinText::callout, QFont::Normal, savedDevices::kRed, true);
  message_->setObjectName(QStringLiteral("saved-device-message"));
  column->addWidget(message_);
  reload_ = pageButton(QStringLiteral("다시 불러오기"), QStringLiteral("saved-device-reload"));
  column->addWidget(reload_, 0, Qt::AlignLeft);
  connect(reload_, &QPushButton::clicked, this, [this] {
    if (library_) library_->reload();
  });

  cardsBox_ = new QWidget;
  cardsLayout_ = new QVBoxLayout(cardsBox_);
  cardsLayout_->setContentsMargins(0, 0, 0, 0);
  cardsLayout_->setSpacing(18);
  column->addWidget(cardsBox_);

  empty_ = new QWidget;
  empty_->setObjectName(QStringLiteral("saved-device-empty"));
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(0, 40, 0, 40);
  emptyColumn->setSpacing(12);
  emptyColumn->addWidget(new SavedDeviceSymbol(favorites ? QStringLiteral("star") : QStringLiteral("clock"),
                                               WinText::largeTitle, KeloPalette::muted),
                         0, Qt::AlignHCenter);
  emptyText_ = WinText::label(QString(), WinText::body, QFont::Normal, Win::ink, false);
  emptyText_->setObjectName(QStringLiteral("saved-device-empty-text"));
  emptyColumn->addWidget(emptyText_, 0, Qt::AlignHCenter);
  auto* note = WinText::label(QStringLiteral("최근 접속은 원격 영상이 처음 표시된 뒤 기록합니다. 목록은 온라인 상태나 "
                                            "접속 권한을 보장하지 않습니다."),
                              WinText::caption, QFont::Normal, KeloPalette::muted, true);
  note->setAlignment(Qt::AlignHCenter);
  emptyColumn->addWidget(note);
  column->addWidget(empty_);

  connect(search_, &QLineEdit::textChanged, this, &SavedDevicesView::render);
  connect(&library, &SavedDevicesModel::changed, this, &SavedDevicesView::render);
  // Comes last because render writes to the widgets built above.
  render();
}

SavedDevicesView::~SavedDevicesView() = default;

void SavedDevicesView::setMayConnect(bool mayConnect) {
  if (mayConnect_ == mayConnect) return;
  mayConnect_ = mayConnect;
  render();
}

std::vector<SavedDeviceCard*> SavedDevicesView::cards() const { return order_; }

// Compares the code alone, not the full address text that keys cards_, and returns the first match
// in display order, or null.
SavedDeviceCard* SavedDevicesView::card(std::string_view code) const {
  auto found = std::ranges::find_if(order_, [&](SavedDeviceCard* card) { return card->entry().address.code == code; });
  return found == order_.end() ? nullptr : *found;
}

// Null when no form is tracked, and also when the tracked sheet is already gone.
SavedDeviceEditor* SavedDevicesView::editor() const {
  return editor_ ? qobject_cast<SavedDeviceEditor*>(editor_->sheet.data()) : nullptr;
}

QMessageBox* SavedDevicesView::deleteConfirmation() const { return qobject_cast<QMessageBox*>(confirmation_.data()); }

// Brings the whole view in line with the library's state. It runs after a library change, a search
// edit, a changed mayConnect_ and the opening of a form, so running it again with nothing changed
// must do no harm.
void SavedDevicesView::render() {
  if (!library_) return;
  const auto& state = library_->state();
  scope_->setText(QStringLiteral("서버 ") + QString::fromStdString(state.gateway.host) + QStringLiteral(":") +
                  QString::number(state.gateway.port) + QStringLiteral(" · 이 기기에만 저장됩니다."));
  if (add_) add_->setEnabled(state.available);
  WinText::show(message_, state.message);
  reload_->setVisible(!state.available);

  // The search text goes to the library exactly as typed; the book decides what it matches.
  const auto rows = library_->rows(favorites_, search_->text().toStdString());
  renderCards(rows);
  empty_->setVisible(rows.empty());
  // Any typed text, even a single space, selects the wording for no match; the other two are for a
  // list that is empty by itself.
  if (!search_->text().isEmpty()) emptyText_->setText(QStringLiteral("검색 결과가 없습니다."));
  else if (favorites_) emptyText_->setText(QStringLiteral("즐겨찾기에 저장된 장치가 없습니다."));
  else emptyText_->setText(QStringLiteral("최근 접속한 장치가 없습니다."));

  // The form remembers the server it was opened for. Once the library has moved to another, the
  // notice appears and saving is disabled; moving back enables it again.
  if (auto* sheet = editor()) sheet->showLibrary(editor_->gateway == state.gateway, state.message);
}

// Keeps the card of each device still listed instead of rebuilding the list. With cards A, B, C
// and rows C, A, D, the cards C and A move from cards_ to kept, D gets a new card, and B, left
// behind in cards_, is removed. Rows need distinct address texts, as kept holds one card per key.
void SavedDevicesView::renderCards(const std::vector<SavedDeviceEntry>& rows) {
  const auto& state = library_->state();
  std::map<std::string, SavedDeviceCard*> kept;
  std::vector<SavedDeviceCard*> order;
  for (const auto& row : rows) {
    const std::string key = row.address.text();
    SavedDeviceCard* card = nullptr;
    if (auto found = cards_.find(key); found != cards_.end()) {
      card = found->second;
      cards_.erase(found);
    } else {
      // Made without a parent; the layout adopts it below. The callbacks may capture this view
      // because the card becomes its descendant and goes with it.
      card = new SavedDeviceCard(row, {.toggleFavorite =
                                           [this](const SavedDeviceEntry& entry) {
                                             if (library_) library_->toggleFavorite(entry.address);
                                           },
                                       .connect = [this](const SavedDeviceEntry& entry) { connectTo(entry); },
                                       .rename = [this](const SavedDeviceEntry& entry) { openEditor(entry); },
                                       .remove = [this](const SavedDeviceEntry& entry) { askDelete(entry); }});
    }
    // New and reused cards both pass here, so a change of mayConnect_ reaches each row. This
    // computer's own code may be listed, but its connect button stays disabled.
    card->setEntry(row, mayConnect_ && row.address.code != state.ownCode);
    kept.emplace(key, card);
    order.push_back(card);
  }
  // What is no longer listed goes; a card may be gone while its own button's press is still running.
  for (auto& [key, card] : cards_) {
    cardsLayout_->removeWidget(card);
    card->hide();
    // A card awaiting deletion is still a child of the view; without its name, a lookup cannot
    // find it in place of a newer card for the same device.
    card->setObjectName(QString());
    card->deleteLater();
  }
  // Compares card pointers, so a refresh that changes texts alone leaves the layout as it is. A
  // new card makes the lists differ and is thus added and shown here. Cards removed above are
  // still in order_, but deleteLater has not destroyed them yet, and taking one out of the layout
  // twice does nothing.
  if (order != order_) {
    for (auto* card : order_) cardsLayout_->removeWidget(card);
    for (auto* card : order) {
      cardsLayout_->addWidget(card);
      card->show();
    }
  }
  cards_ = std::move(kept);
  order_ = std::move(order);
  cardsBox_->setVisible(!order_.empty());
}

// Without a row the form adds a favourite; with one it renames that device. The row is taken by
// value, so a later refresh of its card cannot change what is being renamed.
void SavedDevicesView::openEditor(std::optional<SavedDeviceEntry> row) {
  if (!library_) return;
  if (auto* open = editor()) {
    // Cutting the old sheet's signals to this view first keeps its finished handler from running,
    // so the sheet is deleted here instead.
    open->disconnect(this);
    open->reject();
    open->deleteLater();
  }
  const QString code = row ? QString::fromStdString(row->address.code) : QString();
  const QString label = row ? QString::fromStdString(row->label) : QString();
  auto* sheet = new SavedDeviceEditor(row.has_value(), code, label,
                                      [this](const QString& typedCode, const QString& typedLabel) {
                                        save(typedCode, typedLabel);
                                      },
                                      this);
  editor_ = Editor{.gateway = library_->state().gateway, .row = std::move(row), .sheet = sheet};
  // However the sheet closes, the form is gone.
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    // The comparison keeps a closing sheet from clearing the record of a newer one.
    if (editor_ && editor_->sheet == sheet) editor_.reset();
    sheet->deleteLater();
  });
  // editor_ is set by now, so render finds the sheet and gives it the current message before it
  // appears.
  render();
  sheet->open();
}

void SavedDevicesView::save(const QString& code, const QString& label) {
  if (!library_ || !editor_) return;
  // A copy, because closing the sheet clears editor_, and the row, server and sheet are needed
  // until the end of this method.
  const Editor editor = *editor_;
  // A rename keeps the row's code whatever the code field holds.
  const bool saved = editor.row ? library_->rename(editor.row->address, label.toStdString())
                                : library_->saveFavorite(code.toStdString(), label.toStdString(), editor.gateway);
  // On failure the sheet stays open with the typed texts. Accepting it runs the finished handler,
  // which clears editor_.
  if (saved && editor.sheet) editor.sheet->accept();
}

// A request made while a question is open is ignored. The row is copied because it belongs to a
// card, which may be refreshed or removed before the answer comes.
void SavedDevicesView::askDelete(const SavedDeviceEntry& row) {
  if (confirmation_) return;
  deleting_ = row;
  auto* box = new QMessageBox(this);
  box->setObjectName(QStringLiteral("saved-device-delete-confirmation"));
  box->setPalette(Win::darkPalette());
  box->setWindowModality(Qt::WindowModal);
  box->setIcon(QMessageBox::NoIcon);
  box->setText(favorites_ ? QStringLiteral("즐겨찾기에서 이 장치를 해제할까요?")
                          : QStringLiteral("최근 접속 기록을 삭제할까요?"));
  box->setWindowTitle(box->text());
  box->setInformativeText(favorites_ ? QStringLiteral("최근 접속 기록은 유지됩니다. 상대 장치의 설정·접속 권한은 "
                                                      "변경하지 않습니다.")
                                     : QStringLiteral("즐겨찾기는 유지됩니다. 상대 장치의 설정·접속 권한은 변경하지 "
                                                      "않습니다."));
  auto* remove = box->addButton(QStringLiteral("삭제"), QMessageBox::DestructiveRole);
  remove->setObjectName(QStringLiteral("saved-device-delete-confirm"));
  QPalette destructive = remove->palette();
  destructive.setColor(QPalette::ButtonText, savedDevices::kRed);
  remove->setPalette(destructive);
  auto* cancel = box->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
  cancel->setObjectName(QStringLiteral("saved-device-delete-cancel"));
  // Return and Escape both lead to cancel by default, so a stray key does not delete.
  box->setDefaultButton(qobject_cast<QPushButton*>(cancel));
  box->setEscapeButton(cancel);
  // QMessageBox sends buttonClicked before finished, so deleting_ still holds the row here; the
  // handler below clears it.
  connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton* clicked) {
    if (clicked == remove) confirmDelete();
  });
  // Dismissing the dialog in any way ends the deletion.
  connect(box, &QDialog::finished, this, [this, box] {
    deleting_.reset();
    if (confirmation_ == box) confirmation_ = nullptr;
    box->deleteLater();
  });
  confirmation_ = box;
  box->open();
}

// Among favourites this clears the flag, among recents it removes the recent record. The address
// is copied before deleting_ is emptied, and emptying it before the library call means a repeated
// call does nothing.
void SavedDevicesView::confirmDelete() {
  if (!library_ || !deleting_) return;
  const SavedDeviceAddress address = deleting_->address;
  deleting_.reset();
  if (favorites_) library_->setFavorite(address, false);
  else library_->removeRecent(address);
}

// Asks the library at the press, since the button's state dates from the last render. Without a
// code or a callback nothing further happens.
void SavedDevicesView::connectTo(const SavedDeviceEntry& row) {
  if (!library_) return;
  // The library refuses an address no longer listed and this computer's own code, with its notice.
  const auto code = library_->selection(row.address);
  if (code && prepareConnection_) prepareConnection_(*code);
}

}  // namespace velmora
