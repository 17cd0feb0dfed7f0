/*
 * Exercises staging a downloaded folder tree in a private folder inside the destination and
 * publishing it with one rename. The fixture opens a destination, makes a sink for the root "top",
 * creates folders and files through it, then hands the planned entries to commit, which compares
 * them with what is on disk before the final name appears. A folder has to be made before anything
 * below it, and a file's own writer has to commit before the file is recorded. Many tests change
 * the disk behind the sink between these steps and check both the error and what is left.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleDownloadTreeSink.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/ScopedUmask.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Plan = AppleDownloadTreePlan;
using test::SharedFolderFixture;
using testing::errorOf;

// The same visible letter in two UTF-8 spellings: "e" followed by the combining acute U+0301, and
// the single character U+00E9. Their bytes differ, so a file system that does not normalise names
// can hold both side by side, which the twin case further down needs.
const std::string decomposed = "e\xCC\x81";
const std::string composed = "\xC3\xA9";

// The permit that commit asks before it publishes; tests of a refusal pass their own lambda
// instead.
auto always = [] { return true; };

// Every byte of the identifier is the seed, so attempt(1) gives the same staging name in each run,
// and sinks with different seeds can share one destination.
UUID attempt(std::uint8_t seed) {
  UUID::Storage bytes{};
  bytes.fill(seed);
  return UUID(bytes);
}

// Lists one level only. The iterator's order is unspecified, so the names are sorted to compare
// with a literal list.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A destination folder and the entries of one downloaded root "top":
// top/, top/a.txt, top/s<é>/, top/s<é>/b.bin, with the sub-folder named in decomposed form remotely.
class DownloadTreeSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder());
    auto opened = AppleDownloadDestination::open(folder());
    ASSERT_TRUE(opened.has_value());
    destination = *opened;
    // Each entry holds the path components below the root, whether it is a folder, and its size.
    // The empty component list is the root itself, and the sizes 3 and 5 are those of "abc" and
    // "hello" in stagedTree. The folder is spelled decomposed here but staged composed, so commit
    // succeeds only if it matches names across the two spellings.
    entries = {Plan::Entry{{}, true, 0}, Plan::Entry{{"a.txt"}, false, 3}, Plan::Entry{{"s" + decomposed}, true, 0},
               Plan::Entry{{"s" + decomposed, "b.bin"}, false, 5}};
  }

  fs::path folder() const { return temp.path() / "dest"; }

  std::unique_ptr<AppleDownloadTreeSink> makeSink(std::uint8_t seed = 1) {
    auto sink = AppleDownloadTreeSink::make(destination, "top", attempt(seed));
    EXPECT_TRUE(sink.has_value());
    // A null result lets the caller's ASSERT_TRUE end the test, because ASSERT macros cannot be
    // used in a function that returns a value.
    return sink ? std::move(*sink) : nullptr;
  }

  // Runs the full sequence for one file: open a writer, append, commit, record. A failed ASSERT
  // leaves only this helper, not the test that called it.
  static void put(AppleDownloadTreeSink& sink, const std::vector<std::string>& components, std::string_view text) {
    auto writer = sink.file(components);
    ASSERT_TRUE(writer.has_value());
    // An empty file is made by committing without any append.
    if (!text.empty()) {
      ASSERT_TRUE((*writer)->append(asBytes(text), 0));
    }
    // The writer's commit gets the length and CRC-32 of the whole content. Recording has to follow
    // it, since recordFile checks the finished file on disk and answers integrity when there is
    // none.
    ASSERT_TRUE((*writer)->commit(text.size(), PSCCRC32::of(asBytes(text)), always));
    ASSERT_TRUE(sink.recordFile(components, text.size()));
  }

  // Everything of the root staged and recorded.
  std::unique_ptr<AppleDownloadTreeSink> stagedTree(std::uint8_t seed = 1) {
    // The folder comes before "b.bin", because a file below a folder that was not made through the
    // sink is refused with invalidPath.
    auto sink = makeSink(seed);
    if (!sink) return nullptr;
    EXPECT_TRUE(sink->makeDirectory({"s" + composed}));
    put(*sink, {"a.txt"}, "abc");
    put(*sink, {"s" + composed, "b.bin"}, "hello");
    return sink;
  }

  // Declared first and so destroyed last, after the destination that was opened inside it.
  test::TempDirectory temp;
  std::shared_ptr<const AppleDownloadDestination> destination;
  std::vector<Plan::Entry> entries;
};

TEST_F(DownloadTreeSinkTest, AStagedTreeTakesItsFinalNameInOneRename) {
  auto sink = stagedTree();
  ASSERT_TRUE(sink);
  const std::string stage = PSCFileStagingName::tree(attempt(1));
  EXPECT_EQ(sink->stageName(), stage);
  // The sink reports the resolved path, so the expected one is made canonical too, in case the
  // temporary folder is itself reached through a link.
  EXPECT_EQ(sink->stagePath(), fs::canonical(folder()) / stage);
  struct stat status {};
  ASSERT_EQ(::stat((folder() / stage).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Until the commit the staging name is the only thing visible in the destination; afterwards the
  // final name has taken its place and no staging folder is left.
  EXPECT_EQ(names(folder()), std::vector<std::string>{stage});

  ASSERT_TRUE(sink->commit(entries, always));
  EXPECT_TRUE(sink->committed());
  EXPECT_EQ(names(folder()), std::vector<std::string>{"top"});
  // The published folder keeps the composed spelling it was staged with, although the plan spells
  // it decomposed.
  EXPECT_EQ(names(folder() / "top"), (std::vector<std::string>{"a.txt", "s" + composed}));
  EXPECT_EQ(SharedFolderFixture::read(folder() / "top" / ("s" + composed) / "b.bin"), toBytes("hello"));
  // Once committed nothing goes through the staging folder any more.
  EXPECT_EQ(errorOf(sink->validateRoot()), E::stale);
  EXPECT_EQ(errorOf(sink->commit(entries, always)), E::stale);
}

// The staging folder keeps everything private until the tree is verified; then every folder and
// file of it has the mode the user's own programs would give it.
TEST_F(DownloadTreeSinkTest, AVerifiedTreeTakesTheUsualModesUnderTheUmask) {
  // With umask 027 folders end at 0777 & ~027 = 0750 and files at 0666 & ~027 = 0640. The mask
  // alone would have given the staging folder 0750, so the 0700 checked before the commit is a
  // deliberate restriction.
  test::ScopedUmask umask(027);
  auto sink = stagedTree();
  ASSERT_TRUE(sink);
  EXPECT_EQ(test::modeOf(sink->stagePath().c_str()), 0700u);
  ASSERT_TRUE(sink->commit(entries, always));
  EXPECT_EQ(test::modeOf((folder() / "top").c_str()), 0750u);
  EXPECT_EQ(test::modeOf((folder() / "top" / ("s" + composed)).c_str()), 0750u);
  EXPECT_EQ(test::modeOf((folder() / "top" / "a.txt").c_str()), 0640u);
  EXPECT_EQ(test::modeOf((folder() / "top" / ("s" + composed) / "b.bin").c_str()), 0640u);
}

TEST_F(DownloadTreeSinkTest, DestinationReplacedUnderItsPathIsStale) {
  EXPECT_TRUE(destination->validate());
  // The path still leads to a folder afterwards, but to a different one. A check by path alone
  // would pass; the destination has to remember which folder it opened.
  fs::rename(folder(), temp / "moved");
  fs::create_directory(folder());
  EXPECT_EQ(errorOf(destination->validate()), E::stale);
  EXPECT_EQ(errorOf(destination->preflight({"x"})), E::stale);
  EXPECT_EQ(errorOf(AppleDownloadTreeSink::make(destination, "top", attempt(1))), E::stale);
}

TEST_F(DownloadTreeSinkTest, TakenFinalNamesAreExistsBeforeAnythingIsCreated) {
  SharedFolderFixture::write(folder() / "file", asBytes("x"));
  fs::create_directory(folder() / "dir");
  // A test that follows links would call this name free because the target does not exist. The
  // name is taken all the same.
  fs::create_symlink(temp / "nowhere", folder() / "dangling");
  // Compared again at the end, to show that the refused calls left nothing behind, not even a
  // staging folder.
  const auto before = names(folder());
  for (const char* taken : {"file", "dir", "dangling"}) {
    // The free name stands first, so the check has to go on to the later names to find the taken
    // one.
    EXPECT_EQ(errorOf(destination->preflight({"free", taken})), E::exists) << taken;
    EXPECT_EQ(errorOf(AppleDownloadTreeSink::make(destination, taken, attempt(2))), E::exists) << taken;
  }
  EXPECT_EQ(errorOf(destination->preflight({"free", "other"})), std::nullopt);
  EXPECT_EQ(errorOf(destination->preflight({"a|b"})), E::invalidName);
  EXPECT_EQ(names(folder()), before);
}

TEST_F(DownloadTreeSinkTest, OpeningADestinationNeedsAnAbsoluteFolder) {
  EXPECT_EQ(errorOf(AppleDownloadDestination::open("relative/dir")), E::invalidPath);
  EXPECT_EQ(errorOf(AppleDownloadDestination::open(temp / "missing")), E::io);
  SharedFolderFixture::write(temp / "plain", asBytes("x"));
  EXPECT_EQ(errorOf(AppleDownloadDestination::open(temp / "plain")), E::io);
  // A link to a folder resolves to that folder.
  fs::create_directory_symlink(folder(), temp / "link");
  auto linked = AppleDownloadDestination::open(temp / "link");
  ASSERT_TRUE(linked.has_value());
  // The destination reports the folder itself and not the link it was opened through.
  EXPECT_EQ((*linked)->path(), fs::canonical(folder()));
}

TEST_F(DownloadTreeSinkTest, FoldersAreMadeOnlyBelowRecordedFolders) {
  auto sink = makeSink();
  ASSERT_TRUE(sink);
  // An empty component list means the root, which the sink has already made.
  EXPECT_EQ(errorOf(sink->makeDirectory({})), E::invalidPath);
  EXPECT_EQ(errorOf(sink->makeDirectory({"missing", "x"})), E::invalidPath);
  ASSERT_TRUE(sink->makeDirectory({"x"}));
  // A folder the sink already recorded is invalidPath when asked for again, while an entry it
  // knows nothing about, like "y" below, is exists.
  EXPECT_EQ(errorOf(sink->makeDirectory({"x"})), E::invalidPath);
  EXPECT_EQ(errorOf(sink->makeDirectory({"x", "bad:name"})), E::invalidName);
  // Something else already there under the name.
  SharedFolderFixture::write(sink->stagePath() / "x" / "y", asBytes("intruder"));
  EXPECT_EQ(errorOf(sink->makeDirectory({"x", "y"})), E::exists);
  EXPECT_EQ(errorOf(sink->file({"nowhere", "f"})), E::invalidPath);
  EXPECT_EQ(errorOf(sink->file({})), E::invalidPath);
}

TEST_F(DownloadTreeSinkTest, AReplacedStagedFolderIsStaleForEveryLaterStep) {
  auto sink = makeSink();
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->makeDirectory({"x"}));
  // The recorded folder moves away and a new one takes its path, so the path resolves but the
  // identity differs.
  fs::rename(sink->stagePath() / "x", temp / "x-away");
  fs::create_directory(sink->stagePath() / "x");
  EXPECT_EQ(errorOf(sink->directory({"x"})), E::stale);
  EXPECT_EQ(errorOf(sink->file({"x", "f"})), E::stale);
  EXPECT_EQ(errorOf(sink->makeDirectory({"x", "y"})), E::stale);
  // A link in place of the staged folder is never followed.
  fs::remove(sink->stagePath() / "x");
  // The link leads to the very folder that was recorded, so a check that followed it would find
  // the expected identity and wrongly pass.
  fs::create_directory_symlink(temp / "x-away", sink->stagePath() / "x");
  EXPECT_EQ(errorOf(sink->directory({"x"})), E::stale);

  // The same replacement for the staging folder itself. Seed 3 keeps its name apart from the first
  // sink's folder, which is still in the destination.
  auto other = makeSink(3);
  ASSERT_TRUE(other);
  const fs::path stage = other->stagePath();
  fs::rename(stage, temp / "stage-away");
  fs::create_directory(stage);
  EXPECT_EQ(errorOf(other->validateRoot()), E::stale);
  EXPECT_EQ(errorOf(other->makeDirectory({"y"})), E::stale);
}

TEST_F(DownloadTreeSinkTest, RecordedFilesMustBeOneRegularFileOfTheSize) {
  auto sink = makeSink();
  ASSERT_TRUE(sink);
  put(*sink, {"a.txt"}, "abc");
  // The file holds three bytes, so a claimed size of 4 does not match.
  EXPECT_EQ(errorOf(sink->recordFile({"a.txt"}, 4)), E::integrity);
  EXPECT_EQ(errorOf(sink->recordFile({"missing"}, 0)), E::integrity);
  // Name, size and content stay as they were; only the link count rises to two. The file could
  // then be changed through a name outside the tree, so it no longer counts as the sink's own.
  fs::create_hard_link(sink->stagePath() / "a.txt", temp / "second-link");
  EXPECT_EQ(errorOf(sink->recordFile({"a.txt"}, 3)), E::integrity);
  EXPECT_EQ(errorOf(sink->recordFile({}, 0)), E::invalidPath);
}

TEST_F(DownloadTreeSinkTest, AStagedTreeThatDiffersFromThePlanIsNeverCommitted) {
  // Each change is made after everything was staged and recorded, and before commit. The modified
  // "a.txt" goes from "abc" to "abd" and keeps its size, so comparing sizes alone would miss it.
  // The decomposed twin matches the planned folder once normalised, yet it is a second entry on
  // disk.
  struct Case {
    const char* name;
    std::function<void(const fs::path& stage)> change;
    E error;
  } const cases[] = {
      {"file dropped in", [](const fs::path& stage) { SharedFolderFixture::write(stage / "extra", asBytes("x")); },
       E::integrity},
      {"staged file modified",
       [](const fs::path& stage) { SharedFolderFixture::write(stage / "a.txt", asBytes("abd")); }, E::integrity},
      {"staged file gained a link",
       [](const fs::path& stage) { fs::create_hard_link(stage / "a.txt", stage.parent_path().parent_path() / "l"); },
       E::integrity},
      {"staged file removed", [](const fs::path& stage) { fs::remove(stage / ("s" + composed) / "b.bin"); },
       E::integrity},
      {"decomposed twin beside the folder",
       [](const fs::path& stage) { fs::create_directory(stage / ("s" + decomposed)); }, E::integrity},
      {"folder replaced by a file",
       [](const fs::path& stage) {
         fs::remove_all(stage / ("s" + composed));
         SharedFolderFixture::write(stage / ("s" + composed), asBytes("x"));
       },
       E::integrity},
      {"name that is not UTF-8", [](const fs::path& stage) { SharedFolderFixture::write(stage / "\xFF", {}); },
       E::invalidUTF8},
  };
  for (const auto& c : cases) {
    // Each case gets its own destination, so the damage of one cannot reach the next. The member
    // is replaced because makeSink reads it.
    test::TempDirectory scratch;
    const fs::path where = scratch.path() / "dest";
    fs::create_directory(where);
    auto opened = AppleDownloadDestination::open(where);
    ASSERT_TRUE(opened.has_value());
    destination = *opened;
    auto sink = stagedTree();
    ASSERT_TRUE(sink);
    c.change(sink->stagePath());
    bool asked = false;
    // The assignment yields true, so this permit agrees and also notes that it was asked.
    auto result = sink->commit(entries, [&] { return asked = true; });
    EXPECT_EQ(errorOf(result), c.error) << c.name;
    // The tree is compared before the permit is asked, so a tree that fails the comparison never
    // gets that far.
    EXPECT_FALSE(asked) << c.name;
    EXPECT_FALSE(fs::exists(where / "top")) << c.name;
    // A failed commit leaves the staging folder where it is.
    EXPECT_TRUE(fs::exists(sink->stagePath())) << c.name;
  }
}

TEST_F(DownloadTreeSinkTest, AFinalNameThatAppearsBeforeTheRenameIsNeverReplaced) {
  auto sink = stagedTree();
  ASSERT_TRUE(sink);
  // The permit runs after the tree is verified and before the rename, so creating "top" here hits
  // exactly the gap between the two. The rename itself has to refuse a taken name, as an earlier
  // check could not see this one.
  auto result = sink->commit(entries, [&] {
    SharedFolderFixture::write(folder() / "top", asBytes("theirs"));
    return true;
  });
  EXPECT_EQ(errorOf(result), E::exists);
  EXPECT_EQ(SharedFolderFixture::read(folder() / "top"), toBytes("theirs"));
  EXPECT_TRUE(fs::exists(sink->stagePath() / "a.txt"));
  EXPECT_FALSE(sink->committed());

  // With the name free again, the next refusal can come only from the permit. Seed 2 is needed
  // because the first staging folder still exists.
  fs::remove(folder() / "top");
  auto refused = stagedTree(2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(errorOf(refused->commit(entries, [] { return false; })), E::denied);
  EXPECT_FALSE(fs::exists(folder() / "top"));
  EXPECT_TRUE(fs::exists(refused->stagePath()));
}

TEST_F(DownloadTreeSinkTest, ReleasingASinkLeavesTheStagingFolder) {
  // Kept outside the block, since the sink is destroyed at its end without a commit or any cleanup
  // call.
  fs::path stage;
  {
    auto sink = makeSink();
    ASSERT_TRUE(sink);
    put(*sink, {"a.txt"}, "abc");
    stage = sink->stagePath();
  }
  EXPECT_EQ(names(stage), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace velmora
