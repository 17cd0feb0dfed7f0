/*
 * Turns the state of the viewer model and the launch into one visible page: password, connecting,
 * failure or the live session. Their signals don't touch the widgets directly; they queue one
 * refresh(), which lets observeChanges() compare the model with the values last seen, then asks
 * ViewerWindowPages for the page and fills it in. The first three pages are built once and share a
 * backdrop and footer, while the session view is created when its page comes up and deleted when
 * it leaves. Closing the window cancels the launch, erases the password and stops the viewer.
 */
#include "KeloMacApp/MacViewerWindow.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleUI/LiveVideoSurfaceChoice.hpp"
#include "KeloAppleUI/MacPeerInputField.hpp"
#include "KeloAppleUI/PeerPasswordSaveNotice.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloAppleUI/WinSymbol.hpp"
#include "KeloAppleUI/WinViewerBackdrop.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/WindowPlacement.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

namespace {

using desktop::makeLabel;
using Page = ViewerWindowPages::Page;

// A rounded box with a fill and an outline, behind a row or a list.
class OutlinedBox final : public QWidget {
 public:
  OutlinedBox(QColor fill, QColor stroke, qreal strokeWidth, qreal radius, QWidget* parent)
      : QWidget(parent), fill_(fill), stroke_(stroke), strokeWidth_(strokeWidth), radius_(radius) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half of it would fall outside the widget and be clipped.
    // Moving the path in by half the width, 0.75 for a stroke of 1.5, keeps the whole outline
    // visible.
    const qreal inset = strokeWidth_ / 2;
    const QPainterPath shape = Win::roundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_);
    p.fillPath(shape, fill_);
    p.setPen(QPen(stroke_, strokeWidth_));
    p.drawPath(shape);
  }

 private:
  QColor fill_, stroke_;
  qreal strokeWidth_, radius_;
};

// The 22-point circle before a connection step: empty, turning, or ticked.
class StepMarker final : public QWidget {
 public:
  explicit StepMarker(QWidget* parent) : QWidget(parent) { setFixedSize(22, 22); }
  // 0 draws the grey empty circle, 1 the coloured circle with an arc, 2 the coloured circle with a
  // tick. Setting the same state again costs no repaint, which matters because refresh() sets
  // every step each time.
  void setState(int state) {
    if (state_ == state) return;
    state_ = state;
    update();
  }
  int state() const { return state_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(state_ == 0 ? Win::border : Win::primary, 2));
    p.drawEllipse(circle);
    if (state_ == 2) {
      WinSymbol::paint(p, circle, QStringLiteral("checkmark"), 11, QFont::Bold, Win::primary);
    } else if (state_ == 1) {
      p.setPen(QPen(Win::ink, 1.6, Qt::SolidLine, Qt::RoundCap));
      // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This
      // starts at the top (90 degrees) and runs 270 degrees clockwise, ending at nine o'clock and
      // leaving the upper left quarter open.
      p.drawArc(circle.adjusted(5, 5, -5, -5), 90 * 16, -270 * 16);
    }
  }

 private:
  // Starts outside the three drawn states so that the first setState() call, even with 0, passes
  // the equality check.
  int state_ = -1;
};

QWidget* buttonRow(std::initializer_list<QWidget*> buttons, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(16);
  layout->addStretch();
  for (QWidget* b : buttons) layout->addWidget(b);
  layout->addStretch();
  return row;
}

// Opens a page with a stretch and its badge. The caller has to end the column with a stretch of
// the same weight, or the content sinks to the bottom of the page instead of sitting in the
// middle.
QVBoxLayout* pageColumn(QWidget* page, WinLockBadge* badge) {
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The pages share one stack as tall as the tallest; each sits in its middle.
  column->addStretch(1);
  column->addWidget(badge, 0, Qt::AlignHCenter);
  return column;
}

QLabel* centred(QLabel* label) {
  label->setAlignment(Qt::AlignHCenter);
  return label;
}

}  // namespace

MacViewerWindow::MacViewerWindow(ViewerSessionModel& model, MacConnectLaunch& launch,
                                 std::unique_ptr<ViewerModelTimers> timers, QWidget* parent)
    : QWidget(parent),
      model_(&model),
      launch_(launch),
      timers_(timers ? std::move(timers) : makeQtModelTimers(this)),
      surface_(LiveVideoSurfaceChoice::forThisDisplay().kind) {
  setWindowTitle(QStringLiteral("Velmora · 원격 화면"));
  setMinimumSize(kMinimumSize);
  resize(kDefaultSize);
  WindowPlacement::follow(*this, WindowPlacement::Spot::centre);
  setPalette(Win::darkPalette());

  stack_ = new QStackedLayout(this);
  stack_->setContentsMargins(0, 0, 0, 0);
  pagesHost_ = new WinViewerBackdrop(this);
  auto* column = new QVBoxLayout(pagesHost_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // This stretch and its twin below the pages share the spare height equally. The footer comes
  // after the second one, so it stays at the bottom edge while the pages are centred in the room
  // above it.
  column->addStretch(1);
  column->addSpacing(20);
  pages_ = new QStackedWidget(pagesHost_);
  passwordPage_ = buildPasswordPage();
  connectingPage_ = buildConnectingPage();
  failurePage_ = buildFailurePage();
  // The pages were made without a parent; adding them here hands their ownership to the stacked
  // widget.
  for (QWidget* page : {passwordPage_, connectingPage_, failurePage_}) pages_->addWidget(page);
  column->addWidget(pages_, 0, Qt::AlignHCenter);
  column->addSpacing(20);
  column->addStretch(1);
  auto* footerInset = new QHBoxLayout;
  footerInset->setContentsMargins(180, 0, 180, 14);
  footerInset->addWidget(buildFooter());
  column->addLayout(footerInset);
  stack_->addWidget(pagesHost_);
  new PeerPasswordSaveNotice(model.peerPasswords(), this);

  // The seen values are taken before the first refresh(), so what the model already holds when the
  // window opens isn't mistaken for a change.
  seenTarget_ = model.viewer().state().target;
  seenVisible_ = model.viewer().state().visible;
  seenLive_ = ViewerWindowPages::facts(model, launch_, false).live();

  connect(&model, &ViewerSessionModel::changed, this, &MacViewerWindow::scheduleRefresh);
  connect(&launch_, &MacConnectLaunch::reconnectingChanged, this, &MacViewerWindow::scheduleRefresh);
  connect(&launch_, &MacConnectLaunch::requestChanged, this, &MacViewerWindow::scheduleRefresh);
  // Called directly so that the window has its right page before it is first shown, without
  // waiting for a signal. It needs all the page widgets, so it comes after every builder.
  refresh();
}

// Left to Qt, the session view would be deleted as a child by the QWidget base destructor, after
// this class's own members, including the timers the view was given, are gone. The exchange clears
// session_ before the view's destructor runs, so nothing called from there finds a half-destroyed
// view.
MacViewerWindow::~MacViewerWindow() {
  // The session view stops a session that still runs; that must happen while the model exists.
  delete std::exchange(session_, nullptr);
}

QWidget* MacViewerWindow::buildPasswordPage() {
  auto* page = new QWidget;
  auto* column = pageColumn(page, new WinLockBadge(QStringLiteral("lock.fill"), page));
  column->addSpacing(26);
  column->addWidget(centred(makeLabel(QStringLiteral("비밀번호 입력"), 30, QFont::Bold, Win::ink, false, page)));
  column->addSpacing(10);
  column->addWidget(centred(
      makeLabel(QStringLiteral("원격 컴퓨터에 연결하려면 비밀번호를 입력하세요."), 13, QFont::Normal, Win::muted, false, page)));
  column->addSpacing(30);

  auto* field = new OutlinedBox(QColor(18, 14, 18), Win::primary, 1.5, 10, page);
  // The width of 476 is repeated for the check box below and for the step list on the connecting
  // page; change them together to keep the left edges in line.
  field->setFixedSize(476, 52);
  auto* fieldRow = new QHBoxLayout(field);
  fieldRow->setContentsMargins(16, 0, 16, 0);
  fieldRow->setSpacing(10);
  password_ = new QLineEdit(field);
  password_->setObjectName(QStringLiteral("viewer-password"));
  password_->setPlaceholderText(QStringLiteral("비밀번호를 입력하세요"));
  password_->setFont(Win::font(15));
  password_->setFrame(false);
  password_->setEchoMode(QLineEdit::Password);
  password_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; border: none; }")
                               .arg(Win::ink.name()));
  passwordDraft_ = new MacPeerDraftController(this);
  passwordDraft_->attach(password_);
  connect(password_, &QLineEdit::returnPressed, this, &MacViewerWindow::submit);
  // connectButton_ is created further down in this builder, so nothing before that point may put
  // text in the field. Afterwards the button follows the field: disabled while it is empty,
  // enabled from the first character.
  connect(password_, &QLineEdit::textChanged, this, [this] { connectButton_->setEnabled(!password_->text().isEmpty()); });
  fieldRow->addWidget(password_, 1);
  auto* reveal = new QToolButton(field);
  reveal->setObjectName(QStringLiteral("viewer-password-reveal"));
  reveal->setAutoRaise(true);
  reveal->setFixedSize(24, 24);
  reveal->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  auto* revealLayout = new QHBoxLayout(reveal);
  revealLayout->setContentsMargins(0, 0, 0, 0);
  revealSymbol_ = new desktop::SymbolView(QStringLiteral("eye"), 15, QFont::Normal, Win::ink, QSize(24, 24), reveal);
  // The symbol covers the whole 24-point button, so it lets mouse events through to the button
  // underneath.
  revealSymbol_->setAttribute(Qt::WA_TransparentForMouseEvents);
  revealLayout->addWidget(revealSymbol_);
  connect(reveal, &QToolButton::clicked, this, [this] { setReveal(!reveal_); });
  fieldRow->addWidget(reveal);
  column->addWidget(field, 0, Qt::AlignHCenter);

  column->addSpacing(18);
  autoLogin_ = new QCheckBox(QStringLiteral("자동 로그인"), page);
  autoLogin_->setObjectName(QStringLiteral("viewer-password-auto-login"));
  autoLogin_->setFont(Win::font(13));
  autoLogin_->setPalette(Win::darkPalette());
  autoLogin_->setFixedWidth(476);
  column->addWidget(autoLogin_, 0, Qt::AlignHCenter);

  column->addSpacing(22);
  auto* hint = new QWidget(page);
  auto* hintRow = new QHBoxLayout(hint);
  hintRow->setContentsMargins(0, 0, 0, 0);
  hintRow->setSpacing(8);
  hintRow->addStretch();
  auto* spinner = new StepMarker(hint);
  spinner->setState(1);
  // Has to follow the constructor, which fixes the marker at 22 points; the later call wins.
  spinner->setFixedSize(14, 14);
  hintRow->addWidget(spinner);
  hintRow->addWidget(makeLabel(
      QStringLiteral("상대 PC에 접속 승인을 요청했습니다 · 상대가 승인하면 비밀번호 없이 바로 연결됩니다"), 12,
      QFont::Normal, Win::muted, false, hint));
  hintRow->addStretch();
  column->addWidget(hint);

  column->addSpacing(34);
  auto* cancel = WinButton::labelled(QStringLiteral("취소"), false, 13, {152, 44}, page);
  cancel->setObjectName(QStringLiteral("viewer-password-cancel"));
  connect(cancel, &WinButton::clicked, this, &MacViewerWindow::cancelAttempt);
  connectButton_ = WinButton::labelled(QStringLiteral("연결하기"), true, 13, {184, 44}, page);
  connectButton_->setObjectName(QStringLiteral("viewer-password-connect"));
  connectButton_->setEnabled(false);
  connect(connectButton_, &WinButton::clicked, this, &MacViewerWindow::submit);
  column->addWidget(buttonRow({cancel, connectButton_}, page));
  column->addStretch(1);
  return page;
}

QWidget* MacViewerWindow::buildConnectingPage() {
  auto* page = new QWidget;
  auto* column = pageColumn(page, new WinLockBadge(QStringLiteral("arrow.right"), page));
  column->addSpacing(26);
  column->addWidget(centred(makeLabel(QStringLiteral("연결 중"), 30, QFont::Bold, Win::ink, false, page)));
  column->addSpacing(10);
  connectingStatus_ = centred(makeLabel({}, 13, QFont::Normal, Win::muted, false, page));
  column->addWidget(connectingStatus_);
  column->addSpacing(28);
  auto* list = new OutlinedBox(QColor(20, 26, 36, 217), Win::border, 1, 14, page);
  list->setFixedWidth(476);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(24, 24, 24, 24);
  rows->setSpacing(14);
  // Makes the rows empty, one for each entry of steps_. refresh() supplies the titles and marker
  // states, as they depend on the route and on how far the attempt has come.
  for (auto& step : steps_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    step.marker = new StepMarker(list);
    step.title = makeLabel({}, 14, QFont::Normal, Win::muted, false, list);
    row->addWidget(step.marker);
    row->addWidget(step.title, 1);
    rows->addLayout(row);
  }
  column->addWidget(list, 0, Qt::AlignHCenter);
  column->addSpacing(30);
  auto* cancel = WinButton::labelled(QStringLiteral("연결 취소"), false, 13, {184, 44}, page);
  cancel->setObjectName(QStringLiteral("viewer-connecting-cancel"));
  connect(cancel, &WinButton::clicked, this, &MacViewerWindow::cancelAttempt);
  column->addWidget(buttonRow({cancel}, page));
  column->addStretch(1);
  return page;
}

QWidget* MacViewerWindow::buildFailurePage() {
  auto* page = new QWidget;
  failureBadge_ = new WinLockBadge(QStringLiteral("exclamationmark"), page);
  auto* column = pageColumn(page, failureBadge_);
  column->addSpacing(26);
  failureTitle_ = centred(makeLabel({}, 28, QFont::Bold, Win::ink, false, page));
  failureTitle_->setObjectName(QStringLiteral("viewer-failure-title"));
  column->addWidget(failureTitle_);
  column->addSpacing(10);
  failureMessage_ = centred(makeLabel({}, 13, QFont::Normal, Win::muted, true, page));
  failureMessage_->setObjectName(QStringLiteral("viewer-failure-message"));
  failureMessage_->setFixedWidth(520);
  column->addWidget(failureMessage_, 0, Qt::AlignHCenter);
  column->addSpacing(34);
  auto* close = WinButton::labelled(QStringLiteral("닫기"), false, 13, {152, 44}, page);
  close->setObjectName(QStringLiteral("viewer-failure-close"));
  connect(close, &WinButton::clicked, this, &QWidget::close);
  reconnectButton_ = WinButton::labelled(QStringLiteral("다시 연결"), true, 13, {184, 44}, page);
  reconnectButton_->setObjectName(QStringLiteral("viewer-failure-reconnect"));
  connect(reconnectButton_, &WinButton::clicked, this, [this] {
    // Both are checked at the click, not just when the button was enabled: the model can be gone
    // by then, and without a request there is nothing to start again.
    if (model_ && launch_.request()) launch_.start(*launch_.request(), *model_);
  });
  column->addWidget(buttonRow({close, reconnectButton_}, page));
  column->addStretch(1);
  return page;
}

QWidget* MacViewerWindow::buildFooter() {
  // A pen width of 0 is Qt's one-pixel cosmetic pen, not an absent one, so the outline is given
  // the fill's colour to keep it from standing out.
  auto* footer = new OutlinedBox(QColor(16, 21, 30, 230), QColor(16, 21, 30, 230), 0, 0, this);
  footer->setFixedHeight(40);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(22, 0, 22, 0);
  row->setSpacing(14);
  row->addWidget(makeLabel(QStringLiteral("보안 연결"), 12, QFont::Normal, Win::muted, false, footer));
  row->addWidget(makeLabel(QStringLiteral("|"), 12, QFont::Normal, Win::border, false, footer));
  row->addWidget(makeLabel(QStringLiteral("AES-256 종단간 암호화"), 12, QFont::Normal, Win::muted, false, footer));
  footerSecuritySeparator_ = makeLabel(QStringLiteral("|"), 12, QFont::Normal, Win::border, false, footer);
  footerSecurity_ = makeLabel({}, 12, QFont::Normal, Win::ink, false, footer);
  footerSecurity_->setObjectName(QStringLiteral("viewer-security-code"));
  row->addWidget(footerSecuritySeparator_);
  row->addWidget(footerSecurity_);
  row->addStretch();
  footerCode_ = makeLabel({}, 12, QFont::Normal, Win::muted, false, footer);
  row->addWidget(footerCode_);
  return footer;
}

void MacViewerWindow::scheduleRefresh() {
  // Coalesced and off the model's own call stack: a page change may end the session view, which
  // calls back into the model.
  if (refreshPending_) return;
  // Three signals in one turn of the event loop thus lead to one refresh, which reads the state
  // left by the last of them.
  refreshPending_ = true;
  QTimer::singleShot(0, this, [this] {
    // A refresh() that ran in the meantime has cleared the flag, and this queued one then has
    // nothing to do. If the window is destroyed first, the timer goes with it.
    if (refreshPending_) refresh();
  });
}

// Tied to the attempt number, not a plain flag: when attempt 4 has streamed and the viewer moves
// on to attempt 5, this turns false without anyone resetting it.
bool MacViewerWindow::hasStreamed() const {
  return model_ && streamedAttempt_ && *streamedAttempt_ == model_->viewer().state().attempt;
}

// Finds what changed by comparing the model with the seen values, as the signals don't say. The
// model must exist; refresh() checks that first. A value that changes and changes back between two
// refreshes isn't noticed.
void MacViewerWindow::observeChanges() {
  ViewerSessionModel& model = *model_;
  if (model.viewer().state().target != seenTarget_) {
    seenTarget_ = model.viewer().state().target;
    // A password typed for one computer must not remain in the field when the target becomes
    // another.
    erasePassword();
  }
  const bool live = ViewerWindowPages::facts(model, launch_, false).live();
  if (live != seenLive_) {
    seenLive_ = live;
    // Only the start of streaming is recorded. When streaming stops the attempt number is kept,
    // because the block below still needs it once the viewer is hidden.
    if (live) {
      streamedAttempt_ = model.viewer().state().attempt;
      endedAfterStream_ = false;
    }
  }
  if (model.viewer().state().visible != seenVisible_) {
    seenVisible_ = model.viewer().state().visible;
    if (seenVisible_) {
      endedAfterStream_ = false;
    } else {
      // Read before the reset in the next line; the other way round hasStreamed() would be false
      // every time, and a session that ended after showing a picture would look like one that
      // never connected.
      endedAfterStream_ = hasStreamed();
      streamedAttempt_.reset();
    }
  }
}

void MacViewerWindow::refresh() {
  // Cleared first, so a signal raised while this refresh runs can queue another one. With the flag
  // still set that signal would be lost.
  refreshPending_ = false;
  if (!model_) return;
  ViewerSessionModel& model = *model_;
  observeChanges();
  // Comes after observeChanges(), which may just have recorded or dropped the attempt that
  // hasStreamed() looks at.
  const auto facts = ViewerWindowPages::facts(model, launch_, hasStreamed());
  page_ = ViewerWindowPages::page(facts);
  const QString requestTarget = launch_.request() ? QString::fromStdString(launch_.request()->target) : QString();
  setWindowTitle(ViewerWindowPages::title(model.viewer().state().target, requestTarget, facts.live(),
                                          model.viewer().requestedRoute(), model.viewer().state().fps));

  if (page_ == Page::session) {
    // Later refreshes on the session page keep the existing view and return early; they update the
    // window title but leave the hidden pages and footer as they were.
    if (!session_) {
      session_ = new RemoteSessionView(model, timers_.get(), [this] { close(); }, surface_, this);
      stack_->addWidget(session_);
    }
    stack_->setCurrentWidget(session_);
    return;
  }
  if (session_) {
    // The view leaves the stack before it is deleted. Its end may make the model signal again,
    // which just queues another refresh and can't change page_ in the middle of this one.
    stack_->removeWidget(session_);
    delete std::exchange(session_, nullptr);
  }
  stack_->setCurrentWidget(pagesHost_);

  switch (page_) {
    case Page::password:
      pages_->setCurrentWidget(passwordPage_);
      break;
    case Page::connecting: {
      pages_->setCurrentWidget(connectingPage_);
      connectingStatus_->setText(model.registration().state().status);
      const auto steps = ViewerWindowPages::steps(facts, model.viewer().requestedRoute());
      // Indexes steps_ by the length of the computed list, so steps_ must hold at least as many
      // entries. The current step (1) is bold; a step still to come (0) is muted, while current
      // and finished ones use the full ink colour.
      for (std::size_t i = 0; i < steps.size(); ++i) {
        static_cast<StepMarker*>(steps_[i].marker)->setState(steps[i].state);
        steps_[i].title->setText(steps[i].title);
        steps_[i].title->setFont(Win::font(14, steps[i].state == 1 ? QFont::Bold : QFont::Normal));
        desktop::setLabelColor(steps_[i].title, steps[i].state == 0 ? Win::muted : Win::ink);
      }
      break;
    }
    case Page::failure:
    // The session page has returned above, so this label just completes the switch.
    case Page::session: {
      pages_->setCurrentWidget(failurePage_);
      const auto failure = ViewerWindowPages::failure(endedAfterStream_, model.registration().state().error,
                                                      ViewerWindowPages::reconnect(model));
      failureBadge_->setSymbol(failure.symbol);
      failureTitle_->setText(failure.title);
      failureMessage_->setText(failure.message);
      // Reconnecting repeats the stored request, so it needs one, and it waits until the gateway
      // is ready.
      reconnectButton_->setEnabled(launch_.request().has_value() && model.registration().state().gatewayReady);
      break;
    }
  }
  const QString code = model.viewer().state().securityCode;
  footerSecurity_->setText(QStringLiteral("보안 코드 ") + code);
  // Until there is a code, the label and its separator are hidden together, so no lone bar or bare
  // caption is left in the footer.
  footerSecurity_->setVisible(!code.isEmpty());
  footerSecuritySeparator_->setVisible(!code.isEmpty());
  footerCode_->setText(Win::spacedCode(model.viewer().state().target));
}

void MacViewerWindow::erasePassword() {
  // Also the undo history and a composition in progress: nothing brings the password back.
  passwordDraft_->erase();
  setReveal(false);
  // The choice to save belongs to the password it was made for, never to the next one typed.
  autoLogin_->setChecked(false);
}

// Sets the field and its symbol together so they can't disagree. The symbol shows what a click
// will do: the struck-out eye appears while the password is readable.
void MacViewerWindow::setReveal(bool reveal) {
  reveal_ = reveal;
  password_->setEchoMode(reveal ? QLineEdit::Normal : QLineEdit::Password);
  revealSymbol_->setSymbol(reveal ? QStringLiteral("eye.slash") : QStringLiteral("eye"));
}

void MacViewerWindow::submit() {
  // Return in the field also leads here, and the disabled button doesn't stop that, so the empty
  // case is checked again.
  if (!model_ || password_->text().isEmpty()) return;
  // The text and the tick are copied out before erasePassword(), which clears both; read
  // afterwards, the choice to save would always be off. The field is thus already empty when the
  // launch starts acting on the password.
  std::string typed = password_->text().toStdString();
  const bool remember = autoLogin_->isChecked();
  erasePassword();
  launch_.submit(typed, remember, *model_);
  // Last, because submit() still has to read the string; this local copy is then overwritten
  // rather than just released.
  wipeSecret(typed);
}

// Ends the launch before the viewer, so no pending step of the launch is left to start it again.
// The close() then goes through closeEvent(), so cancel() is called a second time on this path.
void MacViewerWindow::cancelAttempt() {
  launch_.cancel();
  if (model_) model_->viewer().stop();
  close();
}

void MacViewerWindow::closeEvent(QCloseEvent* event) {
  // A closed window keeps nothing running behind it: no pending password reconnect, no attempt or
  // session nobody can see.
  launch_.cancel();
  erasePassword();
  if (session_) {
    stack_->removeWidget(session_);
    // Deleted before the check below because the view's own end stops a session that still runs.
    // The viewer is then stopped only if it is still visible or loading an alias, such as when the
    // window is closed on the connecting page.
    delete std::exchange(session_, nullptr);
  }
  if (model_ && (model_->viewer().state().visible || model_->viewer().state().aliasLoading)) model_->viewer().stop();
  QWidget::closeEvent(event);
}

}  // namespace velmora
