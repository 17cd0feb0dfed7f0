/*
 * Builds a two-pane file browser, with the local folder on the left and the remote one on the
 * right, and passes what the user does to a RemoteFilesBrowser that holds the state. Control runs
 * in a loop: a click, edit or drop calls the browser, its changed signal calls refresh, and
 * refresh copies the browser's state back into the widgets. The tables are drawn from shownLocal_
 * and shownRemote_, copies of the last listings, and row numbers become entries through those
 * copies. While code fills or selects rows, syncing_ stops the resulting selection signals from
 * going back to the browser as user choices. Panes and footer must exist before the first refresh,
 * which uses their widgets without null checks.
 */
#include "KeloAppleUI/RemoteFilesView.hpp"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "KeloAppleModels/FileFinalizationNoticeText.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"

namespace velmora {

namespace {

// Green marks the local side and sending, blue the remote pane's outline and receiving, and orange
// the remote header icon and the reconnect line.
constexpr QColor kGreen{45, 206, 110};
constexpr QColor kBlue{74, 128, 240};
constexpr QColor kOrange{251, 146, 60};

// Formats a colour for a style sheet. Alpha is a fraction from 0 to 1, so kGreen at 0.25 gives
// "rgba(45,206,110,0.25)".
QString rgba(const QColor& c, double alpha = 1.0) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// The colour goes into the palette's WindowText role, which QLabel draws its text with, so the
// label needs no style sheet of its own. The parent owns the label.
QLabel* text(const QString& value, qreal size, QFont::Weight weight, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setFont(Win::font(size, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

// The symbol drawn like a glyph, or the given text where the kit has no drawing of it.
QIcon symbolIcon(const QString& name, const QColor& colour) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // A null icon is the sign that nothing was drawn; toolButton and header test for it with isNull.
  // The 24-pixel box sits in the 32-pixel pixmap with a margin of 4 on each side.
  if (!WinSymbol::paint(painter, QRectF(4, 4, 24, 24), name, 22, QFont::DemiBold, colour)) return {};
  return QIcon(pixmap);
}

// Shows the symbol's icon if there is one and the fallback text otherwise, so the button is never
// left blank as long as the caller gives a fallback. The help text becomes the tooltip.
QToolButton* toolButton(const QString& symbol, const QString& fallback, const QString& help, QWidget* parent) {
  auto* button = new QToolButton(parent);
  const QIcon icon = symbolIcon(symbol, Win::ink);
  if (icon.isNull()) button->setText(fallback);
  else button->setIcon(icon);
  button->setToolTip(help);
  button->setAutoRaise(true);
  return button;
}

// The drag payload of remote rows, which only the browser that made it takes.
class RemoteEntryMime final : public QMimeData {
 public:
  // The payload is stored under the browser's own MIME type and without URLs, which is why the
  // remote table, looking for URLs, refuses its own rows.
  RemoteEntryMime(const void* owner, QByteArray payload) : owner_(owner) {
    setData(QString::fromLatin1(RemoteFilesBrowser::remoteEntryType), payload);
  }
  // Serves as an identity to compare with, so it is kept as an untyped pointer and is not
  // dereferenced here.
  const void* owner() const { return owner_; }

 private:
  const void* owner_;
};

// Keeps the order of the URLs and leaves out those that are not local files: a drop of one file
// URL and one web URL yields a single path. The result is empty when nothing qualifies, which the
// remote table's accepts takes as a refusal.
QStringList localFiles(const QMimeData* mime) {
  QStringList paths;
  for (const auto& url : mime->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile());
  }
  return paths;
}

}  // namespace

// Replaces the item view's own drag, which would send the model's item data, with the payload the
// pane supplies for the current row. A null payload means there is nothing to drag and ends the
// attempt. QDrag takes ownership of the data, and offering just the copy action keeps a drop from
// being treated as a move.
void FilePaneTable::startDrag(Qt::DropActions) {
  QMimeData* data = dragRow(currentRow());
  if (!data) return;
  auto* drag = new QDrag(this);
  drag->setMimeData(data);
  drag->exec(Qt::CopyAction);
}

// Runs the same accept-then-drop steps as dropEvent, but from bare MIME data and without touching
// the hover state. The result tells whether the data was accepted, so it is true even if no
// dropped callback is set.
bool FilePaneTable::deliver(const QMimeData* mime) {
  if (!accepts || !accepts(mime)) return false;
  if (dropped) dropped(mime);
  return true;
}

// The base class is not called, so the item model's own drop rules have no say and the accepts
// callback alone decides. Without that callback the table refuses all drags. Hovering is reported
// just for data that could be dropped, so the pane is not outlined for anything else.
void FilePaneTable::dragEnterEvent(QDragEnterEvent* event) {
  if (accepts && accepts(event->mimeData())) {
    event->acceptProposedAction();
    if (hovering) hovering(true);
  } else {
    event->ignore();
  }
}

// Qt asks again while the drag moves over the table, and the answer must match the one given on
// entry, or the drop would be refused at that position.
void FilePaneTable::dragMoveEvent(QDragMoveEvent* event) {
  if (accepts && accepts(event->mimeData())) event->acceptProposedAction();
  else event->ignore();
}

// A drag over the table ends in either a leave or a drop, so both handlers have to switch the
// hover off.
void FilePaneTable::dragLeaveEvent(QDragLeaveEvent*) {
  if (hovering) hovering(false);
}

// The hover is cleared before the data is checked, so the outline goes away even when the drop is
// then refused.
void FilePaneTable::dropEvent(QDropEvent* event) {
  if (hovering) hovering(false);
  if (!accepts || !accepts(event->mimeData())) return event->ignore();
  event->acceptProposedAction();
  if (dropped) dropped(event->mimeData());
}

// A pane's rounded fill, outlined in its colour while a drag hovers over it.
class FilePane final : public QWidget {
 public:
  FilePane(const QColor& outline, QWidget* parent) : QWidget(parent), outline_(outline) {}
  void setTarget(bool on) {
    // refresh calls this on every change of the browser, so an unchanged value must not cause a
    // repaint.
    if (target_ == on) return;
    target_ = on;
    update();
  }
  bool target() const { return target_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 1 leaves room for the outline: a pen 2 wide is centred on the path and reaches
    // 1 beyond it. In a 400 by 300 widget the box is 398 by 298, and the stroke ends exactly at
    // the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    painter.fillPath(Win::roundedRect(box, 12), QColor(255, 255, 255, 10));
    if (target_) {
      painter.setPen(QPen(outline_, 2));
      painter.drawPath(Win::roundedRect(box, 12));
    }
  }

 private:
  QColor outline_;
  bool target_ = false;
};

// Stacks a title row with a lock symbol, two lines in the normal ink colour and a smaller muted
// one. The content is fixed once built; RemoteFilesView::refresh merely shows or hides the whole
// widget.
FileTransferPermissionNotice::FileTransferPermissionNotice(QWidget* parent) : QWidget(parent) {
  // The object name and the symbol are read through data() without a length, so both constants
  // must end in a null character. The texts below go through sv, which passes the length along.
  setObjectName(QString::fromUtf8(FileTransferPermissionNoticeText::objectName.data()));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  auto* lock = new QLabel(this);
  lock->setPixmap(symbolIcon(QString::fromUtf8(FileTransferPermissionNoticeText::symbol.data()), Win::ink).pixmap(16, 16));
  titleRow->addWidget(lock);
  auto sv = [](std::string_view v) { return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size())); };
  titleRow->addWidget(text(sv(FileTransferPermissionNoticeText::title), 15, QFont::DemiBold, Win::ink, this));
  titleRow->addStretch();
  column->addLayout(titleRow);
  for (auto line : {FileTransferPermissionNoticeText::windowsPeer, FileTransferPermissionNoticeText::automatic}) {
    auto* label = text(sv(line), 13, QFont::Normal, Win::ink, this);
    label->setWordWrap(true);
    column->addWidget(label);
  }
  auto* computer = text(sv(FileTransferPermissionNoticeText::computerPeer), 11, QFont::Normal, Win::muted, this);
  computer->setWordWrap(true);
  column->addWidget(computer);
}

// The browser is created in the initializer list because the pane builders and their callbacks
// rely on browser_. The rest of the order matters too: the widgets are built first, then the
// changed signal is connected, then the first refresh runs.
RemoteFilesView::RemoteFilesView(RemoteFilesModel& files, QString localFolder, QWidget* parent)
    : QWidget(parent), files_(&files), browser_(std::make_unique<RemoteFilesBrowser>(files, std::move(localFolder))) {
  setObjectName(QStringLiteral("remote-files"));
  setMinimumSize(920, 560);
  setPalette(Win::darkPalette());
  setAutoFillBackground(true);
  setFont(Win::font(13));
  // The rules apply to all child widgets, and buttons that need another look set their own sheet
  // on top. %1 is ink, %2 muted, %3 the field fill, %4 the border, %5 the button fill and %6 muted
  // at 60 percent. One arg call with all six values replaces them in a single pass, so inserted
  // text is not scanned for placeholders again.
  setStyleSheet(QStringLiteral("QTableWidget { background: transparent; border: none; color: %1; }"
                               "QHeaderView, QHeaderView::section, QTableCornerButton::section {"
                               " background: transparent; color: %2; border: none; padding: 2px 4px; }"
                               "QToolButton::menu-indicator { image: none; width: 0; }"
                               "QPushButton { background: %5; color: %1; border: 1px solid %4; border-radius: 6px;"
                               " padding: 4px 12px; }"
                               "QPushButton:disabled { color: %6; }"
                               "QLineEdit { background: %3; border: 1px solid %4; border-radius: 5px; padding: 3px 6px;"
                               " color: %1; }"
                               "QToolButton { color: %1; }")
                    .arg(rgba(Win::ink), rgba(Win::muted), rgba(Win::fieldTop), rgba(Win::border),
                         rgba(Win::surfaceAlt), rgba(Win::muted, 0.6)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  permission_ = new FileTransferPermissionNotice(this);
  column->addWidget(permission_);
  auto* panes = new QHBoxLayout;
  panes->setSpacing(8);
  panes->addWidget(buildLocalPane(), 1);
  panes->addWidget(buildRemotePane(), 1);
  column->addLayout(panes, 1);
  // Says why every file button stays off for the rest of the session, and what to do.
  reconnect_ = text({}, 12, QFont::Normal, kOrange, this);
  reconnect_->setObjectName(QStringLiteral("files-reconnect-help"));
  reconnect_->setWordWrap(true);
  reconnect_->hide();
  column->addWidget(reconnect_);
  column->addWidget(buildFooter());
  // Connected after all widgets exist, since refresh touches every part of the view. The direct
  // call that follows shows the initial state without waiting for a signal.
  connect(browser_.get(), &RemoteFilesBrowser::changed, this, &RemoteFilesView::refresh);
  refresh();
}

RemoteFilesView::~RemoteFilesView() = default;

FilePaneTable* RemoteFilesView::localTable() const { return local_; }
FilePaneTable* RemoteFilesView::remoteTable() const { return remote_; }

void RemoteFilesView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The exchange returns the old flag and sets it in one step, so the browser hears of the first
  // show alone. Hiding the view and showing it again keeps the folders and selection as they are.
  if (std::exchange(appeared_, true)) return;
  browser_->appeared();
}

namespace {

// Gives both panes the same behaviour: whole-row selection of several rows, no editing, copy-only
// drag and drop, and a custom context menu. The caller must still set the callbacks of
// FilePaneTable and the widths of the columns after the first.
FilePaneTable* makeTable(const QStringList& columns, QWidget* parent) {
  auto* table = new FilePaneTable(0, static_cast<int>(columns.size()), parent);
  table->setHorizontalHeaderLabels(columns);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->verticalHeader()->hide();
  table->setShowGrid(false);
  table->setDragEnabled(true);
  table->setAcceptDrops(true);
  // Drag events reach an item view through its viewport, so the viewport has to accept drops as
  // well as the table.
  table->viewport()->setAcceptDrops(true);
  table->setDragDropMode(QAbstractItemView::DragDrop);
  table->setDefaultDropAction(Qt::CopyAction);
  table->setContextMenuPolicy(Qt::CustomContextMenu);
  // The name column takes whatever width the others leave, so a resize of the window does not
  // alter the size and date columns.
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table->horizontalHeader()->setHighlightSections(false);
  table->verticalHeader()->setDefaultSectionSize(24);
  return table;
}

// The button's own sheet overrides the view-wide QPushButton rule. When disabled it keeps its tint
// at a quarter of the opacity, so it still reads as the pane's main action.
QPushButton* prominent(const QString& title, const QColor& tint, const QString& help, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setToolTip(help);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px;"
                                       " padding: 4px 12px; font-weight: 600; }"
                                       "QPushButton:disabled { background: %2; color: %3; }")
                            .arg(rgba(tint), rgba(tint, 0.25), rgba(Win::muted)));
  return button;
}

// Ends the row with a stretch, so buttons the caller appends afterwards land at the right edge.
// The row has no parent until the caller adds it to a layout.
QHBoxLayout* header(const QString& symbol, const QColor& colour, const QString& title, QWidget* parent) {
  auto* row = new QHBoxLayout;
  row->setSpacing(6);
  auto* icon = new QLabel(parent);
  const QIcon drawn = symbolIcon(symbol, colour);
  if (!drawn.isNull()) icon->setPixmap(drawn.pixmap(18, 18));
  row->addWidget(icon);
  row->addWidget(text(title, 15, QFont::DemiBold, Win::ink, parent));
  row->addStretch();
  return row;
}

}  // namespace

// Creates the local pane and stores the widgets that refresh updates later. The handlers hold no
// folder state of their own: they read it from the browser or hand a new value to it.
QWidget* RemoteFilesView::buildLocalPane() {
  localPane_ = new FilePane(kGreen, this);
  localPane_->setObjectName(QStringLiteral("files-local-pane"));
  auto* column = new QVBoxLayout(localPane_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* top = header(QStringLiteral("desktopcomputer"), kGreen, QStringLiteral("내 컴퓨터"), localPane_);
  send_ = prominent(QStringLiteral("보내기 →"), kGreen, QStringLiteral("선택한 항목을 오른쪽 원격 폴더로 보냅니다"), localPane_);
  send_->setObjectName(QStringLiteral("files-send"));
  connect(send_, &QPushButton::clicked, this, [this] { browser_->send(); });
  top->addWidget(send_);
  auto* newFolder = toolButton(QStringLiteral("folder.badge.plus"), QStringLiteral("＋"), QStringLiteral("새 폴더"), localPane_);
  newFolder->setObjectName(QStringLiteral("files-new-folder"));
  connect(newFolder, &QToolButton::clicked, this, [this] { browser_->newLocalFolder(); });
  top->addWidget(newFolder);
  column->addLayout(top);

  auto* path = new QHBoxLayout;
  path->setSpacing(4);
  localUp_ = toolButton(QStringLiteral("arrow.up"), QStringLiteral("↑"), QStringLiteral("상위 폴더"), localPane_);
  localUp_->setObjectName(QStringLiteral("files-local-up"));
  connect(localUp_, &QToolButton::clicked, this, [this] { browser_->localUp(); });
  path->addWidget(localUp_);
  localPath_ = new QLineEdit(localPane_);
  localPath_->setObjectName(QStringLiteral("files-local-path"));
  localPath_->setPlaceholderText(QStringLiteral("경로"));
  // textEdited fires for typing but not for setText, so the path that refresh writes into the
  // field does not come back here as if the user had entered it.
  connect(localPath_, &QLineEdit::textEdited, this, [this](const QString& t) { browser_->setLocalPathText(t); });
  connect(localPath_, &QLineEdit::returnPressed, this, [this] { browser_->submitLocalPath(localPath_->text()); });
  path->addWidget(localPath_, 1);
  auto* places = toolButton(QStringLiteral("chevron.down"), QStringLiteral("▾"), {}, localPane_);
  places->setFixedWidth(30);
  places->setPopupMode(QToolButton::InstantPopup);
  auto* placesMenu = new QMenu(places);
  // The menu and the quick buttons share this table. It holds functions instead of paths, so the
  // folder is looked up at the moment of the click.
  const std::pair<QString, QString (*)()> folders[] = {{QStringLiteral("바탕화면"), &LocalFolders::desktop},
                                                       {QStringLiteral("문서"), &LocalFolders::documents},
                                                       {QStringLiteral("다운로드"), &LocalFolders::downloads},
                                                       {QStringLiteral("홈"), &LocalFolders::home}};
  for (const auto& [title, folder] : folders) {
    // The init capture copies the function pointer, since the array and the loop variable are gone
    // by the time the action is triggered.
    placesMenu->addAction(title, this, [this, folder = folder] { browser_->loadLocal(folder()); });
  }
  places->setMenu(placesMenu);
  path->addWidget(places);
  auto* refresh = toolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("⟳"), QStringLiteral("새로고침"), localPane_);
  connect(refresh, &QToolButton::clicked, this, [this] { browser_->loadLocal(browser_->state().localFolder); });
  path->addWidget(refresh);
  column->addLayout(path);

  localQuick_ = new QWidget(localPane_);
  auto* quick = new QHBoxLayout(localQuick_);
  quick->setContentsMargins(0, 0, 0, 0);
  quick->setSpacing(6);
  for (const auto& [title, folder] : folders) {
    auto* button = new QPushButton(title, localQuick_);
    // Kept on the button so that refreshQuickBars can compare it with the open folder and colour
    // the match. This value is fixed at build time, unlike the one used on a click.
    button->setProperty("path", folder());
    connect(button, &QPushButton::clicked, this, [this, folder = folder] { browser_->loadLocal(folder()); });
    quick->addWidget(button);
  }
  quick->addStretch();
  column->addWidget(localQuick_);

  local_ = makeTable({QStringLiteral("이름"), QStringLiteral("크기"), QStringLiteral("수정일")}, localPane_);
  local_->setObjectName(QStringLiteral("files-local-table"));
  local_->setColumnWidth(1, 80);
  local_->setColumnWidth(2, 130);
  // The range check also covers row -1, which the table reports when there is no current row. The
  // row travels as a file URL, the form that the remote table's accepts looks for.
  local_->dragData = [this](int row) -> QMimeData* {
    if (row < 0 || row >= static_cast<int>(shownLocal_.size())) return nullptr;
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(shownLocal_[static_cast<std::size_t>(row)].path)});
    return mime;
  };
  // Only rows this browser dragged out of its remote pane.
  local_->accepts = [this](const QMimeData* mime) {
    // Data dragged in from another program is not a RemoteEntryMime and fails the cast. Rows from
    // a second RemoteFilesView pass the cast but carry a different owner, so they are refused as
    // well.
    const auto* ours = dynamic_cast<const RemoteEntryMime*>(mime);
    return ours && ours->owner() == this;
  };
  local_->dropped = [this](const QMimeData* mime) {
    browser_->dropRemoteEntries(mime->data(QString::fromLatin1(RemoteFilesBrowser::remoteEntryType)));
  };
  // The flag true names the local pane; the remote table passes false. The outline is not set here
  // but in refresh, from the browser's drop target state.
  local_->hovering = [this](bool on) { browser_->setDropTarget(true, on); };
  connect(local_, &QTableWidget::itemSelectionChanged, this, [this] {
    // Filling the table or restoring its selection also fires this signal. Passing those on would
    // overwrite the browser's selection with a half-finished one.
    if (syncing_) return;
    QList<int> rows;
    for (const auto& index : local_->selectionModel()->selectedRows()) rows.push_back(index.row());
    browser_->setLocalSelection(localRows(rows));
  });
  connect(local_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    if (row < 0 || row >= static_cast<int>(shownLocal_.size())) return;
    const auto& entry = shownLocal_[static_cast<std::size_t>(row)];
    // A double click on a file does nothing; just folders open.
    if (entry.directory) browser_->loadLocal(entry.path);
  });
  connect(local_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QList<int> rows;
    for (const auto& index : local_->selectionModel()->selectedRows()) rows.push_back(index.row());
    const int clicked = local_->rowAt(at.y());
    // A right click outside the selection acts on the clicked row alone. With rows 1 and 2
    // selected, a click on row 5 gives {5}, while a click on row 2 keeps both. Below the last row
    // rowAt returns -1 and the selection stands.
    if (clicked >= 0 && !rows.contains(clicked)) rows = {clicked};
    const auto chosen = localRows(rows);
    QMenu menu(this);
    // The choice is captured as paths and not as row numbers, so a refresh while the menu is open
    // cannot shift it to other files. It must be set before send, which takes no list and works
    // from the browser's selection.
    auto* item = menu.addAction(QStringLiteral("보내기"), this, [this, chosen] {
      browser_->setLocalSelection(chosen);
      browser_->send();
    });
    // The choice is tested here directly because the browser does not learn of it until the action
    // runs.
    item->setEnabled(!chosen.empty() && browser_->canSendBase());
    // exec runs until the menu closes, so the menu can live on the stack. The position arrives in
    // viewport coordinates and is therefore mapped from the viewport, not from the table.
    menu.exec(local_->viewport()->mapToGlobal(at));
  });
  column->addWidget(local_, 1);
  return localPane_;
}

// Mirrors the local pane, except that its quick buttons and places menu start out empty. They
// depend on the shortcuts the remote side reports, so refreshQuickBars fills them.
QWidget* RemoteFilesView::buildRemotePane() {
  remotePane_ = new FilePane(kBlue, this);
  remotePane_->setObjectName(QStringLiteral("files-remote-pane"));
  auto* column = new QVBoxLayout(remotePane_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(6);

  auto* top = header(QStringLiteral("desktopcomputer"), kOrange, QStringLiteral("원격 PC"), remotePane_);
  receive_ = prominent(QStringLiteral("← 가져오기"), kBlue, QStringLiteral("선택한 원격 항목을 왼쪽 내 컴퓨터 폴더로 가져옵니다"),
                       remotePane_);
  receive_->setObjectName(QStringLiteral("files-receive"));
  connect(receive_, &QPushButton::clicked, this, [this] { browser_->receive(); });
  top->addWidget(receive_);
  column->addLayout(top);

  auto* path = new QHBoxLayout;
  path->setSpacing(4);
  remoteUp_ = toolButton(QStringLiteral("arrow.up"), QStringLiteral("↑"), QStringLiteral("상위 폴더"), remotePane_);
  remoteUp_->setObjectName(QStringLiteral("files-remote-up"));
  connect(remoteUp_, &QToolButton::clicked, this, [this] { browser_->remoteUp(); });
  path->addWidget(remoteUp_);
  remotePath_ = new QLineEdit(remotePane_);
  remotePath_->setObjectName(QStringLiteral("files-remote-path"));
  remotePath_->setPlaceholderText(QStringLiteral("원격 경로"));
  connect(remotePath_, &QLineEdit::textEdited, this, [this](const QString& t) { browser_->setRemotePathText(t); });
  connect(remotePath_, &QLineEdit::returnPressed, this,
          [this] { browser_->listRemote(remotePath_->text().toStdString()); });
  path->addWidget(remotePath_, 1);
  remoteMenu_ = toolButton(QStringLiteral("chevron.down"), QStringLiteral("▾"), {}, remotePane_);
  remoteMenu_->setObjectName(QStringLiteral("files-remote-places"));
  remoteMenu_->setFixedWidth(30);
  remoteMenu_->setPopupMode(QToolButton::InstantPopup);
  remoteMenu_->setMenu(new QMenu(remoteMenu_));
  path->addWidget(remoteMenu_);
  remoteRefresh_ = toolButton(QStringLiteral("arrow.clockwise"), QStringLiteral("⟳"), QStringLiteral("새로고침"), remotePane_);
  remoteRefresh_->setObjectName(QStringLiteral("files-remote-refresh"));
  connect(remoteRefresh_, &QToolButton::clicked, this, [this] {
    const auto& shown = browser_->remote().path;
    // An empty path is sent as nullopt, the same request as the menu's "기본 폴더" action. An empty
    // string would be a different request, the one used for the drive list.
    browser_->listRemote(shown.empty() ? std::nullopt : std::optional<std::string>(shown));
  });
  path->addWidget(remoteRefresh_);
  column->addLayout(path);

  remoteQuick_ = new QWidget(remotePane_);
  auto* quick = new QHBoxLayout(remoteQuick_);
  quick->setContentsMargins(0, 0, 0, 0);
  quick->setSpacing(6);
  // This stretch has to stay the last item; refreshQuickBars inserts its buttons in front of it.
  quick->addStretch();
  column->addWidget(remoteQuick_);

  remote_ = makeTable({QStringLiteral("이름"), QStringLiteral("크기")}, remotePane_);
  remote_->setObjectName(QStringLiteral("files-remote-table"));
  remote_->setColumnWidth(1, 90);
  remote_->dragData = [this](int row) -> QMimeData* {
    if (row < 0 || row >= static_cast<int>(shownRemote_.size())) return nullptr;
    const auto payload = browser_->remoteDragPayload(shownRemote_[static_cast<std::size_t>(row)]);
    // The browser can decline to give a payload for an entry, and the null result then cancels the
    // drag in startDrag.
    if (!payload) return nullptr;
    return new RemoteEntryMime(this, *payload);
  };
  // Takes rows from the local table and files from other programs alike, as both arrive as file
  // URLs. One local file among other URLs is enough, and localFiles leaves the others out on the
  // drop.
  remote_->accepts = [](const QMimeData* mime) { return mime->hasUrls() && !localFiles(mime).isEmpty(); };
  remote_->dropped = [this](const QMimeData* mime) { browser_->dropLocalFiles(localFiles(mime)); };
  remote_->hovering = [this](bool on) { browser_->setDropTarget(false, on); };
  connect(remote_, &QTableWidget::itemSelectionChanged, this, [this] {
    if (syncing_) return;
    QList<int> rows;
    for (const auto& index : remote_->selectionModel()->selectedRows()) rows.push_back(index.row());
    browser_->setRemoteSelection(remoteRows(rows));
  });
  connect(remote_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    if (row < 0 || row >= static_cast<int>(shownRemote_.size())) return;
    // Held by copy, so the entry stays valid if opening it leads to a refresh that replaces
    // shownRemote_.
    const auto entry = shownRemote_[static_cast<std::size_t>(row)];
    if (entry.directory) browser_->openRemote(entry);
  });
  connect(remote_, &QTableWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QList<int> rows;
    for (const auto& index : remote_->selectionModel()->selectedRows()) rows.push_back(index.row());
    const int clicked = remote_->rowAt(at.y());
    // Same rule as in the local table: a click outside the selection narrows the choice to the
    // clicked row, and one on empty space keeps the selection.
    if (clicked >= 0 && !rows.contains(clicked)) rows = {clicked};
    const auto chosen = remoteRows(rows);
    QMenu menu(this);
    auto* item = menu.addAction(QStringLiteral("가져오기"), this, [this, chosen] {
      browser_->setRemoteSelection(chosen);
      browser_->receive();
    });
    item->setEnabled(!chosen.empty() && !browser_->blocked());
    menu.exec(remote_->viewport()->mapToGlobal(at));
  });
  column->addWidget(remote_, 1);
  return remotePane_;
}

// Lays out status, selection, progress and result from left to right and pushes the stop button to
// the right edge. The texts stay empty until refresh fills them.
QWidget* RemoteFilesView::buildFooter() {
  auto* footer = new QWidget(this);
  footer->setObjectName(QStringLiteral("files-footer"));
  footer->setAttribute(Qt::WA_StyledBackground);
  footer->setStyleSheet(QStringLiteral("#files-footer { background: rgba(255,255,255,10); border-radius: 12px; }"));
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(16);
  // Builds a caption with a value label below it and returns the value label, which is the part
  // refresh writes to. The object name goes on that label too, not on the box around it.
  auto cell = [&](const QString& title, const QString& name) {
    auto* box = new QWidget(footer);
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(3);
    stack->addWidget(text(title, 11, QFont::Normal, Win::muted, box));
    auto* value = text({}, 12, QFont::Normal, Win::ink, box);
    value->setObjectName(name);
    value->setMaximumWidth(260);
    stack->addWidget(value);
    row->addWidget(box);
    return value;
  };
  status_ = cell(QStringLiteral("상태"), QStringLiteral("files-status"));
  // As wide as its longest text, so the row never squeezes it.
  status_->setMinimumWidth(status_->fontMetrics().horizontalAdvance(QStringLiteral("파일 권한 없음")) + 4);
  selection_ = cell(QStringLiteral("선택"), QStringLiteral("files-selection"));
  auto* progressBox = new QWidget(footer);
  auto* progressStack = new QVBoxLayout(progressBox);
  progressStack->setContentsMargins(0, 0, 0, 0);
  progressStack->setSpacing(3);
  progressStack->addWidget(text(QStringLiteral("진행"), 11, QFont::Normal, Win::muted, progressBox));
  progress_ = new QProgressBar(progressBox);
  progress_->setObjectName(QStringLiteral("files-progress"));
  // Counts in thousandths, matching the factor in refresh: a progress value of 0.25 sets the bar
  // to 250.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  progress_->setFixedHeight(6);
  progress_->setMinimumWidth(180);
  progressStack->addWidget(progress_);
  progressText_ = text({}, 10, QFont::Normal, Win::muted, progressBox);
  progressText_->setObjectName(QStringLiteral("files-progress-text"));
  progressStack->addWidget(progressText_);
  row->addWidget(progressBox);
  result_ = cell(QStringLiteral("결과"), QStringLiteral("files-result"));
  // Two lines at most, as wide as the cell may be.
  result_->setWordWrap(true);
  result_->setFixedWidth(260);
  // The height is fixed so that a long result cannot make the footer grow and push the tables up.
  // With a line spacing of 15 it comes to 32.
  result_->setFixedHeight(result_->fontMetrics().lineSpacing() * 2 + 2);
  result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  row->addStretch(1);
  row->addSpacing(8);
  stop_ = new QPushButton(footer);
  stop_->setObjectName(QStringLiteral("files-stop"));
  connect(stop_, &QPushButton::clicked, this, [this] { browser_->cancelTransfer(); });
  row->addWidget(stop_);
  return footer;
}

// Turns row numbers into paths, the key the browser uses for its local selection. Rows outside the
// listing are skipped and duplicates merge in the set: with three entries, rows 0, 2 and 5 give
// the paths of 0 and 2.
std::set<QString> RemoteFilesView::localRows(const QList<int>& rows) const {
  std::set<QString> ids;
  for (int row : rows) {
    if (row >= 0 && row < static_cast<int>(shownLocal_.size())) ids.insert(shownLocal_[static_cast<std::size_t>(row)].path);
  }
  return ids;
}

// Uses id() as the key, and selectRemoteRows has to look up the same one, or a selection would be
// lost on the next refresh.
std::set<std::string> RemoteFilesView::remoteRows(const QList<int>& rows) const {
  std::set<std::string> ids;
  for (int row : rows) {
    if (row >= 0 && row < static_cast<int>(shownRemote_.size())) ids.insert(shownRemote_[static_cast<std::size_t>(row)].id());
  }
  return ids;
}

void RemoteFilesView::refreshLocalTable() {
  const auto& entries = browser_->state().localEntries;
  // refresh also runs for changes that have nothing to do with the listing, such as progress.
  // Leaving an equal list alone avoids rebuilding all items each time.
  if (entries == shownLocal_) return;
  shownLocal_ = entries;
  // Reducing the row count can remove selected rows, which fires the selection signal. The flag
  // covers this, as the signal arrives before the call returns.
  syncing_ = true;
  local_->setRowCount(static_cast<int>(entries.size()));
  const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon), file = style()->standardIcon(QStyle::SP_FileIcon);
  for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
    const auto& entry = entries[static_cast<std::size_t>(row)];
    // The table takes ownership of the new item and deletes the one that was in the cell.
    local_->setItem(row, 0, new QTableWidgetItem(entry.directory ? folder : file, entry.name));
    auto* size = new QTableWidgetItem(entry.directory ? QStringLiteral("폴더") : RemoteFilesBrowser::byteCount(entry.size));
    size->setForeground(Win::muted);
    local_->setItem(row, 1, size);
    // The modification time is optional, and an entry without one shows a dash.
    auto* date = new QTableWidgetItem(entry.modified ? entry.modified->toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                                     : QStringLiteral("-"));
    date->setForeground(Win::muted);
    local_->setItem(row, 2, date);
  }
  syncing_ = false;
}

// Works like refreshLocalTable but with two columns, as no date is shown for remote entries. The
// cell shows displayName, while selection goes by id().
void RemoteFilesView::refreshRemoteTable() {
  const auto& entries = browser_->remote().entries;
  if (entries == shownRemote_) return;
  shownRemote_ = entries;
  syncing_ = true;
  remote_->setRowCount(static_cast<int>(entries.size()));
  const QIcon folder = style()->standardIcon(QStyle::SP_DirIcon), file = style()->standardIcon(QStyle::SP_FileIcon);
  for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
    const auto& entry = entries[static_cast<std::size_t>(row)];
    remote_->setItem(row, 0, new QTableWidgetItem(entry.directory ? folder : file,
                                                  QString::fromStdString(entry.displayName())));
    auto* size = new QTableWidgetItem(entry.directory ? QStringLiteral("폴더") : RemoteFilesBrowser::byteCount(entry.size));
    size->setForeground(Win::muted);
    remote_->setItem(row, 1, size);
  }
  syncing_ = false;
}

// Makes the table's selection match the browser's. It has to run after refreshLocalTable, because
// it finds entries through shownLocal_ and freshly created items start unselected.
void RemoteFilesView::selectLocalRows() {
  syncing_ = true;
  const auto& selected = browser_->state().localSelection;
  for (int row = 0; row < static_cast<int>(shownLocal_.size()); ++row) {
    const bool on = selected.contains(shownLocal_[static_cast<std::size_t>(row)].path);
    // All cells of a row are switched together, because selectedRows reports just those rows whose
    // cells are all selected. Cells already in the right state are left alone, which saves
    // needless signals.
    for (int column = 0; column < local_->columnCount(); ++column) {
      if (auto* item = local_->item(row, column); item && item->isSelected() != on) item->setSelected(on);
    }
  }
  syncing_ = false;
}

// The remote counterpart of selectLocalRows, matching by id(). A selected id that is no longer in
// the listing has no row and is passed over.
void RemoteFilesView::selectRemoteRows() {
  syncing_ = true;
  const auto& selected = browser_->state().remoteSelection;
  for (int row = 0; row < static_cast<int>(shownRemote_.size()); ++row) {
    const bool on = selected.contains(shownRemote_[static_cast<std::size_t>(row)].id());
    for (int column = 0; column < remote_->columnCount(); ++column) {
      if (auto* item = remote_->item(row, column); item && item->isSelected() != on) item->setSelected(on);
    }
  }
  syncing_ = false;
}

void RemoteFilesView::refreshQuickBars() {
  const QString localFolder = browser_->state().localFolder;
  for (auto* button : localQuick_->findChildren<QPushButton*>()) {
    // The comparison is exact, so a subfolder of the desktop does not highlight the desktop
    // button.
    const bool current = button->property("path").toString() == localFolder;
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; border-radius: 5px;"
                                         " padding: 2px 8px; font-size: 11px; background: transparent; }")
                              .arg(rgba(current ? Win::blue : Win::muted), rgba(Win::border)));
  }
  const auto& remote = browser_->remote();
  // The second test is for the first run: the reported and the shown shortcuts can then both be
  // empty and equal, yet nothing has been built. Afterwards the drive button is always there, so a
  // rebuild happens just when the shortcuts change.
  if (remote.shortcuts != shownShortcuts_ || remoteQuick_->findChildren<QPushButton*>().isEmpty()) {
    shownShortcuts_ = remote.shortcuts;
    // Deleted at once and not later, so that the findChildren call further down finds the new
    // buttons alone. Deleting a widget also takes it out of the layout.
    for (auto* button : remoteQuick_->findChildren<QPushButton*>()) delete button;
    auto* row = static_cast<QHBoxLayout*>(remoteQuick_->layout());
    std::vector<std::pair<QString, std::string>> items;
    for (const auto& shortcut : remote.shortcuts) items.emplace_back(QString::fromStdString(shortcut.label), shortcut.path);
    // The empty path asks for the drive list, as the last menu action does.
    items.emplace_back(QStringLiteral("드라이브"), std::string());
    int at = 0;
    for (const auto& [title, path] : items) {
      auto* button = new QPushButton(title, remoteQuick_);
      button->setProperty("path", QString::fromStdString(path));
      connect(button, &QPushButton::clicked, this, [this, path = path] { browser_->listRemote(path); });
      // Counting up from 0 keeps the buttons in order and the stretch behind them. With two
      // shortcuts they take positions 0 and 1, the drive button 2, and the stretch moves to 3.
      row->insertWidget(at++, button);
    }
    QMenu* menu = remoteMenu_->menu();
    menu->clear();
    for (const auto& shortcut : remote.shortcuts) {
      menu->addAction(QString::fromStdString(shortcut.label), this,
                      [this, path = shortcut.path] { browser_->listRemote(path); });
    }
    // Without shortcuts the menu still offers a way to a folder. nullopt leaves the choice of
    // folder open, whereas the empty string below requests the drive list.
    if (remote.shortcuts.empty()) {
      menu->addAction(QStringLiteral("기본 폴더"), this, [this] { browser_->listRemote(std::nullopt); });
    }
    menu->addSeparator();
    menu->addAction(QStringLiteral("드라이브 목록"), this, [this] { browser_->listRemote(std::string()); });
  }
  // Runs on every refresh, not just after a rebuild, because the open folder can change while the
  // shortcuts stay the same. The drive button stores an empty path, so it is highlighted whenever
  // the remote path is empty.
  for (auto* button : remoteQuick_->findChildren<QPushButton*>()) {
    const bool current = button->property("path").toString().toStdString() == remote.path;
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: 1px solid %2; border-radius: 5px;"
                                         " padding: 2px 8px; font-size: 11px; background: transparent; }"
                                         "QPushButton:disabled { color: %3; }")
                              .arg(rgba(current ? Win::blue : Win::muted), rgba(Win::border), rgba(Win::muted, 0.5)));
  }
}

// Brings all widgets in line with the browser and can be repeated at will, since it reads the
// browser through a const reference. The tables come before the selections, which need the new
// rows in place.
void RemoteFilesView::refresh() {
  const auto& b = *browser_;
  const auto& state = b.state();
  permission_->setVisible(!b.fileAllowed());
  localPane_->setTarget(state.localDropTarget);
  remotePane_->setTarget(state.remoteDropTarget);
  refreshLocalTable();
  refreshRemoteTable();
  selectLocalRows();
  selectRemoteRows();
  refreshQuickBars();
  if (!localPath_->hasFocus() || localPath_->text() != state.localPathText) {
    if (localPath_->text() != state.localPathText) localPath_->setText(state.localPathText);
  }
  // Written just when it differs, because setText moves the cursor to the end and would disturb
  // someone typing in the middle of a path.
  if (remotePath_->text() != state.remotePathText) remotePath_->setText(state.remotePathText);

  // A blocked session switches off the controls of the remote pane. The local folder can still be
  // browsed.
  const bool blocked = b.blocked();
  send_->setEnabled(b.canSend());
  receive_->setEnabled(b.canReceive());
  // The root folder has no parent to go up to. On the remote side the empty path plays that part,
  // as nothing lies above it.
  localUp_->setEnabled(state.localFolder != QStringLiteral("/"));
  remoteUp_->setEnabled(!blocked && !b.remote().path.empty());
  remotePath_->setEnabled(!blocked);
  remoteMenu_->setEnabled(!blocked);
  remoteRefresh_->setEnabled(!blocked);
  remoteQuick_->setEnabled(!blocked);

  status_->setText(b.statusText());
  selection_->setText(b.selectionText());
  // The cast cuts off the fraction, so 0.4567 shows as 456.
  progress_->setValue(static_cast<int>(b.progressValue() * 1000));
  // Any direction other than "receive", including none at all, gives the green of sending.
  const QColor bar = state.activeDirection == QStringLiteral("receive") ? kBlue : kGreen;
  progress_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                          "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                               .arg(rgba(Win::track), rgba(bar)));
  progressText_->setText(b.progressText());
  const QString result = b.resultText();
  result_->setText(result);
  result_->setToolTip(result);  // the cell shows two lines of it
  const QString reconnect = b.reconnectText();
  reconnect_->setText(reconnect);
  // An empty text means there is nothing to explain, so the line is hidden and takes up no space.
  reconnect_->setVisible(!reconnect.isEmpty());
  stop_->setText(b.stopTitle());
  stop_->setEnabled(b.canStop());
}

}  // namespace velmora
