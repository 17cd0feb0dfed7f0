// The remote session's clipboard sheet under Xvfb (the session view draws with OpenGL) over a
// scripted engine and a stand-in for this computer's clipboard: the toolbar's button and the
// sheet's buttons follow the grant, a read in progress and what the host sent; the file clipboard
// panel's rows follow the exchange, the file client and this user's presence; the sheet closes
// with its button or a new connection, takes waiting local files along, and keeps pointer and
// keys off the remote screen while it is up.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/ClipboardTestSupport.hpp"
#include "KeloAppleModels/FileClipboardModel.hpp"
#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerClipboardModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/ClipboardSheetView.hpp"
#include "KeloAppleUI/FileClipboardView.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Media/AppleDecodedVideoFrame.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/Qt/XvfbQtApplication.hpp"
#include "Support/ScreenshotFolder.hpp"

namespace velmora {
namespace {

using Phase = KeloFileClipboardState::Phase;

constexpr std::uint32_t kInput = 0x01;
constexpr std::uint32_t kClipboard = 0x02;
constexpr std::uint32_t kFiles = 0x10;
constexpr std::uint32_t kAll = kInput | kClipboard | kFiles;

const QString kSend = QStringLiteral("이 기기 클립보드 보내기");
const QString kChecking = QStringLiteral("클립보드 확인 중…");

// A 1920×1080 picture: a blue left half and a green right half.
AppleDecodedVideoFrame picture() {
  auto buffer = ApplePixelBuffer::allocate(1920, 1080, ApplePixelFormat::bgra);
  EXPECT_TRUE(buffer);
  for (int y = 0; y < 1080; ++y) {
    for (int x = 0; x < 1920; ++x) {
      auto* p = buffer->mutableData(0) + y * buffer->bytesPerRow(0) + x * 4;
      const bool left = x < 960;
      p[0] = left ? 200 : 40, p[1] = left ? 90 : 170, p[2] = 40, p[3] = 255;
    }
  }
  buffer->setColorTags(ApplePixelColorTags::bt709());
  return {*buffer, 0, 1};
}

// Made before the model and gone after it.
struct LocalClipboard {
  testing::FakeClipboard clipboard;
};

// A viewer session on a scripted engine with `rights`, this computer's clipboard a stand-in.
struct Session : LocalClipboard, testing::RegisteredModel {
  explicit Session(std::uint32_t rights = kAll) : RegisteredModel({.clipboard = clipboard.access()}) {
    connect();
    grant(rights);
  }
  ~Session() {
    bool done = false;
    model->registration().shutdown(1.0, [&](bool) { done = true; });
    testing::pumpUntil([&] { return done; });
  }

  void connect() {
    model->viewer().connectTarget("123456789", std::nullopt, "", std::nullopt, SessionRouteMode::direct, false);
    flush();
    session = engine->connects.back().sessionID;
  }
  void grant(std::uint32_t rights) {
    engine->setup.events.onInputState(session, rights, true);
    flush();
  }
  void streamPicture() {
    report(KeloDirectViewerState::streaming(PSCTCPWire::Welcome{}));
    PSCStreamInfo info;
    info.width = info.captureWidth = 1920;
    info.height = info.captureHeight = 1080;
    info.displayCount = 1;
    engine->setup.events.onSessionInfo(session, info);
    engine->setup.events.onSessionFrame(session, picture());
    EXPECT_TRUE(testing::pumpUntil([&] { return model->viewer().state().hasFrame; }));
    flush();
  }
  void hostSends(const std::string& text) {
    engine->facadeEvents.onClipboard(session, PSCClipboardContent::text(text));
    flush();
  }
  void userAway() {
    model->registration().handleLifecycle(AppleSessionLifecycleEvent::inputInactive);
    flush();
  }
  // Local files copied in a file manager, asked a folder for; the engine names the query `id`.
  void filesWaitForFolder(std::uint64_t id) {
    clipboard.copyFiles({"/home/me/report.pdf", "/home/me/photos"});
    model->fileClipboard().requestLocalFileClipboard();
    ASSERT_FALSE(engine->targetRequests.empty());
    engine->targetRequests.back()(id);
    flush();
  }
  KeloFileClipboardOffer offer(std::vector<KeloFileClipboardItem> items) {
    return {*UUID::random(), std::move(items), exchangeObject};
  }
  KeloFileClipboardTarget target(std::uint64_t id, std::string path) {
    return {id, std::move(path), targetObject};
  }
  // The engine's snapshot of this connection's exchange, through the model's mailbox.
  void exchange(Phase phase, std::optional<KeloFileClipboardOffer> offer,
                std::optional<KeloFileClipboardTarget> target = std::nullopt) {
    KeloFileClipboardState state;
    state.sessionID = session;
    state.sequence = ++sequence;
    state.owner = exchangeObject;
    state.context = model->viewer().fileClipboardContext();
    state.phase = phase;
    state.offer = std::move(offer);
    state.target = std::move(target);
    if (state.target) state.queryID = state.target->id;
    engine->facadeEvents.onFileClipboardState(state);
    const auto wanted = sequence;
    ASSERT_TRUE(testing::pumpUntil([&] {
      const auto& shown = model->fileClipboard().state().exchange;
      return shown && shown->sequence == wanted;
    }));
  }
  void transfer(KeloFileTransferState files) {
    files.sessionID = session;
    engine->facadeEvents.onFileState(files);
    flush();
  }
  const FileClipboardModel::State& files() const { return model->fileClipboard().state(); }

  std::uint32_t session = 0;
  std::uint64_t sequence = 0;
  std::shared_ptr<testing::FakeExchangeObject> exchangeObject = std::make_shared<testing::FakeExchangeObject>();
  std::shared_ptr<testing::FakeExchangeObject> targetObject = std::make_shared<testing::FakeExchangeObject>();
  std::shared_ptr<testing::FakeDownloadedFiles> downloaded = std::make_shared<testing::FakeDownloadedFiles>();
};

template <class T>
T* named(const QWidget& parent, const char* name) {
  auto* found = parent.findChild<T*>(QString::fromLatin1(name));
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Shown and enabled (1), shown and disabled (0), or absent (-1).
int rowState(const QWidget* row) {
  if (!row || row->isHidden()) return -1;
  return row->isEnabled() ? 1 : 0;
}

class ClipboardSheetTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  void TearDown() override {
    view.reset();
    s.reset();
  }
  void open(std::uint32_t rights = kAll, QSize size = {1100, 720}) {
    s = std::make_unique<Session>(rights);
    view = std::make_unique<RemoteSessionView>(*s->model, &timers, [this] { ++dismissals; },
                                               LiveVideoSurfaceKind::openGL);
    view->resize(size);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    s->flush();
  }
  QPushButton* toolbarButton() const { return named<QPushButton>(*view, "remote-clipboard"); }
  void pressToolbarButton() {
    view->hoverToolbar(true);
    QTest::mouseClick(toolbarButton(), Qt::LeftButton);
    s->flush();
  }
  ClipboardSheetView* sheet() const { return view->clipboardSheet(); }
  template <class T = QPushButton>
  T* inSheet(const char* name) const {
    return sheet() ? named<T>(*sheet(), name) : nullptr;
  }
  // What the X server shows of the view.
  QImage onScreen() const { return view->screen()->grabWindow(view->winId()).toImage(); }
  // What the X server shows of the view and the sheet over it, together.
  QImage bothOnScreen() const {
    const QRect both = view->frameGeometry().united(sheet()->frameGeometry());
    return view->screen()->grabWindow(0, both.x(), both.y(), both.width(), both.height()).toImage();
  }
  // Until the screen shows the sheet in its colour.
  bool sheetOnScreen() const {
    if (!sheet() || !QTest::qWaitForWindowExposed(sheet())) return false;
    return testing::pumpUntil([&] {
      const QImage shown = sheet()->screen()->grabWindow(sheet()->winId()).toImage();
      return shown.pixelColor(6, shown.height() / 2) == Win::surface;
    });
  }

  testing::ManualModelTimers timers{std::make_shared<testing::ManualModelTimers::Shared>()};
  std::unique_ptr<Session> s;
  std::unique_ptr<RemoteSessionView> view;
  int dismissals = 0;
};

TEST_F(ClipboardSheetTest, ToolbarButtonFollowsTheClipboardGrant) {
  struct Case {
    const char* what;
    std::uint32_t rights;
    bool enabled;
  } cases[] = {
      {"clipboard granted", kAll, true},
      {"input and files only", kInput | kFiles, false},
      {"nothing granted", 0, false},
  };
  for (const auto& c : cases) {
    open(c.rights);
    view->hoverToolbar(true);
    // Disabled, never hidden: the bar keeps its layout whatever the session's rights.
    EXPECT_FALSE(toolbarButton()->isHidden()) << c.what;
    EXPECT_EQ(toolbarButton()->isEnabled(), c.enabled) << c.what;
    EXPECT_EQ(toolbarButton()->text(), "클립보드") << c.what;
    if (c.rights == kAll) {
      if (view->toolbarMotion().running()) {
        QSignalSpy settled(&view->toolbarMotion(), &OverlayMotion::settled);
        ASSERT_TRUE(settled.wait(5000));
      }
      // The bar's own buttons in their dark look; only "연결 종료" is red.
      auto* end = named<QPushButton>(*view, "remote-disconnect");
      const auto colourOf = [&](QWidget* w) {
        return onScreen().pixelColor(w->mapTo(view.get(), QPoint(4, w->height() / 2)));
      };
      EXPECT_TRUE(testing::pumpUntil([&] { return colourOf(end).red() > 180; }));
      EXPECT_LT(colourOf(toolbarButton()).red(), 100);
      onScreen().copy(0, 0, view->width(), 80).save(
          QString::fromStdString(testing::screenshotPath("remote-toolbar-clipboard.png").string()));
    }
    QTest::mouseClick(toolbarButton(), Qt::LeftButton);
    EXPECT_EQ(view->showingClipboard(), c.enabled) << c.what;
    view.reset();
    s.reset();
  }
}

TEST_F(ClipboardSheetTest, SheetButtonsFollowTheGrantAReadInProgressAndWhatArrived) {
  struct Case {
    const char* what;
    std::uint32_t rights;  // granted once the sheet is open
    bool received;         // the host sent its clipboard
    bool reading;          // a read of this computer's clipboard runs
    bool away;             // this user no longer holds keyboard and mouse
    bool toolbar;
    QString sendTitle;
    bool send;
    bool apply;
  } cases[] = {
      {"granted, nothing received", kAll, false, false, false, true, kSend, true, false},
      {"granted, content received", kAll, true, false, false, true, kSend, true, true},
      {"grant withdrawn", kInput | kFiles, true, false, false, false, kSend, false, false},
      {"read in progress", kAll, false, true, false, true, kChecking, false, false},
      {"read in progress, content received", kAll, true, true, false, true, kChecking, false, true},
      {"user away", kAll, true, false, true, true, kSend, false, true},
  };
  for (const auto& c : cases) {
    open();
    pressToolbarButton();
    ASSERT_TRUE(sheet()) << c.what;
    if (c.received) s->hostSends("from the host");
    if (c.reading) QTest::mouseClick(inSheet("clipboard-send"), Qt::LeftButton);
    if (c.away) s->userAway();
    s->grant(c.rights);

    EXPECT_EQ(toolbarButton()->isEnabled(), c.toolbar) << c.what;
    EXPECT_EQ(inSheet("clipboard-send")->text(), c.sendTitle) << c.what;
    EXPECT_EQ(inSheet("clipboard-send")->isEnabled(), c.send) << c.what;
    EXPECT_EQ(inSheet("clipboard-apply")->isEnabled(), c.apply) << c.what;
    // The sheet stays as it is: its "닫기" and the file panel whatever the rights.
    EXPECT_TRUE(inSheet("clipboard-sheet-close")->isEnabled()) << c.what;
    EXPECT_TRUE(sheet()->filePanel()->isVisibleTo(sheet())) << c.what;
    view.reset();
    s.reset();
  }
}

TEST_F(ClipboardSheetTest, AReadTurnsIntoASendAndReceivedContentIsAppliedOnlyOnItsButton) {
  open();
  s->streamPicture();
  pressToolbarButton();
  auto* send = inSheet("clipboard-send");
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_EQ(send->text(), kChecking);
  EXPECT_FALSE(send->isEnabled());
  ASSERT_TRUE(s->clipboard.finishRead(PSCClipboardContent::text("copied here")));
  s->flush();
  EXPECT_EQ(send->text(), kSend);
  EXPECT_TRUE(send->isEnabled());
  ASSERT_EQ(s->engine->clipboardSends.size(), 1u);
  EXPECT_EQ(s->engine->clipboardSends[0], PSCClipboardContent::text("copied here"));
  EXPECT_EQ(inSheet<QLabel>("clipboard-message")->text(), "클립보드 전송 완료 · 상대 적용 여부는 별도 확인이 필요합니다.");

  s->hostSends("from the host");
  EXPECT_TRUE(s->clipboard.written.empty()) << "nothing is applied before the button";
  EXPECT_EQ(inSheet<QLabel>("clipboard-message")->text(), "상대 클립보드 수신 · 적용 버튼을 누르면 이 기기에 복사됩니다.");
  QTest::mouseClick(inSheet("clipboard-apply"), Qt::LeftButton);
  ASSERT_EQ(s->clipboard.written.size(), 1u);
  EXPECT_EQ(s->clipboard.written[0], PSCClipboardContent::text("from the host"));
  EXPECT_EQ(inSheet<QLabel>("clipboard-message")->text(), "상대 클립보드를 이 기기에 복사했습니다.");
}

TEST_F(ClipboardSheetTest, TheSheetClosesWithItsButtonOrANewConnectionAndTakesWaitingFilesAlong) {
  open();
  s->streamPicture();
  pressToolbarButton();
  ASSERT_TRUE(view->showingClipboard());
  // A sheet of the viewer's window, which it keeps from input while it is up.
  EXPECT_EQ(sheet()->parentWidget(), view->window());
  EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);
  // No key closes it.
  QTest::keyClick(sheet(), Qt::Key_Escape);
  s->flush();
  EXPECT_TRUE(view->showingClipboard());
  QPointer<ClipboardSheetView> first = sheet();
  QTest::mouseClick(inSheet("clipboard-sheet-close"), Qt::LeftButton);
  EXPECT_FALSE(view->showingClipboard());
  EXPECT_TRUE(testing::pumpUntil([&] { return first.isNull(); }));

  // The window's own close ends it as "닫기" does.
  pressToolbarButton();
  sheet()->close();
  EXPECT_FALSE(view->showingClipboard());

  // Local files waiting for the host's folder go with the panel.
  pressToolbarButton();
  s->filesWaitForFolder(17);
  ASSERT_EQ(s->files().localFileCount, 2);
  QTest::mouseClick(inSheet("clipboard-sheet-close"), Qt::LeftButton);
  EXPECT_TRUE(testing::pumpUntil([&] { return s->files().localFileCount == 0; }));
  EXPECT_EQ(s->engine->cancelledTargets, std::vector<std::uint64_t>{17});

  // A new connection starts without the old one's sheet.
  pressToolbarButton();
  ASSERT_TRUE(view->showingClipboard());
  s->model->viewer().stop();
  s->connect();
  s->grant(kAll);
  EXPECT_FALSE(view->showingClipboard());
  EXPECT_EQ(dismissals, 0);
}

TEST_F(ClipboardSheetTest, WhileTheSheetIsUpNeitherPointerNorKeysReachTheRemoteScreen) {
  open();
  s->streamPicture();
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  auto& input = view->videoView()->inputView();
  // Through the window, as the display server's events come, so that Qt's modality applies to
  // them; events sent to the widget itself would pass it by.
  QWindow* window = view->windowHandle();
  ASSERT_NE(window, nullptr);
  const QPoint middle = input.mapTo(view.get(), QPoint(input.width() / 2, input.height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, middle);
  ASSERT_TRUE(testing::pumpUntil([&] { return s->engine->inputs.size() >= 2; }))
      << "without the sheet a click reaches the host";
  s->flush();
  s->engine->inputs.clear();

  view->setShowingClipboard(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet()));
  QTest::mouseClick(window, Qt::LeftButton, {}, middle);
  QTest::mouseMove(window, middle - QPoint(40, 40));
  QTest::keyClick(window, Qt::Key_A);
  s->flush();
  EXPECT_TRUE(s->engine->inputs.empty()) << ::testing::PrintToString(s->engine->inputs);
}

TEST_F(ClipboardSheetTest, TheColumnScrollsWhenTheSheetIsShorterThanItsRows) {
  open();
  s->streamPicture();
  s->hostSends("from the host");
  s->filesWaitForFolder(17);
  s->exchange(Phase::targetReady, s->offer({{"Photos", true}, {"a.txt", false}}),
              s->target(17, "/home/host/Desktop"));
  view->setShowingClipboard(true);
  ASSERT_TRUE(sheet());
  // Its width and ideal height, where the screen has room for them.
  EXPECT_EQ(sheet()->size(), QSize(ClipboardSheetView::kWidth, ClipboardSheetView::kIdealHeight));
  EXPECT_GE(sheet()->minimumWidth(), ClipboardSheetView::kMinimumWidth);
  sheet()->resize(ClipboardSheetView::kMinimumWidth, 420);
  auto* scroll = sheet()->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  ASSERT_TRUE(sheetOnScreen());
  EXPECT_TRUE(testing::pumpUntil([&] { return scroll->verticalScrollBar()->maximum() > 0; }));
  // At its narrowest nothing runs past the sheet's width: every row ends inside the column's margin.
  const QWidget* content = scroll->widget();
  for (const auto* row : content->findChildren<QWidget*>()) {
    if (!row->isVisibleTo(content)) continue;
    const QRect inContent(row->mapTo(content, QPoint(0, 0)), row->size());
    EXPECT_LE(inContent.right(), scroll->viewport()->width() - 24) << row->objectName().toStdString();
  }
  sheet()->grab().save(QString::fromStdString(testing::screenshotPath("clipboard-sheet-narrow.png").string()));
}

TEST_F(ClipboardSheetTest, SheetOverTheSession) {
  open();
  s->streamPicture();
  s->hostSends("from the host");
  s->filesWaitForFolder(17);
  s->exchange(Phase::targetReady,
              s->offer({{"Photos", true}, {"회의록 2024.txt", false}}),
              s->target(17, "/home/host/Desktop"));
  pressToolbarButton();
  ASSERT_TRUE(sheet());
  ASSERT_TRUE(sheetOnScreen());
  // Where it stands is the window manager's; without one, Qt puts it over the viewer's window.
  bothOnScreen().save(QString::fromStdString(testing::screenshotPath("clipboard-sheet.png").string()));
}

// ---- the file clipboard panel

class FileClipboardPanelTest : public testing::XvfbQtTest {
 protected:
  void SetUp() override {
    XvfbQtTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  void TearDown() override {
    panel.reset();
    s.reset();
  }
  // The panel over a session whose host offers two items and named a folder for two local files,
  // after a download left files to copy.
  void build(std::uint32_t rights = kAll) {
    s = std::make_unique<Session>(rights);
    s->filesWaitForFolder(17);
    s->exchange(Phase::targetReady, s->offer({{"Photos", true}, {"a.txt", false}}),
                s->target(17, "/home/host/Desktop"));
    KeloFileTransferState files;
    files.clipboardTransfer = true;
    files.message = "받기 완료 · 2개";
    files.downloadedSelection = s->downloaded;
    s->transfer(files);
    panel = std::make_unique<FileClipboardView>(s->model->fileClipboard());
    panel->setFolderPicker([this](QWidget* parent, std::function<void(std::optional<std::filesystem::path>)> done) {
      pickerParents.push_back(parent);
      pickers.push_back(std::move(done));
    });
    panel->resize(512, panel->sizeHint().height());
    panel->show();
  }
  // The action rows: ask for a folder, paste, cancel the question, receive, copy, stop.
  std::array<int, 6> actionRows() const {
    return {rowState(named<QPushButton>(*panel, "file-clipboard-ask-target")),
            rowState(named<QPushButton>(*panel, "file-clipboard-paste")),
            rowState(named<QPushButton>(*panel, "file-clipboard-cancel-target")),
            rowState(named<QPushButton>(*panel, "file-clipboard-receive")),
            rowState(named<QPushButton>(*panel, "file-clipboard-copy-downloaded")),
            rowState(named<QPushButton>(*panel, "file-clipboard-stop-transfer"))};
  }

  std::unique_ptr<Session> s;
  std::unique_ptr<FileClipboardView> panel;
  std::vector<QWidget*> pickerParents;
  std::vector<std::function<void(std::optional<std::filesystem::path>)>> pickers;
};

TEST_F(FileClipboardPanelTest, ActionRowsFollowTheGrantsTheFileClientAndThisUsersPresence) {
  constexpr int off = -1;
  struct Case {
    const char* what;
    std::uint32_t rights = kAll;
    bool busy = false;
    bool reconnect = false;
    bool committing = false;
    bool batch = false;
    bool away = false;
    std::array<int, 6> rows;  // ask, paste, cancel, receive, copy, stop
  } cases[] = {
      {.what = "granted and idle", .rows = {1, 1, 1, 1, 1, off}},
      {.what = "no file grant", .rights = kInput | kClipboard, .rows = {0, 0, 1, 0, 0, off}},
      {.what = "no clipboard grant", .rights = kInput | kFiles, .rows = {0, 0, 1, 0, 0, off}},
      {.what = "file client busy", .busy = true, .rows = {0, 0, 1, 0, 0, 1}},
      {.what = "file client must reconnect", .reconnect = true, .rows = {0, 0, 1, 0, 0, off}},
      // The waiting local files leave with the user; receiving needs nobody at the keyboard.
      {.what = "user away", .away = true, .rows = {0, off, off, 1, 0, off}},
      {.what = "a single file committing", .busy = true, .committing = true, .rows = {0, 0, 1, 0, 0, 0}},
      {.what = "a batch committing", .busy = true, .committing = true, .batch = true, .rows = {0, 0, 1, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    build();
    KeloFileTransferState files = s->files().files;
    files.busy = c.busy;
    files.reconnectRequired = c.reconnect;
    files.committing = c.committing;
    files.batchActive = c.batch;
    s->transfer(files);
    if (c.away) s->userAway();
    s->grant(c.rights);
    EXPECT_EQ(actionRows(), c.rows) << c.what;
    EXPECT_EQ(!named<QProgressBar>(*panel, "file-clipboard-progress")->isHidden(), c.busy) << c.what;
    panel.reset();
    s.reset();
  }
}

TEST_F(FileClipboardPanelTest, ProgressCountsAgainstATotalOfAtLeastOne) {
  struct Case {
    std::uint64_t progress, total;
    int permille;
  } cases[] = {
      {0, 0, 0},
      {3, 0, 1000},
      {50, 200, 250},
      {std::uint64_t{6} << 30, std::uint64_t{8} << 30, 750},  // past what an int counts
  };
  build();
  for (const auto& c : cases) {
    KeloFileTransferState files = s->files().files;
    files.busy = true;
    files.progress = c.progress;
    files.total = c.total;
    s->transfer(files);
    EXPECT_EQ(named<QProgressBar>(*panel, "file-clipboard-progress")->value(), c.permille) << c.progress;
  }
}

TEST_F(FileClipboardPanelTest, TheHostsItemsShowInTheirOrderAsPlainSingleLines) {
  build();
  s->exchange(Phase::offered, s->offer({{"Photos", true}, {"a.txt", false}, {"<b>bold</b>\n\u202Etxt.exe", false}}),
              s->target(17, "/home/host/Desktop"));
  EXPECT_EQ(named<QLabel>(*panel, "file-clipboard-offer-title")->text(), "상대가 복사한 항목 3개");
  const QStringList wanted = {"폴더 · Photos", "파일 · a.txt", "파일 · <b>bold</b>txt.exe"};
  for (int i = 0; i < wanted.size(); ++i) {
    auto* line = named<QLabel>(*panel, QStringLiteral("file-clipboard-offer-item-%1").arg(i).toLatin1().constData());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->toolTip(), wanted[i]);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_FALSE(line->wordWrap());
  }
  EXPECT_EQ(named<QLabel>(*panel, "file-clipboard-local-count")->text(), "이 기기 파일 2개");
  EXPECT_EQ(named<QLineEdit>(*panel, "file-clipboard-target")->text(), "원격 폴더 · /home/host/Desktop");

  // A target past its 10 s, or used, goes at the next redraw; the question can still be dropped.
  s->targetObject->live = false;
  s->transfer(s->files().files);
  s->exchange(Phase::targetReady, s->offer({{"Photos", true}}), s->target(17, "/home/host/Desktop"));
  EXPECT_TRUE(named<QLineEdit>(*panel, "file-clipboard-target")->isHidden());
  EXPECT_TRUE(named<QPushButton>(*panel, "file-clipboard-paste")->isHidden());
  EXPECT_FALSE(named<QPushButton>(*panel, "file-clipboard-cancel-target")->isHidden());
  // An offer no longer available is not listed.
  s->exchangeObject->live = false;
  KeloFileTransferState files = s->files().files;
  files.message = "다음 상태";
  s->transfer(files);
  EXPECT_TRUE(named<QPushButton>(*panel, "file-clipboard-receive")->isHidden());
}

TEST_F(FileClipboardPanelTest, ReceivingDownloadsIntoTheChosenFolderOnlyForTheSessionItWasChosenIn) {
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> folder;
    bool reconnectFirst;
    std::size_t downloads;
    QString message;
  } cases[] = {
      {"folder chosen", "/home/me/Downloads", false, 1, {}},
      {"chooser cancelled", std::nullopt, false, 0, {}},
      {"session changed meanwhile", "/home/me/Downloads", true, 0,
       QStringLiteral("연결·목록이 바뀌어 파일 받기를 시작하지 않았습니다.")},
  };
  for (const auto& c : cases) {
    build();
    pickers.clear();
    pickerParents.clear();
    const auto offered = s->files().availableOffer();
    ASSERT_TRUE(offered);
    QTest::mouseClick(named<QPushButton>(*panel, "file-clipboard-receive"), Qt::LeftButton);
    ASSERT_EQ(pickers.size(), 1u) << c.what;
    EXPECT_EQ(pickerParents[0], panel->window()) << c.what;
    if (c.reconnectFirst) {
      s->model->viewer().stop();
      s->connect();
      s->grant(kAll);
    }
    pickers[0](c.folder);
    s->flush();
    ASSERT_EQ(s->engine->downloads.size(), c.downloads) << c.what;
    if (c.downloads) {
      EXPECT_EQ(s->engine->downloads[0].folder, *c.folder);
      EXPECT_EQ(s->engine->downloads[0].offer.id, offered->id);
    }
    if (!c.message.isEmpty()) {
      EXPECT_EQ(named<QLabel>(*panel, "file-clipboard-message")->text(), c.message) << c.what;
    }
    panel.reset();
    s.reset();
  }
}

TEST_F(FileClipboardPanelTest, PanelWithEveryRow) {
  build();
  KeloFileTransferState files = s->files().files;
  files.busy = true;
  files.progress = 42;
  files.total = 100;
  files.message = "받는 중 · 1/2개 · 42%";
  s->transfer(files);
  // In a sheet tall enough to show it whole.
  ClipboardSheetView sheet(*s->model, nullptr);
  sheet.resize(ClipboardSheetView::kWidth, 1060);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* content = sheet.findChild<QScrollArea*>()->widget();
  for (const char* name : {"file-clipboard-local-count", "file-clipboard-target", "file-clipboard-paste",
                           "file-clipboard-offer-title", "file-clipboard-receive", "file-clipboard-copy-downloaded",
                           "file-clipboard-progress", "file-clipboard-transfer-message",
                           "file-clipboard-stop-transfer"}) {
    EXPECT_TRUE(named<QWidget>(*content, name)->isVisibleTo(content)) << name;
  }
  sheet.grab().save(QString::fromStdString(testing::screenshotPath("file-clipboard-panel.png").string()));
}

}  // namespace
}  // namespace velmora
