/*
 * Runs the shared folder's operations against real files in a temporary layout and checks both the
 * answers and what is left on disk. A root is opened with a write flag and a grant callback, then
 * lists, removes, renames, makes folders, sends through a stream or receives through a staged
 * upload. Uploads append chunks at their offsets and become visible under the final name only on
 * commit. Refusals are compared as exact error values, since callers can tell a bad path from a
 * lost grant, a limit or a folder that has changed.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Files/PSCSharedFileRoot.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/ScopedUmask.hpp"
#include "Support/SharedFolderFixture.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Kind = PSCSharedFileRoot::Kind;
using testing::errorOf;
using test::SharedFolderFixture;

// Gives each test its own folder layout and a grant that can be withdrawn while a root is open.
class SharedFileRootTest : public ::testing::Test {
 protected:
  // The callback reads granted on each call, so setting it to false affects a root that is already
  // open.
  std::shared_ptr<PSCSharedFileRoot> open(bool writable = true) {
    auto root = PSCSharedFileRoot::open(fixture.shared(), writable, [this] { return granted.load(); });
    EXPECT_TRUE(root.has_value());
    return root ? *root : nullptr;
  }

  // Runs a whole upload and returns the error of the first step that fails, or nothing on success.
  // Data goes in pieces of at most 32768 bytes: 32769 bytes become one full piece at offset 0 and
  // one byte at offset 32768. Empty data skips the loop and is committed with size 0.
  static std::optional<E> upload(PSCSharedFileRoot& root, const std::string& path, ByteView bytes) {
    auto receive = root.receive(path, [] { return true; });
    if (!receive) return receive.error();
    for (std::size_t at = 0; at < bytes.size(); at += 32768) {
      auto piece = bytes.subspan(at, std::min<std::size_t>(32768, bytes.size() - at));
      if (auto r = (*receive)->append(piece, at); !r) return r.error();
    }
    auto committed = (*receive)->commit(bytes.size(), PSCCRC32::of(bytes));
    if (!committed) return committed.error();
    // A successful commit answers with the hex SHA-256 of the content received.
    EXPECT_EQ(*committed, hexEncode(sha256(bytes)));
    return std::nullopt;
  }

  SharedFolderFixture fixture;
  std::atomic<bool> granted{true};
};

// Builds a path of count components, so names(2) is "/n/n"; used to test the depth limit.
std::string names(std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += "/n";
  return path;
}

// Every way out of the shared folder, through every operation that takes a path. Nothing outside
// the shared folder may change, whatever the answer.
TEST_F(SharedFileRootTest, PathsThatLeaveTheSharedFolderAreRefusedByEveryOperation) {
  auto root = open();
  // Taken before the first attempt and compared after the last, so a change made outside by any of
  // the operations below is noticed.
  const auto before = fixture.outsideState();
  const std::string longName(300, 'x');
  // One hostile path and the answers expected for it. An unset upload means that receiving fails
  // with the same error as making a folder.
  struct Row {
    std::string path;
    E error;       // list, pull, delete, rename source, rename target, make folder
    E makeFolder;  // where creating the name differs
    std::optional<E> upload = std::nullopt;  // where receiving it differs again
  };
  const std::vector<Row> rows{
      {"/../O", E::invalidName, E::invalidName},
      {"/a/../../O", E::invalidName, E::invalidName},
      {"\\..\\O", E::invalidName, E::invalidName},
      {"\\\\..\\\\O", E::invalidPath, E::invalidPath},
      {"//O", E::invalidPath, E::invalidPath},
      {"O", E::invalidPath, E::invalidPath},
      {"/./x", E::invalidName, E::invalidName},
      {"/a//b", E::invalidName, E::invalidName},
      {"/..", E::invalidName, E::invalidName},
      {"/a\tb", E::invalidPath, E::invalidPath},
      {std::string("/a\0b", 4), E::invalidPath, E::invalidPath},
      {names(33), E::limit, E::limit},
      {"/" + std::string(519, 'y'), E::limit, E::limit},
      // The final name's status cannot be read: the upload treats it as taken.
      {"/" + longName, E::io, E::io, E::exists},
      {"/link/O", E::invalidPath, E::invalidPath},
      {"/hard/O", E::invalidPath, E::invalidPath},
  };
  for (const auto& row : rows) {
    // Long paths are traced by their length, to keep failure output readable.
    SCOPED_TRACE(row.path.size() > 40 ? std::to_string(row.path.size()) + " bytes" : row.path);
    EXPECT_EQ(errorOf(root->list(row.path)), row.error);
    EXPECT_EQ(errorOf(root->openStream(row.path, [] { return true; })), row.error);
    // Remove reports its failure with both a cause and the number of entries already removed,
    // which must be 0 for a path that is refused outright.
    auto removed = root->remove(row.path);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().cause, row.error);
    EXPECT_EQ(removed.error().removed, 0u);
    // The path is tried as the source here and as the target next; the other side is harmless, so
    // the error can only come from the path under test.
    EXPECT_EQ(errorOf(root->rename(row.path, "/z")), row.error);
    EXPECT_EQ(errorOf(root->rename("/a", row.path)), row.error);
    EXPECT_EQ(errorOf(root->makeDirectory(row.path)), row.makeFolder);
    EXPECT_EQ(upload(*root, row.path, asBytes("x")), row.upload.value_or(row.makeFolder));
  }
  // A link or a second hard link to something outside is never entered, sent, renamed or replaced.
  EXPECT_EQ(errorOf(root->list("/link")), E::invalidPath);
  EXPECT_EQ(errorOf(root->list("/hard")), E::invalidPath);
  EXPECT_EQ(errorOf(root->openStream("/hard", [] { return true; })), E::invalidPath);
  EXPECT_EQ(errorOf(root->openStream("/link", [] { return true; })), E::invalidPath);
  EXPECT_EQ(errorOf(root->rename("/hard", "/z")), E::invalidPath);
  EXPECT_EQ(errorOf(root->rename("/link", "/z")), E::invalidPath);
  EXPECT_EQ(root->remove("/hard").error().cause, E::invalidPath);
  // Creating over an existing name answers exists, whatever kind of entry holds that name, while
  // operations on the entry itself answer invalidPath.
  EXPECT_EQ(upload(*root, "/hard", asBytes("x")), E::exists);
  EXPECT_EQ(upload(*root, "/link", asBytes("x")), E::exists);
  EXPECT_EQ(errorOf(root->makeDirectory("/link")), E::exists);
  // The shared folder itself is never removed, renamed or written.
  EXPECT_EQ(root->remove("/").error().cause, E::denied);
  EXPECT_EQ(errorOf(root->rename("/", "/z")), E::denied);
  EXPECT_EQ(errorOf(root->rename("/a", "/")), E::denied);
  EXPECT_EQ(errorOf(root->makeDirectory("/")), E::denied);
  EXPECT_EQ(upload(*root, "/", asBytes("x")), E::denied);
  EXPECT_EQ(errorOf(root->openStream("/", [] { return true; })), E::denied);
  // Removing the link removes the link, never what it points at.
  EXPECT_EQ(root->remove("/link"), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(fixture.shared() / "link")));
  EXPECT_EQ(fixture.outsideState(), before);
  // Refused paths do not cost the root its authorization.
  EXPECT_TRUE(root->authorized());
}

TEST_F(SharedFileRootTest, PathFormsThatNameTheSameEntry) {
  auto root = open();
  fs::create_directories(fixture.shared() / "a" / "b");
  SharedFolderFixture::write(fixture.shared() / "a" / "b" / "f", asBytes("1"));
  // Slash and backslash both separate components, even mixed, and one trailing separator is
  // ignored.
  for (std::string path : {"/a/b", "/a/b/", "\\a\\b", "\\a\\b\\", "/a\\b"}) {
    SCOPED_TRACE(path);
    auto listed = root->list(path);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "f");
  }
  // The folder itself has no components. 32 is the greatest depth accepted; 33 gives the limit
  // error tested above.
  EXPECT_EQ(PSCSharedFileRoot::components("/").value(), std::vector<std::string>{});
  EXPECT_EQ(PSCSharedFileRoot::components(names(32))->size(), 32u);
}

TEST_F(SharedFileRootTest, ListingSortsByBytesShowsKindsAndSkipsOnlyWhatCannotBeServed) {
  auto root = open();
  // B sorts before a and b because capitals have lower byte values; a locale-aware order would
  // place it differently.
  SharedFolderFixture::write(fixture.shared() / "b", asBytes("12345"));
  SharedFolderFixture::write(fixture.shared() / "B", asBytes(""));
  ASSERT_EQ(::mkfifo((fixture.shared() / "fifo").c_str(), 0600), 0);
  // A name that is not UTF-8 lists as "other" instead of hiding the whole folder.
  const std::string bad("bad\xff", 4);
  SharedFolderFixture::write(fixture.shared() / bad, asBytes("x"));
  auto listed = root->list("/");
  ASSERT_TRUE(listed.has_value());
  std::vector<std::pair<std::string, Kind>> seen;
  for (const auto& node : *listed) seen.emplace_back(node.name, node.kind);
  const std::vector<std::pair<std::string, Kind>> expected{
      {"B", Kind::regular},   {"a", Kind::directory},         {"b", Kind::regular}, {bad, Kind::other},
      {"fifo", Kind::other},  {"hard", Kind::regular},        {"link", Kind::symbolicLink}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ((*listed)[2].size, 5u);
  // The refusal explains why an entry is listed as other. The fifo is also other but carries no
  // refusal, since its name is valid and only its kind cannot be served.
  EXPECT_EQ((*listed)[3].refusal, E::invalidUTF8);
  EXPECT_EQ((*listed)[4].refusal, std::nullopt);
  // A delete that would have to enter such an entry still refuses, before removing anything.
  fs::create_directories(fixture.shared() / "t");
  SharedFolderFixture::write(fixture.shared() / "t" / bad, asBytes("x"));
  // Listing tolerates the bad name but deleting does not, so the entry and its folder must both
  // still be there.
  EXPECT_EQ(root->remove("/t").error().cause, E::invalidUTF8);
  EXPECT_TRUE(fs::exists(fixture.shared() / "t" / bad));
}

TEST_F(SharedFileRootTest, FolderOf1024EntriesListsAndOneMoreIsALimit) {
  auto root = open();
  fs::create_directories(fixture.shared() / "many");
  // 1024 entries is exactly the limit; the single file added afterwards crosses it.
  for (int i = 0; i < 1024; ++i) SharedFolderFixture::write(fixture.shared() / "many" / std::to_string(i), {});
  EXPECT_EQ(root->list("/many")->size(), 1024u);
  SharedFolderFixture::write(fixture.shared() / "many" / "one-more", {});
  EXPECT_EQ(errorOf(root->list("/many")), E::limit);
  // Nor can one delete reach more than 1,024 entries; nothing is removed.
  EXPECT_EQ(root->remove("/many").error().cause, E::limit);
  EXPECT_TRUE(fs::exists(fixture.shared() / "many" / "0"));
}

// Uploading many files lists their folder once per file, and every chunk revalidates its folder
// chain: the grant is asked at most once per listed entry, and as often for a deep folder as for
// a shallow one.
TEST_F(SharedFileRootTest, GrantChecksGrowNeitherPerEntryNorWithDepth) {
  // Opened directly instead of through the fixture's helper, so that the callback can count its
  // calls.
  std::atomic<std::size_t> asked{0};
  auto opened = PSCSharedFileRoot::open(fixture.shared(), true, [&] {
    ++asked;
    return true;
  });
  ASSERT_TRUE(opened.has_value());
  auto& root = **opened;
  // Returns how many times the grant was asked during one step alone, leaving out calls made by
  // setup.
  auto asksFor = [&](const std::function<void()>& step) {
    const std::size_t before = asked.load();
    step();
    return asked.load() - before;
  };

  constexpr std::size_t entries = 300;
  fs::create_directories(fixture.shared() / "empty");
  fs::create_directories(fixture.shared() / "full");
  for (std::size_t i = 0; i < entries; ++i) SharedFolderFixture::write(fixture.shared() / "full" / std::to_string(i), {});
  const auto empty = asksFor([&] { EXPECT_TRUE(root.list("/empty")->empty()); });
  const auto full = asksFor([&] { EXPECT_EQ(root.list("/full")->size(), entries); });
  // Subtracting the empty folder's count removes the fixed cost of a listing, leaving at most one
  // question for each of the 300 entries.
  EXPECT_LE(full - empty, entries);

  // Makes d with 15 nested folders below it, so the same append can be measured 16 levels deep and
  // one level deep.
  fs::create_directories(fixture.shared() / ("d" + names(15)));
  auto appendAskings = [&](const std::string& folder) {
    auto receive = root.receive(folder + "/file", [] { return true; });
    EXPECT_TRUE(receive.has_value());
    if (!receive) return std::size_t{0};
    // Only the append is counted; opening the upload happens before the measurement starts.
    return asksFor([&] { EXPECT_TRUE((*receive)->append(asBytes("chunk"), 0).has_value()); });
  };
  EXPECT_EQ(appendAskings("/d" + names(15)), appendAskings("/d"));
}

TEST_F(SharedFileRootTest, DeleteRemovesATreeContentsFirstAndRefusesHardLinksUntouched) {
  auto root = open();
  fs::create_directories(fixture.shared() / "t" / "u");
  SharedFolderFixture::write(fixture.shared() / "t" / "f", asBytes("1"));
  SharedFolderFixture::write(fixture.shared() / "t" / "u" / "g", asBytes("2"));
  fs::create_symlink(fixture.base() / "O", fixture.shared() / "t" / "l");
  // The five are t, f, u, g and the link l. The link counts as one entry and its target is left
  // alone.
  EXPECT_EQ(root->remove("/t"), 5u);
  EXPECT_FALSE(fs::exists(fixture.shared() / "t"));
  fs::create_directories(fixture.shared() / "h");
  // The second name of an outside file makes the whole delete fail, and the folder keeps its
  // content.
  fs::create_hard_link(fixture.base() / "O", fixture.shared() / "h" / "x");
  EXPECT_EQ(root->remove("/h").error().cause, E::invalidPath);
  EXPECT_TRUE(fs::exists(fixture.shared() / "h" / "x"));
  EXPECT_TRUE(fs::exists(fixture.base() / "O"));
}

TEST_F(SharedFileRootTest, RenameAndMakeFolderNeverReplace) {
  // Fixes the umask so the expected mode does not depend on the environment: 0777 without 022 is
  // 0755.
  test::ScopedUmask umask(022);
  auto root = open();
  SharedFolderFixture::write(fixture.shared() / "x", asBytes("x"));
  SharedFolderFixture::write(fixture.shared() / "y", asBytes("y"));
  EXPECT_EQ(errorOf(root->rename("/x", "/y")), E::exists);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "y"), toBytes("y"));
  EXPECT_EQ(errorOf(root->makeDirectory("/a")), E::exists);
  // A rename may also move an entry into another folder, as long as the target name is free.
  EXPECT_EQ(errorOf(root->rename("/x", "/a/x")), std::nullopt);
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "a" / "x"), toBytes("x"));
  EXPECT_EQ(errorOf(root->makeDirectory("/a/new")), std::nullopt);
  EXPECT_EQ(test::modeOf((fixture.shared() / "a" / "new").c_str()), 0755u);
}

// An uploaded tree is staged in a private folder; the rename that gives it its final name once
// verified opens it up under the user's umask. Renaming anything else changes no mode.
TEST_F(SharedFileRootTest, AStagedTreeStaysPrivateUntilItsRenameOpensItUnderTheUmask) {
  test::ScopedUmask umask(027);
  auto root = open();
  // The staging name is what makes makeDirectory create a private folder; an ordinary name gets
  // the umask's mode.
  const std::string stage = PSCFileStagingName::tree(UUID(UUID::Storage{7}));
  ASSERT_EQ(errorOf(root->makeDirectory("/" + stage)), std::nullopt);
  ASSERT_EQ(errorOf(root->makeDirectory("/" + stage + "/sub")), std::nullopt);
  EXPECT_EQ(test::modeOf((fixture.shared() / stage).c_str()), 0700u);
  // Inside the stage the normal mode applies, 0777 without 027, or 0750. The 0700 folder above it
  // keeps others out until the rename.
  EXPECT_EQ(test::modeOf((fixture.shared() / stage / "sub").c_str()), 0750u);
  ASSERT_EQ(errorOf(root->rename("/" + stage, "/tree")), std::nullopt);
  EXPECT_EQ(test::modeOf((fixture.shared() / "tree").c_str()), 0750u);

  fs::create_directory(fixture.shared() / "mine");
  // Has the same 0700 mode as a stage but an ordinary name, so the rename must leave the mode
  // alone.
  fs::permissions(fixture.shared() / "mine", fs::perms::owner_all);
  ASSERT_EQ(errorOf(root->rename("/mine", "/still-mine")), std::nullopt);
  EXPECT_EQ(test::modeOf((fixture.shared() / "still-mine").c_str()), 0700u);
}

TEST_F(SharedFileRootTest, ReadOnlyRootRefusesEveryChange) {
  // The grant is still given here, so the refusals come from the write flag alone, and listing
  // keeps working.
  auto root = open(false);
  EXPECT_EQ(errorOf(root->makeDirectory("/n")), E::denied);
  EXPECT_EQ(errorOf(root->rename("/a", "/n")), E::denied);
  EXPECT_EQ(root->remove("/a").error().cause, E::denied);
  EXPECT_EQ(upload(*root, "/n", asBytes("x")), E::denied);
  EXPECT_TRUE(root->list("/").has_value());
  EXPECT_TRUE(fs::exists(fixture.shared() / "a"));
}

TEST_F(SharedFileRootTest, UploadCommitsExclusivelyAndLeavesNoStageBehind) {
  auto root = open();
  // The sizes cover an upload with no chunk at all and one that needs a second chunk for its last
  // byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{32769}}) {
    const std::string name = "/up" + std::to_string(size);
    const Bytes data = SharedFolderFixture::pattern(size);
    EXPECT_EQ(upload(*root, name, data), std::nullopt);
    EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / name.substr(1)), data);
  }
  // Two uploads of one name: the first commit wins, the second is refused and leaves nothing.
  auto first = root->receive("/same", [] { return true; });
  // Both uploads may start because the name is still free; each collects its own data, and only
  // commit decides who gets the name.
  auto second = root->receive("/same", [] { return true; });
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->append(asBytes("one"), 0));
  ASSERT_TRUE((*second)->append(asBytes("two"), 0));
  EXPECT_TRUE((*first)->commit(3, PSCCRC32::of(asBytes("one"))).has_value());
  EXPECT_EQ(errorOf((*second)->commit(3, PSCCRC32::of(asBytes("two")))), E::exists);
  // Destroys the refused upload now, so that its stage is gone before the folder is searched for
  // leftovers.
  second->reset();
  EXPECT_EQ(SharedFolderFixture::read(fixture.shared() / "same"), toBytes("one"));
  // Wrong CRC: nothing commits; dropping the upload removes its stage.
  auto wrong = root->receive("/wrong", [] { return true; });
  ASSERT_TRUE((*wrong)->append(asBytes("abc"), 0));
  // The size is right and only the checksum is wrong, so the integrity error comes from the CRC.
  EXPECT_EQ(errorOf((*wrong)->commit(3, 1234)), E::integrity);
  wrong->reset();
  for (const auto& [name, state] : fixture.sharedState()) EXPECT_EQ(name.find(".velmora-"), std::string::npos);
  EXPECT_FALSE(fs::exists(fixture.shared() / "wrong"));
  // A job whose permission is gone writes nothing more.
  bool allowed = true;
  auto held = root->receive("/held", [&] { return allowed; });
  allowed = false;
  EXPECT_EQ(errorOf((*held)->append(asBytes("x"), 0)), E::denied);
}

TEST_F(SharedFileRootTest, DestinationFolderReplacedMidUploadIsStale) {
  auto root = open();
  auto receive = root->receive("/a/f", [] { return true; });
  ASSERT_TRUE(receive.has_value());
  // The path /a exists again afterwards, but as a different folder. Append must notice the
  // replacement instead of trusting that the name still resolves.
  fs::rename(fixture.shared() / "a", fixture.shared() / "gone");
  fs::create_directory(fixture.shared() / "a");
  EXPECT_EQ(errorOf((*receive)->append(asBytes("x"), 0)), E::stale);
  EXPECT_TRUE(root->authorized());  // the lease stays on: only that folder changed
}

TEST_F(SharedFileRootTest, RenamingTheSharedFolderEndsItForGood) {
  auto root = open();
  ASSERT_TRUE(root->list("/").has_value());
  fs::rename(fixture.shared(), fixture.base() / "moved");
  EXPECT_EQ(errorOf(root->list("/")), E::denied);
  // Putting the folder back does not revive the root: once it was found missing, the loss is
  // permanent for this object.
  fs::rename(fixture.base() / "moved", fixture.shared());
  EXPECT_EQ(errorOf(root->list("/")), E::denied);
  EXPECT_FALSE(root->authorized());
}

// Entries are read without checking the folder's place each time; the check after the read
// still catches a shared folder moved away mid-listing.
TEST_F(SharedFileRootTest, MovingTheSharedFolderDuringAListingFailsIt) {
  fs::create_directories(fixture.shared() / "full");
  for (int i = 0; i < 50; ++i) SharedFolderFixture::write(fixture.shared() / "full" / std::to_string(i), {});
  // Negative means disarmed, so the questions asked while opening do not count. Set to 20, it
  // moves the folder away on the 20th question, which falls within the listing of 50 files.
  std::atomic<int> countdown{-1};
  auto opened = PSCSharedFileRoot::open(fixture.shared(), true, [&] {
    if (countdown.load() > 0 && --countdown == 0) fs::rename(fixture.shared(), fixture.base() / "moved");
    return true;
  });
  ASSERT_TRUE(opened.has_value());
  auto& root = **opened;
  countdown = 20;
  const auto listed = root.list("/full");
  // Moved back before the checks, so the root's refusal below shows a remembered loss and not a
  // folder that is still absent.
  fs::rename(fixture.base() / "moved", fixture.shared());
  // Guards the test itself: if the listing asked fewer than 20 times, the folder never moved and
  // the result would prove nothing.
  ASSERT_EQ(countdown.load(), 0) << "the folder was moved during the listing";
  EXPECT_FALSE(listed.has_value());
  EXPECT_FALSE(root.authorized());
}

TEST_F(SharedFileRootTest, WithdrawnGrantStopsADownloadAtTheNextChunk) {
  auto root = open();
  // 70000 bytes make three chunks, two of 32768 and one of 4464, so there is still data left when
  // the grant goes.
  const Bytes data = SharedFolderFixture::pattern(70000);
  SharedFolderFixture::write(fixture.shared() / "f", data);
  auto stream = root->openStream("/f", [] { return true; });
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ((*stream)->size(), data.size());
  // Size and checksums are already available before the first chunk is read.
  EXPECT_EQ((*stream)->crc32(), PSCCRC32::of(data));
  EXPECT_EQ((*stream)->sha256(), hexEncode(sha256(data)));
  EXPECT_TRUE((*stream)->readChunk(0).has_value());
  granted = false;
  // Offset 32768 is the start of the second chunk. The open stream does not outlive the grant,
  // even though the file itself has not changed.
  EXPECT_EQ(errorOf((*stream)->readChunk(32768)), E::stale);
}

}  // namespace
}  // namespace velmora
