/*
 * Builds the main window and keeps it in step with the models behind it. Title bar, rail, pages
 * and footer are created once; clicks then change the selected page, the view state or a model,
 * and the resulting signals lead to refresh, which reads everything again and updates the widgets.
 * Connection attempts from the pages and the manual options meet in promptConnection, which checks
 * the choices and hands a request to connectHandler_. The widgets must exist before the first
 * refresh, because it uses them without null tests.
 */
#include "KeloMacApp/DesktopConnectionView.hpp"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/PeerPasswordActions.hpp"
#include "KeloAppleModels/SavedDevicesModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/KeloPalette.hpp"
#include "KeloAppleUI/SavedDevicesView.hpp"
#include "KeloAppleUI/WinBadge.hpp"
#include "KeloAppleUI/WinBrandText.hpp"
#include "KeloAppleUI/WinRailItem.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/DesktopConnectPage.hpp"
#include "KeloMacApp/DesktopManualOptions.hpp"
#include "KeloMacApp/DesktopSettingsPage.hpp"
#include "KeloMacApp/DesktopViewState.hpp"
#include "KeloMacApp/DesktopWidgets.hpp"
#include "KeloMacApp/WindowPlacement.hpp"
#include "KeloMacCore/BuildInfo.hpp"
#include "KeloMacCore/BuildStamp.hpp"
#include "KeloMacCore/Engine/Facade/KeloHostPasswordStore.hpp"
#include "KeloMacCore/Engine/Facade/KeloRegistrationRules.hpp"

namespace velmora {

using desktop::makeLabel;
using Page = MacDesktopActions::Page;

namespace {

struct RailEntry {
  const char* title;
  const char* symbol;
  Page page;
};
// The order here is the order on the rail, and refresh matches railItems_[i] with kRail[i] by
// index. Settings has no entry because the title bar button opens it.
constexpr RailEntry kRail[] = {
    {"접속", "arrow.up.forward.square", Page::connection},
    {"최근", "clock", Page::recents},
    {"즐겨찾기", "star", Page::favorites},
    {"주변", "mappin.and.ellipse", Page::nearby},
};

// Holds pointers to string literals and owns nothing. Titles and subtitles are UTF-8 and must be
// converted as such.
struct PageHeader {
  const char* symbol;
  const char* title;
  const char* subtitle;
};

// The connection page gets empty strings, since refresh hides the header there. Without a default
// case, a compiler can warn when a new page is not handled.
PageHeader headerFor(Page page) {
  switch (page) {
    case Page::recents: return {"clock", "최근 접속", "다시 연결할 장치를 빠르게 찾습니다."};
    case Page::favorites: return {"star", "즐겨찾기", "저장된 장치와 자동 로그인 정책을 관리합니다."};
    case Page::nearby: return {"mappin.and.ellipse", "주변 장치", "같은 네트워크의 사용 가능한 장치를 확인합니다."};
    case Page::settings: return {"gearshape", "설정", "이 컴퓨터의 접속 비밀번호, 서버, 권한을 관리합니다."};
    case Page::connection: break;
  }
  return {"", "", ""};
}

// A page with nothing to list: a symbol over two lines, centred.
QWidget* emptyState(const QString& symbol, const QString& text, const QString& note, const char* name) {
  // Created without a parent; the layout the caller adds it to gives it one, and with that an
  // owner.
  auto* page = new QWidget;
  page->setObjectName(QString::fromLatin1(name));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 100, 0, 100);
  layout->setSpacing(18);
  layout->addWidget(new desktop::SymbolView(symbol, desktop::kLargeTitle, QFont::Normal, KeloPalette::muted,
                                            QSize(40, 40)),
                    0, Qt::AlignHCenter);
  layout->addWidget(makeLabel(text, desktop::kBody, QFont::Normal, Win::ink), 0, Qt::AlignHCenter);
  layout->addWidget(makeLabel(note, desktop::kCaption, QFont::Normal, KeloPalette::muted), 0, Qt::AlignHCenter);
  return page;
}

}  // namespace

DesktopConnectionView::DesktopConnectionView(ViewerSessionModel& model, MacDesktopActions& actions,
                                             KeloHostPasswords& passwords, QWidget* parent)
    : WinWindow(parent),
      model_(&model),
      actions_(&actions),
      passwords_(passwords),
      state_(new DesktopViewState(QString::fromStdString(KeloRegistrationRules::defaultGatewayHost()), this)) {
  setWindowTitle(QStringLiteral("Velmora"));
  setMinimumSize(1000, 520);
  resize(1036, 560);
  WindowPlacement::follow(*this, WindowPlacement::Spot::centre);
  makeTitleBar();

  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* middle = new QHBoxLayout;
  middle->setSpacing(0);
  middle->addWidget(makeRail());
  middle->addWidget(makePageArea(), 1);
  column->addLayout(middle, 1);
  column->addWidget(makeFooter());
  setBody(body);

  // Made after the pages but before the signals are connected, because refresh calls into it on
  // every pass.
  manual_ = new DesktopManualOptions(model, *state_, [this] { promptConnection(); }, this);

  connect(&model, &ViewerSessionModel::changed, this, &DesktopConnectionView::refresh);
  connect(state_, &DesktopViewState::changed, this, &DesktopConnectionView::refresh);
  // A saved password still being read, or a typed one waiting to be saved, was meant for the
  // choices the user has just changed.
  connect(state_, &DesktopViewState::connectionChoiceChanged, this, [this] {
    if (model_) model_->peerPasswords().cancelStoredPasswordAction();
  });
  // The manual options belong to the page they were opened on, so a switch closes them. The
  // explicit refresh shows the new page even if they were closed already.
  connect(&actions, &MacDesktopActions::pageChanged, this, [this] {
    closeManualOptions();
    refresh();
  });
  connect(&actions, &MacDesktopActions::diagnosticsRevisionChanged, this, [this] {
    closeManualOptions();
    scheduleDiagnosticsScroll();
  });
  connect(&actions, &MacDesktopActions::diagnosticsRequestedChanged, this, &DesktopConnectionView::refresh);
  // A suspension, or the user ending every connection, closes the manual options.
  suspendedSeen_ = model.registration().state().lifecycleSuspended;
  // Both starting values are read before connecting, so a suspension or stop that came before this
  // window does not count as news.
  stopRevisionSeen_ = model.registration().state().explicitStopRevision;
  connect(&model.registration(), &GatewayRegistrationModel::changed, this, [this] {
    if (!model_) return;
    const auto& registration = model_->registration().state();
    // Only the step into suspension counts, not the time spent in it. A stop is any change of the
    // revision: with 4 seen and 5 reported the options close, and a later signal that still
    // carries 5 does nothing.
    const bool suspended = registration.lifecycleSuspended && !suspendedSeen_;
    const bool stopped = registration.explicitStopRevision != stopRevisionSeen_;
    // Stored before the options are closed, so a signal raised by the closing cannot report the
    // same step again.
    suspendedSeen_ = registration.lifecycleSuspended;
    stopRevisionSeen_ = registration.explicitStopRevision;
    if (suspended || stopped) closeManualOptions();
  });
  // This callback is a plain function, not a Qt connection, so Qt does not drop it when the window
  // is destroyed. The guarded pointer makes a late call do nothing.
  QPointer<DesktopConnectionView> self(this);
  passwords_.setOnChange([self] {
    if (self) self->refresh();
  });
  // Starts with the manual options closed, then fills the labels that were created empty.
  closeManualOptions();
  refresh();
}

// The passwords object is only borrowed here and can outlive the window, so the callback is taken
// back.
DesktopConnectionView::~DesktopConnectionView() { passwords_.setOnChange({}); }

void DesktopConnectionView::makeTitleBar() {
  auto* bar = titleBar()->contentLayout();
  auto* brand = new QHBoxLayout;
  brand->setSpacing(8);
  brand->addWidget(new WinBadge(QStringLiteral("ui_ref_logo_badge"), QStringLiteral("v.square"), 24));
  brand->addWidget(new WinBrandText(16));
  bar->addLayout(brand);
  bar->addStretch();
  settingsButton_ = new desktop::TextButton(QString(), QStringLiteral("gearshape.fill"), 15, QFont::Normal, Win::muted,
                                            [this] {
                                              if (!actions_) return;
                                              // Works as a toggle: a second click leads from
                                              // settings to the connection page, not to the page
                                              // that was open before.
                                              actions_->select(actions_->page() == Page::settings ? Page::connection
                                                                                                  : Page::settings);
                                            });
  settingsButton_->setObjectName(QStringLiteral("kelo-nav-4"));
  settingsButton_->setToolTip(QStringLiteral("설정"));
  settingsButton_->setFixedSize(48, WinTitleBar::kHeight - 1);
  bar->addWidget(settingsButton_);
}

// Creates one item per kRail entry, all inactive; refresh marks the one that matches the selected
// page.
QWidget* DesktopConnectionView::makeRail() {
  auto* rail = new desktop::Band(Qt::RightEdge);
  rail->setObjectName(QStringLiteral("kelo-rail"));
  rail->setFixedWidth(122);
  auto* layout = new QVBoxLayout(rail);
  layout->setContentsMargins(0, 14, 1, 0);
  layout->setSpacing(8);
  for (const auto& entry : kRail) {
    // Copied so that the click handler captures the page by value rather than the loop's
    // reference.
    const Page page = entry.page;
    auto* item = new WinRailItem(QString::fromUtf8(entry.title), QString::fromLatin1(entry.symbol), false, [this, page] {
      if (actions_) actions_->select(page);
    });
    // The name carries the numeric value of the page, so renumbering the enum renames these
    // objects.
    item->setObjectName(QStringLiteral("kelo-nav-%1").arg(static_cast<int>(page)));
    layout->addWidget(item, 0, Qt::AlignHCenter);
    // Must stay in step with kRail, as refresh uses one index for both.
    railItems_.push_back(item);
  }
  layout->addStretch();
  return rail;
}

// The dot and the status text start neutral and get their real values in refresh.
QWidget* DesktopConnectionView::makeFooter() {
  auto* footer = new desktop::Band(Qt::TopEdge);
  footer->setObjectName(QStringLiteral("kelo-footer"));
  footer->setFixedHeight(40);
  auto* layout = new QHBoxLayout(footer);
  layout->setContentsMargins(25, 1, 22, 0);
  layout->setSpacing(12);
  footerDot_ = new desktop::Dot(14, Win::muted);
  footerDot_->setObjectName(QStringLiteral("kelo-footer-dot"));
  layout->addWidget(footerDot_);
  footerStatus_ = makeLabel(QString(), 15, QFont::Bold, Win::muted);
  footerStatus_->setObjectName(QStringLiteral("kelo-footer-status"));
  layout->addWidget(footerStatus_);
  layout->addStretch();
  // Fixed at build time, so it is set once and no member keeps the label.
  auto* version = makeLabel(versionText(), 13, QFont::Bold, Win::muted);
  version->setObjectName(QStringLiteral("kelo-footer-version"));
  layout->addWidget(version);
  return footer;
}

// Puts all pages into one column, between the header and the status lines, and refresh shows just
// one of them. Building them all at once keeps their contents across page switches. The order of
// the addWidget calls is the order on screen.
QWidget* DesktopConnectionView::makePageArea() {
  scroll_ = new QScrollArea;
  scroll_->setObjectName(QStringLiteral("kelo-page-area"));
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Hides the bar without disabling scrolling: the wheel still works, and
  // scheduleDiagnosticsScroll moves the page through the hidden bar's value.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->viewport()->setAutoFillBackground(false);

  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(28, 30, 18, 20);
  layout->setSpacing(22);

  header_ = new QWidget;
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(0, 0, 0, 0);
  headerRow->setSpacing(12);
  headerSymbol_ = new desktop::SymbolView(QString(), 24, QFont::DemiBold, Win::primary, QSize(34, 34));
  headerRow->addWidget(headerSymbol_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  headerTitle_ = makeLabel(QString(), 22, QFont::Bold, Win::ink);
  headerTitle_->setObjectName(QStringLiteral("kelo-page-title"));
  headerSubtitle_ = makeLabel(QString(), 13, QFont::Normal, Win::muted);
  titles->addWidget(headerTitle_);
  titles->addWidget(headerSubtitle_);
  headerRow->addLayout(titles, 1);
  layout->addWidget(header_);

  lifecycle_ = makeLabel(QString(), desktop::kCallout, QFont::Normal, desktop::kOrange, true);
  lifecycle_->setObjectName(QStringLiteral("session-lifecycle-status"));
  layout->addWidget(lifecycle_);

  // The page only reports what the user wants; the checks and the model calls happen in this
  // window.
  connectPage_ = new DesktopConnectPage(*model_, *state_, passwords_,
                                        {.promptConnection = [this] { promptConnection(); },
                                         .cancelAliasLookup =
                                             [this] {
                                               if (model_) model_->viewer().cancelAliasLookup();
                                             }});
  layout->addWidget(connectPage_);
  // The explicit this-> is needed: inside its own initializer the bare name would mean the local
  // variable, not the method.
  auto connectToSaved = [this](const std::string& code) { this->connectToSaved(code); };
  // Recents and favorites share one saved devices model and one connect path; only the second
  // argument differs.
  recentsPage_ = new SavedDevicesView(model_->savedDevices(), false, false, connectToSaved);
  favoritesPage_ = new SavedDevicesView(model_->savedDevices(), true, false, connectToSaved);
  nearbyPage_ = emptyState(QStringLiteral("network"), QStringLiteral("발견된 주변 장치가 없습니다."),
                           QStringLiteral("실제 연결·검색 결과만 표시합니다."), "kelo-nearby");
  layout->addWidget(recentsPage_);
  layout->addWidget(favoritesPage_);
  layout->addWidget(nearbyPage_);
  settingsPage_ = new DesktopSettingsPage(*model_, *state_, passwords_);
  layout->addWidget(settingsPage_);

  identityWait_ = new QWidget;
  identityWait_->setObjectName(QStringLiteral("identity-registration-wait"));
  auto* waitRow = new QHBoxLayout(identityWait_);
  waitRow->setContentsMargins(0, 0, 0, 0);
  waitRow->setSpacing(10);
  auto* progress = new QProgressBar;
  // An equal minimum and maximum of zero makes Qt show a busy indicator instead of a percentage.
  progress->setRange(0, 0);
  progress->setTextVisible(false);
  progress->setFixedSize(40, 8);
  waitRow->addWidget(progress);
  identityWaitText_ = makeLabel(QString(), 12, QFont::Normal, Win::muted);
  waitRow->addWidget(identityWaitText_);
  identityCancel_ =
      new desktop::TextButton(QStringLiteral("서버 등록 취소"), QString(), 12, QFont::Normal, Win::primary, [this] {
        // Cancelling drops the whole registration, not just the wait. The row stays until
        // identityLoading ends, with this button disabled once the cancellation is recorded.
        if (model_) model_->registration().disconnect();
      });
  waitRow->addWidget(identityCancel_);
  waitRow->addStretch();
  layout->addWidget(identityWait_);

  // Three separate labels, so a notice from the view state, a registration error and a reconnect
  // status can be visible together.
  message_ = makeLabel(QString(), desktop::kCallout, QFont::Normal, KeloPalette::primary, true);
  message_->setObjectName(QStringLiteral("kelo-window-message"));
  error_ = makeLabel(QString(), desktop::kCallout, QFont::Normal, desktop::kRed, true);
  error_->setObjectName(QStringLiteral("kelo-model-error"));
  reconnect_ = makeLabel(QString(), desktop::kCallout, QFont::Normal, desktop::kOrange, true);
  reconnect_->setObjectName(QStringLiteral("kelo-reconnect-status"));
  layout->addWidget(message_);
  layout->addWidget(error_);
  layout->addWidget(reconnect_);
  // Takes up the spare height, so a short page stays at the top.
  layout->addStretch();
  // Set last, because the content needs its layout before the scroll area takes it over. From here
  // the scroll area owns the content and the pages in it.
  scroll_->setWidget(content);
  return scroll_;
}

QString DesktopConnectionView::versionText() {
  // The build number the diagnostics export carries, then the commit it was built from.
  return DesktopConnectionRules::versionText(
      QString::fromUtf8(buildinfo::kShortVersion),
      QString::fromUtf8(buildinfo::kBuildNumber) + QStringLiteral(" · ") + QString::fromUtf8(buildinfo::kBuildStamp));
}

// Checks the choices and passes them on as a request. A failed check leaves its notice in the view
// state, where refresh picks it up, and the handler is not called.
void DesktopConnectionView::promptConnection(bool savedDevice) {
  if (!model_) return;
  const bool punch = model_->registration().tcpPunchAvailable();
  // Tested before anything is cancelled, so an unusable route leaves a running password read
  // alone.
  if (auto policy = DesktopConnectionRules::routePolicy(state_->route(), punch); !policy) {
    state_->setMessage(policy.error());
    return;
  }
  // A saved-password read still running would otherwise connect on its own once it returns.
  model_->peerPasswords().cancelStoredPasswordAction();
  // Clears the notice of an earlier attempt, which would otherwise stay beside a request that
  // passed.
  state_->setMessage({});
  // Repeats the route check with the same punch value, so a failure at this point normally comes
  // from the video options.
  auto request =
      DesktopConnectionRules::connectRequest(state_->target(), state_->targetMode(), state_->route(), state_->codec(),
                                             state_->fps(), punch);
  if (!request) {
    state_->setMessage(request.error());
    return;
  }
  // connectRequest leaves this false, so it is set here, where the origin of the attempt is known.
  request->savedPassword = savedDevice;
  if (connectHandler_) connectHandler_(*request);
}

// Starts a connection from a row in recents or favorites. Target and mode go into the view state
// first because promptConnection takes them from there, not from arguments.
void DesktopConnectionView::connectToSaved(const std::string& code) {
  if (!actions_) return;
  state_->setTarget(QString::fromStdString(code));
  // Code mode: the row supplies an access code, which must not be looked up as an alias.
  state_->setTargetMode(0);
  actions_->select(Page::connection);
  promptConnection(true);
}

// Changes the flag only; refresh hides the widget once the view state reports the change.
void DesktopConnectionView::closeManualOptions() { state_->setManual(false); }

void DesktopConnectionView::scheduleDiagnosticsScroll() {
  // After the page switch has been laid out.
  QTimer::singleShot(0, this, [this] {
    // Tested when the timer fires, not when it is set, since the user may have left settings in
    // between. With this as the timer's context, Qt drops the call if the window is gone.
    if (!actions_ || actions_->page() != Page::settings || !actions_->diagnosticsRequested()) return;
    // Applies any pending layout now; otherwise the position below could come from the old
    // arrangement.
    scroll_->widget()->layout()->activate();
    // Measured from the top of the content, which is what the scroll value counts: a section 640
    // pixels down gives 640. Qt limits the value to the bar's range.
    const QPoint at = settingsPage_->diagnosticsSection()->mapTo(scroll_->widget(), QPoint(0, 0));
    scroll_->verticalScrollBar()->setValue(at.y());
  });
}

void DesktopConnectionView::showEvent(QShowEvent* event) {
  WinWindow::showEvent(event);
  // Diagnostics may have been requested while the window was hidden, so the scroll is tried again
  // on each show.
  scheduleDiagnosticsScroll();
}

void DesktopConnectionView::hideEvent(QHideEvent* event) {
  WinWindow::hideEvent(event);
  // A spontaneous hide comes from the window system, as when minimizing, and keeps the options
  // open. A hide made by the program closes them.
  if (!event->spontaneous()) closeManualOptions();
}

// Brings every widget in line with the model, the view state and the selected page. It takes no
// hint about what changed, so any signal can be connected to it, and hidden pages are updated as
// well.
void DesktopConnectionView::refresh() {
  // Widgets changed here may report back into the view state; one more pass picks that up.
  if (refreshing_) {
    // A nested call only leaves a mark and returns. If setting a field reports a change during the
    // first pass, the loop runs a second pass, and it ends after a pass that caused no further
    // call.
    refreshAgain_ = true;
    return;
  }
  if (!model_ || !actions_) return;
  refreshing_ = true;
  do {
    refreshAgain_ = false;
    const Page page = actions_->page();
    settingsButton_->setColor(page == Page::settings ? Win::primary : Win::muted);
    for (std::size_t i = 0; i < railItems_.size(); ++i) railItems_[i]->setActive(kRail[i].page == page);

    footerDot_->setColor(model_->registration().state().gatewayReady ? Win::success : Win::muted);
    // An incoming session takes the place of the registration status, while the dot still shows
    // whether the gateway is ready.
    footerStatus_->setText(model_->incoming().sessionActive() ? QStringLiteral("수신 1")
                                                              : model_->registration().state().status);

    header_->setVisible(page != Page::connection);
    const auto header = headerFor(page);
    headerSymbol_->setSymbol(QString::fromLatin1(header.symbol));
    headerTitle_->setText(QString::fromUtf8(header.title));
    headerSubtitle_->setText(QString::fromUtf8(header.subtitle));
    WinText::show(lifecycle_, model_->registration().state().lifecycleMessage);

    connectPage_->setVisible(page == Page::connection);
    recentsPage_->setVisible(page == Page::recents);
    favoritesPage_->setVisible(page == Page::favorites);
    nearbyPage_->setVisible(page == Page::nearby);
    settingsPage_->setVisible(page == Page::settings);
    // Saved devices can be started only with the gateway ready, no viewer visible and no incoming
    // activity. These match tests in startEnabled; the typed target and the alias lookup play no
    // part for a row.
    const bool mayConnect = model_->registration().state().gatewayReady && !model_->viewer().state().visible &&
                            !model_->incoming().busy();
    recentsPage_->setMayConnect(mayConnect);
    favoritesPage_->setMayConnect(mayConnect);
    connectPage_->refresh();
    settingsPage_->refresh();
    manual_->refresh();

    identityWait_->setVisible(model_->registration().state().identityLoading);
    // After a cancellation the request can still be pending, so the row stays and its text says
    // that the answer is awaited.
    identityWaitText_->setText(model_->registration().state().identityRequestCancelled
                                   ? QStringLiteral("취소한 키링 요청의 응답을 기다리는 중")
                                   : QStringLiteral("키링 확인 대기 · 로그인 키링을 읽는 중이며 잠금이 해제되어 있어야 합니다"));
    identityCancel_->setEnabled(!model_->registration().state().identityRequestCancelled);
    WinText::show(message_, state_->message());
    WinText::show(error_, model_->registration().state().error);
    WinText::show(reconnect_, model_->registration().state().reconnectMessage);

    // Acts only when the flag and the widget disagree, so repeated passes do not open a visible
    // panel again.
    if (state_->manual() && !manual_->isVisible()) manual_->open();
    else if (!state_->manual() && manual_->isVisible()) manual_->hide();
  } while (refreshAgain_);
  // Released only after the last pass, so calls made during any pass are queued instead of
  // recursing.
  refreshing_ = false;
}

}  // namespace velmora
