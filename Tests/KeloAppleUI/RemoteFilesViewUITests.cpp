// The file-transfer sheet's two panes on screen: what each shows and enables, what a drop on
// each pane starts and which drops are refused, and the footer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/ModelTestSupport.hpp"
#include "KeloAppleModels/RemoteFilesBrowser.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleUI/RemoteFilesSheet.hpp"
#include "KeloAppleUI/RemoteFilesView.hpp"
#include "Support/ScreenshotFolder.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;
namespace fs = std::filesystem;

// The stream is a temporary, closed when the statement ends, so the file has its full size before
// anything lists the folder.
void touch(const fs::path& path, std::size_t size = 0) { std::ofstream(path) << std::string(size, 'x'); }

// One sheet over a real temporary folder and a fake engine, built afresh by each test. Member
// order matters: the model's callbacks read engine and fileAllowed through this, so both are
// declared before it, and the sheet comes last so that it is destroyed while the model it was
// built on still exists.
struct Sheet {
  test::TempDirectory local;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(KeloEngineFacade::Setup{});
  // Read through the model's callback, so a test that changes it calls model.refresh() to make the
  // model ask again.
  bool fileAllowed = true;
  RemoteFilesModel model{RemoteFilesModel::Context{
      [this]() -> std::shared_ptr<KeloEngineFacade> { return engine; }, [] { return true; }, [] { return 4u; },
      [] { return std::optional<std::uint32_t>(21); }, [this] { return fileAllowed; },
      [] { return std::nullopt; }}};
  std::unique_ptr<RemoteFilesSheet> sheet;

  // Order counts: the application must exist before any widget, and the files must be on disk
  // before the sheet is built on their folder. Four files and one folder make the five local rows
  // the first test expects.
  Sheet() {
    testing::modelTestApplication();
    // a10.txt and a2.txt tell number-aware sorting from plain character order, which would put a10
    // first. 2048 bytes is the size later read back as "2.0 kB".
    for (const char* name : {"보고서.pdf", "a10.txt", "a2.txt", "사진.png"}) touch(local / name, 2048);
    fs::create_directory(local / "프로젝트");
    model.refresh();
    sheet = std::make_unique<RemoteFilesSheet>(model, QString::fromStdString(local.path().string()), nullptr);
    sheet->resize(980, 640);
    sheet->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
  }
  RemoteFilesView& view() { return sheet->view(); }
  template <typename T>
  T* find(const char* name) {
    // Searches descendants at any depth by object name. A wrong name or type fails the test and
    // gives null.
    auto* found = sheet->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString label(const char* name) { return find<QLabel>(name)->text(); }
  // Gives the model a remote listing directly through applyFileState(). It starts from a copy of
  // the current file state, so fields it does not set keep their values. The ".." row is put in
  // front, so the caller's first entry is row 1 and two entries give three rows.
  void remote(std::string path, std::vector<KeloFileEntry> entries, bool busy = false) {
    KeloFileTransferState files = model.state().files;
    files.sessionID = 21;
    files.path = std::move(path);
    files.entries = {{"..", 0, true}};
    files.entries.insert(files.entries.end(), entries.begin(), entries.end());
    files.shortcuts = {{"바탕화면", "C:\\Users\\me\\Desktop"}, {"문서", "C:\\Users\\me\\Documents"}};
    files.busy = busy;
    model.applyFileState(files);
  }
  // The caller owns the returned object; the tests wrap it in a unique_ptr. The URLs are made from
  // full paths under the temporary folder, and nothing checks that the names exist.
  QMimeData* localFiles(const std::vector<std::string>& names) {
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const auto& name : names) urls.push_back(QUrl::fromLocalFile(QString::fromStdString((local / name).string())));
    mime->setUrls(urls);
    return mime;
  }
  void shoot(const char* name) {
    QApplication::processEvents();
    sheet->grab().save(QString::fromStdString(testing::screenshotPath(name).string()));
  }
};

TEST(RemoteFilesView, BothPanesListTheirFoldersAndTheFooterStartsIdle) {
  Sheet s;
  s.remote("C:\\Users\\me", {{"문서", 0, true}, {"메모.txt", 1234, false}});
  auto* local = s.view().localTable();
  // Folders come before files and the local pane has no ".." row, so 프로젝트 is row 0 and the two
  // numbered files follow as a2, a10.
  ASSERT_EQ(local->rowCount(), 5);
  EXPECT_EQ(local->item(0, 0)->text(), "프로젝트");
  EXPECT_EQ(local->item(0, 1)->text(), "폴더");
  EXPECT_EQ(local->item(1, 0)->text(), "a2.txt");
  EXPECT_EQ(local->item(2, 0)->text(), "a10.txt");
  auto* remote = s.view().remoteTable();
  ASSERT_EQ(remote->rowCount(), 3);
  EXPECT_EQ(remote->item(1, 0)->text(), "문서");
  EXPECT_EQ(s.label("files-status"), "대기");
  EXPECT_EQ(s.label("files-selection"), "내 컴퓨터 0 / 원격 0");
  EXPECT_EQ(s.label("files-result"), "진행 중인 전송 없음");
  EXPECT_FALSE(s.find<QPushButton>("files-send")->isEnabled());
  EXPECT_FALSE(s.find<QPushButton>("files-receive")->isEnabled());
  EXPECT_FALSE(s.find<QPushButton>("files-stop")->isEnabled());
  EXPECT_FALSE(s.find<QWidget>("files-permission-help")->isVisible());
  EXPECT_EQ(s.engine->fileRequests.size(), 1u) << "the home folder, asked once on showing";

  local->selectRow(1);
  EXPECT_TRUE(s.find<QPushButton>("files-send")->isEnabled());
  EXPECT_EQ(s.label("files-selection"), "내 컴퓨터 1 / 원격 0");
  s.shoot("files-sheet.png");
}

// Korean units whatever the process's locale: under C the sheet said "12 bytes".
TEST(RemoteFilesView, SizesReadInKoreanUnits) {
  Sheet s;
  // Written after the sheet was built on the folder, so loadLocal() has to read it again; the wait
  // below allows for a listing that arrives later.
  touch(s.local / "짧은 메모.txt", 12);
  s.view().browser().loadLocal(QString::fromStdString(s.local.path().string()));
  s.remote("C:\\Users\\me", {{"작은.txt", 999, false}, {"큰.zip", 1'500'000, false}});
  // Looks a row up by name, so the sort order does not matter here.
  const auto sizeOf = [](QTableWidget* table, const QString& name) {
    for (int row = 0; row < table->rowCount(); ++row)
      if (table->item(row, 0)->text() == name) return table->item(row, 1)->text();
    return QStringLiteral("(no row)");
  };
  ASSERT_TRUE(testing::pumpUntil([&] { return sizeOf(s.view().localTable(), "짧은 메모.txt") != "(no row)"; }));
  EXPECT_EQ(sizeOf(s.view().localTable(), "짧은 메모.txt"), "12 바이트");
  // Units step by 1000, not 1024: 2048 / 1000 is 2.048, shown as 2.0, while 999 stays in bytes and
  // 1,500,000 becomes 1.5 MB.
  EXPECT_EQ(sizeOf(s.view().localTable(), "보고서.pdf"), "2.0 kB");
  EXPECT_EQ(sizeOf(s.view().remoteTable(), "작은.txt"), "999 바이트");
  EXPECT_EQ(sizeOf(s.view().remoteTable(), "큰.zip"), "1.5 MB");
  s.shoot("files-sheet-korean-sizes.png");
}

TEST(RemoteFilesView, WithoutTheFileRightThePermissionNoticeShowsAndNothingRemoteIsEnabled) {
  Sheet s;
  s.fileAllowed = false;
  s.model.refresh();
  EXPECT_TRUE(s.find<QWidget>("files-permission-help")->isVisible());
  EXPECT_EQ(s.label("files-status"), "파일 권한 없음");
  EXPECT_FALSE(s.find<QWidget>("files-remote-up")->isEnabled());
  EXPECT_FALSE(s.find<QWidget>("files-remote-path")->isEnabled());
  EXPECT_FALSE(s.find<QWidget>("files-remote-refresh")->isEnabled());
  s.shoot("files-sheet-permission.png");
}

TEST(RemoteFilesView, DropsStartTransfersOnlyWhereThePaneTakesThem) {
  Sheet s;
  auto* remoteTable = s.view().remoteTable();
  auto* localTable = s.view().localTable();

  // No remote folder is listed yet. The pane still accepts the drop, and the footer tells the user
  // to open a folder first.
  std::unique_ptr<QMimeData> early(s.localFiles({"a2.txt"}));
  EXPECT_TRUE(remoteTable->deliver(early.get()));
  EXPECT_EQ(s.label("files-result"), "먼저 받을 원격 폴더를 여세요.");

  s.remote("/srv/share", {{"in.txt", 3, false}, {"dir", 0, true}});
  // Drops the requests made so far, among them the home folder's, so that index 0 below is the one
  // the drop makes.
  s.engine->fileRequests.clear();
  std::unique_ptr<QMimeData> files(s.localFiles({"a2.txt", "프로젝트"}));
  EXPECT_TRUE(remoteTable->deliver(files.get()));
  ASSERT_EQ(s.engine->fileRequests.size(), 1u);
  EXPECT_EQ(s.engine->fileRequests[0].kind, "uploadTree");

  QMimeData web;
  web.setUrls({QUrl("https://example.invalid/x")});
  EXPECT_FALSE(remoteTable->deliver(&web)) << "only local files";

  // A remote row dragged out of this browser lands on its local pane as a download.
  s.remote("/srv/share", {{"in.txt", 3, false}, {"dir", 0, true}});
  s.engine->fileRequests.clear();
  std::unique_ptr<QMimeData> row(remoteTable->dragRow(1));
  ASSERT_TRUE(row);
  EXPECT_FALSE(remoteTable->dragRow(0)) << "\"..\" carries nothing";
  EXPECT_TRUE(localTable->deliver(row.get()));
  ASSERT_EQ(s.engine->fileRequests.size(), 1u);
  // One file is one download job, into the local pane's folder under its name.
  EXPECT_EQ(s.engine->fileRequests[0].kind, "download");
  EXPECT_EQ(s.engine->fileRequests[0].entries, (std::vector<KeloFileEntry>{{"in.txt", 3, false}}));
  EXPECT_EQ(s.engine->fileRequests[0].local, std::vector<std::filesystem::path>{s.local.path() / "in.txt"});

  // The same bytes from anywhere else are not ours.
  QMimeData foreign;
  // Same type name and same bytes, but not the object dragRow() made, and the pane refuses it; the
  // request count stays at 1.
  foreign.setData(QString::fromLatin1(RemoteFilesBrowser::remoteEntryType), row->data(RemoteFilesBrowser::remoteEntryType));
  EXPECT_FALSE(localTable->deliver(&foreign));
  EXPECT_EQ(s.engine->fileRequests.size(), 1u);
}

TEST(RemoteFilesView, TheFooterFollowsABatchAndTheStopButtonNamesWhatItStops) {
  Sheet s;
  s.remote("/srv/share", {{"in.txt", 3, false}});
  auto files = s.model.state().files;
  files.busy = true;
  files.batchActive = true;
  files.batchCount = 10;
  files.batchCompleted = 3;
  // The batch total adds finished files and the current one: (400 + 27) / 1000 is 42.7%. The text
  // drops the fraction and shows 42%, while the bar counts in thousandths and shows 427.
  files.batchBytes = 1000;
  files.batchCompletedBytes = 400;
  files.progress = 27;
  s.model.applyFileState(files);
  EXPECT_EQ(s.label("files-progress-text"), "3/10개 · 42%");
  EXPECT_EQ(s.find<QProgressBar>("files-progress")->value(), 427);
  auto* stop = s.find<QPushButton>("files-stop");
  EXPECT_EQ(stop->text(), "남은 전송 중지");
  EXPECT_TRUE(stop->isEnabled());
  EXPECT_FALSE(s.find<QWidget>("files-remote-path")->isEnabled()) << "blocked while it runs";
  s.shoot("files-sheet-batch.png");
  QTest::mouseClick(stop, Qt::LeftButton);
  EXPECT_EQ(s.engine->transferCancels, 1);
}

// A cancelled upload: the footer says so with an empty bar; then the session that takes no more
// file work says why above the footer, in full, while every transfer button stays off.
TEST(RemoteFilesView, ACancelledTransferAndASessionThatTakesNoMoreWorkSayWhatHappened) {
  Sheet s;
  s.remote("/srv/share", {{"in.txt", 3, false}});
  // Selecting by full path, with no click on a row, gives the send button its file; the footer
  // later names this file.
  s.view().browser().setLocalSelection({QString::fromStdString((s.local / "보고서.pdf").string())});
  QTest::mouseClick(s.find<QPushButton>("files-send"), Qt::LeftButton);
  auto files = s.model.state().files;
  files.busy = true;
  // 220,000,000 of 2,000,000,000 is 11%. Both numbers stay in the state when it turns to
  // cancelled, so the footer can still say where it stopped though the bar is back at 0.
  files.total = 2'000'000'000;
  files.progress = 220'000'000;
  s.model.applyFileState(files);
  files.busy = false;
  files.cancelled = true;
  files.message = "취소됨";
  s.model.applyFileState(files);
  EXPECT_EQ(s.label("files-progress-text"), "취소됨 · 11%에서 중지");
  EXPECT_EQ(s.find<QProgressBar>("files-progress")->value(), 0);
  EXPECT_EQ(s.label("files-result"), "취소됨 · 보고서.pdf");
  auto* help = s.find<QLabel>("files-reconnect-help");
  EXPECT_FALSE(help->isVisible());
  s.shoot("files-sheet-cancelled.png");

  files.reconnectRequired = true;
  files.requestMessage = "추가 파일 요청을 수락하지 않았습니다. 대기 작업을 마치거나 다시 연결하세요.";
  s.model.applyFileState(files);
  EXPECT_TRUE(help->isVisible());
  EXPECT_TRUE(help->text().startsWith("이 연결에서는 파일 전송을 더 할 수 없습니다."));
  EXPECT_EQ(s.label("files-status"), "다시 연결 필요");
  EXPECT_EQ(s.find<QLabel>("files-result")->toolTip(), s.label("files-result")) << "the cell shows two lines of it";
  EXPECT_FALSE(s.find<QPushButton>("files-send")->isEnabled());
  EXPECT_FALSE(s.find<QPushButton>("files-receive")->isEnabled());
  // The whole explanation shows: its label is as tall as its wrapped text.
  EXPECT_GE(help->height(), help->heightForWidth(help->width()));
  s.shoot("files-sheet-reconnect-required.png");
}

TEST(RemoteFilesView, EscapeClosesTheSheet) {
  Sheet s;
  QTest::keyClick(s.sheet.get(), Qt::Key_Escape);
  EXPECT_FALSE(s.sheet->isVisible());
}

}  // namespace
}  // namespace velmora
