/*
 * Runs uploads of single files, batches and folder trees from a temporary folder to the link's
 * shared folder, then compares published states, sent messages and the files on disk. An upload
 * goes out as start, chunk and complete messages under a staging name and is renamed to its final
 * name at the end; a tree is built in a staging folder that is renamed as a whole. Filters see a
 * message before the host acts on it, so tests use them to cancel, revoke or plant a rival file at
 * an exact step. Since one link serves several sessions within a test, some waits also check the
 * session number.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/PSCFileAdmission.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/FileClientLink.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Type = PSCFileWire::Type;
using State = PSCFileClientState;
using Message = PSCFileWire::Message;
using test::FileClientLink;
using test::SharedFolderFixture;

constexpr std::uint32_t kSession = 7;

std::string digest(ByteView bytes) { return hexEncode(sha256(bytes)); }

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

bool hasType(const std::vector<Message>& sent, std::uint8_t type) {
  return std::any_of(sent.begin(), sent.end(), [&](const Message& m) { return m.type == type; });
}

// The first path field of a request.
std::string pathOf(const Message& message) { return PSCFileWire::field(message.payload, 0).value_or(""); }

// The excluded text belongs to the check of the source files, which can be published before the
// transfer counts as busy. Without the exclusion a wait could end there and take it for the
// result.
bool ended(const State& state) { return !state.busy && !state.message.empty() && state.message != "전송 파일 확인 중"; }

class FileClientUploadTest : public ::testing::Test {
 protected:
  // Every test of this fixture, and of the tree fixture derived from it, starts with session 7
  // already granted.
  void SetUp() override { ASSERT_TRUE(link.grant(kSession)); }

  fs::path local(const std::string& name, const Bytes& data) {
    const fs::path path = temp.path() / name;
    fs::create_directories(path.parent_path());
    SharedFolderFixture::write(path, data);
    return path;
  }

  // Searches for the staging prefix anywhere in a name, so an item counts as left over wherever
  // the prefix stands in it.
  bool stagingLeftOnHost() {
    for (const auto& [name, state] : fixture.sharedState())
      if (name.find(".velmora-") != std::string::npos) return true;
    return false;
  }

  std::optional<State> finished() { return link.waitFor(ended); }

  // Declaration order matters: the link is built from the fixture's folder, so the fixture must
  // come first, and it is destroyed after the link.
  SharedFolderFixture fixture;
  test::TempDirectory temp;
  FileClientLink link{fixture.shared()};
};

// Covers an empty file, which still earns a receipt with the digest of zero bytes, a small one,
// and one of 3,145,745 bytes.
TEST_F(FileClientUploadTest, ABatchOfThreeGivesThreeReceiptsWhoseDigestsAreTheFiles) {
  const std::vector<std::pair<std::string, Bytes>> files{
      {"empty", {}},
      {"small.txt", SharedFolderFixture::pattern(1000, 1)},
      {"large.bin", SharedFolderFixture::pattern(3 * 1024 * 1024 + 17, 2)},  // beyond one window
  };
  std::vector<fs::path> sources;
  for (const auto& [name, data] : files) sources.push_back(local(name, data));
  ASSERT_TRUE(link.client().uploadMany(sources, "/a"));
  // The message prefix marks the batch summary, so a state about one file of the batch doesn't end
  // the wait.
  auto done = link.waitFor([](const State& state) { return !state.busy && state.message.starts_with("다중 파일"); });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->failure, std::nullopt) << done->message;
  EXPECT_EQ(done->message, "다중 파일 3/3개 SHA 확인 완료");
  ASSERT_EQ(done->batchReceipts.size(), 3u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    // Receipts are expected in the order the sources were given. The digest is computed from the
    // local data, and the host's copy is read back separately.
    EXPECT_EQ(done->batchReceipts[i], (PSCFileBatchReceipt{name, data.size(), digest(data)}));
    EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "a" / name), data) << name;
  }
  // Both sides count the whole batch: 0 + 1000 + 3,145,745 = 3,146,745 bytes.
  EXPECT_EQ(done->batchCompletedBytes, done->batchBytes);
  EXPECT_EQ(done->treeFinalization->status, PSCFileTreeFinalization::Status::confirmed);
  EXPECT_FALSE(stagingLeftOnHost());
}

TEST_F(FileClientUploadTest, ASingleUploadReportsItsDigestAndTheRecordIsConfirmed) {
  const Bytes data = SharedFolderFixture::pattern(70000, 3);
  ASSERT_TRUE(link.client().upload(local("one", data), "/"));
  auto done = finished();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message, "전송 완료");
  EXPECT_EQ(done->sha256, digest(data));
  EXPECT_EQ(done->progress, data.size());
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "one"), data);
  ASSERT_TRUE(link.client().treeFinalizationSnapshot().has_value());
  EXPECT_EQ(link.client().treeFinalizationSnapshot()->finalPath, "/one");
  EXPECT_EQ(link.client().treeFinalizationSnapshot()->status, PSCFileTreeFinalization::Status::confirmed);
  EXPECT_FALSE(stagingLeftOnHost());
}

// Names are twins when they differ only in case or in Unicode normalisation. The upload is refused
// although the bytes of the names differ, and the message quotes the name as the host spells it,
// so the user can find the file that is in the way.
TEST_F(FileClientUploadTest, TwinsAreRefusedBeforeAnyStart) {
  const std::string nfd = "cafe\xCC\x81";     // "café" decomposed
  const std::string nfc = "caf\xC3\xA9";      // "café" composed
  SharedFolderFixture::write(fixture.shared() / "a" / "Report.TXT", text("kept"));
  SharedFolderFixture::write(fixture.shared() / "a" / nfd, text("kept"));
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::string folder;
    std::string message;  // beside the failure: which name is taken, and that nothing changed
  };
  const std::string kept = "’이(가) 있어 아무것도 바꾸지 않았습니다.";
  const std::vector<Case> cases{
      {"single case twin of a host file", {"report.txt"}, "/a", " · 원격 폴더에 이미 ‘Report.TXT" + kept},
      {"single NFC twin of a host file", {nfc}, "/a", " · 원격 폴더에 이미 ‘" + nfd + kept},
      {"batch with a case twin of a host file", {"other", "REPORT.txt"}, "/a",
       " · 원격 폴더에 이미 ‘Report.TXT" + kept + " · 0/2개 완료 파일은 보존합니다."},
      {"batch twins among themselves", {"x", "X"}, "/", " · 같은 이름이 이미 있어 아무것도 바꾸지 않았습니다."},
  };
  for (const auto& c : cases) {
    test::TempDirectory sources;
    std::vector<fs::path> paths;
    // Each source gets a numbered folder of its own. On a case-insensitive volume "x" and "X" in
    // one folder would be the same file, and the batch would no longer hold two sources.
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      fs::create_directories(sources.path() / std::to_string(i));
      paths.push_back(sources.path() / std::to_string(i) / c.names[i]);
      SharedFolderFixture::write(paths.back(), text("new"));
    }
    // sent() keeps growing over the cases, so only messages from this index on belong to this one.
    // Other requests may be among them; what must be absent is a start.
    const std::size_t before = link.sent().size();
    if (paths.size() == 1) {
      ASSERT_TRUE(link.client().upload(paths[0], c.folder)) << c.what;
    } else {
      ASSERT_TRUE(link.client().uploadMany(paths, c.folder)) << c.what;
    }
    // The failure of the previous case would match as well without the session check.
    auto refused = link.waitFor([&](const State& state) {
      return state.sessionID == link.session() && state.failure.has_value() && !state.busy;
    });
    ASSERT_TRUE(refused.has_value()) << c.what;
    EXPECT_EQ(refused->failure, E::exists) << c.what;
    EXPECT_EQ(refused->message, "파일 작업 실패: exists" + c.message) << c.what;
    const auto sent = link.sent();
    EXPECT_FALSE(hasType({sent.begin() + static_cast<long>(before), sent.end()}, Type::start)) << c.what;
    EXPECT_FALSE(refused->reconnectRequired) << c.what;
    // Next case from a clean slate.
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "a" / "Report.TXT"), text("kept"));
}

// The name is free when the upload begins and taken only when the rename is on its way. The
// client's earlier checks can't see that, so the refusal has to come from the rename itself, which
// must not replace the other file.
TEST_F(FileClientUploadTest, AFinalNameThatAppearsBeforeTheRenameIsRefusedAndBothFilesStay) {
  const Bytes data = SharedFolderFixture::pattern(50000, 4);
  const fs::path target = fixture.shared() / "race";
  link.filter([&](const Message& message) {
    if (message.type == Type::rename) SharedFolderFixture::write(target, text("someone else's"));
    return true;
  });
  ASSERT_TRUE(link.client().upload(local("race", data), "/"));
  auto failed = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::exists);
  EXPECT_EQ(SharedFolderFixture::read(target), text("someone else's"));
  // The rename was submitted, so the final path is what the user must check; the upload itself
  // stays under the staging name its record keeps.
  EXPECT_EQ(failed->uncertainRemotePath, "/race");
  ASSERT_TRUE(failed->treeFinalization.has_value());
  EXPECT_EQ(failed->treeFinalization->status, PSCFileTreeFinalization::Status::failed);
  ASSERT_TRUE(failed->treeFinalization->stagePath.starts_with("/.velmora-"));
  // The leading slash is removed because joining a path with an absolute one discards the left
  // side, and the lookup would leave the shared folder.
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / failed->treeFinalization->stagePath.substr(1)), data);
  EXPECT_EQ(failed->message,
            "파일 작업 실패: exists · 원격 폴더에 이미 ‘race’이(가) 있어 아무것도 바꾸지 않았습니다. · 상대 저장 결과 확인이 "
            "필요합니다.");
}

// The two names spell the same word in 5 bytes composed and 6 bytes decomposed, so comparing bytes
// would miss the clash.
TEST_F(FileClientUploadTest, ATwinInAnotherNormalisationAppearingBeforeTheStageCheckIsRefused) {
  const std::string nfc = "caf\xC3\xA9";
  const std::string nfd = "cafe\xCC\x81";
  link.filter([&](const Message& message) {
    // Written as the complete message goes out, the twin arrives after the check made before the
    // start. The client has to look again before its rename, and the missing rename message shows
    // that it did.
    if (message.type == Type::complete) SharedFolderFixture::write(fixture.shared() / nfd, text("twin"));
    return true;
  });
  ASSERT_TRUE(link.client().upload(local(nfc, text("mine")), "/"));
  auto failed = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::exists);
  EXPECT_FALSE(hasType(link.sent(), Type::rename));
  EXPECT_FALSE(fs::exists(fixture.shared() / nfc));
}

// A stop can't interrupt a file whose save has been requested. The second file is therefore
// finished and gets its receipt, and the stop takes effect before the third one starts.
TEST_F(FileClientUploadTest, StoppingDuringTheSecondFilesCommitKeepsTwoReceipts) {
  std::vector<fs::path> sources;
  for (const char* name : {"f1", "f2", "f3"}) sources.push_back(local(name, SharedFolderFixture::pattern(40000)));
  int completes = 0;
  link.filter([&](const Message& message) {
    // The counter rises only on complete messages, and the comparison with 2 makes the cancel fire
    // once, during the save of f2.
    if (message.type == Type::complete && ++completes == 2) link.client().cancel();
    return true;
  });
  ASSERT_TRUE(link.client().uploadMany(sources, "/"));
  auto done = link.waitFor([](const State& state) { return !state.busy && state.message.starts_with("다중 파일"); });
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->cancelled);
  EXPECT_EQ(done->batchReceipts.size(), 2u);
  EXPECT_EQ(done->batchCompleted, 2);
  EXPECT_EQ(done->batchCount, 3);
  EXPECT_EQ(done->message, "다중 파일 2/3개 SHA 확인 완료 · 다음 파일 전송을 중지했습니다. 완료 파일은 보존합니다.");
  EXPECT_TRUE(fs::exists(fixture.shared() / "f2"));
  EXPECT_FALSE(fs::exists(fixture.shared() / "f3"));
  bool warned = false;
  // The warning is a passing state that the summary replaces, so it is looked up in the history.
  for (const auto& state : link.states())
    warned = warned || state.message == "현재 파일 저장·SHA 확인 후 다음 파일을 중지합니다.";
  EXPECT_TRUE(warned);
  EXPECT_FALSE(stagingLeftOnHost());
}

TEST_F(FileClientUploadTest, AGrantRevokeAndGrantDuringABatchBlocksUntilANewSession) {
  std::vector<fs::path> sources;
  for (const char* name : {"g1", "g2"}) sources.push_back(local(name, SharedFolderFixture::pattern(100000)));
  bool flipped = false;
  link.filter([&](const Message& message) {
    // The flag limits this to the first chunk. Revoking and granting again keeps the same session
    // number, and that must not revive a session whose upload was cut off midway.
    if (message.type == Type::chunk && !flipped) {
      flipped = true;
      link.client().setPermission(kSession, false);
      link.client().setPermission(kSession, true);
    }
    return true;
  });
  ASSERT_TRUE(link.client().uploadMany(sources, "/"));
  // The second grant arrives blocked: its fresh state already asks for a new connection, and
  // shows the first file's staged upload as left behind.
  auto blocked = link.waitFor([](const State& state) { return state.reconnectRequired && !state.failure; });
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->sessionID, kSession);
  EXPECT_FALSE(blocked->busy);
  EXPECT_EQ(blocked->message, "완료되지 않은 임시 항목을 보존했습니다.");
  EXPECT_TRUE(blocked->uncertainRemotePath.starts_with("/.velmora-"));
  EXPECT_FALSE(link.client().list("/"));  // the gate refuses at once
  // A different session number is what lifts the block; granting number 7 again did not.
  ASSERT_TRUE(link.grant(kSession + 1));
  ASSERT_TRUE(link.client().list("/"));
  auto listed = link.waitFor([](const State& state) { return state.message.ends_with("개 항목"); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->reconnectRequired);
}

TEST_F(FileClientUploadTest, UploadJobNumbersStartAgainWithEachSession) {
  // Reads the job numbers from all starts sent so far, over both sessions, in sending order.
  auto startJobs = [&] {
    std::vector<std::uint16_t> jobs;
    for (const auto& message : link.sent())
      if (message.type == Type::start) jobs.push_back(message.job);
    return jobs;
  };
  for (const char* name : {"j1", "j2"}) {
    ASSERT_TRUE(link.client().upload(local(name, text(name)), "/"));
    // The success text is the same for j1 and j2, so the file on the host is checked too;
    // otherwise the wait for j2 could end on the result of j1.
    ASSERT_TRUE(link.waitFor([&](const State& s) { return s.message == "전송 완료" && fs::exists(fixture.shared() / name); }));
  }
  ASSERT_TRUE(link.grant(kSession + 1));
  ASSERT_TRUE(link.client().upload(local("j3", text("j3")), "/"));
  ASSERT_TRUE(link.waitFor([&](const State& s) { return s.message == "전송 완료" && s.sessionID == kSession + 1; }));
  // The first session uses 30001 and 30002, and the new session begins at 30001 again instead of
  // going on to 30003.
  EXPECT_EQ(startJobs(), (std::vector<std::uint16_t>{30001, 30002, 30001}));
}

TEST_F(FileClientUploadTest, AFileAboveFourGiBIsRefusedBeforeAnythingIsSent) {
  const fs::path big = temp.path() / "big";
  { std::ofstream(big).put('x'); }
  // 4 GiB is 4,294,967,296 bytes, so this is one byte above it. Extending the file leaves a hole,
  // and the test doesn't have to write that much data.
  fs::resize_file(big, 4294967297ull);  // sparse
  ASSERT_TRUE(link.client().upload(big, "/"));
  auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure, E::limit);
  EXPECT_TRUE(link.sent().empty());
}

TEST_F(FileClientUploadTest, ABatchOfThirtyThreeOrNoneIsRefused) {
  // All 33 entries are the same path and so share one name. The expected error is still limit and
  // not exists, which means that the number of sources is judged before their names.
  std::vector<fs::path> many(33, local("m", text("m")));
  for (const auto& sources : {many, std::vector<fs::path>{}}) {
    ASSERT_TRUE(link.client().uploadMany(sources, "/"));
    auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure, E::limit);
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
  EXPECT_TRUE(link.sent().empty());
}

// Each chosen source must be a regular file the client can open and send; it is checked as the
// batch is chosen, before the host hears of it.
TEST_F(FileClientUploadTest, ABatchWithASourceItCannotSendIsRefusedBeforeAnythingIsSent) {
  // Every batch begins with this sendable file, so the cases also show that one bad source refuses
  // the whole batch and that the good one isn't sent ahead.
  const fs::path good = local("good", text("good"));
  fs::create_directory(temp.path() / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has no writer.
  // The case passes only if the client's check returns without waiting for one.
  ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(good, temp.path() / "link");
  { std::ofstream(temp.path() / "big").put('x'); }
  fs::resize_file(temp.path() / "big", 4294967297ull);  // sparse
  // Objects of the wrong kind or size give limit. A symbolic link gives io like a missing file,
  // even though this link points at the sendable one.
  const std::pair<const char*, E> cases[] = {
      {"folder", E::limit}, {"fifo", E::limit}, {"big", E::limit}, {"link", E::io}, {"missing", E::io},
  };
  for (const auto& [name, error] : cases) {
    ASSERT_TRUE(link.client().uploadMany({good, temp.path() / name}, "/")) << name;
    auto refused = link.waitFor([&](const State& state) {
      return state.sessionID == link.session() && state.failure.has_value();
    });
    ASSERT_TRUE(refused.has_value()) << name;
    EXPECT_EQ(refused->failure, error) << name;
    EXPECT_FALSE(refused->batchActive) << name;
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
  EXPECT_TRUE(link.sent().empty());
}

// With a publication held, the client can't work through what arrives, so the injected messages
// pile up. Too many of them end the file work of the session with a limit failure, and from then
// on commands are refused at the gate.
TEST_F(FileClientUploadTest, OneHundredTwentyNineWaitingMessagesEndTheSessionsFileWork) {
  // Withholding the request keeps the host from answering, so the backlog consists of the injected
  // messages alone.
  link.filter([](const Message&) { return false; });
  // The hold has to be set before the listing, because it is the listing's publication that it
  // must catch.
  link.holdNextPublication();
  ASSERT_TRUE(link.client().list("/"));
  ASSERT_TRUE(link.publicationHeld());
  const Bytes ignored = PSCFileWire::ack(1, 0, 0);  // for no job: dropped without a change
  for (int i = 0; i < 129; ++i) link.inject(ignored);
  link.releasePublication();
  auto fatal = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_EQ(fatal->failure, E::limit);
  EXPECT_TRUE(fatal->reconnectRequired);
  EXPECT_FALSE(link.client().list("/"));
}

// A single file has no next file to stop, so a cancel during its save changes nothing except for a
// message. The upload ends as usual and isn't marked as cancelled.
TEST_F(FileClientUploadTest, CancellingDuringASingleFilesSaveOnlySaysItCannot) {
  link.filter([&](const Message& message) {
    if (message.type == Type::complete) link.client().cancel();
    return true;
  });
  const Bytes data = SharedFolderFixture::pattern(10000);
  ASSERT_TRUE(link.client().upload(local("keep", data), "/"));
  auto done = link.waitFor([](const State& state) { return state.message == "전송 완료"; });
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(done->cancelled);
  bool said = false;
  for (const auto& state : link.states()) said = said || state.message == "저장·무결성 확인 중에는 취소할 수 없습니다.";
  EXPECT_TRUE(said);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "keep"), data);
}


// Stopping returns the finalization record as it stands at that moment. The rename was submitted
// but its outcome is unknown, so the record has to say stopped and count as unconfirmed, which
// lets the caller name the path to check.
TEST_F(FileClientUploadTest, AStopWhileARenameIsSubmittedHandsOverAStoppedRecord) {
  std::optional<PSCFileTreeFinalization> handed;
  link.filter([&](const Message& message) {
    if (message.type != Type::rename) return true;
    handed = link.client().stopAndTreeFinalization();
    return false;  // the connection is gone with the stop
  });
  ASSERT_TRUE(link.client().upload(local("late", text("late")), "/"));
  // Session 0 is what the client shows once it has stopped. Waiting for it also ensures that the
  // filter has run before its result is read.
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.sessionID == 0; }));
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->status, PSCFileTreeFinalization::Status::stopped);
  EXPECT_EQ(handed->finalPath, "/late");
  // The record keeps the number of the session it belonged to, although the published state is
  // back at 0.
  EXPECT_EQ(handed->sessionID, kSession);
  EXPECT_TRUE(handed->isUnconfirmed());
  // The stop dropped the work; a command afterwards has no session to run in.
  EXPECT_FALSE(link.last().busy);
  // After a stop the command is still admitted and then fails as denied, unlike in a blocked
  // session, where the call itself returns false.
  ASSERT_TRUE(link.client().list("/"));
  auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure, E::denied);
}

TEST_F(FileClientUploadTest, ASeventeenthWaitingCommandIsRefusedWithANoticeAndTheUploadGoesOn) {
  link.holdNextPublication();
  const Bytes data = SharedFolderFixture::pattern(60000, 8);
  ASSERT_TRUE(link.client().upload(local("steady", data), "/"));
  ASSERT_TRUE(link.publicationHeld());
  // The queue is held by the upload's first publication: commands wait for it.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(link.client().list("/")) << i;
  // The upload and the fifteen listings make sixteen admitted commands, so this is the
  // seventeenth. It is refused at once, while the ones already admitted stay in the queue.
  EXPECT_FALSE(link.client().list("/"));
  link.releasePublication();
  auto noticed = link.waitFor([](const State& state) { return !state.requestMessage.empty(); });
  ASSERT_TRUE(noticed.has_value());
  EXPECT_EQ(noticed->requestMessage, "추가 파일 요청을 수락하지 않았습니다. 대기 작업을 마치거나 다시 연결하세요.");
  // The notice has a field of its own, so the refusal neither fails nor replaces the state of the
  // running upload.
  auto done = link.waitFor([](const State& state) { return state.message == "전송 완료"; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->failure, std::nullopt);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "steady"), data);
  // The next admitted command clears the notice.
  ASSERT_TRUE(link.client().list("/"));
  auto listed = link.waitFor([](const State& state) { return state.message.ends_with("개 항목"); });
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->requestMessage.empty());
}

// ---------------------------------------------------------------- folder trees

class FileClientTreeTest : public FileClientUploadTest {
 protected:
  // "tree" with two files and an empty sub-folder, as the user chose it.
  fs::path sampleTree() {
    const fs::path root = temp.path() / "tree";
    // The comma operator creates the folder before it yields the file's path, so the folder exists
    // when the write runs.
    SharedFolderFixture::write((fs::create_directories(root), root / "one.txt"), SharedFolderFixture::pattern(5000, 5));
    SharedFolderFixture::write(root / "two.bin", SharedFolderFixture::pattern(80000, 6));
    fs::create_directories(root / "sub");
    return root;
  }

  // A tree has ended when it is neither busy nor an active batch and its folders have been
  // counted. A state with a folder count of 0 doesn't match, so tests that expect an early refusal
  // wait for the failure instead.
  static std::optional<State> treeEnded(FileClientLink& link) {
    return link.waitFor([](const State& state) { return !state.busy && !state.batchActive && state.treeDirectoryCount > 0; });
  }
};

// Relative path -> kind and content, for comparing two trees.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto relative = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      // Folders get an entry too; otherwise a lost empty folder such as "sub" would go unnoticed
      // in the comparison.
      out[relative] = "dir";
    } else {
      const Bytes data = SharedFolderFixture::read(entry.path());
      out[relative] = std::string(data.begin(), data.end());
    }
  }
  return out;
}

// Mixes a folder with a loose file. That makes three files and two folders, the root and "sub",
// but only one committed root, because the loose file isn't a folder. Receipt names start with the
// chosen folder's name, and the loose file keeps its plain name.
TEST_F(FileClientTreeTest, AFolderWithTwoFilesAndASubFolderArrivesWhole) {
  const fs::path root = sampleTree();
  const fs::path single = local("loose", SharedFolderFixture::pattern(300, 9));
  ASSERT_TRUE(link.client().uploadTree({root, single}, "/a"));
  auto done = treeEnded(link);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->failure, std::nullopt) << done->message;
  EXPECT_FALSE(done->cancelled);
  EXPECT_EQ(done->batchCompleted, 3);
  EXPECT_EQ(done->treeDirectoriesCommitted, 2);
  EXPECT_EQ(done->treeCommittedRoots, std::vector<std::string>{"tree"});
  EXPECT_EQ(done->message, "파일 3/3개·폴더 2/2개 최종 반영 확인");
  std::vector<std::string> names;
  for (const auto& receipt : done->batchReceipts) names.push_back(receipt.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tree/one.txt", "tree/two.bin", "loose"}));
  EXPECT_EQ(done->batchReceipts[1].sha256, digest(SharedFolderFixture::read(root / "two.bin")));
  EXPECT_EQ(snapshot(root), snapshot(fixture.shared() / "a" / "tree"));
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "a" / "loose"), SharedFolderFixture::read(single));
  EXPECT_FALSE(stagingLeftOnHost());
  // After a confirmed commit there is no staging folder to name and no path for the user to check,
  // so both fields are empty.
  EXPECT_TRUE(done->batchStagingRoot.empty());
  EXPECT_TRUE(done->uncertainRemotePath.empty());
}

TEST_F(FileClientTreeTest, AFolderIsListedAFixedNumberOfTimesWhateverItsFileCount) {
  // A listing per file made a folder of n files cost n² entries on the host.
  const fs::path root = temp.path() / "wide";
  fs::create_directories(root);
  for (int i = 0; i < 12; ++i)
    SharedFolderFixture::write(root / ("f" + std::to_string(i)), SharedFolderFixture::pattern(100 + i, i));
  ASSERT_TRUE(link.client().uploadTree({root}, "/"));
  auto done = treeEnded(link);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->failure, std::nullopt) << done->message;
  EXPECT_EQ(done->batchCompleted, 12);
  EXPECT_EQ(snapshot(root), snapshot(fixture.shared() / "wide"));
  // The destination before and after, the staging root once made and once verified.
  const auto sent = link.sent();
  // Two listings of the destination and two of the staging root make four. One more for each of
  // the twelve files would bring it to sixteen, so a check added per file shows up here.
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Message& m) { return m.type == Type::list; }), 4);
  EXPECT_FALSE(stagingLeftOnHost());
}

TEST_F(FileClientTreeTest, AFileWhoseNameIsTakenInsideTheStagedFolderStopsTheTreeBeforeItsCommit) {
  const fs::path root = sampleTree();
  // Something else takes "two.bin" in the staging folder before the file's rename reaches it.
  link.filter([&](const Message& message) {
    if (message.type != Type::rename) return true;
    // A rename carries two paths: the source in the first field, which pathOf reads, and the
    // target one field size further on.
    const auto to = PSCFileWire::field(message.payload, PSCFileWire::fieldSize).value_or("");
    if (to.ends_with("/two.bin")) SharedFolderFixture::write(fixture.shared() / to.substr(1), Bytes{1, 2, 3});
    return true;
  });
  ASSERT_TRUE(link.client().uploadTree({root}, "/"));
  auto failed = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::exists);
  EXPECT_FALSE(fs::exists(fixture.shared() / "tree"));
  // The file before it stays staged under its name; the refused one keeps its stage name beside it.
  ASSERT_TRUE(failed->uncertainRemotePath.starts_with("/.velmora-tree-")) << failed->uncertainRemotePath;
  const fs::path staged = fixture.shared() / failed->uncertainRemotePath.substr(1);
  EXPECT_EQ(SharedFolderFixture::read(staged / "one.txt"), SharedFolderFixture::read(root / "one.txt"));
  // The three planted bytes are still there, so the refused rename didn't overwrite them.
  EXPECT_EQ(SharedFolderFixture::read(staged / "two.bin"), (Bytes{1, 2, 3}));
  // The status is incomplete and not failed, because the rename of the root was never attempted.
  EXPECT_EQ(link.client().treeFinalizationSnapshot()->status, PSCFileTreeFinalization::Status::incomplete);
  for (const auto& message : link.sent()) {
    if (message.type == Type::rename) {
      EXPECT_NE(pathOf(message), failed->uncertainRemotePath);
    }
  }
}

// "TREE" and "tree" differ only in case. The clash is found before the first folder request, so
// there is nothing to clean up on the host.
TEST_F(FileClientTreeTest, ARootTwinInTheDestinationIsRefusedBeforeAnyFolderIsMade) {
  fs::create_directories(fixture.shared() / "TREE");
  ASSERT_TRUE(link.client().uploadTree({sampleTree()}, "/"));
  auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure, E::exists);
  EXPECT_FALSE(hasType(link.sent(), Type::makeDirectory));
  EXPECT_FALSE(stagingLeftOnHost());
}

TEST_F(FileClientTreeTest, AnExtraEntryInAStagedFolderStopsTheCommit) {
  const fs::path root = sampleTree();
  // The empty sub-folder is listed only to verify it: put a stray file there first.
  link.filter([&](const Message& message) {
    if (message.type != Type::list) return true;
    const auto path = pathOf(message);
    // The stray file is written before the host reads the folder, so the listing that comes back
    // already contains it. The folder then differs from what was uploaded, and the client reports
    // an integrity failure instead of committing.
    if (path.ends_with("/sub")) SharedFolderFixture::write(fixture.shared() / path.substr(1) / "stray", Bytes{1});
    return true;
  });
  ASSERT_TRUE(link.client().uploadTree({root}, "/"));
  auto failed = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::integrity);
  EXPECT_FALSE(fs::exists(fixture.shared() / "tree"));
  // The staging folder stays, named for the user; it was never renamed and its record never submitted.
  ASSERT_TRUE(failed->uncertainRemotePath.starts_with("/.velmora-tree-")) << failed->uncertainRemotePath;
  for (const auto& message : link.sent()) {
    if (message.type == Type::rename) {
      EXPECT_NE(pathOf(message), failed->uncertainRemotePath);
    }
  }
  EXPECT_TRUE(fs::is_directory(fixture.shared() / failed->uncertainRemotePath.substr(1)));
  EXPECT_EQ(link.client().treeFinalizationSnapshot()->status, PSCFileTreeFinalization::Status::incomplete);
}

// The cancel comes after the commit was submitted, and the host still receives it. The client
// can't know whether the folder was renamed, so it names the final path, asks for a reconnect and
// leaves both folders for the user to check.
TEST_F(FileClientTreeTest, CancellingOnceTheCommitWasSentLeavesBothCandidatesForTheUser) {
  link.filter([&](const Message& message) {
    // The root's own rename: its staging folder straight below the destination.
    const auto from = pathOf(message);
    // Finding no second slash singles out the staging root: "/.velmora-tree-x" matches, whereas
    // "/.velmora-tree-x/one.txt" is a rename inside it and must not trigger the cancel.
    if (message.type == Type::rename && from.starts_with("/.velmora-tree-") && from.find('/', 1) == std::string::npos)
      link.client().cancel();
    return true;
  });
  ASSERT_TRUE(link.client().uploadTree({sampleTree()}, "/"));
  auto done = link.waitFor([](const State& state) { return state.cancelled; });
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->treeFinalization.has_value());
  EXPECT_EQ(done->treeFinalization->status, PSCFileTreeFinalization::Status::cancelled);
  EXPECT_EQ(done->uncertainRemotePath, "/tree");
  EXPECT_TRUE(done->reconnectRequired);
  EXPECT_TRUE(done->message.ends_with(
      " · 반영 결과 미확인. 취소 전에 최종 폴더로 반영됐을 수 있습니다. 두 후보를 직접 확인하세요."))
      << done->message;
}

// Here the cancel comes before any rename of the root, so the record is incomplete and not
// cancelled. The path to check is the staging folder, because the final folder can't exist yet.
TEST_F(FileClientTreeTest, CancellingWhileFoldersAreMadeLeavesTheStagingFolder) {
  link.filter([&](const Message& message) {
    if (message.type == Type::makeDirectory) link.client().cancel();
    return true;
  });
  ASSERT_TRUE(link.client().uploadTree({sampleTree()}, "/"));
  auto done = link.waitFor([](const State& state) { return state.cancelled; });
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->treeFinalization->status, PSCFileTreeFinalization::Status::incomplete);
  EXPECT_TRUE(done->uncertainRemotePath.starts_with("/.velmora-tree-"));
  EXPECT_TRUE(done->message.ends_with(" · 중지했습니다. 임시 폴더가 남아 있을 수 있으며 자동 삭제하지 않습니다."))
      << done->message;
  EXPECT_FALSE(fs::exists(fixture.shared() / "tree"));
}

// The third argument is called to obtain the lease. An error from it becomes the failure of the
// paste, here stale, whereas a lease that is lost during the transfer ends it as denied.
TEST_F(FileClientTreeTest, APasteRunsOnlyWhileItsTargetsLeaseHolds) {
  // A target that was used or expired: refused before the local walk, nothing sent.
  ASSERT_TRUE(link.client().enqueueTreeUpload({sampleTree()}, "/",
                                              [] { return std::unexpected(PSCDataError::stale); }));
  auto refused = link.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->failure, E::stale);
  EXPECT_TRUE(link.sent().empty());

  // A lease withdrawn while the paste runs (a newer query dropped the target) stops it.
  ASSERT_TRUE(link.grant(kSession + 1));
  // The lease is shared, so the test can invalidate the very object the client was given while the
  // upload is running.
  auto lease = std::make_shared<PSCFileClipboardLease>(kSession + 1);
  link.filter([&](const Message& message) {
    if (message.type == Type::chunk) lease->invalidate();
    return true;
  });
  // The tree was already written by sampleTree() in the first half, so its path is simply used
  // again.
  ASSERT_TRUE(link.client().enqueueTreeUpload({temp.path() / "tree"}, "/a", [lease] { return lease; }));
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.clipboardTransfer && state.busy; }));
  // The first half left a failure in session 7; the session check makes sure that this one comes
  // from the second paste.
  auto stopped = link.waitFor([](const State& state) { return state.failure && state.sessionID == kSession + 1; });
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->failure, E::denied);
  EXPECT_FALSE(stopped->clipboardTransfer && stopped->busy);
  EXPECT_FALSE(fs::exists(fixture.shared() / "a" / "tree"));
}

}  // namespace
}  // namespace velmora
