// The remote file browser's model: the guards of the file client's commands, the state of the
// viewer's session only, and the unconfirmed commits it lists.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloAppleModels/LatestFileTransferState.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "ModelTestSupport.hpp"

namespace velmora {
namespace {

using testing::FakeEngine;

// The device the context reports as connected. Listed finalizations are compared with it, so the
// model must take the address from the context.
const SavedDeviceAddress kPeer{{"gw.example", 17984}, "123456789"};

// The model alone, with each of the context's answers held in a field. A test can thus take away
// one condition at a time, even between two calls. The model comes last because its callbacks read
// the fields above it.
struct Browser {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(KeloEngineFacade::Setup{});
  bool engineThere = true;
  bool visible = true;
  std::uint64_t generation = 4;
  std::optional<std::uint32_t> session = 21;
  bool fileAllowed = true;
  std::optional<SavedDeviceAddress> peer = kPeer;
  // A missing engine is played by handing out null while the fixture keeps the object, so its
  // request list can still be checked after a refusal.
  RemoteFilesModel model{RemoteFilesModel::Context{
      [this]() -> std::shared_ptr<KeloEngineFacade> { return engineThere ? engine : nullptr; },
      [this] { return visible; }, [this] { return generation; }, [this] { return session; },
      [this] { return fileAllowed; }, [this] { return peer; }}};

  // The host's folder C:\Users\me with a file and a folder listed.
  KeloFileTransferState listing(std::string path = "C:\\Users\\me") {
    // Built from a blank state each time, so nothing from an earlier report leaks in. The download
    // tests depend on the exact entries: a.txt as a file of 5 bytes and photos as a folder. An
    // empty path means that no folder is open, though the entries are still filled in.
    KeloFileTransferState files;
    files.sessionID = 21;
    files.path = std::move(path);
    files.entries = {{"..", 0, true}, {"a.txt", 5, false}, {"photos", 0, true}};
    return files;
  }
  // Applies the state as a report from the client, without refreshing the context.
  void show(KeloFileTransferState files) { model.applyFileState(files); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& request : engine->fileRequests) out.push_back(request.kind);
    return out;
  }
};

// No path becomes a "home" request and a given path becomes "list" with the path unchanged. The
// result is true only when the guards pass and the engine accepts as well.
TEST(RemoteFilesModel, ListingAsksForTheHomeWithoutAPathAndNeedsTheViewerAndTheFileRight) {
  Browser b;
  EXPECT_TRUE(b.model.listFiles(std::nullopt));
  EXPECT_TRUE(b.model.listFiles(std::string("D:\\")));
  EXPECT_EQ(b.kinds(), (std::vector<std::string>{"home", "list"}));
  EXPECT_EQ(b.engine->fileRequests.back().path, "D:\\");

  const std::pair<const char*, std::function<void(Browser&)>> refusals[] = {
      {"no viewer", [](Browser& x) { x.visible = false; }},
      {"no file right", [](Browser& x) { x.fileAllowed = false; }},
      {"no engine", [](Browser& x) { x.engineThere = false; }},
  };
  for (const auto& [name, make] : refusals) {
    Browser x;
    // There is no refresh after the change, so the guard has to ask the context at the time of the
    // call.
    make(x);
    EXPECT_FALSE(x.model.listFiles(std::nullopt)) << name;
    EXPECT_TRUE(x.engine->fileRequests.empty()) << name;
  }
  Browser busy;
  busy.engine->fileAnswer = false;
  EXPECT_FALSE(busy.model.listFiles(std::nullopt)) << "the client's refusal is the answer";
}

// A drop or a dialog may finish after the user has moved on, so the caller passes the generation
// and folder it started with. The folder is compared as exact text, which makes one more trailing
// backslash a different folder. Without a folder the comparison is skipped, but some folder must
// still be open.
TEST(RemoteFilesModel, UploadsGoIntoTheFolderShownAndOnlyForTheSessionAndFolderTheyWereMadeFor) {
  struct Case {
    const char* name;
    std::function<void(Browser&)> make;
    std::uint64_t generation;
    std::optional<std::string> expected;
    bool accepted;
  };
  const Case table[] = {
      {"the folder shown", [](Browser&) {}, 4, "C:\\Users\\me", true},
      {"no folder named", [](Browser&) {}, 4, std::nullopt, true},
      {"another folder", [](Browser&) {}, 4, "C:\\Users", false},
      {"a trailing separator more", [](Browser&) {}, 4, "C:\\Users\\me\\", false},
      {"an older generation", [](Browser&) {}, 3, "C:\\Users\\me", false},
      {"no folder open", [](Browser& b) { b.show(b.listing("")); }, 4, std::nullopt, false},
      {"no viewer", [](Browser& b) { b.visible = false; }, 4, std::nullopt, false},
      {"no file right", [](Browser& b) { b.fileAllowed = false; }, 4, std::nullopt, false},
      {"no engine", [](Browser& b) { b.engineThere = false; }, 4, std::nullopt, false},
  };
  const std::vector<std::filesystem::path> two{"/tmp/a", "/tmp/b"};
  for (const auto& c : table) {
    Browser b;
    // Refreshing and showing a folder come first, so that each case takes away one thing from a
    // setup that would be accepted.
    b.model.refresh();
    b.show(b.listing());
    c.make(b);
    // The three upload calls share the same guards, so each row must give the same answer for all
    // of them.
    EXPECT_EQ(b.model.uploadFile("/tmp/a", c.generation, c.expected), c.accepted) << c.name;
    EXPECT_EQ(b.model.uploadFiles(two, c.generation, c.expected), c.accepted) << c.name;
    EXPECT_EQ(b.model.uploadFolders(two, c.generation, c.expected), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(b.engine->fileRequests.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(b.kinds(), (std::vector<std::string>{"upload", "uploadMany", "uploadTree"})) << c.name;
    // The target is the folder the model shows, also in the row where the caller named none.
    for (const auto& request : b.engine->fileRequests) EXPECT_EQ(request.path, "C:\\Users\\me") << c.name;
    EXPECT_EQ(b.engine->fileRequests[2].local, two);
  }
}

// A selection is checked against the current listing by name, size and kind, so that the user gets
// what was on screen when choosing. a.txt is listed with 5 bytes, so an entry claiming 6 is
// refused, and so is one claiming to be a folder.
TEST(RemoteFilesModel, ASelectionIsDownloadedOnlyWhenEveryEntryIsStillListedAsItWas) {
  const std::vector<KeloFileEntry> listed{{"a.txt", 5, false}, {"photos", 0, true}};
  std::vector<KeloFileEntry> many;
  for (int i = 0; i < 33; ++i) many.push_back({"f" + std::to_string(i), 1, false});
  struct Case {
    const char* name;
    std::vector<KeloFileEntry> entries;
    std::string expected;
    bool accepted;
  };
  const Case table[] = {
      {"two listed entries", listed, "C:\\Users\\me", true},
      {"none", {}, "C:\\Users\\me", false},
      {"33 entries", many, "C:\\Users\\me", false},
      {"a size that changed", {{"a.txt", 6, false}}, "C:\\Users\\me", false},
      {"a file that became a folder", {{"a.txt", 5, true}}, "C:\\Users\\me", false},
      {"another folder", listed, "C:\\Users", false},
  };
  // A fresh model for each row, so the number of requests is 1 or 0 and belongs to that row alone.
  for (const auto& c : table) {
    Browser b;
    b.model.refresh();
    b.show(b.listing());
    EXPECT_EQ(b.model.downloadSelection(c.entries, "/home/me/Downloads", 4, c.expected), c.accepted) << c.name;
    EXPECT_EQ(b.engine->fileRequests.size(), c.accepted ? 1u : 0u) << c.name;
  }
  // One file alone is a single download into the folder under its precomposed name; a folder
  // alone stays a tree.
  const std::pair<KeloFileEntry, std::string> alone[] = {{{"a.txt", 5, false}, "download"},
                                                         {{"photos", 0, true}, "downloadTree"}};
  // For a single file the local path includes the file's name, "/dl/a.txt". For a tree it is just
  // the folder, "/dl".
  for (const auto& [entry, kind] : alone) {
    Browser b;
    b.model.refresh();
    auto files = b.listing();
    // Three bytes that show as one letter. The local file gets the two-byte composed form, so the
    // name on disk can differ from the one the peer listed.
    files.entries.push_back({"u\xcc\x88.txt", 3, false});  // u + combining diaeresis
    b.show(files);
    EXPECT_TRUE(b.model.downloadSelection({entry}, "/dl", 4, "C:\\Users\\me")) << entry.name;
    ASSERT_EQ(b.kinds(), std::vector<std::string>{kind}) << entry.name;
    EXPECT_EQ(b.engine->fileRequests[0].path, "C:\\Users\\me");
    const std::filesystem::path into = kind == "download" ? "/dl/a.txt" : "/dl";
    EXPECT_EQ(b.engine->fileRequests[0].local, std::vector<std::filesystem::path>{into});
    // The naming rule concerns a single file, so the folder's round stops here.
    if (kind != "download") continue;
    EXPECT_TRUE(b.model.downloadSelection({{"u\xcc\x88.txt", 3, false}}, "/dl", 4, "C:\\Users\\me"));
    EXPECT_EQ(b.engine->fileRequests[1].local, std::vector<std::filesystem::path>{"/dl/\xc3\xbc.txt"});
    EXPECT_EQ(b.engine->fileRequests[1].entries[0].name, "u\xcc\x88.txt") << "the peer is asked for its own name";
  }
  Browser full;
  full.model.refresh();
  auto files = full.listing();
  // Takes the first 32 of the 33 entries and lists exactly those, so both the limit and the check
  // against the listing pass.
  files.entries = std::vector<KeloFileEntry>(many.begin(), many.begin() + 32);
  full.show(files);
  EXPECT_TRUE(full.model.downloadSelection(files.entries, "/dl", 4, "C:\\Users\\me")) << "32 is the limit";
  ASSERT_EQ(full.engine->fileRequests.size(), 1u);
  EXPECT_EQ(full.engine->fileRequests[0].entries.size(), 32u);
  EXPECT_EQ(full.engine->fileRequests[0].local, std::vector<std::filesystem::path>{"/dl"});

  Browser single;
  single.model.refresh();
  single.show(single.listing());
  // The listing says 5 bytes and the entry 99, yet it is accepted: unlike `downloadSelection`,
  // this call does not compare the entry with the listing.
  EXPECT_TRUE(single.model.downloadFile({"a.txt", 99, false}, "/dl/a.txt", 4, std::nullopt))
      << "a single download checks only the folder";
  EXPECT_FALSE(single.model.downloadFile({"a.txt", 5, false}, "/dl/a.txt", 4, std::string("D:\\")));
}

// A report counts only if its session id is the one the viewer has now. When the session changes
// or the viewer goes, a refresh resets the state to blank, so that no listing of the old host
// stays on screen.
TEST(RemoteFilesModel, OnlyTheViewersSessionIsShownAndAnotherSessionStartsEmpty) {
  Browser b;
  QSignalSpy changed(&b.model, &RemoteFilesModel::changed);
  auto other = b.listing();
  other.sessionID = 99;
  b.show(other);
  EXPECT_TRUE(b.model.state().files.path.empty()) << "another session's state";
  b.show(b.listing());
  EXPECT_EQ(b.model.state().files.path, "C:\\Users\\me");
  // Taken after the first accepted listing, whose own signal must not be counted.
  const auto before = changed.count();
  b.show(b.listing());
  EXPECT_EQ(changed.count(), before) << "the same state is no change";

  b.session = 22;
  b.model.refresh();
  EXPECT_EQ(b.model.state().files, KeloFileTransferState{});
  b.session = 21;
  b.model.refresh();
  // The listing is applied again so that the last check has something to clear.
  b.show(b.listing());
  b.visible = false;
  b.model.refresh();
  EXPECT_EQ(b.model.state().files, KeloFileTransferState{}) << "no viewer, no listing";
}

// Records are told apart by their id. The client repeats the same record in each state it reports,
// so without that check every progress step would add a row. The address comes from the context at
// the time the record is seen.
TEST(RemoteFilesModel, AnUnconfirmedCommitIsListedOnceWithThePeerItWentTo) {
  Browser b;
  b.model.refresh();
  auto files = b.listing();
  PSCFileTreeFinalization record;
  record.id = *UUID::random();
  record.sessionID = 21;
  record.status = PSCFileTreeFinalization::Status::stopped;
  files.treeFinalization = record;
  b.show(files);
  // A changed progress makes this a new state, so the model does process it, but the record inside
  // has the same id and the count stays at 1.
  files.progress = 10;
  b.show(files);
  ASSERT_EQ(b.model.finalizations().items().size(), 1u);
  EXPECT_EQ(b.model.finalizations().items()[0].address, kPeer);

  // A recovery hands over the previous session's record under that session's id.
  PSCFileTreeFinalization earlier = record;
  // A new id makes it a separate record. Its session, 20, is not the viewer's 21, which is why the
  // session is passed along with it.
  earlier.id = *UUID::random();
  earlier.sessionID = 20;
  b.model.observeFinalization(earlier, 20);
  ASSERT_EQ(b.model.finalizations().items().size(), 2u);
  EXPECT_EQ(b.model.finalizations().items()[1].attempt.id, earlier.id);

  // A session that ended without recovering reports its record after the viewer let it go: it is
  // listed under the session it belonged to, never under another.
  PSCFileTreeFinalization closing = record;
  closing.id = *UUID::random();
  // The viewer is gone and the model's state has been reset, so accepting this record needs the
  // memory of the last session, 21.
  b.visible = false;
  b.model.refresh();
  b.model.observeEndedSession(closing);
  ASSERT_EQ(b.model.finalizations().items().size(), 3u);
  EXPECT_EQ(b.model.finalizations().items()[2].attempt.id, closing.id);
  PSCFileTreeFinalization older = closing;
  older.id = *UUID::random();
  // Session 19 is not the one the viewer just left, so the count stays at 3.
  older.sessionID = 19;
  b.model.observeEndedSession(older);
  EXPECT_EQ(b.model.finalizations().items().size(), 3u);

  Browser unknown;
  unknown.peer = std::nullopt;
  unknown.model.refresh();
  // `files` still carries the first record, so the missing peer is the one reason for the empty
  // list.
  unknown.show(files);
  EXPECT_TRUE(unknown.model.finalizations().items().empty()) << "nobody to name";
}

// The mailbox joins a fast producer to a slower main thread: it keeps the newest state and has at
// most one piece of work waiting. Without that, a long transfer would queue an update for each
// report.
TEST(LatestFileTransferState, StatesBeforeTheMainThreadRunsAreOneDeliveryOfTheNewest) {
  // Stands in for the main thread's queue. Work runs when the test calls it, so the test decides
  // how many states pile up first.
  std::vector<std::function<void()>> posted;
  std::vector<std::uint64_t> delivered;
  auto mailbox = LatestFileTransferState::make([&](std::function<void()> work) { posted.push_back(std::move(work)); },
                                               [&](const KeloFileTransferState& s) { delivered.push_back(s.progress); });
  // A thousand states leave one entry in the queue. Running it delivers 1000, the last value, and
  // the 999 before it are dropped.
  for (std::uint64_t i = 1; i <= 1000; ++i) {
    KeloFileTransferState s;
    s.progress = i;
    mailbox->submit(s);
  }
  ASSERT_EQ(posted.size(), 1u);
  posted[0]();
  EXPECT_EQ(delivered, std::vector<std::uint64_t>{1000});
  mailbox->submit({});
  EXPECT_EQ(posted.size(), 2u) << "delivered: the next state posts again";
  mailbox.reset();
  // The queued work outlives the mailbox, so it must not keep the mailbox alive or touch it
  // unchecked. The delivery count stays at 1.
  posted[1]();
  EXPECT_EQ(delivered.size(), 1u) << "a gone mailbox delivers nothing";
}

}  // namespace
}  // namespace velmora
