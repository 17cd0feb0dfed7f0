/*
 * Checks that a selection of downloaded items hands out paths only while its lease holds and the
 * items are still the ones it was made from. The fixture fills a destination and makes a selection
 * from it, item names and a lease; verifiedURLs then looks at the disk again on each call. An
 * ended lease gives denied, and a changed item or folder gives stale. Tests that need a new
 * destination or lease replace the fixture's member before calling make, which reads whatever is
 * current.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "KeloMacCore/Clipboard/PSCFileClipboard.hpp"
#include "KeloMacCore/Files/AppleDownloadTreeSink.hpp"
#include "KeloMacCore/Files/AppleDownloadedSelection.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Selection = AppleDownloadedSelection;
using test::SharedFolderFixture;
using testing::errorOf;

// A destination holding a downloaded file "f.txt" and folder "dir", and a lease chained to a
// session lease.
class DownloadedSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder());
    SharedFolderFixture::write(folder() / "f.txt", asBytes("file"));
    fs::create_directory(folder() / "dir");
    destination = *AppleDownloadDestination::open(folder());
  }

  fs::path folder() const { return temp.path() / "dest"; }

  std::shared_ptr<const Selection> make(std::vector<std::string> names = {"f.txt", "dir"}) {
    auto selection = Selection::make(destination, std::move(names), lease);
    EXPECT_TRUE(selection.has_value());
    return selection ? *selection : nullptr;
  }

  test::TempDirectory temp;
  std::shared_ptr<const AppleDownloadDestination> destination;
  std::shared_ptr<PSCFileClipboardLease> session = std::make_shared<PSCFileClipboardLease>(41);
  // Chained to the session lease, so ending either one makes the selection unavailable. Both carry
  // the session number 41, which the selection reports.
  std::shared_ptr<PSCFileClipboardLease> lease = std::make_shared<PSCFileClipboardLease>(41, session);
};

TEST_F(DownloadedSelectionTest, UnchangedItemsComeBackInRootOrderWithTheirKind) {
  auto selection = make();
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->sessionID(), 41u);
  EXPECT_EQ(selection->names(), (std::vector<std::string>{"f.txt", "dir"}));
  EXPECT_TRUE(selection->available());
  const fs::path real = fs::canonical(folder());
  // Paths are canonical and come in the order the names were given, not sorted: "f.txt" stands
  // before "dir". The flag is true for a folder.
  EXPECT_EQ(selection->verifiedURLs(),
            (std::vector<Selection::Item>{{real / "f.txt", false}, {real / "dir", true}}));
  // Two selections of the same items still get different identifiers.
  EXPECT_NE(make()->id(), selection->id());
}

TEST_F(DownloadedSelectionTest, ThirtyTwoRootsAndNoMore) {
  std::vector<std::string> names;
  // Creates "n0" to "n32", 33 files that all exist, so only their number can cause the refusal.
  // Dropping "n32" leaves 32 names, which are accepted with "n31" as the last.
  for (int i = 0; i < 33; ++i) {
    names.push_back("n" + std::to_string(i));
    SharedFolderFixture::write(folder() / names.back(), {});
  }
  EXPECT_EQ(errorOf(Selection::make(destination, names, lease)), E::stale);
  names.pop_back();
  auto selection = make(names);
  ASSERT_TRUE(selection);
  auto items = selection->verifiedURLs();
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 32u);
  EXPECT_EQ(items->back().path.filename(), "n31");
}

TEST_F(DownloadedSelectionTest, CreationRefusals) {
  // The target is a regular file inside the destination, so the link is refused for being a link
  // and not for where it leads.
  fs::create_symlink(folder() / "f.txt", folder() / "link");
  ::mkfifo((folder() / "fifo").c_str(), 0600);
  auto gone = std::make_shared<PSCFileClipboardLease>(41);
  gone->invalidate();
  // One bad item refuses the whole selection: "f.txt" is fine, but "missing" beside it gives io.
  // The expired lease is tested with a good name, so the lease alone decides that row.
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::shared_ptr<PSCFileClipboardLease> lease;
    E error;
  } const cases[] = {
      {"no names", {}, lease, E::stale},
      {"lease gone", {"f.txt"}, gone, E::stale},
      {"missing item", {"f.txt", "missing"}, lease, E::io},
      {"symbolic link", {"link"}, lease, E::invalidPath},
      {"fifo", {"fifo"}, lease, E::invalidPath},
      {"bad name", {"a?b"}, lease, E::invalidName},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Selection::make(destination, c.names, c.lease)), c.error) << c.name;
}

TEST_F(DownloadedSelectionTest, AnEndedLeaseRefusesEvenUnchangedItems) {
  // Goes over pointers to the members, so each round ends a different lease of the chain: first
  // the selection's own, then the session above it.
  for (auto* ended : {&lease, &session}) {
    auto selection = make();
    ASSERT_TRUE(selection);
    (*ended)->invalidate();
    EXPECT_FALSE(selection->available());
    // The items are untouched, and the answer is denied rather than stale, which keeps an ended
    // lease apart from changed files.
    EXPECT_EQ(errorOf(selection->verifiedURLs()), E::denied);
    // Both are made anew, session first because the other is chained to it. With an ended lease
    // the next round's make would fail.
    session = std::make_shared<PSCFileClipboardLease>(41);
    lease = std::make_shared<PSCFileClipboardLease>(41, session);
  }
}

TEST_F(DownloadedSelectionTest, ChangedItemsOrAReplacedFolderAreStale) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  } const cases[] = {
      {"file touched",
       [](const fs::path& where) {
         // Only the modification time moves; the content stays the same.
         fs::last_write_time(where / "f.txt", fs::last_write_time(where / "f.txt") + std::chrono::seconds(5));
       }},
      {"file replaced by a copy",
       [](const fs::path& where) {
         // The copy has the same bytes under the same name but is a different file, so comparing
         // content would not notice it.
         fs::copy_file(where / "f.txt", where / "copy");
         fs::rename(where / "copy", where / "f.txt");
       }},
      {"folder replaced by a file",
       [](const fs::path& where) {
         fs::remove(where / "dir");
         SharedFolderFixture::write(where / "dir", {});
       }},
      {"file replaced by a link",
       [](const fs::path& where) {
         // The link leads to the original file, which was only renamed. Following it would find
         // the expected file.
         fs::rename(where / "f.txt", where / "moved");
         fs::create_symlink(where / "moved", where / "f.txt");
       }},
      {"file removed", [](const fs::path& where) { fs::remove(where / "f.txt"); }},
      {"destination replaced",
       [](const fs::path& where) {
         // The new folder holds the same names and contents at the same path, so only the identity
         // of the folder and its items tells it apart.
         fs::rename(where, where.parent_path() / "away");
         fs::create_directory(where);
         fs::copy(where.parent_path() / "away", where, fs::copy_options::recursive);
       }},
  };
  for (const auto& c : cases) {
    test::TempDirectory scratch;
    const fs::path where = scratch.path() / "dest";
    fs::create_directory(where);
    SharedFolderFixture::write(where / "f.txt", asBytes("file"));
    fs::create_directory(where / "dir");
    destination = *AppleDownloadDestination::open(where);
    auto selection = make();
    ASSERT_TRUE(selection);
    c.change(where);
    EXPECT_EQ(errorOf(selection->verifiedURLs()), E::stale) << c.name;
    // Availability follows the lease and not the disk: it stays true here although the items can
    // no longer be used. Callers have to ask verifiedURLs to learn about changes.
    EXPECT_TRUE(selection->available()) << c.name;
  }
}

}  // namespace
}  // namespace velmora
