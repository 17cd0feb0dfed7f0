/*
 * Draws one saved device as a white card and hands each press on to the callbacks it was given.
 * The constructor builds the widgets once; from then on the card changes through setEntry, which
 * copies the entry and refreshes the texts, the star and the connect button. A press passes on the
 * stored copy and alters nothing here, so a new look arrives when the owner calls setEntry again.
 * The buttons, the symbol and the star paint themselves in fixed colours.
 */
#include "KeloAppleUI/SavedDeviceCard.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QtMath>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDevicesColours.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"
#include "KeloAppleUI/WinText.hpp"

namespace velmora {

SavedDeviceButton::SavedDeviceButton(const QString& title, Kind kind, QWidget* parent)
    : QPushButton(title, parent), kind_(kind) {
  // Keeps Return in a dialog from pressing a card button that was not meant as its default.
  setAutoDefault(false);
  setFont(Win::font(WinText::body, kind == Kind::prominent ? QFont::DemiBold : QFont::Normal));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(kHeight);
}

// The title's width in the button's own font, rounded up so no fraction is cut, plus 14 pixels on
// each side: a title 51.2 wide gives 52 + 28 = 80 by 28.
QSize SavedDeviceButton::sizeHint() const {
  return {qCeil(QFontMetricsF(font()).horizontalAdvance(text())) + 28, kHeight};
}

void SavedDeviceButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Set before anything is drawn, so a disabled button fades as a whole: fill, border and title.
  if (!isEnabled()) painter.setOpacity(0.45);
  // Moved in by half a pixel so the one-pixel border, centred on its path, stays inside the
  // widget: an 80 by 28 button gets a 79 by 27 path.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = kind_ == Kind::prominent ? KeloPalette::primary : KeloPalette::background;
  if (isDown()) fill = fill.darker(112);
  painter.setPen(kind_ == Kind::prominent ? QPen(Qt::NoPen) : QPen(KeloPalette::line, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, kCornerRadius, kCornerRadius);
  const QColor title = kind_ == Kind::prominent     ? QColor(Qt::white)
                       : kind_ == Kind::destructive ? savedDevices::kDestructive
                                                    : KeloPalette::ink;
  painter.setPen(title);
  painter.setFont(font());
  painter.drawText(rect(), Qt::AlignCenter, text());
}

SavedDeviceSymbol::SavedDeviceSymbol(QString symbol, qreal size, QColor colour, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), size_(size), colour_(colour) {
  setFixedSize(qRound(size * 1.6), qRound(size * 1.6));
}

void SavedDeviceSymbol::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  WinSymbol::paint(painter, rect(), symbol_, size_, QFont::Normal, colour_);
}

// The base class gets an empty title because the star is painted, so the accessible name has to
// tell assistive tools what the button does. It starts with the adding form to match favorite_
// being false.
SavedDeviceFavoriteButton::SavedDeviceFavoriteButton(std::function<void()> action, QWidget* parent)
    : WinPlainButton(QString(), std::move(action), parent) {
  setFixedSize(sizeHint());
  setAccessibleName(QStringLiteral("즐겨찾기 추가"));
}

// An unchanged state needs no repaint, and the accessible name is already right, as it is set
// along with the flag.
void SavedDeviceFavoriteButton::setFavorite(bool favorite) {
  if (favorite_ == favorite) return;
  favorite_ = favorite;
  setAccessibleName(favorite ? QStringLiteral("즐겨찾기 해제") : QStringLiteral("즐겨찾기 추가"));
  update();
}

void SavedDeviceFavoriteButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  fadeIfDisabled(painter);
  WinSymbol::paint(painter, rect(), favorite_ ? QStringLiteral("star.fill") : QStringLiteral("star"), WinText::title3,
                   QFont::Normal, KeloPalette::primary);
}

SavedDeviceCard::SavedDeviceCard(const SavedDeviceEntry& entry, Actions actions, QWidget* parent)
    : QWidget(parent), entry_(entry), actions_(std::move(actions)) {
  const QString code = QString::fromStdString(entry.address.code);
  // The code goes into the object names here and setEntry leaves them alone, so a card has to stay
  // with the device it was made for.
  setObjectName(QStringLiteral("saved-device-row-") + code);
  setPalette(savedDevices::cardPalette());

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kInset, kInset, kInset, kInset);
  column->setSpacing(12);

  auto* upper = new QHBoxLayout;
  upper->setSpacing(10);
  upper->addWidget(new SavedDeviceSymbol(QStringLiteral("desktopcomputer"), WinText::title2, KeloPalette::primary), 0,
                   Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(5);
  name_ = WinText::label(QString(), WinText::headline, QFont::DemiBold, KeloPalette::ink, false);
  name_->setObjectName(QStringLiteral("saved-device-name"));
  code_ = WinText::label(code, WinText::body, QFont::Normal, KeloPalette::ink, false);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(qRound(WinText::body));
  code_->setFont(mono);
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  never_ = WinText::label(QStringLiteral("연결 기록 없음"), WinText::caption, QFont::Normal, KeloPalette::muted, false);
  never_->setObjectName(QStringLiteral("saved-device-never"));
  date_ = WinText::label(QString(), WinText::caption, QFont::Normal, KeloPalette::muted, false);
  date_->setObjectName(QStringLiteral("saved-device-date"));
  request_ = WinText::label(QString(), WinText::caption, QFont::Normal, KeloPalette::muted, false);
  request_->setObjectName(QStringLiteral("saved-device-request"));
  for (auto* label : {name_, code_, never_, date_, request_}) texts->addWidget(label);
  upper->addLayout(texts, 1);
  upper->addSpacing(8);
  // The star does not flip itself at a press; it waits for setEntry. An action left unset makes
  // the press do nothing, as with the buttons below.
  favorite_ = new SavedDeviceFavoriteButton([this] {
    if (actions_.toggleFavorite) actions_.toggleFavorite(entry_);
  });
  favorite_->setObjectName(QStringLiteral("saved-device-favorite-") + code);
  upper->addWidget(favorite_, 0, Qt::AlignTop);
  // The labels and the star were made without the card as parent; adding the row to the card's own
  // layout makes them its children.
  column->addLayout(upper);

  auto* lower = new QHBoxLayout;
  lower->setSpacing(10);
  connect_ = new SavedDeviceButton(QStringLiteral("연결 준비"), SavedDeviceButton::Kind::prominent, this);
  connect_->setObjectName(QStringLiteral("saved-device-connect-") + code);
  rename_ = new SavedDeviceButton(QStringLiteral("이름 변경"), SavedDeviceButton::Kind::bordered, this);
  rename_->setObjectName(QStringLiteral("saved-device-rename-") + code);
  delete_ = new SavedDeviceButton(QStringLiteral("삭제"), SavedDeviceButton::Kind::destructive, this);
  delete_->setObjectName(QStringLiteral("saved-device-delete-") + code);
  lower->addWidget(connect_, 0, Qt::AlignVCenter);
  lower->addWidget(rename_, 0, Qt::AlignVCenter);
  lower->addStretch(1);
  lower->addWidget(delete_, 0, Qt::AlignVCenter);
  column->addLayout(lower);

  // The entry is read when pressed: the list may have shown a newer one since.
  QObject::connect(connect_, &QPushButton::clicked, this, [this] {
    if (actions_.connect) actions_.connect(entry_);
  });
  QObject::connect(rename_, &QPushButton::clicked, this, [this] {
    if (actions_.rename) actions_.rename(entry_);
  });
  QObject::connect(delete_, &QPushButton::clicked, this, [this] {
    if (actions_.remove) actions_.remove(entry_);
  });
  // Fills the labels made empty above. Connecting stays disabled until the owner calls setEntry
  // with its own verdict.
  setEntry(entry, false);
}

QString SavedDeviceCard::requestText(const SavedDeviceEntry& entry) {
  return QStringLiteral("최근 요청 ") + QString::fromStdString(entry.requestedRoute.value_or(std::string())) +
         QStringLiteral(" · ") + QString::fromStdString(entry.codec.value_or(std::string()));
}

// Milliseconds are cut to whole seconds, so 1999 becomes 1, and then turned into a local day:
// 22:00 UTC already counts as the next day in a UTC+9 zone.
QString SavedDeviceCard::dateText(const SavedDeviceEntry& entry, const QLocale& locale) {
  if (!entry.lastConnectedAtMillis) return {};
  // Whole seconds, as the record is shown; the day is the local one.
  const auto seconds = *entry.lastConnectedAtMillis / 1000;
  // A C or unset locale knows English forms only, amid Korean texts: its dates are written the Korean way.
  const QLocale shown = locale.language() == QLocale::C ? QLocale(QLocale::Korean, QLocale::SouthKorea) : locale;
  return shown.toString(QDateTime::fromSecsSinceEpoch(seconds).date(), QLocale::ShortFormat);
}

// The label for a device without a record and the pair of date and request exclude each other,
// decided by whether a connection time is present. Texts are set even while hidden, so none is
// left over from an earlier entry.
void SavedDeviceCard::setEntry(const SavedDeviceEntry& entry, bool connectEnabled) {
  entry_ = entry;
  name_->setText(QString::fromStdString(entry.displayName()));
  code_->setText(QString::fromStdString(entry.address.code));
  const bool dated = entry.lastConnectedAtMillis.has_value();
  never_->setVisible(!dated);
  date_->setVisible(dated);
  request_->setVisible(dated);
  date_->setText(dateText(entry));
  request_->setText(requestText(entry));
  favorite_->setFavorite(entry.favorite);
  connect_->setEnabled(connectEnabled);
}

void SavedDeviceCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  Win::paintRoundedBox(painter, QRectF(rect()), kCornerRadius, Qt::white, KeloPalette::line);
}

}  // namespace velmora
