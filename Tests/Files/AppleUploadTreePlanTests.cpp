/*
 * Builds real files, folders and links in a temporary directory and checks what
 * AppleUploadTreePlan::make does with them. A selection is either refused with one error or
 * becomes a plan whose roots hold their entries in walk order. Plan calls name an item by two
 * numbers, the root's index in the selection and the entry's index within that root. A plan
 * describes the disk as it was during the walk, so validate() reports stale once a folder has
 * changed. The permit callback can end the walk early.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "KeloMacCore/Files/AppleUploadTreePlan.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using testing::errorOf;
using test::SharedFolderFixture;
using test::TempDirectory;

auto always = [] { return true; };

void touch(const fs::path& path, std::size_t size = 1) {
  fs::create_directories(path.parent_path());
  SharedFolderFixture::write(path, Bytes(size, 'x'));
}

// Keeps just the error of make(); an empty result means the selection was accepted, which is what
// the nullopt rows of the table expect.
std::optional<E> planError(const std::vector<fs::path>& urls) {
  return errorOf(AppleUploadTreePlan::make(urls, always));
}

fs::path deep(const fs::path& root, std::size_t levels) {
  fs::path path = root;
  for (std::size_t i = 0; i < levels; ++i) path /= "d";
  return path;
}

TEST(AppleUploadTreePlanTest, RefusalsTable) {
  TempDirectory temp;
  const auto& t = temp.path();
  touch(t / "a" / "f");
  touch(t / "A" / "g");
  fs::create_directories(t / "linked");
  fs::create_directory_symlink(t / "a", t / "linked" / "inside");
  fs::create_symlink(t / "a" / "f", t / "rootlink");
  // The chosen folder is itself an entry: 1,023 files plus the folder make the accepted 1,024, and
  // one file more makes 1,025 and gives limit.
  for (int i = 0; i < 1023; ++i) touch(t / "full" / std::to_string(i), 0);
  for (int i = 0; i < 1024; ++i) touch(t / "over" / std::to_string(i), 0);
  fs::create_directories(deep(t / "deep32", 32));  // the deepest folder has 32 components
  fs::create_directories(deep(t / "deep33", 33));
  // 32 folders and then the file as the 33rd component, so files count towards the depth just as
  // folders do.
  touch(deep(t / "deep33f", 32) / "file", 0);
  // Needs a file system that tells case apart; elsewhere x and X would be one file and there would
  // be no twins to refuse.
  touch(t / "twins" / "x");
  touch(t / "twins" / "X");
  { std::ofstream(t / "bad\xff").put('x'); }
  fs::create_directories(t / "badinside");
  { std::ofstream(t / "badinside" / "n\xff").put('x'); }

  struct Case {
    const char* what;
    std::vector<fs::path> urls;
    std::optional<E> error;
  };
  // The 33 items are the same path repeated, yet limit is expected and not exists, so the count
  // has to be checked before names are compared.
  const std::vector<Case> cases{
      {"nothing chosen", {}, E::limit},
      {"33 items", std::vector<fs::path>(33, t / "a"), E::limit},
      {"two items twins by case", {t / "a", t / "A"}, E::exists},
      {"a link inside", {t / "linked"}, E::invalidPath},
      {"a chosen link", {t / "rootlink"}, E::invalidPath},
      {"1,024 entries", {t / "full"}, std::nullopt},
      {"1,025 entries", {t / "over"}, E::limit},
      {"32 levels", {t / "deep32"}, std::nullopt},
      {"33 levels", {t / "deep33"}, E::limit},
      {"a file at 33 levels", {t / "deep33f"}, E::limit},
      {"twins inside a folder", {t / "twins"}, E::exists},
      {"a relative path", {fs::path("a")}, E::stale},
      {"a name that is not UTF-8 inside", {t / "badinside"}, E::invalidUTF8},
      {"a chosen name that is not UTF-8", {t / "bad\xff"}, E::invalidUTF8},
  };
  for (const auto& c : cases) EXPECT_EQ(planError(c.urls), c.error) << "case: " << c.what;
}

TEST(AppleUploadTreePlanTest, WalkOrderCountsAndChildren) {
  TempDirectory temp;
  const fs::path root = temp.path() / "root";
  touch(root / "b", 3);
  touch(root / "C", 5);
  touch(root / "a" / "inner", 7);
  touch(temp.path() / "single", 11);
  auto plan = AppleUploadTreePlan::make({root, temp.path() / "single"}, always);
  ASSERT_TRUE(plan.has_value());
  const auto& folder = *(*plan)->roots()[0];
  std::vector<std::string> order;
  for (const auto& entry : folder.entries) order.push_back(AppleUploadTreePlan::pathKey(entry.components));
  // The root comes first with an empty key. Siblings follow in byte order, so "C" (0x43) precedes
  // "a" (0x61), and a folder's contents come right after it. Keys join components with a zero
  // byte, hence the explicit length 7: 1 + 1 + 5.
  EXPECT_EQ(order, (std::vector<std::string>{"", "C", "a", std::string("a\0inner", 7), "b"}));
  EXPECT_EQ((*plan)->fileCount(), 4u);
  EXPECT_EQ((*plan)->directoryCount(), 2u);
  // 3 + 5 + 7 from the folder and 11 from the single file.
  EXPECT_EQ((*plan)->totalBytes(), 26u);
  EXPECT_EQ((*plan)->children(0, 0).size(), 3u);
  // Entry 2 is "a" in the order above.
  EXPECT_EQ((*plan)->children(0, 2).size(), 1u);
  const auto& file = *(*plan)->roots()[1];
  EXPECT_FALSE(file.directory);
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].components, std::vector<std::string>{"single"});
  EXPECT_TRUE((*plan)->children(1, 0).empty());
  EXPECT_TRUE((*plan)->validate(1, 0).has_value());
}

TEST(AppleUploadTreePlanTest, ChangesAfterTheWalkAreStale) {
  TempDirectory temp;
  const fs::path root = temp.path() / "root";
  touch(root / "sub" / "f", 4);
  touch(root / "g", 4);
  auto plan = AppleUploadTreePlan::make({root}, always);
  ASSERT_TRUE(plan.has_value());
  for (std::size_t i = 0; i < (*plan)->roots()[0]->entries.size(); ++i) EXPECT_TRUE((*plan)->validate(0, i)) << i;
  // A new file in the sub-folder changes that folder: everything below it is stale now.
  touch(root / "sub" / "new", 1);
  const auto& entries = (*plan)->roots()[0]->entries;
  // The root and g stay valid, because a new name in sub changes that folder's contents and not
  // its parent's.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool below = !entries[i].components.empty() && entries[i].components[0] == "sub";
    EXPECT_EQ(errorOf((*plan)->validate(0, i)), below ? std::optional(E::stale) : std::nullopt) << i;
  }
  touch(root / "g", 5);  // rewritten with another size
  EXPECT_EQ(errorOf((*plan)->stream(0, entries.size() - 1, always, [] { return false; })), E::stale);
}

TEST(AppleUploadTreePlanTest, APermitThatTurnsFalseStopsTheWalk) {
  TempDirectory temp;
  for (int i = 0; i < 10; ++i) touch(temp.path() / "root" / std::to_string(i));
  int asked = 0;
  // The permit holds for four questions and fails from the fifth on, so asking it just once at the
  // start would not pass.
  EXPECT_EQ(errorOf(AppleUploadTreePlan::make({temp.path() / "root"}, [&] { return ++asked < 5; })), E::stale);
}

}  // namespace
}  // namespace velmora
