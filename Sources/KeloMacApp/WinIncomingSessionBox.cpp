/*
 * Builds the floating box for a running incoming session and keeps it in step with the session
 * model. Changes of the request or clipboard model end in modelChanged, which compares the model's
 * state with the cached active_, notes a start or an end, and then lets refresh rewrite the rows.
 * The ticker touches the elapsed time alone. The buttons only send requests to the model, apart
 * from the file button, which also disables itself. session_ numbers the sessions seen, so that a
 * delayed close can tell whether the box has moved on to another one.
 */
#include "KeloMacApp/WinIncomingSessionBox.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingClipboardModel.hpp"
#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/WinBadge.hpp"
#include "KeloAppleUI/WinBrandText.hpp"
#include "KeloAppleUI/WinButtonStyle.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/WindowPlacement.hpp"

namespace velmora {

using desktop::makeLabel;

// Builds every row once with empty texts; refresh fills them and decides which are visible. The
// signals are connected before the present state is read, and refresh comes last because it needs
// all the labels and active_.
WinIncomingSessionBox::WinIncomingSessionBox(ViewerSessionModel& model, Options options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      model_(&model),
      options_(std::move(options)) {
  setWindowTitle(QStringLiteral("Velmora · 원격 연결"));
  WindowPlacement::follow(*this, WindowPlacement::Spot::bottomTrailing);
  setPalette(Win::darkPalette());
  // Only the width is fixed. The height stays free so that refresh can fit the box to the rows it
  // shows.
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  // The amber bar takes the first 3 pixels of the leading edge.
  column->setContentsMargins(15, 12, 12, 12);
  column->setSpacing(8);

  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(8);
  titleRow->addWidget(new WinBadge(QStringLiteral("ui_ref_logo_badge"), QStringLiteral("v.square"), 24, this));
  auto* brand = new QVBoxLayout;
  brand->setSpacing(1);
  brand->addWidget(new WinBrandText(13, this));
  title_ = makeLabel(QString(), 11, QFont::Bold, Win::success, false, this);
  title_->setObjectName(QStringLiteral("incoming-session-title"));
  brand->addWidget(title_);
  titleRow->addLayout(brand);
  titleRow->addStretch();
  // Withdraws a shared folder without ending the session; harmless when none was shared.
  stopFiles_ = new desktop::TextButton(QStringLiteral("파일 공유 중지"), QString(), 10, QFont::Normal, Win::muted,
                                       [this] {
                                         // model_ is a QPointer and turns null when the model is
                                         // destroyed, so a click on a box that outlives its model
                                         // does nothing.
                                         if (!model_) return;
                                         model_->incoming().stopFiles();
                                         // Greyed out at once, and it stays so for the rest of
                                         // this session; modelChanged enables it again when the
                                         // next one starts.
                                         stopFiles_->setEnabled(false);
                                       },
                                       this);
  stopFiles_->setObjectName(QStringLiteral("incoming-session-stop-files"));
  // Shown only while the clipboard is shared with this session.
  stopClipboard_ = new desktop::TextButton(QStringLiteral("클립보드 중지"), QString(), 10, QFont::Normal, Win::muted,
                                           [this] {
                                             // Unlike the file button this one is not disabled
                                             // here: refresh hides it as soon as the clipboard
                                             // state reads as not enabled.
                                             if (model_) model_->incoming().stopClipboard();
                                           },
                                           this);
  stopClipboard_->setObjectName(QStringLiteral("incoming-session-stop-clipboard"));
  auto* revokes = new QVBoxLayout;
  revokes->setSpacing(2);
  revokes->addWidget(stopFiles_, 0, Qt::AlignRight);
  revokes->addWidget(stopClipboard_, 0, Qt::AlignRight);
  titleRow->addLayout(revokes);
  column->addLayout(titleRow);

  status_ = makeLabel(QString(), 10, QFont::Normal, Win::muted, true, this);
  status_->setObjectName(QStringLiteral("incoming-session-status"));
  column->addWidget(status_);

  auto* detail = new QHBoxLayout;
  detail->setSpacing(8);
  auto* who = new QVBoxLayout;
  who->setSpacing(2);
  peer_ = makeLabel(QString(), 14, QFont::Bold, Win::ink, false, this);
  peer_->setObjectName(QStringLiteral("incoming-session-peer"));
  who->addWidget(peer_);
  rights_ = makeLabel(QString(), 10, QFont::Normal, Win::muted, false, this);
  rights_->setObjectName(QStringLiteral("incoming-session-rights"));
  who->addWidget(rights_);
  // The caption and the code share one parent widget, so refresh can hide both with a single call.
  codeBlock_ = new QWidget(this);
  auto* codeRow = new QHBoxLayout(codeBlock_);
  codeRow->setContentsMargins(0, 4, 0, 0);
  codeRow->setSpacing(6);
  codeRow->addWidget(makeLabel(QStringLiteral("보안 코드"), 10, QFont::Normal, Win::muted, false, codeBlock_), 0,
                     Qt::AlignBottom);
  code_ = makeLabel(QString(), 20, QFont::Bold, Win::ink, false, codeBlock_);
  code_->setObjectName(QStringLiteral("incoming-session-code"));
  codeRow->addWidget(code_, 0, Qt::AlignBottom);
  codeRow->addStretch();
  who->addWidget(codeBlock_);
  detail->addLayout(who, 1);
  auto* side = new QVBoxLayout;
  side->setSpacing(6);
  side->addStretch();
  elapsed_ = makeLabel(QString(), 11, QFont::Normal, Win::muted, false, this);
  elapsed_->setObjectName(QStringLiteral("incoming-session-elapsed"));
  side->addWidget(elapsed_, 0, Qt::AlignRight);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  auto* details = WinButton::labelled(QStringLiteral("상세/권한"), false, 11, QSize(70, 24), this);
  details->setObjectName(QStringLiteral("incoming-session-details"));
  connect(details, &QAbstractButton::clicked, this, [this] {
    if (options_.showSettings) options_.showSettings();
  });
  buttons->addWidget(details);
  auto* end = WinButton::labelled(QStringLiteral("종료"), true, 11, QSize(48, 24), this);
  end->setObjectName(QStringLiteral("incoming-session-end"));
  connect(end, &QAbstractButton::clicked, this, [this] {
    if (model_) model_->incoming().stop();
  });
  buttons->addWidget(end);
  side->addLayout(buttons);
  detail->addLayout(side);
  column->addLayout(detail);

  connect(&model.incoming(), &IncomingRequestModel::changed, this, &WinIncomingSessionBox::modelChanged);
  // Whether the clipboard is shared lives in a separate model, so its changes must reach the same
  // slot or the stop button would keep a stale visibility.
  connect(&model.incomingClipboard(), &IncomingClipboardModel::changed, this, &WinIncomingSessionBox::modelChanged);
  options_.clock.startTicker(this, [this] { tick(); });
  // A session may already be running when the box is made, and the signals tell only of later
  // changes. Counting it here keeps session_ right for the close that follows its end.
  active_ = model.incoming().sessionActive();
  if (active_) ++session_;
  refresh();
}

QString WinIncomingSessionBox::elapsed() const {
  // Without a model a null start time is passed on, so the text still comes from the same
  // formatter.
  return incomingElapsedText(model_ ? model_->incoming().state().startedAt : QDateTime(), options_.clock.current());
}

QString WinIncomingSessionBox::titleText() const { return title_->text(); }

void WinIncomingSessionBox::tick() {
  // After the end the label is left alone and keeps the last time shown while the session ran.
  if (active_) elapsed_->setText(elapsed());
}

void WinIncomingSessionBox::modelChanged() {
  if (!model_) return;
  const bool active = model_->incoming().sessionActive();
  // active_ still holds the state before this signal, so each branch runs on a change only, not on
  // every update during a session.
  if (active && !active_) {
    ++session_;
    stopFiles_->setEnabled(true);
  }
  if (!active && active_) {
    // Checked again when the delay is over: a session started meanwhile keeps its box.
    const std::uint64_t ended = session_;
    QPointer<WinIncomingSessionBox> self(this);
    // If session 1 ends, ended is 1. Should session 2 start within the 1500 ms, session_ becomes 2
    // and this callback leaves the box open, even if session 2 has ended by then too; the close
    // scheduled for session 2 then does the work. The QPointer covers a box destroyed before the
    // delay is over.
    options_.clock.schedule(this, kCloseDelayMs, [self, ended] {
      if (self && self->session_ == ended && !self->active_) self->close();
    });
  }
  // Must follow both comparisons above and precede refresh, which picks its texts by active_.
  active_ = active;
  refresh();
}

void WinIncomingSessionBox::refresh() {
  if (!model_) return;
  title_->setText(active_ ? QStringLiteral("원격 연결 1건") : QStringLiteral("연결 종료"));
  desktop::setLabelColor(title_, active_ ? Win::success : Win::muted);
  const auto browser = model_->incoming().browser();
  // A browser's session gets no button to stop file sharing.
  stopFiles_->setVisible(active_ && !browser);
  stopClipboard_->setVisible(active_ && model_->incomingClipboard().state().enabled);
  // While the session runs the line shows the model's status; afterwards it shows the model's
  // closing message.
  WinText::show(status_, active_ ? model_->incoming().state().status : model_->incoming().state().message);
  // Once the session ended the model knows no peer any more: the box keeps saying whom it was
  // with, what it allowed and how long it ran, until it closes.
  if (active_) {
    const auto peer = model_->incoming().peer();
    const QString code = peer ? Win::spacedCode(QString::number(peer->viewerCode)) : QString();
    // A browser comes through the gateway's bridge: its route says nothing to the user.
    peer_->setText(browser ? code
                           : code + QStringLiteral(" - ") + (peer ? QString::fromUtf8(rawValue(peer->route)) : QString()));
    rights_->setText(browser                           ? QStringLiteral("웹 브라우저 · 화면 보기")
                     : model_->incoming().state().inputEnabled ? QStringLiteral("화면 · 원격 제어 허용")
                                                      : QStringLiteral("화면 보기"));
    code_->setText(model_->incoming().state().securityCode);
    // No security code means no caption either, so the row never stands there empty.
    codeBlock_->setVisible(!code_->text().isEmpty());
    elapsed_->setText(elapsed());
  }
  // Sized to its content; a longer status line grows the box upward from its corner.
  if (isVisible()) {
    // Taken before the resize. QRect::bottom() is top + height - 1, hence the + 1 in the move: at
    // y 700 and height 120 it is 819, and after growing to 140 the box moves to 819 + 1 - 140 =
    // 680, which leaves the bottom edge at 819.
    const int bottom = geometry().bottom();
    // The rows shown or hidden just now count in the size.
    if (layout()) layout()->activate();
    adjustSize();
    move(x(), bottom + 1 - height());
  }
}

void WinIncomingSessionBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Win::surface);
  // Matches the left margin of 15: 3 pixels of bar and 12 of space, the same as on the other
  // sides.
  painter.fillRect(QRect(0, 0, 3, height()), Win::amber);
}

// A box shown while no session is active closes itself. That waits for the next turn of the event
// loop, so the window is not closed from inside its own show event, and active_ is read again in
// case a session began in between.
void WinIncomingSessionBox::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  adjustSize();
  if (!active_) {
    QTimer::singleShot(0, this, [this] {
      if (!active_) close();
    });
  }
}

}  // namespace velmora
