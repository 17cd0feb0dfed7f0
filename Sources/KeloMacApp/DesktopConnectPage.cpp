/*
 * Builds the connect page once, as a card for this computer, a card for the peer, a popup and a
 * dialog, and afterwards only changes what these show. Handlers mostly write to the shared view
 * state or call one of the given actions; they do not touch the other widgets. refresh then reads
 * the models, the view state and the passwords and brings every changing widget in line with them.
 * The popup and the dialog follow flags in the view state, and closing either one by itself is
 * reported back to its flag.
 */
#include "KeloMacApp/DesktopConnectPage.hpp"

#include <QClipboard>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "KeloAppleModels/AliasManagementModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/AliasManagementView.hpp"
#include "KeloAppleUI/GatewayWakeView.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/MacPeerInputField.hpp"
#include "KeloAppleUI/WinBadge.hpp"
#include "KeloAppleUI/WinBrandText.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinCard.hpp"
#include "KeloAppleUI/WinRadio.hpp"
#include "KeloAppleUI/WinStatusPill.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"
#include "KeloAppleUI/WinValueField.hpp"
#include "KeloAppleUI/WindowContentFit.hpp"
#include "KeloMacApp/DesktopConnectionRules.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostPasswordStore.hpp"

namespace velmora {

using desktop::makeLabel;

namespace {

// A label with room above and below it, as the card's rows are spaced by their own padding.
QLabel* paddedLabel(const QString& text, int above, int below) {
  auto* label = makeLabel(text, 13, QFont::Normal, Win::ink);
  label->setContentsMargins(0, above, 0, below);
  return label;
}

// The layout has no parent yet; the card or layout it is added to takes it over, so each result
// has to be added somewhere.
QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

void putOnClipboard(const QString& text) {
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

}  // namespace

// The model, the state and the passwords are kept as references and have to outlive the page.
// refresh runs last because it uses widgets from both cards, the popup and the dialog without
// checking that they exist.
DesktopConnectPage::DesktopConnectPage(ViewerSessionModel& model, DesktopViewState& state,
                                       KeloHostPasswords& passwords, Actions actions, QWidget* parent)
    : QWidget(parent), model_(model), state_(state), passwords_(passwords), actions_(std::move(actions)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(20);
  layout->addWidget(makeHostCard(), 1, Qt::AlignTop);
  layout->addWidget(makePeerCard(), 1, Qt::AlignTop);
  makeMorePanel();
  makeAliasSheet();
  refresh();
}

DesktopConnectPage::~DesktopConnectPage() = default;

// Creates the card with placeholder texts and keeps pointers to the widgets that change; the first
// refresh in the constructor puts in the current values.
QWidget* DesktopConnectPage::makeHostCard() {
  auto* card = new WinCard(true, this);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

  auto* header = row(18);
  header->addWidget(new WinBadge(QStringLiteral("ui_ref_logo_badge"), QStringLiteral("v.square"), 45, card),
                    0, Qt::AlignTop);
  auto* brand = new QVBoxLayout;
  brand->setContentsMargins(0, 2, 0, 0);
  brand->setSpacing(8);
  brand->addWidget(new WinBrandText(18, card));
  brand->addWidget(makeLabel(QStringLiteral("원격 접속 정보를 공유하세요."), 13, QFont::Normal, Win::muted));
  header->addLayout(brand);
  header->addStretch();
  auto* pillBox = new QVBoxLayout;
  pillBox->setContentsMargins(0, 6, 0, 0);
  pill_ = new WinStatusPill(QStringLiteral("오프라인"), false, card);
  pillBox->addWidget(pill_);
  header->addLayout(pillBox);
  header->setAlignment(pillBox, Qt::AlignTop);
  card->addRow(header);

  card->addRow(paddedLabel(QStringLiteral("내 접속번호"), 26, 8));
  auto* codeRow = row(28);
  accessCode_ = new WinValueField(QStringLiteral("wifi"), QStringLiteral("--- --- ---"), Win::muted, Win::track,
                                  std::nullopt, card);
  accessCode_->setObjectName(QStringLiteral("host-access-code"));
  codeRow->addWidget(accessCode_, 1);
  // The bare digits go on the clipboard, as published, without the grouping spaces.
  copyCode_ = new WinSideButton(
      QStringLiteral("복사"), QStringLiteral("doc.on.doc"), Win::primary,
      [this] { putOnClipboard(model_.registration().state().accessCode); }, card);
  copyCode_->setObjectName(QStringLiteral("host-access-code-copy"));
  codeRow->addWidget(copyCode_);
  card->addRow(codeRow);

  card->addRow(paddedLabel(QStringLiteral("내 별칭"), 14, 8));
  auto* aliasRow = row(28);
  alias_ = new WinValueField(QStringLiteral("desktopcomputer"), QStringLiteral("별칭을 등록하세요"), Win::muted,
                             Win::track, std::nullopt, card);
  aliasRow->addWidget(alias_, 1);
  // This button and the register button share one place in the row: refresh shows the first when
  // there is an alias and the second when there is none.
  copyAlias_ = new WinSideButton(QStringLiteral("복사"), QStringLiteral("doc.on.doc"), Win::primary,
                                 [this] {
                                   // The alias is looked up again at the click, so the copy is the
                                   // alias known at that moment, and nothing is copied if it has
                                   // gone.
                                   if (auto alias = ownAlias()) putOnClipboard(*alias);
                                 },
                                 card);
  registerAlias_ = new WinSideButton(QStringLiteral("등록"), QStringLiteral("doc.on.doc"), Win::primary,
                                     [this] { state_.setAliasSheet(true); }, card);
  registerAlias_->setObjectName(QStringLiteral("host-alias-register"));
  aliasRow->addWidget(copyAlias_);
  aliasRow->addWidget(registerAlias_);
  card->addRow(aliasRow);

  aliasRegistered_ = makeLabel(QStringLiteral("등록됨"), 11, QFont::Bold, Win::success);
  aliasRegistered_->setContentsMargins(4, 2, 0, 0);
  aliasRegistered_->setCursor(Qt::PointingHandCursor);
  // A label has no click signal, so the page watches its mouse events and opens the alias sheet in
  // eventFilter. This is the way to the sheet once an alias exists, as the register button is
  // hidden then.
  aliasRegistered_->installEventFilter(this);
  card->addRow(aliasRegistered_);

  oneTimeLabel_ = paddedLabel(QStringLiteral("임시 비밀번호"), 14, 8);
  card->addRow(oneTimeLabel_);
  auto* oneTimeRow = row(28);
  oneTime_ = new WinValueField(QStringLiteral("lock"), QStringLiteral("----"), Win::ink, Win::track, std::nullopt,
                               card);
  oneTime_->setObjectName(QStringLiteral("host-one-time-password"));
  oneTimeRow->addWidget(oneTime_, 1);
  // The result is dropped and the field is not touched here: a new password appears when refresh
  // next reads passwords_.oneTime().
  auto* renew = new WinSideButton(QStringLiteral("재생성"), QStringLiteral("arrow.clockwise"), std::nullopt,
                                  [this] { (void)passwords_.renewOneTime(); }, card);
  renew->setObjectName(QStringLiteral("host-one-time-renew"));
  oneTimeRow->addWidget(renew);
  card->addRow(oneTimeRow);
  return card;
}

// The controls here write the target and its kind to the view state, and refresh derives the
// verdict, the placeholder and the start button from them.
QWidget* DesktopConnectPage::makePeerCard() {
  auto* card = new WinCard(false, this);
  card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

  auto* header = row(18);
  header->addWidget(new WinBadge(QStringLiteral("ui_ref_arrow_badge"), QStringLiteral("arrow.right"), 45, card), 0,
                    Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(8);
  titles->addWidget(makeLabel(QStringLiteral("상대 PC 연결"), 22, QFont::Bold, Win::ink));
  titles->addWidget(makeLabel(QStringLiteral("대상을 선택하면 연결 상태를 확인합니다"), 13, QFont::Normal, Win::muted));
  header->addLayout(titles);
  header->addStretch();
  card->addRow(header);

  auto* kinds = row(30);
  // The radios pass plain numbers, while refresh compares the mode with codeMode and aliasMode; 0
  // and 1 have to stay equal to those constants or the wrong radio is lit.
  codeRadio_ = new WinRadio(QStringLiteral("접속번호"), true, [this] { state_.setTargetMode(0); }, card);
  codeRadio_->setObjectName(QStringLiteral("kelo-peer-kind-code"));
  aliasRadio_ = new WinRadio(QStringLiteral("별칭"), false, [this] { state_.setTargetMode(1); }, card);
  aliasRadio_->setObjectName(QStringLiteral("kelo-peer-kind-alias"));
  kinds->addWidget(codeRadio_);
  kinds->addWidget(aliasRadio_);
  kinds->addStretch();
  card->addRow(kinds, 20);

  auto* box = new desktop::FieldBox(14, card);
  box->setFixedHeight(42);
  box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* boxRow = new QHBoxLayout(box);
  boxRow->setContentsMargins(16, 0, 18, 0);
  boxRow->setSpacing(12);
  boxRow->addWidget(new desktop::SymbolView(QStringLiteral("desktopcomputer"), 18, QFont::DemiBold, Win::primary,
                                            QSize(30, 42), box));
  // Typed text goes to the state, and refresh hands the state's text back through synchronize, so
  // a target set elsewhere shows here as well. Return starts a connection only if returnStarts
  // accepts the target and the gateway's readiness, which are read at the key press and not when
  // the field is built.
  target_ = new MacPeerInputField(
      {.placeholder = QStringLiteral("000 000 000"),
       .identifier = QStringLiteral("kelo-peer-target"),
       .submit =
           [this] {
             if (DesktopConnectionRules::returnStarts(state_.target(), model_.registration().state().gatewayReady) &&
                 actions_.promptConnection)
               actions_.promptConnection();
           },
       .plain = true},
      [this](const QString& text) { state_.setTarget(text); }, box);
  target_->setMinimumHeight(24);
  boxRow->addWidget(target_, 1);
  boxRow->addWidget(new desktop::SymbolView(QStringLiteral("chevron.down"), 13, QFont::Bold, Win::muted,
                                            QSize(14, 42), box));
  card->addRow(box, 10);

  auto* readiness = new desktop::FieldBox(12, card);
  readiness->setObjectName(QStringLiteral("kelo-peer-readiness"));
  readiness->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* lines = new QVBoxLayout(readiness);
  lines->setContentsMargins(14, 10, 14, 10);
  lines->setSpacing(5);
  auto* verdict = row(8);
  readinessDot_ = new desktop::Dot(10, Win::muted, readiness);
  verdict->addWidget(readinessDot_);
  readinessTitle_ = makeLabel(QString(), 13, QFont::Normal, Win::muted);
  readinessTitle_->setObjectName(QStringLiteral("kelo-peer-readiness-title"));
  verdict->addWidget(readinessTitle_);
  aliasProgress_ = new QProgressBar(readiness);
  // An empty range turns the bar into Qt's busy indicator, as a lookup has no measurable progress.
  aliasProgress_->setRange(0, 0);
  aliasProgress_->setTextVisible(false);
  aliasProgress_->setFixedSize(40, 8);
  verdict->addWidget(aliasProgress_);
  aliasCancel_ = new desktop::TextButton(QStringLiteral("취소"), QString(), 13, QFont::Normal, Win::muted,
                                         [this] {
                                           // Each action may be left empty, and calling an empty
                                           // std::function throws, so it is tested first. refresh
                                           // also disables this button when the action is missing.
                                           if (actions_.cancelAliasLookup) actions_.cancelAliasLookup();
                                         },
                                         readiness);
  verdict->addWidget(aliasCancel_);
  verdict->addStretch();
  lines->addLayout(verdict);
  readinessDetail_ = makeLabel(QString(), 11, QFont::Bold, Win::muted);
  readinessDetail_->setObjectName(QStringLiteral("kelo-peer-readiness-detail"));
  lines->addWidget(readinessDetail_);
  lines->addWidget(makeLabel(QStringLiteral("비밀번호는 상대 확인 후 연결 화면에서 입력합니다"), 11, QFont::Bold, Win::ink));
  card->addRow(readiness, 12);

  auto* buttons = row(16);
  start_ = new WinButton(true, card);
  start_->setObjectName(QStringLiteral("kelo-peer-connect-start"));
  start_->setText(QStringLiteral("연결 시작"));
  start_->setFixedHeight(42);
  start_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  start_->setLabelPainter([this](QPainter& painter, const QRectF& bounds, const QColor& label) {
    // The arrow at the leading edge and an empty 40 at the trailing edge keep the title centred.
    WinSymbol::paint(painter, QRectF(bounds.left() + 22, bounds.top(), 17, bounds.height()),
                     QStringLiteral("arrow.right"), 17, QFont::Bold, label);
    painter.setFont(Win::font(13));
    painter.setPen(label);
    // The title area leaves out 39 on the left and 40 on the right: in a button 300 wide it runs
    // from 39 to 260, with its middle at 149.5 against the button's 150.
    painter.drawText(QRectF(bounds.left() + 39, bounds.top(), bounds.width() - 79, bounds.height()),
                     Qt::AlignCenter, start_->text());
  });
  connect(start_, &QAbstractButton::clicked, this, [this] {
    if (actions_.promptConnection) actions_.promptConnection();
  });
  buttons->addWidget(start_, 1);
  more_ = new WinButton(false, card);
  more_->setObjectName(QStringLiteral("kelo-peer-more"));
  more_->setText(QStringLiteral("···"));
  more_->setFixedSize(100, 42);
  more_->setLabelPainter([this](QPainter& painter, const QRectF& bounds, const QColor& label) {
    painter.setFont(Win::font(15, QFont::Bold));
    painter.setPen(label);
    painter.drawText(bounds, Qt::AlignCenter, more_->text());
  });
  // The click only flips the flag; refresh places and shows the popup, or hides it.
  connect(more_, &QAbstractButton::clicked, this, [this] { state_.setMoreMenu(!state_.moreMenu()); });
  buttons->addWidget(more_);
  card->addRow(buttons, 14);
  return card;
}

void DesktopConnectPage::makeMorePanel() {
  // A popup is a top-level window even with the page as its parent, so it is positioned in global
  // coordinates. Qt closes it on a click outside, without going through the view state.
  morePanel_ = new QFrame(this, Qt::Popup);
  morePanel_->setObjectName(QStringLiteral("kelo-peer-more-panel"));
  morePanel_->setPalette(Win::darkPalette());
  morePanel_->setAutoFillBackground(true);
  morePanel_->setFrameShape(QFrame::StyledPanel);
  // A width of its own, so that the wake form's lines wrap the same way whatever they say.
  morePanel_->setFixedWidth(300);
  auto* layout = new QVBoxLayout(morePanel_);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(10);
  auto* manual = new desktop::TextButton(QStringLiteral("수동 연결"), QStringLiteral("desktopcomputer"), 13,
                                         QFont::Normal, Win::ink,
                                         [this] {
                                           // The menu flag is cleared before the manual one is
                                           // set, so the popup is no longer wanted when the manual
                                           // connection is asked for.
                                           state_.setMoreMenu(false);
                                           state_.setManual(true);
                                         },
                                         morePanel_);
  manual->setObjectName(QStringLiteral("kelo-manual-connect"));
  layout->addWidget(manual, 0, Qt::AlignLeft);
  wake_ = new GatewayWakeView(model_, morePanel_);
  layout->addWidget(wake_);
  // Lets eventFilter see the popup being hidden by Qt, which would otherwise leave the menu flag
  // set and make the next refresh open it again.
  morePanel_->installEventFilter(this);
  // The wake confirmation and its result come and go inside the popup: it grows and shrinks with
  // them and stays anchored.
  new WindowContentFit(*morePanel_, [this] { anchorMorePanel(); });
}

// Builds the sheet hidden; refresh opens it when the state asks for it. It serves both a first
// registration and a later change, and only its title differs.
void DesktopConnectPage::makeAliasSheet() {
  aliasSheet_ = new QDialog(this);
  aliasSheet_->setObjectName(QStringLiteral("kelo-alias-sheet"));
  // Blocks the window this page is in while the sheet is open, not the application's other
  // windows.
  aliasSheet_->setWindowModality(Qt::WindowModal);
  aliasSheet_->setPalette(Win::darkPalette());
  aliasSheet_->setFixedWidth(440);
  auto* layout = new QVBoxLayout(aliasSheet_);
  layout->setContentsMargins(24, 24, 24, 24);
  layout->setSpacing(14);
  aliasSheetTitle_ = makeLabel(QStringLiteral("별칭 등록"), 17, QFont::Bold, Win::ink);
  layout->addWidget(aliasSheetTitle_);
  layout->addWidget(makeLabel(QStringLiteral("이 컴퓨터를 접속번호 대신 별칭으로 찾을 수 있게 합니다. 별칭 관리 비밀번호는 "
                                             "별칭을 되찾거나 해제할 때 씁니다."),
                              11, QFont::Normal, Win::muted, true));
  aliasForm_ = new AliasManagementView(model_, aliasSheet_);
  layout->addWidget(aliasForm_);
  auto* closeRow = row(8);
  closeRow->addStretch();
  auto* close = new QPushButton(QStringLiteral("닫기"), aliasSheet_);
  close->setObjectName(QStringLiteral("kelo-alias-sheet-close"));
  // Return in the alias form's fields does nothing.
  close->setAutoDefault(false);
  // The button only clears the flag, and refresh hides the sheet.
  connect(close, &QPushButton::clicked, this, [this] { state_.setAliasSheet(false); });
  closeRow->addWidget(close);
  layout->addLayout(closeRow);
  // Escape or the window frame ends the dialog without the close button, so the flag is cleared
  // here too; otherwise the next refresh would reopen the sheet.
  connect(aliasSheet_, &QDialog::finished, this, [this] { state_.setAliasSheet(false); });
  // The form opens, waits and reports inside the sheet: the sheet keeps every line of it.
  new WindowContentFit(*aliasSheet_);
}

// Returns the alias to show and copy, or nothing when none is known. With "office" remembered and
// nothing confirmed the result is "office"; once an empty alias is confirmed the result is
// nothing, although the record may still say "office".
std::optional<QString> DesktopConnectPage::ownAlias() const {
  const auto& aliases = model_.aliasManagement().state();
  // What this registration confirmed wins over the record, a release included.
  if (aliases.confirmedAlias) {
    // A confirmed but empty alias means a release, which differs from no confirmation at all; only
    // the latter falls through to the record.
    if (aliases.confirmedAlias->empty()) return std::nullopt;
    return QString::fromStdString(*aliases.confirmedAlias);
  }
  // A record with another outcome does not count as an alias, even if it carries a name.
  if (aliases.remembered && aliases.remembered->outcome == OwnAliasRecord::Outcome::set) {
    return QString::fromStdString(aliases.remembered->alias);
  }
  return std::nullopt;
}

// Turns two events without a suitable signal into state changes. Both are passed on, so the popup
// and the label still handle them as usual.
bool DesktopConnectPage::eventFilter(QObject* watched, QEvent* event) {
  // This also runs when refresh hides the popup itself; the flag is already false then.
  if (watched == morePanel_ && event->type() == QEvent::Hide) state_.setMoreMenu(false);
  if (watched == aliasRegistered_ && event->type() == QEvent::MouseButtonRelease) state_.setAliasSheet(true);
  return QWidget::eventFilter(watched, event);
}

void DesktopConnectPage::placeMorePanel() {
  // The size has to be settled first, because anchoring centres the popup and tests its fit by its
  // current size.
  morePanel_->adjustSize();
  anchorMorePanel();
}

// Only moves the popup and never resizes it, so WindowContentFit can call it after each fit
// without starting another sizing step.
void DesktopConnectPage::anchorMorePanel() {
  // Below the button and centred on it, above it when the window ends first; inside the main
  // window (and the screen) either way.
  const QRect button(more_->mapToGlobal(QPoint(0, 0)), more_->size());
  QRect area(window()->mapToGlobal(QPoint(0, 0)), window()->size());
  // Where the window hangs over the screen's edge, only the visible part counts as room.
  if (auto* screen = more_->screen()) area = area.intersected(screen->availableGeometry());
  const QSize size = morePanel_->size();
  int x = button.center().x() - size.width() / 2;
  // QRect::bottom() is the last row inside, hence the + 1 before the gap of 4. A button at 500 and
  // 42 high has its bottom at 541 and puts the popup at 546. If it is 200 high and the area ends
  // at 700, it would reach 746, so it goes above, to 500 - 4 - 200 = 296.
  int y = button.bottom() + 1 + 4;
  if (y + size.height() > area.bottom() + 1) y = button.top() - 4 - size.height();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. A popup larger than the area is therefore pinned to its left or top edge. With an
  // area from 0 to 720 and a popup 300 wide, x is at most 420.
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  morePanel_->move(x, y);
}

// Brings every changing widget in line with the current models, state and passwords. It keeps no
// record of what changed, so it can run after any change and as often as needed; without a call
// the page goes on showing the old values.
void DesktopConnectPage::refresh() {
  const bool ready = model_.registration().state().gatewayReady;
  pill_->setState(ready ? QStringLiteral("대기") : QStringLiteral("오프라인"), ready);

  const QString code = model_.registration().state().accessCode;
  if (code.isEmpty()) accessCode_->setValue(QStringLiteral("--- --- ---"), Win::muted, Win::track);
  else accessCode_->setValue(Win::spacedCode(code), Win::success, Win::success);
  // Without a code the field shows dashes, and the copy button is disabled so that an empty text
  // cannot replace the clipboard's content.
  copyCode_->setEnabled(!code.isEmpty());

  const auto alias = ownAlias();
  if (alias) alias_->setValue(*alias, Win::ink, Win::track, QStringLiteral("✓"));
  else alias_->setValue(QStringLiteral("별칭을 등록하세요"), Win::muted, Win::track);
  // These three follow the same test, so the copy button and the registered mark appear together
  // and the register button only without them.
  copyAlias_->setVisible(alias.has_value());
  registerAlias_->setVisible(!alias.has_value());
  aliasRegistered_->setVisible(alias.has_value());
  // With an alias the registered line stands between the alias row and this label, so less room is
  // needed above it: 4 instead of 14.
  oneTimeLabel_->setContentsMargins(0, alias ? 4 : 14, 0, 8);

  const QString oneTime = QString::fromStdString(passwords_.oneTime());
  oneTime_->setValue(oneTime.isEmpty() ? QStringLiteral("----") : oneTime, Win::ink, Win::track);

  const int mode = state_.targetMode();
  codeRadio_->setSelected(mode == DesktopConnectionRules::codeMode);
  aliasRadio_->setSelected(mode == DesktopConnectionRules::aliasMode);
  target_->synchronize(state_.target());
  target_->setPlaceholder(mode == DesktopConnectionRules::aliasMode ? QStringLiteral("상대 별칭")
                                                                    : QStringLiteral("000 000 000"));

  const bool aliasLoading = model_.viewer().state().aliasLoading;
  // The dot, the title and the detail all come from this one verdict, so they cannot disagree
  // about the target.
  const auto verdict = DesktopConnectionRules::readiness(state_.target(), mode, aliasLoading, ready);
  readinessDot_->setColor(verdict.color);
  readinessTitle_->setText(verdict.title);
  desktop::setLabelColor(readinessTitle_, verdict.color);
  readinessDetail_->setText(verdict.detail);
  aliasProgress_->setVisible(aliasLoading);
  aliasCancel_->setVisible(aliasLoading);
  aliasCancel_->setEnabled(static_cast<bool>(actions_.cancelAliasLookup));

  // Unlike the Return key's check, this one also takes in an open viewer, an incoming request and
  // a running alias lookup.
  start_->setEnabled(DesktopConnectionRules::startEnabled(
      state_.target(), {.gatewayReady = ready,
                        .viewerVisible = model_.viewer().state().visible,
                        .incomingBusy = model_.incoming().busy(),
                        .aliasLoading = aliasLoading}));

  // The wake form gets the current target before the popup can open below, so it does not appear
  // with an earlier one.
  wake_->setTarget(state_.target());
  // The flag is compared with what is on screen, so a refresh while the popup is open does not
  // place it again. Placing comes before showing, which makes it appear at its final position.
  if (state_.moreMenu() && !morePanel_->isVisible()) {
    placeMorePanel();
    morePanel_->show();
  } else if (!state_.moreMenu() && morePanel_->isVisible()) {
    morePanel_->hide();
  }

  aliasSheetTitle_->setText(alias ? QStringLiteral("별칭 변경") : QStringLiteral("별칭 등록"));
  // open() shows the sheet and returns at once, unlike exec(), so refresh does not wait for it to
  // be closed.
  if (state_.aliasSheet() && !aliasSheet_->isVisible()) aliasSheet_->open();
  else if (!state_.aliasSheet() && aliasSheet_->isVisible()) aliasSheet_->hide();
}

}  // namespace velmora
