/*
 * Runs the file client through downloads of single files, whole trees and clipboard offers, then
 * checks its states, the messages it sent and what is left on disk. FileClientLink connects the
 * client to the host's file service; a filter that returns false keeps a message from the host
 * though sent() still lists it, and inject() feeds the client a reply written by the test. The
 * download calls return before the outcome is known, so even a refused request returns true and
 * its error is read from a later state. Tests with several cases grant the next session number
 * after each case, which gives the client a fresh start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/AppleDownloadedSelection.hpp"
#include "KeloMacCore/Files/PSCFileClient.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/FileClientLink.hpp"
#include "Support/Gate.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Type = PSCFileWire::Type;
using State = PSCFileClientState;
using Entry = PSCFileWire::Entry;
using Status = PSCFileTreeFinalization::Status;
using test::FileClientLink;
using test::SharedFolderFixture;

// The first session granted to the link. The clipboard fixture is made for the same number, and
// later cases count up from it.
constexpr std::uint32_t kSession = 7;

// Callers pass the host's file, not the local copy, so a match shows that the bytes that arrived
// are the bytes that were shared.
std::string shaOf(const fs::path& file) { return hexEncode(sha256(SharedFolderFixture::read(file))); }

// Every name below `folder`, relative, with the file contents: two trees are equal when their
// pictures are.
std::map<std::string, std::string> picture(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(item.path(), folder).string();
    if (item.is_directory()) {
      // The marker gives folders a value of their own, so an empty folder missing from one tree
      // still makes the pictures differ.
      out[name] = "<folder>";
    } else {
      const Bytes bytes = SharedFolderFixture::read(item.path());
      out[name] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Searches at any depth for names with the staging prefix. The folder has to exist, since the
// iterator throws otherwise.
std::vector<std::string> stagingNames(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(folder))
    if (item.path().filename().string().starts_with(".velmora-")) out.push_back(item.path().string());
  return out;
}

// Writes an empty folder field, the name padded with zero bytes, the size and the CRC, with zeros
// in the other two numbers. The name must fit into fieldSize, because the copy does not check.
Bytes startMessage(std::uint16_t job, std::string_view name, std::uint64_t size, std::uint32_t crc) {
  ByteWriter out(PSCFileWire::startPayloadSize);
  Bytes folder(PSCFileWire::fieldSize, 0), field(PSCFileWire::fieldSize, 0);
  std::copy(name.begin(), name.end(), field.begin());
  out.bytes(folder).bytes(field).u64(size).u64(0).u32(crc).u32(0);
  return *PSCFileWire::message(Type::start, job, out.buffer());
}

// Payload of 8 + 4 + 4 = 16 bytes. The flag decides which checksum counts: 0 means the one from
// the start message, 1 the one given here, and the tests expect 2 to be refused.
Bytes completion(std::uint16_t job, std::uint64_t size, std::uint32_t crc, std::uint32_t flag) {
  ByteWriter out(16);
  out.u64(size).u32(crc).u32(flag);
  return *PSCFileWire::message(Type::complete, job, out.buffer());
}

bool isPull(const PSCFileWire::Message& message) { return message.type == Type::pull; }

// A shared folder on the host side, a local destination folder on the viewer side, and the client
// linked to the real host file service over the shared folder.
class FileClientDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(destination());
    ASSERT_TRUE(link.grant(kSession));
  }

  fs::path shared() const { return fixture.shared(); }
  fs::path destination() const { return local.path() / "dl"; }

  // Reads the disk at the moment of the call, so a test can take the entry first and change the
  // file afterwards. Folders get size 0, as a file size has no meaning for them.
  Entry entryOf(const fs::path& item) const {
    return Entry{item.filename().string(), fs::is_directory(item) ? 0 : fs::file_size(item), fs::is_directory(item)};
  }

  // The end of the work of the current session: a failure, or a finished download.
  std::optional<State> waitDone() {
    // The session is captured once, so a failure left from an earlier session cannot match. A
    // single file ends with the first text, a tree with the second. The message of a cancelled
    // tree contains the second text as well, so tests that cancel wait for the cancelled flag
    // instead.
    return link.waitFor([session = link.session()](const State& state) {
      return state.sessionID == session &&
             (state.failure || (!state.busy && (state.message == "가져오기 완료" || state.message.contains("로컬 저장 확인"))));
    });
  }

  std::optional<State> waitFailure() {
    return link.waitFor(
        [session = link.session()](const State& state) { return state.sessionID == session && state.failure; });
  }

  // Waits until at least `count` sent messages hold.
  bool waitSentCount(const std::function<bool(const PSCFileWire::Message&)>& holds, std::size_t count) {
    return test::eventually(
        [&] {
          // Held in one variable because begin and end must come from the same list. The list
          // keeps growing across sessions, so callers raise the count they wait for with every
          // round.
          const auto sent = link.sent();
          return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), holds)) >= count;
        },
        std::chrono::seconds(20));
  }

  // The order matters: the link is built from the fixture's folder, and as the last member it is
  // destroyed first, while both folders still exist.
  SharedFolderFixture fixture;
  test::TempDirectory local;
  FileClientLink link{fixture.shared()};
};

// ---------------------------------------------------------------- single file

TEST_F(FileClientDownloadTest, AFileArrivesVerifiedUnderItsNameAndNothingElseRemains) {
  const Bytes data = SharedFolderFixture::pattern(200'000);
  SharedFolderFixture::write(shared() / "a" / "photo.bin", data);
  // The local name differs from the host's name, which shows that it comes from the destination
  // argument and not from the entry.
  ASSERT_TRUE(link.client().download(entryOf(shared() / "a" / "photo.bin"), "/a", destination() / "copy.bin",
                                     std::nullopt));
  auto done = waitDone();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->failure, std::nullopt);
  EXPECT_EQ(done->message, "가져오기 완료");
  EXPECT_EQ(done->sha256, shaOf(shared() / "a" / "photo.bin"));
  EXPECT_EQ(done->progress, data.size());
  EXPECT_EQ(SharedFolderFixture::read(destination() / "copy.bin"), data);
  EXPECT_TRUE(stagingNames(destination()).empty());
  EXPECT_TRUE(stagingNames(shared()).empty());
  // The first state after the request already showed the preparation.
  bool prepared = false;
  // The preparation state is soon replaced, so it is looked up in the recorded states instead of
  // being waited for.
  for (const auto& state : link.states()) prepared |= state.message == "가져오기 준비" && state.total == data.size();
  EXPECT_TRUE(prepared);
}

TEST_F(FileClientDownloadTest, FoldersAndFilesOverFourGiBAreRefusedWithoutSendingAnything) {
  // The folder has size 0 and fails for being a folder; the file is 4 GiB plus one byte (2^32 + 1)
  // and fails for its size.
  const Entry cases[] = {{"a", 0, true}, {"huge", 4294967297, false}};
  for (const auto& entry : cases) {
    ASSERT_TRUE(link.client().download(entry, "/", destination() / "x", std::nullopt));
    auto failed = waitFailure();
    ASSERT_TRUE(failed.has_value()) << entry.name;
    EXPECT_EQ(failed->failure, E::limit) << entry.name;
    EXPECT_FALSE(failed->reconnectRequired);
    EXPECT_TRUE(link.sent().empty());
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
  // Exactly 4 GiB is asked for.
  link.filter([](const PSCFileWire::Message&) { return false; });
  // 2^32 bytes is the largest size let through. No such file exists in the shared folder, so the
  // pull is held back and the test checks just that it was sent.
  ASSERT_TRUE(link.client().download({"huge", 4294967296, false}, "/", destination() / "x", std::nullopt));
  auto pull = link.waitSent(isPull);
  ASSERT_TRUE(pull.has_value());
  EXPECT_EQ(PSCFileWire::readPaths(*pull)->first, "/huge");
}

TEST_F(FileClientDownloadTest, ATakenDestinationNameIsExistsAndStaysUntouched) {
  SharedFolderFixture::write(shared() / "f.txt", asBytes("remote"));
  SharedFolderFixture::write(destination() / "f.txt", asBytes("mine"));
  ASSERT_TRUE(link.client().download(entryOf(shared() / "f.txt"), "/", destination() / "f.txt", std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::exists);
  EXPECT_EQ(failed->message, "파일 작업 실패: exists · 이 컴퓨터 폴더에 이미 ‘f.txt’이(가) 있어 아무것도 바꾸지 않았습니다.");
  EXPECT_EQ(SharedFolderFixture::read(destination() / "f.txt"), toBytes("mine"));
  // The clash is found on the local side, before the host is asked for anything.
  EXPECT_TRUE(link.sent().empty());
}

TEST_F(FileClientDownloadTest, HostSideChangesBetweenListingAndPullFailTheDownload) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    E error;
  } const cases[] = {
      {"grew", [](const fs::path& file) { SharedFolderFixture::write(file, asBytes("remote data, longer")); },
       E::integrity},
      {"removed", [](const fs::path& file) { fs::remove(file); }, E::io},
  };
  for (const auto& c : cases) {
    SharedFolderFixture::write(shared() / "f.txt", asBytes("remote data"));
    // Taken before the change, so the client still expects 11 bytes. The grown file has 19, and
    // that mismatch is integrity; a removed file cannot be opened by the host and comes back as
    // io.
    const Entry listed = entryOf(shared() / "f.txt");
    c.change(shared() / "f.txt");
    ASSERT_TRUE(link.client().download(listed, "/", destination() / "f.txt", std::nullopt));
    auto failed = waitFailure();
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_EQ(failed->failure, c.error) << c.what;
    EXPECT_TRUE(failed->localCleanupSucceeded) << c.what;
    EXPECT_TRUE(fs::is_empty(destination())) << c.what;
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
}

// The host's side of one download played by the test: the pull is held back and the replies are
// injected.
class ScriptedDownloadTest : public FileClientDownloadTest {
 protected:
  // Starts a download and returns once its pull is out, because a reply injected earlier would
  // reach a client not yet waiting for one. The default size 4 fits the text "data". An ASSERT in
  // here leaves this helper, not the calling test.
  void begin(std::string name = "f.txt", std::uint64_t size = 4) {
    link.filter([](const PSCFileWire::Message&) { return false; });
    ASSERT_TRUE(link.client().download({name, size, false}, "/", destination() / "out", std::nullopt));
    ASSERT_TRUE(waitSentCount(isPull, ++pulls));
  }
  // Pulls sent so far over all rounds of one test; begin() raises it so that the pull of an
  // earlier round does not satisfy the wait.
  std::size_t pulls = 0;
  // Job 9 is the number that the injected start messages announce, and the client takes it from
  // there.
  void chunk(std::uint64_t offset, std::string_view data) {
    link.inject(*PSCFileWire::chunk(9, offset, asBytes(data)));
  }
};

TEST_F(ScriptedDownloadTest, TheStartMustNameTheListedFileByteForByte) {
  // Both spellings look the same on screen but differ in bytes: "e" followed by the combining
  // accent CC 81 makes six bytes in total, the single character C3 A9 makes five. A comparison
  // that normalizes names would wrongly accept the start.
  const std::string decomposed = "caf" + std::string("e\xCC\x81");
  const std::string composed = "caf\xC3\xA9";
  struct Case {
    const char* what;
    std::string listed;
    Bytes start;
  } const cases[] = {
      {"case", "f.txt", startMessage(9, "F.txt", 4, 0)},
      {"normalization", decomposed, startMessage(9, composed, 4, 0)},
      {"size", "f.txt", startMessage(9, "f.txt", 5, 0)},
      {"short", "f.txt", *PSCFileWire::message(Type::start, 9, Bytes(1063, 0))},
  };
  // The start is refused before any chunk arrives, and the destination must then hold neither a
  // file nor a staged leftover.
  for (const auto& c : cases) {
    begin(c.listed);
    link.inject(c.start);
    auto failed = waitFailure();
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_EQ(failed->failure, E::integrity) << c.what;
    EXPECT_TRUE(fs::is_empty(destination())) << c.what;
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
}

TEST_F(ScriptedDownloadTest, CompletionChecksumRules) {
  const std::uint32_t crc = PSCCRC32::of(asBytes("data"));
  // With flag 0 the start's CRC has to match the data, and crc ^ 1 differs from it in one bit.
  // With flag 1 the completion's value wins, even over a start that announced 0, and a CRC of 0 is
  // then a real value and not "none". A payload of 15 bytes instead of 16 is malformed, whatever
  // its content.
  struct Case {
    const char* what;
    std::uint32_t announced;  // in the start message
    Bytes completion;
    std::optional<E> error;
  } const cases[] = {
      {"none sent: the start's CRC", crc, completion(9, 4, 0, 0), std::nullopt},
      {"none sent, start wrong", crc ^ 1, completion(9, 4, 0, 0), E::integrity},
      {"flag 1 with CRC 0 means 0", crc, completion(9, 4, 0, 1), E::integrity},
      {"flag 1 with the CRC", 0, completion(9, 4, crc, 1), std::nullopt},
      {"unknown flag", crc, completion(9, 4, crc, 2), E::integrity},
      {"short size", crc, completion(9, 3, crc, 1), E::integrity},
      {"15 bytes", crc, *PSCFileWire::message(Type::complete, 9, Bytes(15, 0)), E::malformed},
  };
  for (const auto& c : cases) {
    begin("f.txt", 4);
    link.inject(startMessage(9, "f.txt", 4, c.announced));
    // The client accepts once per round, so the number of accepted messages to wait for equals the
    // number of pulls.
    ASSERT_TRUE(waitSentCount([](const auto& m) { return m.type == Type::accepted; }, pulls)) << c.what;
    chunk(0, "data");
    link.inject(c.completion);
    auto done = waitDone();
    ASSERT_TRUE(done.has_value()) << c.what;
    EXPECT_EQ(done->failure, c.error) << c.what;
    // The final name may appear only when size and checksum agreed; a failed round leaves neither
    // it nor a staged file.
    EXPECT_EQ(fs::exists(destination() / "out"), !c.error) << c.what;
    EXPECT_EQ(stagingNames(destination()).size(), 0u) << c.what;
    if (!c.error) {
      EXPECT_EQ(done->sha256, hexEncode(sha256(asBytes("data")))) << c.what;
    }
    // Clears the name for the next round, which would otherwise fail with exists. Removing a
    // missing file is no error, so failed rounds may pass here too.
    fs::remove(destination() / "out");
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
}

TEST_F(ScriptedDownloadTest, ChunksOutOfOrderOrBeyondTheSizeAreIntegrity) {
  // A chunk must begin where the previous one ended. After "da" the next offset has to be 2, so a
  // second 0 is refused; the first has to be 0, so 1 is a gap; and "data!" is five bytes for a
  // file of four.
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> chunks;
    E error;
  } const cases[] = {
      {"same offset twice", {{0, "da"}, {0, "ta"}}, E::integrity},
      {"gap", {{1, "ata"}}, E::integrity},
      {"beyond the size", {{0, "data!"}}, E::integrity},
  };
  // Grows by one per round like pulls, since sent() still holds the cancel messages of earlier
  // rounds.
  std::size_t cancels = 0;
  for (const auto& c : cases) {
    begin("f.txt", 4);
    link.inject(startMessage(9, "f.txt", 4, 0));
    for (const auto& [offset, data] : c.chunks) chunk(offset, data);
    auto failed = waitFailure();
    ASSERT_TRUE(failed.has_value()) << c.what;
    EXPECT_EQ(failed->failure, c.error) << c.what;
    EXPECT_FALSE(failed->reconnectRequired) << c.what;
    EXPECT_TRUE(fs::is_empty(destination())) << c.what;
    // The host was told to end the job.
    EXPECT_TRUE(waitSentCount([](const auto& m) { return m.type == Type::cancel && m.job == 9; }, ++cancels))
        << c.what;
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
  // A chunk before the start is out of phase: its job id is not the job's yet, so it is ignored.
  begin("f.txt", 4);
  // An ignored message leaves no trace to wait for, so the test watches for a while that no
  // failure turns up.
  chunk(0, "data");
  EXPECT_FALSE(test::happens([&] { return link.last().failure.has_value(); }));
}

TEST_F(ScriptedDownloadTest, CancellingBeforeTheHostAnsweredBlocksWhileDuringChunksItDoesNot) {
  // Before the start message the client has no job number that a cancel could name, and the
  // session needs a reconnect. Once job 9 is known the cancel goes to the host and the session
  // stays usable.
  begin();
  link.client().cancel();
  auto cancelled = link.waitFor([](const State& state) { return state.cancelled; });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->reconnectRequired);
  EXPECT_EQ(cancelled->message, "취소됨");
  EXPECT_TRUE(fs::is_empty(destination()));

  ASSERT_TRUE(link.grant(kSession + 1));
  begin();
  link.inject(startMessage(9, "f.txt", 4, 0));
  chunk(0, "da");
  // Waiting for two bytes of progress makes sure that the cancel falls between chunks and not
  // before the first.
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.progress == 2; }));
  link.client().cancel();
  // The session check is needed because the state cancelled in the first half would match
  // otherwise.
  cancelled = link.waitFor([](const State& state) { return state.cancelled && state.sessionID == kSession + 1; });
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_FALSE(cancelled->reconnectRequired);
  EXPECT_TRUE(cancelled->localCleanupSucceeded);
  EXPECT_TRUE(link.waitSent([](const auto& m) { return m.type == Type::cancel && m.job == 9; }));
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(FileClientDownloadTest, APullWaitsThirtySecondsPlusItsSizeAtThirtyTwoMiBPerSecond) {
  test::ManualUptime clock;
  // A second link over the same shared folder, run by a clock the test moves by hand, so that no
  // real half minute has to pass.
  FileClientLink slow(shared(), clock.timing());
  ASSERT_TRUE(slow.grant(kSession));
  slow.filter([](const PSCFileWire::Message&) { return false; });
  // 64 MiB: two more seconds.
  ASSERT_TRUE(slow.client().download({"big", 64 << 20, false}, "/", destination() / "big", std::nullopt));
  ASSERT_TRUE(slow.waitSent(isPull));
  // 64 MiB at 32 MiB per second gives 2 s, plus the fixed 30 s makes 32 s, written in nanoseconds.
  // Reaching the deadline is still in time; the single nanosecond added below passes it.
  clock.advance(32'000'000'000);  // exactly 32 s: not yet
  ASSERT_TRUE(clock.ticked());
  EXPECT_EQ(slow.last().failure, std::nullopt);
  clock.advance(1);
  auto stale = slow.waitFor([](const State& state) { return state.failure.has_value(); });
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->failure, E::stale);
  EXPECT_TRUE(stale->reconnectRequired);
  EXPECT_TRUE(fs::is_empty(destination()));
}

// ---------------------------------------------------------------- trees

// In the shared folder: "docs" (two files and a sub-folder with one more), "top.txt" and
// "empty" (a folder with nothing in it).
class TreeDownloadTest : public FileClientDownloadTest {
 protected:
  void SetUp() override {
    // Runs first because it creates the destination and grants the session that the tree tests
    // rely on.
    FileClientDownloadTest::SetUp();
    fs::create_directories(shared() / "docs" / "sub");
    SharedFolderFixture::write(shared() / "docs" / "one.txt", SharedFolderFixture::pattern(70'000, 1));
    SharedFolderFixture::write(shared() / "docs" / "Two.txt", asBytes("two"));
    SharedFolderFixture::write(shared() / "docs" / "sub" / "three.txt", asBytes("three"));
    SharedFolderFixture::write(shared() / "top.txt", asBytes("top"));
    fs::create_directory(shared() / "empty");
  }

  // Keeps the order of the names, which is also the order in which the roots are fetched.
  std::vector<Entry> roots(std::initializer_list<const char*> names) const {
    std::vector<Entry> out;
    for (const char* name : names) out.push_back(entryOf(shared() / name));
    return out;
  }
};

TEST_F(TreeDownloadTest, FoldersAndFilesArriveWholeWithReceiptsAndNoStagingLeft) {
  ASSERT_TRUE(link.client().downloadTree(roots({"docs", "top.txt", "empty"}), "/", destination(), std::nullopt));
  auto done = waitDone();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->failure, std::nullopt) << done->message;
  // Files are one.txt, Two.txt, three.txt and top.txt; folders are docs, docs/sub and empty.
  EXPECT_EQ(done->message, "파일 4/4개·폴더 3/3개 로컬 저장 확인");
  EXPECT_EQ(done->path, "/");
  EXPECT_FALSE(done->cancelled);
  EXPECT_TRUE(done->isDownloadBatch);
  EXPECT_EQ(done->batchBytes, 70'000u + 3 + 5 + 3);
  EXPECT_EQ(done->batchCompletedBytes, done->batchBytes);
  // Lists folder roots alone: top.txt was saved too but is not named here.
  EXPECT_EQ(done->treeCommittedRoots, (std::vector<std::string>{"docs", "empty"}));
  EXPECT_EQ(done->treeFinalization->status, Status::confirmed);
  // Collected in a map, so the comparison does not depend on the order of the receipts. Names are
  // relative to the listed host folder and include the root.
  std::map<std::string, std::string> receipts;
  for (const auto& receipt : done->batchReceipts) receipts[receipt.name] = receipt.sha256;
  EXPECT_EQ(receipts, (std::map<std::string, std::string>{
                          {"docs/one.txt", shaOf(shared() / "docs" / "one.txt")},
                          {"docs/Two.txt", shaOf(shared() / "docs" / "Two.txt")},
                          {"docs/sub/three.txt", shaOf(shared() / "docs" / "sub" / "three.txt")},
                          {"top.txt", shaOf(shared() / "top.txt")},
                      }));
  for (const char* root : {"docs", "empty"}) EXPECT_EQ(picture(destination() / root), picture(shared() / root));
  EXPECT_EQ(SharedFolderFixture::read(destination() / "top.txt"), toBytes("top"));
  EXPECT_TRUE(stagingNames(destination()).empty());
  EXPECT_TRUE(stagingNames(shared()).empty());

  // Listed whole before any byte moved, and every folder listed once more before its commit.
  std::vector<std::string> order;
  for (const auto& message : link.sent()) {
    if (message.type == Type::list) order.push_back("list " + *PSCFileWire::field(message.payload, 0));
    if (message.type == Type::pull) order.push_back("pull " + PSCFileWire::readPaths(message)->first);
  }
  // Three listings by level, so /empty comes before /docs/sub, then the roots in turn. The files
  // of docs are followed by a new listing of both its folders, before top.txt is pulled. The file
  // root needs no listing, while the empty folder is listed again though it had nothing to pull.
  // Note that one.txt precedes Two.txt, which plain byte order would reverse.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "list /docs", "list /empty", "list /docs/sub", "pull /docs/one.txt", "pull /docs/Two.txt",
                       "pull /docs/sub/three.txt", "list /docs", "list /docs/sub", "pull /top.txt", "list /empty"}));
}

TEST_F(TreeDownloadTest, RootsWhoseNamesAreTakenLocallyFailBeforeAnythingIsAsked) {
  // The dangling link matters because a check that follows links would report the name as free.
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"folder", [](const fs::path& taken) { fs::create_directory(taken); }},
      {"dangling link", [](const fs::path& taken) { fs::create_symlink(taken.parent_path() / "nowhere", taken); }},
  };
  for (const auto& [what, take] : cases) {
    take(destination() / "docs");
    // The free name stands first and the taken one second, so the test fails if the first root is
    // fetched before the whole selection has been checked.
    ASSERT_TRUE(link.client().downloadTree(roots({"top.txt", "docs"}), "/", destination(), std::nullopt));
    auto failed = waitFailure();
    ASSERT_TRUE(failed.has_value()) << what;
    EXPECT_EQ(failed->failure, E::exists) << what;
    EXPECT_TRUE(link.sent().empty()) << what;
    EXPECT_EQ(failed->message, "파일 작업 실패: exists · 이 컴퓨터 폴더에 이미 ‘docs’이(가) 있어 아무것도 바꾸지 않았습니다.")
        << what;
    EXPECT_FALSE(fs::exists(destination() / "top.txt")) << what;
    // Removes the link itself, not its target, so it serves both cases.
    fs::remove(destination() / "docs");
    ASSERT_TRUE(link.grant(link.session() + 1));
  }
}

TEST_F(TreeDownloadTest, ARootNameThatAppearsAfterTheFirstRootCommittedFailsOnlyTheSecond) {
  fs::create_directory(shared() / "more");
  SharedFolderFixture::write(shared() / "more" / "m.txt", asBytes("m"));
  // Shared with the filter by value: the link belongs to the fixture and outlives the local
  // variables of this test, and so does the filter stored in it.
  auto listings = std::make_shared<std::atomic<int>>(0);
  const fs::path intruder = destination() / "more";
  // The name is still free when the download begins and is taken while docs is being rechecked.
  // The early check therefore passes, and the clash shows when the turn comes to "more".
  link.filter([listings, intruder](const PSCFileWire::Message& message) {
    // The second listing of /docs/sub is the last check of the first root.
    if (message.type == Type::list && PSCFileWire::field(message.payload, 0) == "/docs/sub" && ++*listings == 2)
      fs::create_directory(intruder);
    return true;
  });
  ASSERT_TRUE(link.client().downloadTree(roots({"docs", "more"}), "/", destination(), std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::exists);
  // Three of four: the files of docs are complete, m.txt is not.
  EXPECT_EQ(failed->message,
            "파일 작업 실패: exists · 이 컴퓨터 폴더에 이미 ‘more’이(가) 있어 아무것도 바꾸지 않았습니다. · 3/4개 완료 파일은 "
            "보존합니다.");
  EXPECT_EQ(picture(destination() / "docs"), picture(shared() / "docs"));
  // The folder that got in the way stays empty; nothing is merged into it.
  EXPECT_TRUE(fs::is_empty(intruder));
  EXPECT_TRUE(stagingNames(destination()).empty());
}

TEST_F(TreeDownloadTest, CancellingDuringTheSecondFileKeepsTheStagingFolderWithTheFirst) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  // Lets everything through except the second pull, so one file arrives and the next is never
  // answered. The count rises for pulls alone, because && stops at other messages.
  link.filter([pulls](const PSCFileWire::Message& message) { return !(isPull(message) && ++*pulls == 2); });
  ASSERT_TRUE(link.client().downloadTree(roots({"docs"}), "/", destination(), std::nullopt));
  ASSERT_TRUE(link.waitFor([](const State& state) { return state.treeStagedVerifiedFiles == 1; }));
  // The cancel has to come after this pull to hit the transfer of the second file.
  ASSERT_TRUE(waitSentCount(isPull, 2));
  link.client().cancel();
  auto cancelled = link.waitFor([](const State& state) { return state.cancelled; });
  ASSERT_TRUE(cancelled.has_value());
  // The message says 0 of 3 because it counts what reached its final place. The one verified file
  // still lies in the staging folder and appears in verifiedFiles below.
  EXPECT_EQ(cancelled->message,
            "파일 0/3개·폴더 0/2개 로컬 저장 확인 · 중지했습니다. 완료 파일과 미완료 임시 항목은 자동 삭제하지 않습니다.");
  EXPECT_TRUE(cancelled->reconnectRequired);
  ASSERT_TRUE(cancelled->treeFinalization.has_value());
  EXPECT_EQ(cancelled->treeFinalization->status, Status::incomplete);
  EXPECT_EQ(cancelled->treeFinalization->verifiedFiles, 1);
  EXPECT_EQ(cancelled->treeFinalization->location, PSCFileTreeFinalization::Location::local);
  const fs::path stage = cancelled->localStagingRoot;
  // The staging folder is a sibling of the final folder. Paths are compared in canonical form,
  // since the temporary directory may itself be reached through a link.
  EXPECT_EQ(stage.parent_path(), fs::canonical(destination()));
  EXPECT_EQ(cancelled->treeFinalization->stagePath, stage.string());
  EXPECT_EQ(cancelled->treeFinalization->finalPath, (fs::canonical(destination()) / "docs").string());
  EXPECT_EQ(SharedFolderFixture::read(stage / "one.txt"), SharedFolderFixture::read(shared() / "docs" / "one.txt"));
  EXPECT_FALSE(fs::exists(stage / "Two.txt"));
  EXPECT_FALSE(fs::exists(destination() / "docs"));
  EXPECT_EQ(link.client().treeFinalizationSnapshot()->id, cancelled->treeFinalization->id);
}

// A file root stages its file beside the final name; when the transfer ends before its commit
// the writer removes that file, and no note sends the user looking for it.
TEST_F(TreeDownloadTest, AFileRootEndedBeforeItsCommitLeavesNoNoteOfItsRemovedStagedFile) {
  // The second ending injects a start for another file name, which the client refuses as
  // integrity.
  const std::pair<const char*, std::function<void()>> endings[] = {
      {"cancelled", [this] { link.client().cancel(); }},
      {"failed", [this] { link.inject(startMessage(9, "other.txt", 3, 0)); }},
  };
  std::size_t pulls = 0;
  link.filter([](const PSCFileWire::Message& message) { return !isPull(message); });
  for (const auto& [what, end] : endings) {
    ASSERT_TRUE(link.client().downloadTree(roots({"top.txt"}), "/", destination(), std::nullopt)) << what;
    ASSERT_TRUE(waitSentCount(isPull, ++pulls)) << what;
    // The staged file exists as soon as the pull is out, before the host has answered. Without
    // this check the test could pass with nothing to clean up.
    ASSERT_EQ(stagingNames(destination()).size(), 1u) << what;
    const auto session = link.session();
    end();
    // Also waits until the client is no longer busy, so that the staged file is looked for after
    // the work has ended.
    auto ended = link.waitFor(
        [session](const State& state) { return state.sessionID == session && !state.busy && (state.cancelled || state.failure); });
    ASSERT_TRUE(ended.has_value()) << what;
    EXPECT_TRUE(stagingNames(destination()).empty()) << what;
    EXPECT_EQ(ended->treeFinalization, std::nullopt) << what;
    EXPECT_EQ(ended->localStagingRoot, "") << what;
    EXPECT_FALSE(ended->message.contains("임시 폴더를 보존")) << what << ": " << ended->message;
    ASSERT_TRUE(link.grant(session + 1));
  }
  // The session ends while the file arrives: its record goes nowhere either.
  ASSERT_TRUE(link.client().downloadTree(roots({"top.txt"}), "/", destination(), std::nullopt));
  ASSERT_TRUE(waitSentCount(isPull, ++pulls));
  // Called while the pull is still unanswered, with the file staged but not committed.
  EXPECT_EQ(link.client().stopAndTreeFinalization(), std::nullopt);
}

TEST_F(TreeDownloadTest, AFolderThatChangedBeforeItsRecheckIsNeverCommitted) {
  const fs::path late = shared() / "docs" / "sub" / "late.txt";
  // The first pull comes after the tree was listed, so the new file is not in the plan but does
  // show in the recheck. The exists() test makes later pulls leave it alone.
  link.filter([late](const PSCFileWire::Message& message) {
    if (isPull(message) && !fs::exists(late)) SharedFolderFixture::write(late, asBytes("late"));
    return true;
  });
  ASSERT_TRUE(link.client().downloadTree(roots({"docs"}), "/", destination(), std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::integrity);
  EXPECT_FALSE(fs::exists(destination() / "docs"));
  ASSERT_TRUE(failed->treeFinalization.has_value());
  EXPECT_EQ(failed->treeFinalization->status, Status::incomplete);
  // The three planned files arrived intact; the extra name alone prevents the commit.
  EXPECT_EQ(failed->treeFinalization->verifiedFiles, 3);
  EXPECT_EQ(failed->localStagingRoot, failed->treeFinalization->stagePath);
  EXPECT_TRUE(failed->message.ends_with(" · 로컬 임시 폴더를 보존했습니다. 자동 삭제하지 않습니다."));
  EXPECT_EQ(picture(failed->localStagingRoot).size(), 4u);  // three files and the sub-folder
}

TEST_F(TreeDownloadTest, PlanLimitsAreCheckedBeforeAnythingIsCreatedLocally) {
  std::vector<Entry> many;
  // None of these 33 files exists on the host. An answer of limit with nothing sent shows that the
  // number of roots was judged before any of them was looked up.
  for (int i = 0; i < 33; ++i) many.push_back({"f" + std::to_string(i), 1, false});
  ASSERT_TRUE(link.client().downloadTree(many, "/", destination(), std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::limit);
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(fs::is_empty(destination()));
}

// ---------------------------------------------------------------- file clipboard

class ClipboardDownloadTest : public TreeDownloadTest {
 protected:
  void SetUp() override {
    TreeDownloadTest::SetUp();
    // The callback holds its own reference to the store and not to the fixture, and writes under
    // the lock that offer() takes for reading.
    clipboard = *PSCFileClipboard::make(kSession, UUID(), [latest = latest](const PSCFileClipboardState& state) {
      std::lock_guard lock(latest->mutex);
      latest->offer = state.offer;
    });
    clipboard->setReady(kSession);
    clipboard->setPermission(PSCFileClipboard::clipboardBit | PSCFileClipboard::filesBit);
  }

  // The peer copied "docs" and "top.txt".
  std::shared_ptr<PSCFileClipboardOffer> offer(std::uint64_t id) {
    auto docs = PSCClipboardFileWire::Item::make("/docs", true, 70'011);
    auto top = PSCClipboardFileWire::Item::make("/top.txt", false, 3);
    auto intent = PSCClipboardFileWire::Intent::make(id, {*docs, *top});
    // The offer is read right after this call without waiting, so the helper relies on the state
    // callback having run by then. Callers check the result for null.
    clipboard->receiveIntent(*PSCClipboardFileWire::encodeIntent(*intent));
    std::lock_guard lock(latest->mutex);
    return latest->offer;
  }

  struct Latest {
    std::mutex mutex;
    std::shared_ptr<PSCFileClipboardOffer> offer;
  };
  std::shared_ptr<Latest> latest = std::make_shared<Latest>();
  std::shared_ptr<PSCFileClipboard> clipboard;
};

TEST_F(ClipboardDownloadTest, ASuccessfulDownloadOffersItsRootsForTheClipboardUntilTheNextTransfer) {
  auto copied = offer(3);
  ASSERT_TRUE(copied);
  ASSERT_TRUE(link.client().downloadClipboard(copied, clipboard, destination(), std::nullopt));
  auto done = waitDone();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->failure, std::nullopt) << done->message;
  EXPECT_TRUE(done->clipboardTransfer);
  // Unlike a tree download from a listed folder, which reports that folder, a clipboard transfer
  // reports an empty path.
  EXPECT_EQ(done->path, "");
  ASSERT_TRUE(done->downloadedSelection);
  EXPECT_EQ(done->downloadedSelection->names(), (std::vector<std::string>{"docs", "top.txt"}));
  EXPECT_EQ(done->downloadedSelection->sessionID(), kSession);
  auto items = done->downloadedSelection->verifiedURLs();
  ASSERT_TRUE(items.has_value());
  // The selection gives canonical paths in the order of the offer, so docs comes first.
  EXPECT_EQ(items->front().path, fs::canonical(destination()) / "docs");
  EXPECT_TRUE(items->front().directory);
  EXPECT_EQ(picture(destination() / "docs"), picture(shared() / "docs"));
  EXPECT_FALSE(copied->available());  // consumed

  SharedFolderFixture::write(shared() / "next.txt", asBytes("n"));
  ASSERT_TRUE(link.client().download(entryOf(shared() / "next.txt"), "/", destination() / "next.txt", std::nullopt));
  // waitDone() would not do here: the finished state of the clipboard transfer belongs to the same
  // session and would match it at once.
  auto next = link.waitFor([](const State& state) { return state.message == "가져오기 완료"; });
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->downloadedSelection, nullptr);
}

TEST_F(ClipboardDownloadTest, AConsumedOfferOrAnEndedClipboardStartsNothing) {
  auto copied = offer(4);
  ASSERT_TRUE(copied);
  // An offer can be used once. Authorizing it here uses it up, so the download that follows fails
  // without asking the host.
  ASSERT_TRUE(clipboard->authorize(copied).has_value());  // used elsewhere first
  ASSERT_TRUE(link.client().downloadClipboard(copied, clipboard, destination(), std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->failure, std::nullopt);
  EXPECT_TRUE(link.sent().empty());

  ASSERT_TRUE(link.grant(kSession + 1));
  auto ended = offer(5);
  ASSERT_TRUE(ended);
  // The offer is already in hand when the clipboard stops, so holding the object is not enough to
  // start a transfer.
  clipboard->stop();
  ASSERT_TRUE(link.client().downloadClipboard(ended, clipboard, destination(), std::nullopt));
  failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(fs::is_empty(destination()));
}

TEST_F(ClipboardDownloadTest, AnOfferWithdrawnDuringTheDownloadEndsItWithDenied) {
  auto copied = offer(6);
  ASSERT_TRUE(copied);
  link.filter([clipboard = clipboard](const PSCFileWire::Message& message) {
    // Withdraws the offer at the first pull, when the download has been authorized and the tree
    // listed. Permission therefore has to be checked during the transfer too, not just at its
    // start.
    if (isPull(message)) clipboard->clearRemoteOffer();
    return true;
  });
  ASSERT_TRUE(link.client().downloadClipboard(copied, clipboard, destination(), std::nullopt));
  auto failed = waitFailure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->failure, E::denied);
  EXPECT_EQ(failed->downloadedSelection, nullptr);
  EXPECT_FALSE(fs::exists(destination() / "docs"));
}

}  // namespace
}  // namespace velmora
