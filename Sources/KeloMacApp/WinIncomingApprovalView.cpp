/*
 * Shows one incoming connection request and passes the local user's decision to the model. A model
 * change leads to modelChanged(), which either refreshes the current page or builds a new one for
 * another request. refresh() writes the changing values into the widgets that build() made, and
 * the clock's ticker calls it too so that the countdown moves. The remote control choice is shared
 * between the user's clicks and an input probe whose results arrive through a signal. approve()
 * checks the request and the probe again before anything is granted.
 */
#include "KeloMacApp/WinIncomingApprovalView.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/WinBadge.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/WindowPlacement.hpp"

namespace velmora {

namespace {

using desktop::makeLabel;
using desktop::SymbolView;

constexpr QColor kTileOn{24, 52, 92};
constexpr QColor kChip{60, 42, 20};

// A rounded panel behind a group of rows.
class Panel final : public QWidget {
 public:
  // Without a stroke the outline takes the fill colour, so the panel shows no visible border.
  Panel(QColor fill, std::optional<QColor> stroke, qreal radius, QWidget* parent = nullptr)
      : QWidget(parent), fill_(fill), stroke_(stroke), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    Win::paintRoundedBox(painter, QRectF(rect()), radius_, fill_, stroke_.value_or(fill_));
  }

 private:
  QColor fill_;
  std::optional<QColor> stroke_;
  qreal radius_;
};

// The orange disc with the radio-waves mark beside the viewer's code.
class ViewerDisc final : public QWidget {
 public:
  explicit ViewerDisc(QWidget* parent) : QWidget(parent) { setFixedSize(62, 62); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(255, 140, 50));
    gradient.setColorAt(1, QColor(240, 90, 30));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QRectF(rect()));
    WinSymbol::paint(painter, QRectF(rect()), QStringLiteral("wifi"), 24, QFont::Bold, Qt::white);
  }
};

// A symbol followed by a text, in one colour.
QWidget* symbolLabel(const QString& symbol, QLabel* text, const QColor& color, QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(4);
  row->addWidget(new SymbolView(symbol, 12, QFont::Normal, color, QSize(14, 14), box));
  // The callers pass labels made without a parent, so the box takes ownership here.
  text->setParent(box);
  row->addWidget(text);
  return box;
}

// A code of 123456789 reads "( 123 456 789 )".
QString viewerLine(const KeloIncomingPrompt& prompt) {
  return QStringLiteral("( ") + Win::spacedCode(QString::number(prompt.viewerCode)) + QStringLiteral(" )");
}

}  // namespace

// The tile keeps its own on state instead of using the button's checked state. A click therefore
// changes nothing by itself: the view decides and then calls setOn().
WinPermissionTile::WinPermissionTile(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
  setText(title);
  setFixedHeight(64);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void WinPermissionTile::setOn(bool on) {
  // refresh() calls this on each tick, so an unchanged value must not cause a repaint.
  if (on_ == on) return;
  on_ = on;
  update();
}

void WinPermissionTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel in on each side keeps a one pixel outline from being cut off at the widget's
  // edge.
  const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  Win::paintRoundedBox(painter, bounds, 8, on_ ? kTileOn : Win::surface, on_ ? Win::blue : Win::border);
  const QColor ink = on_ ? Win::ink : Win::muted;
  // Set after the box is painted, so a disabled tile fades its symbol, title and tick box but
  // keeps a solid background.
  if (!isEnabled()) painter.setOpacity(0.6);
  WinSymbol::paint(painter, QRectF(0, 10, width(), 24), symbol_, 20, QFont::DemiBold, ink);
  painter.setFont(Win::font(11, QFont::Bold));
  painter.setPen(ink);
  painter.drawText(QRectF(0, 38, width(), 16), Qt::AlignCenter, text());
  // The tick box in the top trailing corner: filled and ticked when on, a bar when off.
  const QRectF box(width() - 4 - 14, 4, 14, 14);
  painter.setPen(Qt::NoPen);
  painter.setBrush(on_ ? Win::blue : Win::muted);
  painter.drawPath(Win::roundedRect(box.adjusted(1, 1, -1, -1), 3));
  painter.setPen(QPen(on_ ? Win::ink : Win::surface, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (on_) {
    const QPointF p = box.topLeft();
    painter.drawPolyline(QPolygonF({p + QPointF(4, 7.2), p + QPointF(6.2, 9.5), p + QPointF(10.2, 4.6)}));
  } else {
    painter.drawLine(box.topLeft() + QPointF(4, 7), box.topLeft() + QPointF(10, 7));
  }
}

WinIncomingApprovalView::WinIncomingApprovalView(ViewerSessionModel& model, Options options, QWidget* parent)
    : WinWindow(parent),
      model_(&model),
      clock_(std::move(options.clock)),
      openDetails_(std::move(options.openDetails)),
      probe_(new MacInputPermissionModel(std::move(options.inputProbe), this)) {
  setWindowTitle(QStringLiteral("Velmora Connection"));
  setWindowFlag(Qt::WindowStaysOnTopHint);
  WindowPlacement::follow(*this, WindowPlacement::Spot::topTrailing);
  // Sized to its content: the window follows the body and cannot be dragged larger.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  auto* header = titleBar()->contentLayout();
  header->setSpacing(10);
  header->addWidget(new WinBadge(QStringLiteral("ui_ref_logo_badge"), QStringLiteral("v.square"), 26, titleBar()));
  header->addWidget(makeLabel(QStringLiteral("Velmora Connection"), 18, QFont::Bold, Win::ink, false, titleBar()));
  header->addStretch();

  connect(probe_, &MacPermissionModel::changed, this, [this] {
    const bool possible = probe_->granted();
    // A click that waited for this result takes it as it is. An untouched tile follows each probe.
    // After a choice by the user, a result can only switch input off, so a tile the user turned
    // off stays off when injection is possible.
    if (enableWhenPossible_) allowInput_ = possible;
    else if (!inputTouched_) allowInput_ = possible;
    else if (!possible) allowInput_ = false;
    // The wait covers one result. If injection is not possible now, a later probe does not switch
    // input on without another click.
    enableWhenPossible_ = false;
    refresh();
  });
  connect(&model.incoming(), &IncomingRequestModel::changed, this, &WinIncomingApprovalView::modelChanged);
  clock_.startTicker(this, [this] { tick(); });
  // Nothing is built yet, so this first call always builds a page, with or without a request. It
  // comes last because build() and refresh() use the probe and the clock.
  modelChanged();
}

WinIncomingApprovalView::~WinIncomingApprovalView() = default;

int WinIncomingApprovalView::remaining() const {
  // Computed from the request's start time at each call instead of being counted down, so a late
  // or missed tick does not make the shown time drift.
  return incomingRemainingSeconds(model_ ? model_->incoming().state().startedAt : QDateTime(), clock_.current(), kPeriod);
}

void WinIncomingApprovalView::tick() { refresh(); }

// Sorts a model change into three cases: the same request, still no request, or a different one.
// Only the last rebuilds the page, since a rebuild discards the choices the user has made.
void WinIncomingApprovalView::modelChanged() {
  if (!model_) return;
  const auto prompt = model_->incoming().prompt();
  // Requests are matched by id, so other details of the same request may change without resetting
  // the tiles.
  const bool same = prompt && shown_ && prompt->id == shown_->id;
  if (built_ && same) {
    // The stored copy is renewed even for the same id, because approve() compares the whole prompt
    // and an old copy would make it refuse.
    shown_ = prompt;
    return refresh();
  }
  if (built_ && !prompt && !shown_) return refresh();
  // Another request, or none: the choices start over and the page is built afresh.
  shown_ = prompt;
  // Starts from the last known probe result, and off when no probe has finished yet. The probe
  // started below then corrects it, as the tile counts as untouched.
  allowInput_ = probe_->checked() && probe_->granted();
  inputTouched_ = false;
  enableWhenPossible_ = false;
  build();
  if (!prompt) {
    // During construction the window is not visible yet, so there is nothing to close and the page
    // for no request stays in place.
    if (isVisible()) close();
    return;
  }
  probe_->refresh();
}

// Makes a whole new body for shown_. Labels with changing text start empty and are filled by the
// refresh() at the end, so every widget that refresh() touches has to exist by then.
void WinIncomingApprovalView::build() {
  built_ = true;
  // These pointed into the previous body. They are cleared because not every page sets them all,
  // and refresh() and approve() also read browser_ as a flag: a value left from an earlier browser
  // request would deny input to the next viewer.
  route_ = countdown_ = code_ = viewer_ = status_ = hint_ = browser_ = unsealed_ = nullptr;
  codeBlock_ = nullptr;
  inputTile_ = clipboardTile_ = nullptr;
  auto* body = new QWidget;
  body->setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(body);

  // The page without a request has just a status line, so the other pointers stay null and
  // refresh() must return before it reaches them.
  if (!shown_) {
    status_ = addNothingPendingPage(*column, *body, *this);
    setBody(body);
    return refresh();
  }

  const KeloIncomingPrompt prompt = *shown_;
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(14);

  auto* card = new Panel(Win::surface, Win::border, 12, body);
  auto* rows = new QVBoxLayout(card);
  rows->setContentsMargins(14, 14, 14, 14);
  rows->setSpacing(10);

  auto* top = new QHBoxLayout;
  top->setSpacing(18);
  route_ = makeLabel(QString(), 12, QFont::Normal, Win::ink);
  top->addWidget(symbolLabel(QStringLiteral("network"), route_, Win::ink, card));
  top->addStretch();
  countdown_ = makeLabel(QString(), 12, QFont::Normal, Win::amber);
  countdown_->setObjectName(QStringLiteral("incoming-countdown"));
  top->addWidget(symbolLabel(QStringLiteral("clock"), countdown_, Win::amber, card));
  rows->addLayout(top);

  // The verification code both users compare, large enough to read out.
  codeBlock_ = new QWidget(card);
  auto* codeColumn = new QVBoxLayout(codeBlock_);
  codeColumn->setContentsMargins(0, 0, 0, 0);
  codeColumn->setSpacing(2);
  auto* codeCaption = makeLabel(QStringLiteral("보안 코드 · 상대와 대조"), 12, QFont::Normal, Win::muted, false, codeBlock_);
  codeCaption->setAlignment(Qt::AlignCenter);
  codeColumn->addWidget(codeCaption);
  code_ = makeLabel(QString(), 30, QFont::Bold, Win::ink, false, codeBlock_);
  code_->setObjectName(QStringLiteral("incoming-security-code"));
  code_->setAlignment(Qt::AlignCenter);
  codeColumn->addWidget(code_);
  rows->addWidget(codeBlock_);

  auto* who = new QHBoxLayout;
  who->setSpacing(14);
  who->addStretch();
  who->addWidget(new ViewerDisc(card));
  viewer_ = makeLabel(viewerLine(prompt), 24, QFont::Bold, Win::ink, false, card);
  viewer_->setObjectName(QStringLiteral("incoming-viewer"));
  who->addWidget(viewer_);
  who->addStretch();
  rows->addLayout(who);
  // Whether this has a value decides three things on the page: the view-only notice, the disabled
  // input tile and the missing details link.
  const auto browser = model_ ? model_->incoming().browser() : std::nullopt;
  if (browser) {
    browser_ = makeLabel(QStringLiteral("웹 브라우저에서 보는 요청 · 화면 보기만 가능"), 12, QFont::Bold, Win::blue, true, card);
    browser_->setObjectName(QStringLiteral("incoming-browser"));
    browser_->setAlignment(Qt::AlignCenter);
    rows->addWidget(browser_);
    // The warning is for browser requests whose picture is not sealed. A sealed one gets the
    // view-only notice alone.
    if (!browser->sealed) {
      unsealed_ = makeLabel(QStringLiteral("종단 간 암호화되지 않은 화면입니다. 게이트웨이의 미디어 중계 서버가 "
                                           "화면을 볼 수 있습니다."),
                            11, QFont::Normal, Win::amber, true, card);
      unsealed_->setObjectName(QStringLiteral("incoming-browser-unsealed"));
      unsealed_->setAlignment(Qt::AlignCenter);
      rows->addWidget(unsealed_);
    }
  }

  if (model_ && model_->incoming().state().request.passwordsPaused) {
    auto* paused = makeLabel(QStringLiteral("비밀번호 접속이 여러 번 실패해 잠시 중지되었습니다. 이 요청은 직접 "
                                            "승인해야 연결됩니다."),
                             11, QFont::Normal, Win::amber, true, card);
    paused->setObjectName(QStringLiteral("incoming-passwords-paused"));
    paused->setAlignment(Qt::AlignCenter);
    rows->addWidget(paused);
  }

  auto* chip = new Panel(kChip, std::nullopt, 6, card);
  auto* chipRow = new QHBoxLayout(chip);
  chipRow->setContentsMargins(0, 6, 0, 6);
  chipRow->addStretch();
  chipRow->addWidget(symbolLabel(QStringLiteral("clock"),
                                 makeLabel(QStringLiteral("원격 접속 승인 대기 중"), 12, QFont::Bold, Win::amber),
                                 Win::amber, chip));
  chipRow->addStretch();
  rows->addWidget(chip);
  column->addWidget(card);

  auto* rightsTitle = makeLabel(QStringLiteral("권한"), 15, QFont::Bold, Win::ink, false, body);
  rightsTitle->setAlignment(Qt::AlignCenter);
  column->addWidget(rightsTitle);

  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(10);
  inputTile_ = new WinPermissionTile(QStringLiteral("desktopcomputer"), QStringLiteral("원격 제어"), body);
  inputTile_->setObjectName(QStringLiteral("incoming-input"));
  connect(inputTile_, &QAbstractButton::clicked, this, &WinIncomingApprovalView::toggleInput);
  tiles->addWidget(inputTile_, 1);
  // Shown so the user sees it is not shared; it becomes a choice once the model can bind it.
  clipboardTile_ = new WinPermissionTile(QStringLiteral("doc.on.doc"), QStringLiteral("클립보드"), body);
  clipboardTile_->setObjectName(QStringLiteral("incoming-clipboard"));
  clipboardTile_->setEnabled(false);
  tiles->addWidget(clipboardTile_, 1);
  column->addLayout(tiles);
  // A disabled button emits no clicked signal, so toggleInput() cannot run for a browser request.
  // refresh() and approve() test browser_ as well, because a probe result can still set
  // allowInput_.
  if (browser) inputTile_->setEnabled(false);  // a browser gets no input
  // The link needs a callback from the options; without one the row is left out.
  if (openDetails_ && !browser) {
    auto* details = new desktop::TextButton(QStringLiteral("공유 폴더·세부 권한 선택…"), QString(), 11, QFont::Normal,
                                            Win::blue, openDetails_, body);
    details->setObjectName(QStringLiteral("incoming-details"));
    column->addWidget(details, 0, Qt::AlignHCenter);
  }

  // Created for every request, since the probe's answer may come later. refresh() decides whether
  // it shows.
  hint_ = makeLabel(QStringLiteral("이 디스플레이가 입력 주입(XTEST)을 받지 않아 원격 제어를 허용할 수 없습니다. 화면 보기만 허용됩니다."),
                    11, QFont::Normal, Win::amber, true, body);
  hint_->setObjectName(QStringLiteral("incoming-input-hint"));
  column->addWidget(hint_);

  auto* decision = new QHBoxLayout;
  decision->setSpacing(10);
  auto* refuse = WinButton::labelled(QStringLiteral("거부"), false, 14, QSize(110, 40), body);
  refuse->setObjectName(QStringLiteral("incoming-reject"));
  connect(refuse, &QAbstractButton::clicked, this, &WinIncomingApprovalView::reject);
  decision->addWidget(refuse);
  auto* accept = new WinGreenButton(QStringLiteral("접속 승인"), body);
  accept->setObjectName(QStringLiteral("incoming-approve"));
  accept->setFixedHeight(40);
  accept->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(accept, &QAbstractButton::clicked, this, &WinIncomingApprovalView::approve);
  decision->addWidget(accept, 1);
  column->addLayout(decision);

  setBody(body);
  refresh();
}

// Copies the current state into the existing widgets without building any, so it can run on each
// tick, probe result or model change.
void WinIncomingApprovalView::refresh() {
  if (!model_ || !built_) return;
  if (!shown_) {
    if (status_) status_->setText(model_->incoming().state().status);
    return;
  }
  route_->setText(QStringLiteral("요청 경로 · ") + QString::fromUtf8(rawValue(shown_->route)));
  countdown_->setText(QStringLiteral("남은 승인 시간 %1초").arg(remaining()));
  const QString code = model_->incoming().state().securityCode;
  code_->setText(code);
  // A browser viewer may have no code to compare; the row goes rather than showing an empty one.
  codeBlock_->setVisible(!code.isEmpty());
  // allowInput_ may be true for a browser request after a successful probe, so the tile is held
  // off here.
  inputTile_->setOn(allowInput_ && !browser_);
  clipboardTile_->setOn(false);
  // Waits for a finished probe, so the hint does not appear while the answer is still unknown.
  hint_->setVisible(!browser_ && probe_->checked() && !probe_->granted());
}

// Switching off takes effect at once. Switching on does so only if the last probe allowed it;
// otherwise the tile stays off and the next result decides. In each case a new probe starts, so a
// grant based on an old result is withdrawn if injection has since become impossible.
void WinIncomingApprovalView::toggleInput() {
  // Set before the probe runs, so that its result is treated as following a choice by the user and
  // not as a default.
  inputTouched_ = true;
  if (allowInput_) {
    allowInput_ = false;
  } else if (probe_->granted()) {
    allowInput_ = true;
  } else {
    // Turns on only if a fresh probe finds injection possible now.
    enableWhenPossible_ = true;
  }
  probe_->refresh();
  refresh();
}

void WinIncomingApprovalView::approve() {
  if (!model_ || !shown_) return;
  const auto pending = model_->incoming().prompt();
  // The whole prompt is compared, not just the id. If the request was replaced or any compared
  // detail changed since it was drawn, the click does nothing, so the user cannot approve
  // something other than what was on screen.
  if (!pending || *pending != *shown_) return;
  // The latest probe decides: input withdrawn since the tile was switched on is not granted.
  const bool input = allowInput_ && probe_->granted() && !browser_;
  model_->incoming().approve(pending->id, input, std::nullopt);
}

void WinIncomingApprovalView::reject() {
  // The id comes from the request on screen, so the refusal names the one the user was looking at.
  if (model_ && shown_) model_->incoming().reject(shown_->id);
}

void WinIncomingApprovalView::showEvent(QShowEvent* event) {
  WinWindow::showEvent(event);
  // The body may have been built while the window was hidden, so the size is brought up to date as
  // it appears.
  adjustSize();
  if (model_) closeSoonIfNothingPending(*this, *model_);
  // Injection may have become possible or impossible while the window was hidden, so the answer is
  // renewed at each showing.
  probe_->refresh();
}

}  // namespace velmora
