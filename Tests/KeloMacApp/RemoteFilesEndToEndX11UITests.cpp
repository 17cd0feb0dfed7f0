// File transfer between two instances of the application on one machine, through the test
// gateway on loopback: the viewer's file sheet moves files by dragging rows between its panes,
// the host's user shared a writable folder, and the host's transfer panel shows each file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "KeloAppleModels/IncomingRequestModel.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleUI/FileFinalizationNotice.hpp"
#include "KeloAppleUI/HostTransferHUD.hpp"
#include "KeloAppleUI/RemoteFilesSheet.hpp"
#include "KeloAppleUI/RemoteFilesView.hpp"
#include "KeloAppleUI/WinStyle.hpp"
#include "KeloMacApp/AppEndToEndSupport.hpp"
#include "KeloMacApp/DesktopTestSupport.hpp"
#include "KeloMacApp/KeloEngineFactory.hpp"
#include "KeloMacApp/KeloMacApp.hpp"
#include "KeloMacApp/LocalFolderURL.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TestGateway.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts a host and a viewer application against one gateway, gets a shared folder approved, and
// drives the viewer's file sheet through its widgets. connectWithFiles must succeed before a test
// touches view() or the tables, since it is what finds the sheet. Each test writes its source
// files first, starts a transfer, waits by pumping the event loop both applications share, and
// then compares folders on disk with what the sheet and the host's panel report. The cases are a
// round trip, a withdrawn permission, a taken name with a cancel, and a session ended
// mid-download.
constexpr auto kSessionLimit = 60s;
// An upper bound, not a delay: the waits return as soon as their condition holds.
constexpr auto kTransferLimit = 120s;

AppleDeviceIdentity hostIdentity() {
  return *AppleDeviceIdentity::make("apple-5b7c2e90-1d4a-4f3b-8e62-7a9c0d1e2f34", std::string(64, 'd'),
                                    "5b7c2e90-1d4a-4f3b-8e62-7a9c0d1e2f34");
}

// The same size and seed give the same bytes, and different seeds keep files from passing for one
// another. Size 0 makes an empty file. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be read at once.
void writeRandom(const fs::path& path, std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened also reads as an empty string, so a comparison of empty files proves
// nothing by itself; the tree() comparison is what shows that empty.dat arrived.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file under `root`, by its path below it.
std::vector<std::string> tree(const fs::path& root) {
  // Directories are listed too, with a trailing slash, so an empty or left-over folder changes the
  // result. The first test's local folder gives six names: notes.txt, 사진.bin, 프로젝트/,
  // 프로젝트/empty.dat, 프로젝트/src/ and 프로젝트/src/main.cpp.
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  // Directory iteration has no specified order, so two equal trees compare equal only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

class RemoteFilesEndToEndTest : public testing::ApplicationOnXvfbTest {
 protected:
  void SetUp() override {
    ApplicationOnXvfbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(shared());
    fs::create_directories(local());
    fs::create_directories(back());
    hostPasswords_ = std::make_unique<testing::TestHostPasswords>();
    testing::TestGateway::Options gatewayOptions;
    gatewayOptions.registry = testing::TestGateway::Registry{};
    gateway_ = std::make_unique<testing::TestGateway>(gatewayOptions);
    host_ = makeApp(hostIdentity(), [this](KeloDirectViewerSession::Configuration& c) {
      testing::hostDisplay(c, testing::qtTestDisplay(), *hostPasswords_);
      // As the application's own engine reports: to the transfer panel through the notification.
      MacIncomingScreenResource::Options screen;
      screen.display = testing::qtTestDisplay();
      screen.listenAddress = "127.0.0.1";
      screen.fileActivity = hostFileActivityNotifier();
      // Set after hostDisplay so that these hooks are the ones that stay. Both are built from the
      // same options, so file activity is reported whichever of them prepares the session.
      c.incomingHost->prepare = MacIncomingScreenResource::prepareHook(screen);
      c.incomingHost->preparePunch = MacIncomingScreenResource::preparePunchHook(screen);
    });
    viewer_ = makeApp(testing::testIdentity(), {});
  }

  void TearDown() override {
    // The QPointer is null if the sheet was never opened or is already gone, and deleting null
    // does nothing. The sheet goes before the viewer application whose models it shows.
    delete sheet_.data();
    testing::shutDownApps({&viewer_, &host_});
  }

  // The host grants shared(), the viewer sends from local(), and downloads land in back(), so the
  // originals stay untouched for the comparison.
  fs::path shared() const { return folders_.path() / "shared"; }
  fs::path local() const { return folders_.path() / "local"; }
  fs::path back() const { return folders_.path() / "back"; }

  std::unique_ptr<KeloMacApp> makeApp(AppleDeviceIdentity identity,
                                      std::function<void(KeloDirectViewerSession::Configuration&)> customize) {
    return testing::makeLoopbackApp(std::move(identity), std::move(customize), gateway_->port(), *hostPasswords_);
  }

  // The viewer asks for the host; the host's user approves with the shared folder, writable; the
  // viewer's user opens the file sheet from the session's toolbar.
  void connectWithFiles() {
    host_->showMainWindow();
    viewer_->showMainWindow();
    const std::string code = testing::waitUntilRegistered(*host_, *viewer_);
    // A complete access code has nine characters; anything else means registration did not finish,
    // and both status texts are printed.
    ASSERT_EQ(code.size(), 9u) << host_->model().registration().state().status.toStdString() << " / "
        << viewer_->model().registration().state().status.toStdString();
    // The launch carries just the code and the direct route, so the host asks its user, which the
    // next wait relies on.
    MacConnectLaunch::shared().start({code, std::nullopt, std::nullopt, SessionRoutePolicy::direct},
                                     viewer_->model());
    ASSERT_TRUE(testing::pumpUntil([&] { return host_->model().incoming().awaitingApproval(); }, 30s));
    // Copied, so that the folder selection and the approval refer to the same request.
    const auto prompt = *host_->model().incoming().prompt();
    auto folder = KeloIncomingFileSelection::make(prompt, localFolderURL(QString::fromStdString(shared().string())), true);
    ASSERT_TRUE(folder.has_value());
    host_->model().incoming().approve(prompt.id, true, *folder, false);
    // The approval has to travel back: the file permission is awaited on the viewer's side, not
    // the host's.
    ASSERT_TRUE(testing::pumpUntil([&] { return files().state().fileAllowed; }, kSessionLimit));

    QPushButton* button = nullptr;
    ASSERT_TRUE(testing::pumpUntil([&] {
      // The session window appears some time after the approval, so all top-level windows are
      // searched again on each poll.
      for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* found = window->findChild<QPushButton*>(QStringLiteral("remote-files-button"))) button = found;
      }
      return button != nullptr;
    }));
    button->click();
    ASSERT_TRUE(testing::pumpUntil([&] {
      for (auto* window : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<RemoteFilesSheet*>(window); found && found->isVisible()) sheet_ = found;
      }
      return sheet_ != nullptr;
    }));
    // The remote pane opens the shared folder by itself.
    ASSERT_TRUE(testing::pumpUntil([&] { return !remote().path.empty() && !remote().busy; }, 20s))
        << view().browser().resultText().toStdString();
    openLocal(local());
  }

  RemoteFilesModel& files() { return viewer_->model().files(); }
  // Fetched anew on each call, so the polling lambdas test the current state.
  const KeloFileTransferState& remote() { return files().state().files; }
  RemoteFilesView& view() { return sheet_->view(); }
  HostTransferHUD& hostPanel() { return host_->hostTransfers(); }

  // As the user types a folder into the local path field.
  void openLocal(const fs::path& folder) {
    auto* field = view().findChild<QLineEdit*>(QStringLiteral("files-local-path"));
    field->setText(QString::fromStdString(folder.string()));
    // Setting the text does not emit returnPressed, so the key press is what submits the folder.
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_EQ(view().browser().state().localFolder.toStdString(), folder.string());
  }
  // Rows are looked up by name right before use because a new listing can move them. A missing
  // name gives -1, which select() turns into a failure.
  int localRow(const std::string& name) {
    auto* table = view().localTable();
    for (int row = 0; row < table->rowCount(); ++row) {
      if (table->item(row, 0)->text().toStdString() == name) return row;
    }
    return -1;
  }
  int remoteRow(const std::string& name) {
    auto* table = view().remoteTable();
    for (int row = 0; row < table->rowCount(); ++row) {
      if (table->item(row, 0)->text().toStdString() == name) return row;
    }
    return -1;
  }
  // Selects the rows with the mouse, Ctrl held after the first.
  void select(QTableWidget* table, const std::vector<int>& rows) {
    table->clearSelection();
    bool first = true;
    for (int row : rows) {
      // Stops on the -1 of a failed lookup before it is used to fetch an item.
      ASSERT_GE(row, 0);
      // The rectangle is in viewport coordinates, so the click goes to the viewport and not to the
      // table itself.
      const QRect cell = table->visualItemRect(table->item(row, 0));
      QTest::mouseClick(table->viewport(), Qt::LeftButton, first ? Qt::NoModifier : Qt::ControlModifier,
                        cell.center());
      first = false;
    }
  }
  // One row dragged from one pane and dropped on the other.
  bool drag(FilePaneTable* from, int row, FilePaneTable* to) {
    // Hands the dragged row's data straight to the other pane, without a real pointer drag. The
    // data is owned here and freed after delivery; a row that yields none counts as a refused
    // drop.
    std::unique_ptr<QMimeData> carried(from->dragRow(row));
    return carried && to->deliver(carried.get());
  }
  // Waits until neither the browser's batch nor the remote side is working. This holds at once if
  // no work has begun, so callers first assert that the drop was accepted or that a transfer is
  // busy.
  bool idleAfterWork(std::chrono::seconds limit = kTransferLimit) {
    return testing::pumpUntil([&] { return !view().browser().state().transferRunning && !remote().busy; }, limit);
  }
  void shoot(QWidget* widget, const char* name) {
    // Lets pending layout and paint events run, so the picture shows the current state.
    QApplication::processEvents();
    widget->grab().save(QString::fromStdString(testing::screenshotPath(name).string()));
  }

  // Declared first and so destroyed last: the folders outlast the applications that use them.
  test::TempDirectory folders_;
  std::unique_ptr<testing::TestHostPasswords> hostPasswords_;
  std::unique_ptr<testing::TestGateway> gateway_;
  std::unique_ptr<KeloMacApp> host_;
  std::unique_ptr<KeloMacApp> viewer_;
  // Becomes null by itself if the sheet is destroyed elsewhere.
  QPointer<RemoteFilesSheet> sheet_;
};

TEST_F(RemoteFilesEndToEndTest, TwoFilesAndAFolderGoUpInOneBatchAndComeBackByteForByte) {
  // 3 MiB and 17 bytes is 3145745, an odd size, so a transfer in blocks of any even size ends on a
  // short one. The other files cover an exact 4096 bytes, a nested path and an empty file.
  writeRandom(local() / "사진.bin", 3 * 1024 * 1024 + 17, 1);
  writeRandom(local() / "notes.txt", 4096, 2);
  fs::create_directories(local() / "프로젝트" / "src");
  writeRandom(local() / "프로젝트" / "src" / "main.cpp", 12345, 3);
  writeRandom(local() / "프로젝트" / "empty.dat", 0, 4);
  ASSERT_NO_FATAL_FAILURE(connectWithFiles());
  openLocal(local());

  // Up: three rows selected, one of them dragged onto the remote pane.
  ASSERT_NO_FATAL_FAILURE(select(view().localTable(), {localRow("사진.bin"), localRow("notes.txt"), localRow("프로젝트")}));
  EXPECT_EQ(view().browser().state().localSelection.size(), 3u);
  // Only one of the three selected rows is dragged; the tree comparison below shows that the whole
  // selection went along.
  ASSERT_TRUE(drag(view().localTable(), localRow("notes.txt"), view().remoteTable()));
  EXPECT_EQ(view().browser().state().activeDirection, "send");
  ASSERT_TRUE(testing::pumpUntil([&] { return hostPanel().shown(); }, 20s)) << "the host's panel shows the upload";
  // The direction is the host's: a viewer's upload is receiving here, and the download later turns
  // it to false.
  EXPECT_TRUE(hostPanel().activity()->receiving);
  ASSERT_TRUE(idleAfterWork()) << view().browser().resultText().toStdString();
  // Equal trees also mean that no staging entry is left in the shared folder.
  EXPECT_EQ(tree(shared()), tree(local()));
  for (const auto& name : {"사진.bin", "notes.txt", "프로젝트/src/main.cpp", "프로젝트/empty.dat"}) {
    EXPECT_EQ(contents(shared() / name), contents(local() / name)) << name;
  }
  // The viewer being idle does not mean the host's panel has caught up, so its finished state is
  // awaited separately.
  ASSERT_TRUE(testing::pumpUntil([&] { return hostPanel().activity() && hostPanel().activity()->finished; }));
  EXPECT_EQ(HostTransferHUDView::title(hostPanel().activity()), "받기 완료");
  // The panel names one file of the batch, and the test does not depend on which of the four comes
  // last.
  const std::vector<std::string> uploaded{"사진.bin", "notes.txt", "main.cpp", "empty.dat"};
  EXPECT_NE(std::find(uploaded.begin(), uploaded.end(), hostPanel().activity()->name), uploaded.end())
      << "named as the host's user finds it, never by a staging name: " << hostPanel().activity()->name;
  shoot(hostPanel().panel(), "files-e2e-host-panel.png");
  // Both panes were listed again: the remote one shows what arrived.
  ASSERT_TRUE(testing::pumpUntil([&] { return remoteRow("프로젝트") >= 0 && remoteRow("사진.bin") >= 0; }));
  shoot(sheet_, "files-e2e-after-upload.png");

  // Down, into another folder: the same three rows dragged onto the local pane.
  openLocal(back());
  ASSERT_NO_FATAL_FAILURE(
      select(view().remoteTable(), {remoteRow("사진.bin"), remoteRow("notes.txt"), remoteRow("프로젝트")}));
  ASSERT_TRUE(drag(view().remoteTable(), remoteRow("프로젝트"), view().localTable()));
  EXPECT_EQ(view().browser().state().activeDirection, "receive");
  ASSERT_TRUE(idleAfterWork()) << view().browser().resultText().toStdString();
  // Compared with the originals and not with the shared folder, so the check covers both
  // directions.
  EXPECT_EQ(tree(back()), tree(local()));
  for (const auto& name : {"사진.bin", "notes.txt", "프로젝트/src/main.cpp", "프로젝트/empty.dat"}) {
    EXPECT_EQ(contents(back() / name), contents(local() / name)) << name;
  }
  EXPECT_GE(localRow("프로젝트"), 0) << "the local pane was listed again";
  ASSERT_TRUE(testing::pumpUntil([&] { return hostPanel().activity() && !hostPanel().activity()->receiving; }));
  shoot(sheet_, "files-e2e-after-download.png");
}

// Withdraws only the file permission, through stopFiles, in the middle of an upload. The 192 MiB
// file is large so that the transfer is still running when that happens.
TEST_F(RemoteFilesEndToEndTest, RevokingFilesCutsAnUploadWithTheNoticeAndNoPartialFileOnEitherSide) {
  writeRandom(local() / "big.bin", 192 * 1024 * 1024, 5);
  ASSERT_NO_FATAL_FAILURE(connectWithFiles());
  openLocal(local());
  // The shared folder is new and empty, so any entry left by the cut upload would show up.
  const auto before = tree(shared());
  ASSERT_NO_FATAL_FAILURE(select(view().localTable(), {localRow("big.bin")}));
  ASSERT_TRUE(drag(view().localTable(), localRow("big.bin"), view().remoteTable()));
  // Bytes are moving when the host's user withdraws the folder.
  ASSERT_TRUE(testing::pumpUntil(
      [&] { return hostPanel().activity() && hostPanel().activity()->done > 0 && !hostPanel().activity()->finished; },
      30s));
  host_->model().incoming().stopFiles();
  ASSERT_TRUE(testing::pumpUntil([&] { return !files().state().fileAllowed; }, 20s));
  ASSERT_TRUE(testing::pumpUntil([&] { return !remote().busy; }, 20s));
  // findChild returns hidden widgets as well, so finding the notice is not enough and its
  // visibility is checked too.
  auto* notice = view().findChild<QWidget*>(QStringLiteral("files-permission-help"));
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(view().browser().statusText(), "파일 권한 없음");
  // Waiting for the host to report the failure comes before looking at its folder, which may still
  // change until then.
  ASSERT_TRUE(testing::pumpUntil([&] { return hostPanel().activity() && hostPanel().activity()->failed; }, 20s));
  EXPECT_EQ(HostTransferHUDView::title(hostPanel().activity()), "전송이 중단되었습니다");
  shoot(sheet_, "files-e2e-revoked.png");
  EXPECT_EQ(tree(shared()), before) << "nothing staged or partial is left on the host";
  EXPECT_EQ(tree(local()), std::vector<std::string>{"big.bin"});
}

// What the footer tells a user whose upload meets a taken name, and one who cancels a large upload
// half-way: which name is taken and that nothing was replaced, with an empty bar; where the cancel
// stopped it, kept over the listings that follow, and the session ready for the next transfer.
TEST_F(RemoteFilesEndToEndTest, ATakenNameAndACancelledUploadSayWhatHappenedAndLeaveNothingBehind) {
  // The two files differ in length, 100 bytes on the host and 200 on the viewer, so the size alone
  // tells whether the host's copy was replaced.
  writeRandom(shared() / "보고서.txt", 100, 8);
  writeRandom(local() / "보고서.txt", 200, 9);
  writeRandom(local() / "big.bin", 256 * 1024 * 1024, 10);
  ASSERT_NO_FATAL_FAILURE(connectWithFiles());
  // Reads the label at each call, so the same lambda serves both the refused and the cancelled
  // upload.
  const auto progressText = [&] { return view().findChild<QLabel*>(QStringLiteral("files-progress-text"))->text(); };

  ASSERT_NO_FATAL_FAILURE(select(view().localTable(), {localRow("보고서.txt")}));
  ASSERT_TRUE(drag(view().localTable(), localRow("보고서.txt"), view().remoteTable()));
  ASSERT_TRUE(idleAfterWork()) << view().browser().resultText().toStdString();
  // The panes are listed again.
  ASSERT_TRUE(testing::pumpUntil([&] { return remote().message.ends_with("개 항목") && !remote().busy; }))
      << remote().message << " busy " << remote().busy << " reconnect " << remote().reconnectRequired;
  // Read after the new listing has put its own item count in remote().message, so this also shows
  // that the transfer's result outlives the listing.
  EXPECT_EQ(view().browser().resultText(),
            "파일 작업 실패: exists · 원격 폴더에 이미 ‘보고서.txt’이(가) 있어 아무것도 바꾸지 않았습니다.");
  EXPECT_EQ(progressText(), "실패");
  EXPECT_EQ(view().browser().progressValue(), 0);
  EXPECT_EQ(contents(shared() / "보고서.txt").size(), 100u) << "the host's file stays as it was";
  shoot(sheet_, "files-e2e-name-taken.png");

  ASSERT_NO_FATAL_FAILURE(select(view().localTable(), {localRow("big.bin")}));
  ASSERT_TRUE(drag(view().localTable(), localRow("big.bin"), view().remoteTable()));
  // Some progress must show before the stop, otherwise the cancel could come before any byte was
  // sent.
  ASSERT_TRUE(testing::pumpUntil([&] { return remote().busy && remote().progress > 0; }, kTransferLimit));
  view().findChild<QPushButton*>(QStringLiteral("files-stop"))->click();
  ASSERT_TRUE(idleAfterWork()) << view().browser().resultText().toStdString();
  // The panes were listed again: the listing's count is no result of the transfer.
  ASSERT_TRUE(testing::pumpUntil([&] { return remote().message.ends_with("개 항목") && !remote().busy; }));
  // How far the upload got varies from run to run, so only the text around the percentage is
  // compared.
  EXPECT_TRUE(progressText().startsWith("취소됨 · ")) << progressText().toStdString();
  EXPECT_TRUE(progressText().endsWith("%에서 중지")) << progressText().toStdString();
  EXPECT_EQ(view().browser().progressValue(), 0);
  EXPECT_EQ(view().browser().resultText(), "취소됨 · big.bin");
  EXPECT_FALSE(remote().reconnectRequired);
  shoot(sheet_, "files-e2e-upload-cancelled.png");
  // The host clears the staged file in its own time after the viewer has reported the cancel, so
  // the folder is polled and not read once.
  ASSERT_TRUE(testing::pumpUntil([&] { return tree(shared()) == std::vector<std::string>{"보고서.txt"}; }, 20s))
      << "the host removed the cancelled upload's staged file: " << ::testing::PrintToString(tree(shared()));
}

// The host's user ends the session while a folder comes down: no recovery follows, the staging
// folder stays with what arrived, and the viewer lists it for its user to check.
TEST_F(RemoteFilesEndToEndTest, AFolderCutByTheHostEndingTheSessionIsListedForTheUserToCheck) {
  fs::create_directories(shared() / "자료");
  writeRandom(shared() / "자료" / "big.bin", 192 * 1024 * 1024, 7);
  writeRandom(shared() / "자료" / "small.txt", 1000, 6);
  ASSERT_NO_FATAL_FAILURE(connectWithFiles());
  openLocal(back());
  ASSERT_TRUE(testing::pumpUntil([&] { return remoteRow("자료") >= 0; }));
  ASSERT_NO_FATAL_FAILURE(select(view().remoteTable(), {remoteRow("자료")}));
  // Uses the receive button this time, where the round trip dropped rows on the local pane.
  view().findChild<QPushButton*>(QStringLiteral("files-receive"))->click();
  // Bytes of the big file are arriving when the host's user ends the session.
  ASSERT_TRUE(testing::pumpUntil([&] { return remote().busy && remote().progress > 0; }, kTransferLimit))
      << view().browser().resultText().toStdString();
  // Ends the whole session, unlike stopFiles, which takes away only the file permission.
  host_->model().incoming().stop();
  auto& history = files().finalizations();
  ASSERT_TRUE(testing::pumpUntil([&] { return !history.items().empty(); }, kSessionLimit))
      << "the ended session's record never reached the history";
  // The folder holds two files but makes one record, because the attempt covers the tree as a
  // whole.
  ASSERT_EQ(history.items().size(), 1u);
  const auto& attempt = history.items()[0].attempt;
  EXPECT_EQ(attempt.location, PSCFileTreeFinalization::Location::local);
  EXPECT_EQ(attempt.status, PSCFileTreeFinalization::Status::incomplete);
  // The recorded path has symbolic links resolved. Only back() is passed to canonical, which
  // throws for a path that does not exist, and the final folder must not exist here.
  EXPECT_EQ(fs::path(attempt.finalPath), fs::canonical(back()) / "자료");
  EXPECT_TRUE(fs::is_directory(attempt.stagePath)) << attempt.stagePath;
  EXPECT_TRUE(fs::path(attempt.stagePath).filename().string().starts_with(".velmora-tree-"));
  // The final name stays free: what arrived is kept only under the staging name.
  EXPECT_FALSE(fs::exists(back() / "자료"));
  // As the settings page shows it.
  FileFinalizationNotice notice(history);
  notice.setPalette(Win::darkPalette());
  notice.setAutoFillBackground(true);
  notice.resize(720, notice.sizeHint().height());
  notice.show();
  // The window has to be exposed before its picture is taken.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&notice));
  shoot(&notice, "files-e2e-ended-session-notice.png");
}

}  // namespace
}  // namespace velmora
