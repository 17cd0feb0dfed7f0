// The two-pane file browser without its widgets: the local listing, the remote navigation, what
// a send, a receive and each drop start, and the footer's texts.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/RemoteFilesBrowser.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "ModelTestSupport.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;
namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of this statement, so the full size is on
// disk before the next line of a test lists the folder. An existing file is cut to the new size,
// and size 0 still creates the file.
void touch(const fs::path& path, std::size_t size = 0) { std::ofstream(path) << std::string(size, 'x'); }

// The browser takes and reports local paths as QString. Building both the input and the expected
// value here keeps the comparisons exact, Korean folder names included.
QString q(const fs::path& path) { return QString::fromStdString(path.string()); }

// A real model and a real browser on a fake engine and a temporary folder. A test plays the file
// client by applying states to the model, acts on the browser, and then reads the engine's
// recorded requests and the browser's texts. The member order matters: the browser refers to the
// model and the model's callbacks read the fields above it, so those are built first and destroyed
// last.
struct Fixture {
  test::TempDirectory local;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(KeloEngineFacade::Setup{});
  bool fileAllowed = true;
  std::uint64_t generation = 4;
  // The callbacks capture the fixture itself and read its fields when called, so a test flips
  // `fileAllowed` or `generation` and then calls `model.refresh()`. The viewer is permanently
  // visible, the session is fixed at 21, and there is no peer.
  RemoteFilesModel model{RemoteFilesModel::Context{
      [this]() -> std::shared_ptr<KeloEngineFacade> { return engine; }, [] { return true; },
      [this] { return generation; }, [] { return std::optional<std::uint32_t>(21); },
      [this] { return fileAllowed; }, [] { return std::nullopt; }}};
  // The start folder is given here, which keeps these tests out of the user's own folders. Leaving
  // the argument out selects the desktop or home folder, which has a test of its own.
  RemoteFilesBrowser browser{model, q(local.path())};

  // Reads the callbacks once, so that generation 4 and the file right are in place before a test
  // applies its first file state.
  Fixture() { model.refresh(); }
  // The remote pane shows `path` with `entries` (and ".." above them).
  void remote(std::string path, std::vector<KeloFileEntry> entries = {}, bool busy = false) {
    // Starts from the current state, so a message, a failure or byte counts set earlier stay. Two
    // calls that differ just in `busy` therefore look like the start and the end of the same piece
    // of work.
    KeloFileTransferState files = model.state().files;
    // Must equal the session the context reports, because the model ignores the state of another
    // session.
    files.sessionID = 21;
    files.path = std::move(path);
    files.entries = {{"..", 0, true}};
    files.entries.insert(files.entries.end(), entries.begin(), entries.end());
    files.busy = busy;
    model.applyFileState(files);
  }
  // Edits a copy of the current state and applies it whole, as one report of the client. Fields
  // the change leaves alone, such as the path and the entries, carry over to the next report.
  void progress(std::function<void(KeloFileTransferState&)> change) {
    auto files = model.state().files;
    change(files);
    model.applyFileState(files);
  }
  // Request kinds in the order the engine received them. The engine keeps adding to this list, so
  // a test that wants the effect of one step clears `fileRequests` before it.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& request : engine->fileRequests) out.push_back(request.kind);
    return out;
  }
  // Keeps the listing's order, so a comparison checks the sorting as well as the contents.
  std::vector<QString> names() const {
    std::vector<QString> out;
    for (const auto& entry : browser.state().localEntries) out.push_back(entry.name);
    return out;
  }
};

// Eight names are made and seven are listed, since `.hidden` is left out. Case does not count: "y"
// comes before "Z", while plain byte order would put "Z" first. Digit runs compare as numbers, so
// a2 comes before a10, where comparing character by character would put a10 first.
TEST(RemoteFilesBrowser, TheLocalListingPutsFoldersFirstOrdersDigitsByValueAndHidesHiddenFiles) {
  Fixture f;
  // Created in an order unlike the expected one, so a listing that merely kept the creation order
  // would fail.
  for (const char* name : {"b.txt", "a10.txt", "a2.txt", ".hidden", "A1.txt"}) touch(f.local / name);
  fs::create_directory(f.local / "Z");
  fs::create_directory(f.local / "y");
  touch(f.local / "empty.bin");
  // This starts the first local listing, so the files have to exist before it.
  f.browser.appeared();
  EXPECT_EQ(f.names(), (std::vector<QString>{"y", "Z", "A1.txt", "a2.txt", "a10.txt", "b.txt", "empty.bin"}));
  EXPECT_EQ(f.browser.state().localPathText, q(f.local.path()));
  // The modification time is checked on folders too, the size just on the file known to be empty.
  for (const auto& entry : f.browser.state().localEntries) {
    if (entry.name == "empty.bin") {
      EXPECT_EQ(entry.size, 0u);
    }
    EXPECT_TRUE(entry.modified.has_value());
  }
}

// The bare name is tried first and numbering starts at 2. Here the bare name is a folder and
// number 2 is a file, so the new folder gets number 3.
TEST(RemoteFilesBrowser, ANewFolderTakesTheFirstFreeNumberAndAListingKeepsOnlyRowsThatStillExist) {
  // The callback answers whether a name is taken. With nothing taken, the name carries no number.
  EXPECT_EQ(RemoteFilesBrowser::newFolderName([](const QString&) { return false; }), "새 폴더");
  Fixture f;
  fs::create_directory(f.local / "새 폴더");
  touch(f.local / "새 폴더 2");  // a file takes the name as well
  touch(f.local / "keep.txt");
  touch(f.local / "gone.txt");
  f.browser.appeared();
  // Rows are selected by their full path, which is what lets a later listing tell which of them
  // are still there.
  f.browser.setLocalSelection({q(f.local / "keep.txt"), q(f.local / "gone.txt")});
  // Removed behind the browser's back, so its rows are out of date until the new folder makes it
  // list again. The selection {keep, gone} is then cut down to {keep}.
  fs::remove(f.local / "gone.txt");
  f.browser.newLocalFolder();
  EXPECT_TRUE(fs::is_directory(f.local / "새 폴더 3"));
  // The folder just made does not join the selection.
  EXPECT_EQ(f.browser.state().localSelection, (std::set<QString>{q(f.local / "keep.txt")}));
}

// A failed listing must not leave the pane half moved: the folder, its rows and the path field
// have to keep naming the same place, or a later send or receive would use a folder the user does
// not see.
TEST(RemoteFilesBrowser, AFolderThatCannotBeListedKeepsTheFolderShownAndSaysWhichOne) {
  Fixture f;
  f.browser.appeared();
  // The path was never created, so listing it fails after a good folder is already shown.
  f.browser.submitLocalPath(q(f.local / "missing"));
  EXPECT_EQ(f.browser.state().notice, "이 폴더를 열 수 없습니다: " + q(f.local / "missing"));
  EXPECT_EQ(f.browser.state().localFolder, q(f.local.path()));
  // The text typed into the path field gives way to the folder still shown.
  EXPECT_EQ(f.browser.state().localPathText, q(f.local.path()));
  // A lone tilde is expanded by the browser itself, as no shell is involved.
  f.browser.submitLocalPath(QStringLiteral("~"));
  EXPECT_EQ(f.browser.state().localFolder, QDir::homePath());
}

// The notice belongs to the failed attempt, so the next folder that opens has to clear it.
// Otherwise the footer would go on reporting a problem that is over.
TEST(RemoteFilesBrowser, ANoticeOfAFolderThatCouldNotOpenGoesOnceAnotherFolderOpens) {
  Fixture f;
  fs::create_directory(f.local / "there");
  f.browser.appeared();
  f.browser.submitLocalPath(q(f.local / "missing"));
  ASSERT_FALSE(f.browser.state().notice.isEmpty());
  // Goes in by `loadLocal` instead of the path field, so the clearing is tied to a successful
  // listing and not to typed input.
  f.browser.loadLocal(q(f.local / "there"));
  EXPECT_EQ(f.browser.state().notice, "");
  // With the notice gone, the result text falls back to its idle wording.
  EXPECT_EQ(f.browser.resultText(), "진행 중인 전송 없음");
}

// The desktop folder the user's folder settings name, when it exists; else the home folder.
TEST(RemoteFilesBrowser, TheSheetOpensInTheDesktopFolderThatExistsElseTheHomeFolder) {
  test::TempDirectory home;
  // The environment belongs to the whole process, so the values are kept and put back at the end.
  // Otherwise later tests would run with a home folder that has been deleted.
  const QByteArray savedHome = qgetenv("HOME"), savedConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QByteArray::fromStdString(home.path().string()));
  // Points the settings lookup into the temporary home as well, so the account's real desktop
  // setting cannot decide a case.
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((home.path() / ".config").string()));
  fs::create_directories(home.path() / ".config");
  // The four cases cover both ways to reach the home folder and both ways to reach a desktop:
  // named by the settings, or the plain "Desktop".
  struct Case {
    const char* what;
    const char* userDirs;  // user-dirs.dirs, or none
    const char* folder;    // made before the sheet opens, or none
    fs::path expected;
  } const cases[] = {
      {"no Desktop", nullptr, nullptr, home.path()},
      {"a named desktop that is missing", "XDG_DESKTOP_DIR=\"$HOME/바탕 화면\"\n", nullptr, home.path()},
      {"the named desktop", "XDG_DESKTOP_DIR=\"$HOME/바탕 화면\"\n", "바탕 화면", home.path() / "바탕 화면"},
      {"the usual Desktop", nullptr, "Desktop", home.path() / "Desktop"},
  };
  for (const auto& c : cases) {
    // One home serves all the cases, so whatever an earlier case made is removed first. A leftover
    // "Desktop" would change the outcome of the next case.
    fs::remove(home.path() / ".config" / "user-dirs.dirs");
    fs::remove_all(home.path() / "Desktop");
    fs::remove_all(home.path() / "바탕 화면");
    // `$HOME` is written to the file as literal text. Whoever reads the settings has to expand it,
    // which is why HOME is replaced too.
    if (c.userDirs) std::ofstream(home.path() / ".config" / "user-dirs.dirs") << c.userDirs;
    if (c.folder) fs::create_directory(home.path() / c.folder);
    Fixture f;
    // Built without a start folder, unlike the fixture's own browser, so it has to look one up.
    RemoteFilesBrowser browser(f.model);
    browser.appeared();
    EXPECT_EQ(browser.state().localFolder, q(c.expected)) << c.what;
    // Falling back to the home folder is no failure, so no notice may appear.
    EXPECT_EQ(browser.state().notice, "") << c.what;
  }
  // The loop uses EXPECT and not ASSERT, so a failed case still reaches these two lines.
  qputenv("HOME", savedHome);
  qputenv("XDG_CONFIG_HOME", savedConfig);
}

// The result has three meanings: a path to list, an empty string for the level above the roots,
// and no value when already there. Parents on a drive keep their trailing backslash, so "C:\Users"
// leads to "C:\" and never to a bare "C:". With forward slashes the separator goes, except for the
// root itself: "/Users/me" gives "/Users", and "/Users" gives "/". A trailing slash does not count
// as a level.
TEST(RemoteFilesBrowser, UpFromARemoteFolderListsItsParentAndNeverAPathWithoutItsRoot) {
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"C:\\Users\\me", "C:\\Users\\"},
      {"C:\\Users\\", "C:\\"},
      {"C:\\", ""},
      {"C:", ""},
      {"/Users/me", "/Users"},
      {"/Users/me/", "/Users"},
      {"/Users", "/"},
      {"/", ""},
      {"\\\\server\\share\\dir", ""},  // a share has no drive to stay on
      {"folder\\sub", ""},
      {"", std::nullopt},
  };
  for (const auto& [path, parent] : table) EXPECT_EQ(RemoteFilesBrowser::remoteParent(path), parent) << path;

  // The same rule through the button. `appeared()` is left out because it would add its own
  // request for the home listing.
  Fixture f;
  f.remote("C:\\Users\\me");
  f.browser.remoteUp();
  ASSERT_EQ(f.kinds(), std::vector<std::string>{"list"});
  EXPECT_EQ(f.engine->fileRequests[0].path, "C:\\Users\\");
}

// The path to list depends on the folder shown. At the empty path a drive's name is already the
// whole path; elsewhere the name is joined to the folder, and ".." is turned into the parent's
// path instead of being sent as a name.
TEST(RemoteFilesBrowser, OpeningARemoteRowListsItsFolderDrivesByNameAndParentAsUp) {
  Fixture f;
  f.remote("", {{"C:", 0, true}});
  f.browser.openRemote({"C:", 0, true});
  f.remote("/home/me", {{"docs", 0, true}});
  f.browser.openRemote({"docs", 0, true});
  // The fake engine answers with no listing, so the pane is still at "/home/me" and the parent is
  // "/home", not "/home/me".
  f.browser.openRemote({"..", 0, true});
  ASSERT_EQ(f.engine->fileRequests.size(), 3u);
  EXPECT_EQ(f.engine->fileRequests[0].path, "C:");
  EXPECT_EQ(f.engine->fileRequests[1].path, "/home/me/docs");
  EXPECT_EQ(f.engine->fileRequests[2].path, "/home");
  // A name holding a separator would reach a different folder once joined, so it is refused before
  // a request is made.
  f.browser.openRemote({"a/b", 0, true});
  EXPECT_EQ(f.browser.state().notice, "이 폴더 이름은 열 수 없습니다.");
  // From here on the engine turns requests down, as a busy client would.
  f.engine->fileAnswer = false;
  f.browser.listRemote(std::nullopt);
  EXPECT_EQ(f.browser.resultText(), "원격 폴더를 열 수 없습니다. 진행 중인 작업이 끝난 뒤 다시 시도하세요.");
}

// The selection decides the kind of request: one file is "upload", several files are "uploadMany",
// and a single folder among them makes the whole selection one "uploadTree". A send is therefore
// always one request, never one per item.
TEST(RemoteFilesBrowser, ASendOfFilesAndAFolderIsOneTreeAndTheCountIsCheckedFirst) {
  Fixture f;
  touch(f.local / "a.txt", 3);
  touch(f.local / "b.txt", 4);
  fs::create_directory(f.local / "dir");
  f.browser.appeared();
  f.remote("/srv/share");
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string kind;
  };
  const Case table[] = {
      {"one file", {"a.txt"}, "upload"},
      {"two files", {"a.txt", "b.txt"}, "uploadMany"},
      {"two files and a folder", {"a.txt", "b.txt", "dir"}, "uploadTree"},
  };
  for (const auto& c : table) {
    // Drops the previous case's request and, in the first case, the home listing that `appeared()`
    // asked for.
    f.engine->fileRequests.clear();
    std::set<QString> selection;
    for (const auto& item : c.items) selection.insert(q(f.local / item));
    f.browser.setLocalSelection(selection);
    EXPECT_TRUE(f.browser.canSend()) << c.name;
    f.browser.send();
    ASSERT_EQ(f.kinds(), std::vector<std::string>{c.kind}) << c.name;
    EXPECT_EQ(f.engine->fileRequests[0].local.size(), c.items.size()) << c.name;
    EXPECT_EQ(f.engine->fileRequests[0].path, "/srv/share") << c.name;
    // Set as soon as the engine accepts, before a busy state arrives. No end is ever reported
    // here, yet the next case can send again, so `canSend()` does not depend on this flag.
    EXPECT_TRUE(f.browser.state().transferRunning);
    EXPECT_EQ(f.browser.state().activeDirection, "send");
  }

  Fixture many;
  // One more than the limit of 32.
  for (int i = 0; i < 33; ++i) touch(many.local / ("f" + std::to_string(i)));
  many.browser.appeared();
  many.remote("/srv/share");
  many.engine->fileRequests.clear();  // the home listing of its first showing
  std::set<QString> all;
  for (const auto& entry : many.browser.state().localEntries) all.insert(entry.path);
  many.browser.setLocalSelection(all);
  EXPECT_TRUE(many.browser.canSend()) << "the button has no upper bound";
  // The count is checked before the engine is asked, so no request is recorded and the notice
  // names the allowed range.
  many.browser.send();
  EXPECT_TRUE(many.engine->fileRequests.empty());
  EXPECT_EQ(many.browser.resultText(), "보낼 항목은 한 번에 1~32개까지 선택하세요.");

  // A single item passes the count check, so this time the refusal comes from the engine. It gets
  // a different text, and the transfer must not be marked as running.
  many.engine->fileAnswer = false;
  many.browser.sendURLs({q(many.local / "f1")});
  EXPECT_EQ(many.browser.resultText(),
            "보내기를 시작하지 못했습니다. 같은 이름이 원격 폴더에 있거나 연결이 바뀌었습니다.");
  EXPECT_FALSE(many.browser.state().transferRunning);
}

// The checks run in a fixed order: an open remote folder, then no work in progress, then the send.
// Dragging a selected row takes the whole selection along, while dragging an unselected row sends
// that row alone.
TEST(RemoteFilesBrowser, DroppedLocalFilesNeedAnOpenIdleRemoteFolderAndOneRowCarriesTheSelection) {
  Fixture f;
  touch(f.local / "a.txt");
  touch(f.local / "b.txt");
  touch(f.local / "c.txt");
  f.browser.appeared();
  f.engine->fileRequests.clear();
  // No remote state has been applied yet, so the remote path is empty and there is nowhere to send
  // to.
  f.browser.dropLocalFiles({q(f.local / "a.txt")});
  EXPECT_EQ(f.browser.state().notice, "먼저 받을 원격 폴더를 여세요.");
  f.remote("/srv", {}, true);
  f.browser.dropLocalFiles({q(f.local / "a.txt")});
  EXPECT_EQ(f.browser.state().notice, "진행 중인 작업이 끝난 뒤 다시 놓으세요.");
  EXPECT_TRUE(f.engine->fileRequests.empty());

  f.remote("/srv");
  f.browser.setLocalSelection({q(f.local / "a.txt"), q(f.local / "c.txt")});
  // Just c.txt is dropped, but it is part of the selection {a, c}, so both files go, with a.txt
  // first.
  f.browser.dropLocalFiles({q(f.local / "c.txt")});
  ASSERT_EQ(f.kinds(), std::vector<std::string>{"uploadMany"});
  EXPECT_EQ(f.engine->fileRequests[0].local, (std::vector<fs::path>{f.local / "a.txt", f.local / "c.txt"}));
  f.browser.dropLocalFiles({q(f.local / "b.txt")});
  EXPECT_EQ(f.engine->fileRequests.back().local, std::vector<fs::path>{f.local / "b.txt"}) << "an unselected row";
}

// The ".." row can be selected like the others but is never transferred. The buttons and the count
// ignore it, a drag that starts on it has no payload, and a drop filters it out.
TEST(RemoteFilesBrowser, ReceivingTakesTheSelectedRowsButParentAndARemoteDragCarriesTheSelection) {
  Fixture f;
  f.browser.appeared();
  const KeloFileEntry a{"a.txt", 5, false}, b{"b", 0, true}, parent{"..", 0, true};
  f.remote("/srv", {a, b});
  f.engine->fileRequests.clear();
  // One row is selected but the count reads 0, so `receive()` gives the same notice as for an
  // empty selection.
  f.browser.setRemoteSelection({parent.id()});
  EXPECT_FALSE(f.browser.canReceive());
  EXPECT_EQ(f.browser.selectionText(), "내 컴퓨터 0 / 원격 0");
  f.browser.receive();
  EXPECT_EQ(f.browser.state().notice, "가져올 항목은 한 번에 1~32개까지 선택하세요.");
  EXPECT_FALSE(f.browser.remoteDragPayload(parent).has_value()) << "\"..\" carries nothing";

  f.browser.setRemoteSelection({a.id(), b.id(), parent.id()});
  const auto payload = f.browser.remoteDragPayload(a);
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->endsWith('\n'));
  // Three ids joined by line breaks make two breaks and none at the end. The ".." row thus travels
  // in the payload and is removed when it is dropped.
  EXPECT_EQ(payload->count('\n'), 2);
  f.browser.setRemoteSelection({b.id()});
  EXPECT_EQ(*f.browser.remoteDragPayload(a), QByteArray::fromStdString(a.id())) << "an unselected row alone";

  // With the selection cleared, the drop has to find its entries from the ids in the payload
  // alone.
  f.browser.setRemoteSelection({});
  EXPECT_TRUE(f.browser.dropRemoteEntries(*payload));
  ASSERT_EQ(f.kinds(), std::vector<std::string>{"downloadTree"});
  EXPECT_EQ(f.engine->fileRequests[0].entries, (std::vector<KeloFileEntry>{a, b})) << "listing order, no \"..\"";
  // The target is the local folder the pane shows.
  EXPECT_EQ(f.engine->fileRequests[0].local, std::vector<fs::path>{f.local.path()});
  EXPECT_EQ(f.browser.state().activeDirection, "receive");

  f.remote("/srv", {a, b}, true);
  f.browser.dropRemoteEntries(*payload);
  EXPECT_EQ(f.browser.state().notice, "진행 중인 작업이 끝난 뒤 다시 놓으세요.");
  // Still the one request from the first drop: the busy check refused the second before it reached
  // the engine.
  EXPECT_EQ(f.engine->fileRequests.size(), 1u);
}

// The browser tells the end of its transfer from the model's state: it started one, saw busy, and
// then saw it no longer busy. Both sides may have changed by then, so both are listed again. A new
// session drops the transfer without waiting for such an end.
TEST(RemoteFilesBrowser, TheEndOfItsOwnTransferRelistsBothPanesAndANewSessionForgetsIt) {
  Fixture f;
  touch(f.local / "a.txt");
  f.browser.appeared();
  f.remote("/srv");
  f.browser.sendURLs({q(f.local / "a.txt")});
  f.remote("/srv", {}, true);
  // Made during the transfer, so it can show up only through a second local listing.
  touch(f.local / "new.txt");
  // Cleared after the send, so the one request left to see is the new listing of "/srv".
  f.engine->fileRequests.clear();
  f.remote("/srv", {}, false);
  EXPECT_FALSE(f.browser.state().transferRunning);
  ASSERT_EQ(f.kinds(), std::vector<std::string>{"list"});
  EXPECT_EQ(f.engine->fileRequests[0].path, "/srv");
  EXPECT_EQ(f.names().size(), 2u) << "the local pane was listed again";

  f.browser.sendURLs({q(f.local / "a.txt")});
  // A new generation with the same session id. No end was reported for the second send, so the
  // generation alone must clear the flag.
  f.generation = 5;
  f.model.refresh();
  EXPECT_FALSE(f.browser.state().transferRunning);
}

// The footer's texts are worked out from the model's state, and several fields may be set at once.
// The steps below build on each other to show which field wins.
TEST(RemoteFilesBrowser, TheFooterSaysWhatRunsHowFarAndTheLastResult) {
  Fixture f;
  f.remote("/srv");
  EXPECT_EQ(f.browser.progressText(), " ");
  EXPECT_EQ(f.browser.progressValue(), 0);
  EXPECT_EQ(f.browser.statusText(), "대기");
  EXPECT_EQ(f.browser.resultText(), "진행 중인 전송 없음");
  EXPECT_FALSE(f.browser.canStop());

  // The current item's bytes count towards the batch: 400 finished plus 27 under way is 427 of
  // 1000, or 42.7%. The text shows 42%, cut and not rounded.
  f.progress([](KeloFileTransferState& s) {
    s.busy = true;
    s.batchActive = true;
    s.batchCount = 10;
    s.batchCompleted = 3;
    s.batchBytes = 1000;
    s.batchCompletedBytes = 400;
    s.progress = 27;
    s.message = "client says";
  });
  EXPECT_EQ(f.browser.progressText(), "3/10개 · 42%");
  EXPECT_EQ(f.browser.stopTitle(), "남은 전송 중지");
  EXPECT_TRUE(f.browser.canStop());
  EXPECT_EQ(f.browser.statusText(), "작업 중");
  EXPECT_EQ(f.browser.resultText(), "client says");

  // Switches from a batch to a single item. 999 of 1000 is 99.9% and must read 99%, so 100% is not
  // announced before the last byte. The path awaiting confirmation wins over both the request's
  // message and the older "client says".
  f.progress([](KeloFileTransferState& s) {
    s.batchActive = false;
    s.batchCount = 0;
    s.committing = true;
    s.progress = 999;
    s.total = 1000;
    s.requestMessage = "request says";
    s.uncertainRemotePath = "/srv/x";
  });
  EXPECT_EQ(f.browser.stopTitle(), "취소");
  EXPECT_FALSE(f.browser.canStop()) << "a single item's commit cannot be stopped";
  EXPECT_TRUE(f.browser.progressText().endsWith(" · 99%")) << f.browser.progressText().toStdString();
  EXPECT_EQ(f.browser.resultText(), "상대 저장 결과 확인 필요: /srv/x");
  f.fileAllowed = false;
  f.model.refresh();
  // The state is still busy, but the missing permission takes precedence in the status.
  EXPECT_EQ(f.browser.statusText(), "파일 권한 없음");
}

// After its end the footer keeps saying what the transfer came to, over the listings that follow
// it: what moved, or where a cancel stopped it with an empty bar, or the failure, never next to a
// bar the last transfer filled.
TEST(RemoteFilesBrowser, TheFooterKeepsHowItsTransferEndedOverTheListingsThatFollow) {
  // `end` edits the state that reports the end of the transfer. The two texts have to hold both
  // during the listing that follows and after it.
  struct Case {
    const char* what;
    std::function<void(KeloFileTransferState&)> end;
    QString progress;
    QString result;
  } const cases[] = {
      {"done",
       [](KeloFileTransferState& s) {
         s.progress = s.total;
         s.message = "전송 완료";
       },
       "100.0 MB / 100.0 MB · 100%", "전송 완료 · a.txt"},
      {"cancelled",
       [](KeloFileTransferState& s) {
         // The progress stays at 11 of 100 million bytes, which gives the 11% in the text.
         s.cancelled = true;
         s.message = "취소됨";
       },
       "취소됨 · 11%에서 중지", "취소됨 · a.txt"},
      {"failed",
       [](KeloFileTransferState& s) {
         s.failure = PSCDataError::exists;
         s.message = "파일 작업 실패: exists · 원격 폴더에 이미 ‘a.txt’이(가) 있어 아무것도 바꾸지 않았습니다.";
       },
       "실패", "파일 작업 실패: exists · 원격 폴더에 이미 ‘a.txt’이(가) 있어 아무것도 바꾸지 않았습니다."},
  };
  for (const auto& c : cases) {
    Fixture f;
    touch(f.local / "a.txt");
    f.browser.appeared();
    f.remote("/srv");
    f.browser.sendURLs({q(f.local / "a.txt")});
    // The browser has to see its transfer running before the end, as in a normal run.
    f.progress([](KeloFileTransferState& s) {
      s.busy = true;
      s.total = 100'000'000;
      s.progress = 11'000'000;
      s.message = "전송 중";
    });
    // The result arrives in the same state that drops `busy`. That is the moment the browser has
    // to keep it, because the next state overwrites it.
    f.progress([&](KeloFileTransferState& s) {
      s.busy = false;
      c.end(s);
    });
    // The panes are listed again, which moves no bytes; the listing's own message is no result.
    f.progress([](KeloFileTransferState& s) {
      s.busy = true;
      s.cancelled = false;
      s.failure.reset();
    });
    EXPECT_EQ(f.browser.progressText(), c.progress) << c.what << " while the listing runs";
    EXPECT_EQ(f.browser.resultText(), c.result) << c.what << " while the listing runs";
    f.progress([](KeloFileTransferState& s) {
      s.busy = false;
      s.message = "3개 항목";
    });
    EXPECT_EQ(f.browser.progressText(), c.progress) << c.what;
    // Just the "done" text starts with "100", so the bar is full in that case and empty after a
    // cancel or a failure.
    EXPECT_EQ(f.browser.progressValue(), c.progress.startsWith("100") ? 1.0 : 0.0) << c.what;
    EXPECT_EQ(f.browser.resultText(), c.result) << c.what;
    // Starting again discards the kept result, and the text falls back to the model's latest
    // message, here the listing's.
    f.browser.sendURLs({q(f.local / "a.txt")});
    EXPECT_EQ(f.browser.resultText(), "3개 항목") << c.what << ": a new transfer has no result yet";
  }

  // Refused before it ran (the name was taken here): the failure empties the full bar of the
  // transfer before it.
  Fixture f;
  f.remote("/srv", {{"b.txt", 5, false}});
  // Leaves a full bar, 5 of 5 bytes, that the refused request must not inherit.
  f.progress([](KeloFileTransferState& s) { s.progress = s.total = 5; });
  ASSERT_EQ(f.browser.progressValue(), 1.0);
  f.browser.setRemoteSelection({KeloFileEntry{"b.txt", 5, false}.id()});
  f.browser.receive();
  // `busy` was never set, so waiting for it to drop would leave this transfer running forever. The
  // failure itself has to count as the end.
  f.progress([](KeloFileTransferState& s) {
    s.failure = PSCDataError::exists;
    s.message = "파일 작업 실패: exists · 이 컴퓨터 폴더에 이미 ‘b.txt’이(가) 있어 아무것도 바꾸지 않았습니다.";
  });
  EXPECT_EQ(f.browser.progressValue(), 0);
  EXPECT_EQ(f.browser.progressText(), "실패");
  EXPECT_EQ(f.browser.resultText(), QString::fromStdString(f.model.state().files.message));
  EXPECT_FALSE(f.browser.state().transferRunning);
  EXPECT_EQ(f.kinds().back(), "list") << "its end, never seen busy, still lists the panes again";
}

// Once the client demands a reconnect, the browser explains why file work has stopped. The text is
// empty in normal use, which also means there is nothing to show.
TEST(RemoteFilesBrowser, ASessionThatTakesNoMoreFileWorkSaysWhyAndWhatToDo) {
  Fixture f;
  f.remote("/srv");
  EXPECT_EQ(f.browser.reconnectText(), "");
  f.progress([](KeloFileTransferState& s) { s.reconnectRequired = true; });
  EXPECT_EQ(f.browser.reconnectText(),
            "이 연결에서는 파일 전송을 더 할 수 없습니다. 중단된 작업의 응답이 늦게 오면 새 요청의 응답과 구별할 수 "
            "없기 때문입니다. 연결을 끊고 다시 연결하면 파일 전송을 다시 할 수 있습니다.");
  EXPECT_FALSE(f.browser.canReceive());
  f.fileAllowed = false;
  f.model.refresh();
  EXPECT_EQ(f.browser.reconnectText(), "") << "without the file right, the permission notice speaks";
}

}  // namespace
}  // namespace velmora
