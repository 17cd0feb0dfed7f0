/*
 * Checks how a download plan grows from a list of chosen roots into a full tree, one folder
 * listing at a time. Plan::make checks the roots, accept adds the listing of the next folder in
 * line, and validate compares a later listing with the accepted one. A folder is addressed by its
 * root's index and its entry's index within that root, entry 0 being the root itself. The tests
 * pin the order of listings, the limits and the error for each bad input, and that a refused
 * listing leaves the plan unchanged.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Files/AppleDownloadTreePlan.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using E = PSCDataError;
using Plan = AppleDownloadTreePlan;
using WireEntry = PSCFileWire::Entry;
using testing::errorOf;

WireEntry file(std::string name, std::uint64_t size = 1) { return WireEntry{std::move(name), size, false}; }
WireEntry folder(std::string name) { return WireEntry{std::move(name), 0, true}; }

// Both strings show the same letter but differ in bytes, so they tell apart the code that keeps a
// name as sent from the code that normalizes it.
const std::string decomposed = "e\xCC\x81";  // e + combining acute
const std::string composed = "\xC3\xA9";      // é

// The roots must be ones that Plan::make accepts, as the plan is moved out of the result.
Plan planOf(const std::vector<WireEntry>& roots, std::string_view base = "/share") {
  auto plan = Plan::make(roots, base);
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

// The running number keeps names distinct, so a long listing meets the count limits and not the
// twin check; a second prefix does the same for a further batch.
std::vector<WireEntry> files(std::size_t count, const std::string& prefix = "f") {
  std::vector<WireEntry> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(file(prefix + std::to_string(i)));
  return out;
}

// Both ends of the root count are refused with the same error: none at all, and 33 where 32 pass.
// A file may be exactly 4 GiB, 4294967296 bytes, while a folder's stated size is not held to that
// limit.
TEST(AppleDownloadTreePlanTest, RootsAreCheckedBeforeAnythingIsPlanned) {
  // 173 × U+0958 is 519 bytes, a valid field; its NFC form decomposes to 1,038 bytes.
  std::string expanding;
  for (int i = 0; i < 173; ++i) expanding += "\xE0\xA5\x98";
  struct Case {
    const char* name;
    std::vector<WireEntry> roots;
    std::optional<E> error;
  } const cases[] = {
      {"no root", {}, E::limit},
      {"33 roots", files(33), E::limit},
      {"32 roots", files(32), std::nullopt},
      {"case twins", {file("Report.txt"), file("report.TXT")}, E::exists},
      {"composed and decomposed twins", {file("caf" + composed), file("caf" + decomposed)}, E::exists},
      {"4 GiB file", {file("big", 4294967296)}, std::nullopt},
      {"one byte more", {file("big", 4294967297)}, E::limit},
      {"folder size ignored", {WireEntry{"dir", 99999999999, true}}, std::nullopt},
      {"reserved name", {file("con")}, E::invalidName},
      {"NFC form too long", {file(expanding)}, E::invalidPath},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Plan::make(c.roots, "/share")), c.error) << c.name;
}

TEST(AppleDownloadTreePlanTest, RootCountersAndPathsFollowTheListing) {
  Plan plan = planOf({folder("docs"), file("a.txt", 10), file("b" + decomposed, 5)});
  EXPECT_EQ(plan.base(), "/share");
  EXPECT_EQ(plan.fileCount(), 2u);
  EXPECT_EQ(plan.directoryCount(), 1u);
  EXPECT_EQ(plan.totalBytes(), 15u);
  EXPECT_EQ(plan.nodeCount(), 3u);
  // Files need no listing, so docs alone is in line, as entry 0 of root 0; the plan stays
  // unplanned until that listing is accepted.
  EXPECT_EQ(plan.directories(), (std::vector<Plan::Directory>{{0, 0}}));
  EXPECT_FALSE(plan.planned());
  EXPECT_EQ(plan.remotePath(0, 0), "/share/docs");
  EXPECT_EQ(plan.roots()[2].sourceName, "b" + decomposed);
  // The name as sent is kept in sourceName, while rootName gives its composed form.
  EXPECT_EQ(plan.rootName(2), "b" + composed);
}

// The last component is found after either a slash or a backslash, and the full path stays in
// sourcePath. With no common folder, base is empty.
TEST(AppleDownloadTreePlanTest, ClipboardOffersNameRootsByTheirLastComponent) {
  auto posix = PSCClipboardFileWire::Item::make("/Users/me/Desktop/photos", true, 0);
  auto windows = PSCClipboardFileWire::Item::make("C:\\Users\\me\\notes.txt", false, 12);
  ASSERT_TRUE(posix && windows);
  auto intent = PSCClipboardFileWire::Intent::make(5, {*posix, *windows});
  ASSERT_TRUE(intent);
  auto plan = Plan::make(*intent);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->base(), "");
  ASSERT_EQ(plan->roots().size(), 2u);
  EXPECT_EQ(plan->roots()[0].sourceName, "photos");
  EXPECT_TRUE(plan->roots()[0].directory);
  EXPECT_EQ(plan->roots()[1].sourceName, "notes.txt");
  EXPECT_EQ(plan->roots()[1].sourcePath, "C:\\Users\\me\\notes.txt");
  EXPECT_EQ(plan->totalBytes(), 12u);
}

TEST(AppleDownloadTreePlanTest, ListingsAreCheckedAndSortedByFoldedName) {
  struct Case {
    const char* name;
    std::vector<WireEntry> listing;
    std::optional<E> error;
  } const cases[] = {
      {"one parent marker", {folder(".."), file("x")}, std::nullopt},
      {"two parent markers", {folder(".."), folder(".."), file("x")}, E::malformed},
      {"case twins", {file("A"), file("a")}, E::exists},
      {"normalization twins", {file(composed), file(decomposed)}, E::exists},
      {"bad name", {file("a:b")}, E::invalidName},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(Plan::children(c.listing)), c.error) << c.name;

  // Byte order would put "B" before "a"; folding case gives a, B, c. The parent marker is dropped
  // from the result.
  auto sorted = Plan::children({file("c"), folder(".."), file("B"), file("a")});
  ASSERT_TRUE(sorted.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *sorted) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "c"}));
}

// Folders are listed in the order they were found, the roots first, and accept takes nothing but
// the next one in line.
TEST(AppleDownloadTreePlanTest, PlanningIsBreadthFirstOverAllRootsInPlanningOrder) {
  Plan plan = planOf({folder("one"), folder("two")});
  // Out of order: the second root before the first.
  EXPECT_EQ(errorOf(plan.accept({file("x")}, {1, 0})), E::stale);
  ASSERT_TRUE(plan.accept({folder("sub"), file("z", 3)}, {0, 0}));
  ASSERT_TRUE(plan.accept({file("y", 4)}, {1, 0}));
  // sub was found while listing root 0, yet it queues behind root 1, which was already waiting.
  EXPECT_EQ(plan.directories(), (std::vector<Plan::Directory>{{0, 0}, {1, 0}, {0, 1}}));
  EXPECT_FALSE(plan.planned());
  ASSERT_TRUE(plan.accept({folder(".."), file("deep" + decomposed, 2)}, {0, 1}));
  EXPECT_TRUE(plan.planned());
  // Once the plan is complete, even an empty listing for the folder just accepted is stale.
  EXPECT_EQ(errorOf(plan.accept({}, {0, 1})), E::stale);

  const auto& entries = plan.roots()[0].entries;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], (Plan::Entry{{"sub"}, true, 0}));
  EXPECT_EQ(entries[2], (Plan::Entry{{"z"}, false, 3}));
  // Each entry holds its path below the root as components: sourceNames in the sender's spelling,
  // names() composed. The remote path uses the sender's spelling, since that is what the other
  // side has on disk.
  EXPECT_EQ(entries[3].sourceNames, (std::vector<std::string>{"sub", "deep" + decomposed}));
  EXPECT_EQ(entries[3].names(), (std::vector<std::string>{"sub", "deep" + composed}));
  EXPECT_EQ(plan.remotePath(0, 3), "/share/one/sub/deep" + decomposed);
  EXPECT_EQ(plan.fileCount(), 3u);
  EXPECT_EQ(plan.directoryCount(), 3u);
  // z, y and the deep file give 3 + 4 + 2 = 9 bytes; with the folders one, two and sub that makes
  // six nodes, the parent marker not counted.
  EXPECT_EQ(plan.totalBytes(), 9u);
  EXPECT_EQ(plan.nodeCount(), 6u);
}

// The root, 998 files and sub make 1000 nodes. 24 more reach 1024 and pass; 25 more would make
// 1025, and then none of them is added.
TEST(AppleDownloadTreePlanTest, NodeLimitIsCheckedBeforeAnythingIsAdded) {
  for (const auto& [extra, error] : {std::pair<std::size_t, std::optional<E>>{24, std::nullopt}, {25, E::limit}}) {
    Plan plan = planOf({folder("root")});
    auto listing = files(998);
    listing.push_back(folder("sub"));
    ASSERT_TRUE(plan.accept(listing, {0, 0}));
    ASSERT_EQ(plan.nodeCount(), 1000u);
    // The last entry is sub, because the listing is sorted and "sub" comes after all the "f"
    // names.
    EXPECT_EQ(errorOf(plan.accept(files(extra, "g"), {0, plan.roots()[0].entries.size() - 1})), error) << extra;
    EXPECT_EQ(plan.nodeCount(), error ? 1000u : 1024u);
    EXPECT_EQ(plan.planned(), !error);
  }
}

TEST(AppleDownloadTreePlanTest, ThirtyTwoComponentsBelowARootAndNoMore) {
  Plan plan = planOf({folder("root")});
  for (std::size_t level = 1; level <= 32; ++level) {
    // Each round adds a single folder, so the newest entry is also the next one awaiting its
    // listing.
    const std::size_t last = plan.roots()[0].entries.size() - 1;
    ASSERT_TRUE(plan.accept({folder("d" + std::to_string(level))}, {0, last})) << level;
  }
  EXPECT_EQ(plan.roots()[0].entries.back().sourceNames.size(), 32u);
  const std::size_t last = plan.roots()[0].entries.size() - 1;
  // A file inside d32 would have 33 components. The refusal leaves d32 in line, so the empty
  // listing that follows is accepted rather than stale.
  EXPECT_EQ(errorOf(plan.accept({file("x")}, {0, last})), E::limit);
  EXPECT_EQ(errorOf(plan.accept({}, {0, last})), std::nullopt);
}

TEST(AppleDownloadTreePlanTest, FilesOverFourGiBBelowARootAreLimit) {
  Plan plan = planOf({folder("root")});
  EXPECT_EQ(errorOf(plan.accept({file("a", 1), file("b", 4294967297)}, {0, 0})), E::limit);
  // The valid file "a" came before the oversized one and was still not added, so the same folder
  // can be listed again. That retry totals one byte over 4 GiB and passes: the limit holds for
  // each file, not for their sum.
  EXPECT_EQ(plan.nodeCount(), 1u);
  EXPECT_TRUE(plan.accept({file("a", 1), file("b", 4294967296)}, {0, 0}));
}

// Names must match byte for byte, as must sizes and kinds; order and the parent marker do not
// matter. A listing that is bad in itself reports its own error, here exists for the case twins,
// instead of integrity.
TEST(AppleDownloadTreePlanTest, ASecondListingMustMatchTheFirst) {
  const std::vector<WireEntry> first{file("a.txt", 5), folder("Sub"), file("b" + decomposed, 7)};
  struct Case {
    const char* name;
    std::vector<WireEntry> second;
    std::optional<E> error;
  } const cases[] = {
      {"same, other order, with parent", {folder(".."), file("b" + decomposed, 7), folder("Sub"), file("a.txt", 5)},
       std::nullopt},
      {"file grew", {file("a.txt", 6), folder("Sub"), file("b" + decomposed, 7)}, E::integrity},
      {"case changed", {file("A.txt", 5), folder("Sub"), file("b" + decomposed, 7)}, E::integrity},
      {"normalization changed", {file("a.txt", 5), folder("Sub"), file("b" + composed, 7)}, E::integrity},
      {"file became folder", {folder("a.txt"), folder("Sub"), file("b" + decomposed, 7)}, E::integrity},
      {"file gained", {file("a.txt", 5), folder("Sub"), file("b" + decomposed, 7), file("c", 1)}, E::integrity},
      {"file gone", {file("a.txt", 5), folder("Sub")}, E::integrity},
      {"second listing malformed", {file("a.txt", 5), file("A.TXT", 5)}, E::exists},
  };
  for (const auto& c : cases) {
    Plan plan = planOf({folder("root")});
    ASSERT_TRUE(plan.accept(first, {0, 0}));
    EXPECT_EQ(errorOf(plan.validate(c.second, {0, 0})), c.error) << c.name;
  }
}

}  // namespace
}  // namespace velmora
