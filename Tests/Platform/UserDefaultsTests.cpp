/*
 * Exercises the JSON settings store against real files in a temporary directory, while small
 * helpers read, write, list and stat those files without going through the store. Tests change a
 * store and then check the raw file or open a second store on the same path, because only a new
 * load shows what reached the disk. The load result decides what follows: a created, loaded or
 * quarantined store accepts writes, and a readOnly one refuses them. The last two tests check how
 * the default path follows from environment variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "KeloMacCore/Platform/UserDefaultsJSON.hpp"
#include "Support/LogCapture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Keeps the permission bits and drops the file type, so a regular file's 0100600 compares as 0600.
// If stat fails, the zeroed struct makes the result 0.
unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no fixed order, which would make comparisons with a list
// unstable.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class UserDefaultsTest : public testing::Test {
 protected:
  // Declared first because the two paths below are built from it. They are only names: nothing
  // here creates the folder, so a test that places a file first must create it, and the others
  // leave that to the store.
  test::TempDirectory temp;
  fs::path folder = temp / "config" / "velmora";
  fs::path file = folder / "defaults.json";
};

TEST_F(UserDefaultsTest, ValuesSurviveAReloadAndTypesDoNotMix) {
  {
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.loadResult(), UserDefaultsLoad::created);
    EXPECT_TRUE(defaults.setBool("MobilePointerMode", true));
    EXPECT_TRUE(defaults.setInteger("count", -42));
    EXPECT_TRUE(defaults.setNumber("scale", 1.5));
    EXPECT_TRUE(defaults.setString("MobileScreenMode", "fit"));
    EXPECT_TRUE(defaults.setJSON("devices", R"([{"code":123456789}])"));
    EXPECT_TRUE(defaults.setString("gone", "x"));
    EXPECT_TRUE(defaults.remove("gone"));
    // Removing a key that was never set counts as success, so callers need not check for it first.
    EXPECT_TRUE(defaults.remove("never-there"));
  }
  UserDefaults reloaded(file);
  EXPECT_EQ(reloaded.loadResult(), UserDefaultsLoad::loaded);
  EXPECT_EQ(reloaded.boolValue("MobilePointerMode"), true);
  EXPECT_EQ(reloaded.integer("count"), -42);
  EXPECT_EQ(reloaded.number("scale"), 1.5);
  // An integer also reads as a number, -42 as -42.0, but not the other way round: the 1.5 under
  // "scale" is no integer.
  EXPECT_EQ(reloaded.number("count"), -42.0);
  EXPECT_EQ(reloaded.string("MobileScreenMode"), "fit");
  EXPECT_EQ(reloaded.json("devices"), R"([{"code":123456789}])");
  EXPECT_FALSE(reloaded.contains("gone"));

  // A value of another type and a missing key both read as empty; nothing is converted.
  EXPECT_FALSE(reloaded.boolValue("MobileScreenMode"));
  EXPECT_FALSE(reloaded.integer("scale"));
  EXPECT_FALSE(reloaded.string("count"));
  EXPECT_FALSE(reloaded.string("missing"));

  auto devices = userDefaultsValue(reloaded, "devices");
  ASSERT_TRUE(devices);
  EXPECT_EQ((*devices)[0]["code"], 123456789);
  EXPECT_TRUE(setUserDefaultsValue(reloaded, "devices", nlohmann::json::array()));
  EXPECT_EQ(reloaded.json("devices"), "[]");
}

TEST_F(UserDefaultsTest, IntegerOutsideSignedRangeIsNotAnInteger) {
  fs::create_directories(folder);
  // The first value is 2^64 - 1, too large for a signed 64-bit integer, and the second is 2^63 -
  // 1, the largest that fits. The first has to read as empty instead of wrapping round to -1.
  writeText(file, R"({"big":18446744073709551615,"max":9223372036854775807})");
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.integer("big"));
  EXPECT_EQ(defaults.integer("max"), std::numeric_limits<std::int64_t>::max());
}

TEST_F(UserDefaultsTest, WritesAreAtomicPrivateAndLeaveNoTemporaryFiles) {
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.setString("a", "1"));
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(mode(folder), 0700u);

  // A file someone made readable is replaced, not rewritten in place.
  ::chmod(file.c_str(), 0644);
  struct stat before {};
  ::stat(file.c_str(), &before);
  ASSERT_TRUE(defaults.setString("b", "2"));
  struct stat after {};
  ::stat(file.c_str(), &after);
  // Renaming a new file over the old one gives the path another inode. Writing in place would keep
  // the inode and, with it, the 0644 mode.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"defaults.json"});
  // Compared as parsed JSON, so spacing and key order do not matter. It also shows that the second
  // write kept the first key.
  EXPECT_EQ(nlohmann::json::parse(readText(file)), nlohmann::json({{"a", "1"}, {"b", "2"}}));
}

TEST_F(UserDefaultsTest, RefusedValuesAndFailedWritesChangeNothing) {
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.setString("kept", "yes"));
  const std::string onDisk = readText(file);

  // Four ways to be invalid: broken syntax, a complete value with more text after it, NaN, which
  // JSON cannot express, and bytes that are not UTF-8. All are refused before the file is touched.
  EXPECT_EQ(defaults.setJSON("k", "{broken").error(), UserDefaultsError::invalidValue);
  EXPECT_EQ(defaults.setJSON("k", "1 2").error(), UserDefaultsError::invalidValue);
  EXPECT_EQ(defaults.setNumber("k", std::numeric_limits<double>::quiet_NaN()).error(),
            UserDefaultsError::invalidValue);
  EXPECT_EQ(defaults.setString("k", "\xff\xfe").error(), UserDefaultsError::invalidValue);
  EXPECT_FALSE(defaults.contains("k"));
  EXPECT_EQ(readText(file), onDisk);

  // A name with no room for the temporary suffix: the write fails even for root.
  UserDefaults broken(temp / std::string(250, 'x'));
  // The long name is itself legal where names may have 255 bytes, so loading merely finds no file.
  // The failure comes only when saving.
  ASSERT_EQ(broken.loadResult(), UserDefaultsLoad::created);
  EXPECT_EQ(broken.setBool("k", true).error(), UserDefaultsError::writeFailed);
  // The failed value must be missing from memory too, or the store would answer with something the
  // disk never received.
  EXPECT_FALSE(broken.contains("k"));
}

TEST_F(UserDefaultsTest, ConcurrentWritersAllLand) {
  UserDefaults defaults(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(defaults.setInteger("k" + std::to_string(t) + "-" + std::to_string(i), i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Loading again checks the file and not just memory: a writer that saved an outdated snapshot
  // would drop keys of the other threads from the 40 expected.
  UserDefaults reloaded(file);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reloaded.integer("k" + std::to_string(t) + "-" + std::to_string(i)), i);
  }
}

TEST_F(UserDefaultsTest, UnreadableDocumentIsMovedAsideWithItsContentsAndNotLogged) {
  struct Case {
    const char* name;
    std::string contents;
  };
  // The first text lacks its closing brace, the second is valid JSON with an array at the top, and
  // the third has no bytes at all. An empty file is therefore treated as damaged, not as a new
  // store.
  const Case cases[] = {
      {"broken JSON", R"({"PeerPassword":"hunter2-secret")"},
      {"not an object", R"(["hunter2-secret"])"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's files, which would otherwise break the check for exactly one
    // entry.
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeText(file, c.contents);

    // Must exist before the store, because loading, and the log message about it, happens in the
    // constructor.
    LogCapture capture;
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.loadResult(), UserDefaultsLoad::quarantined);
    EXPECT_FALSE(fs::exists(file));
    auto names = entries(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("defaults.json.corrupt-")) << names[0];
    EXPECT_EQ(readText(folder / names[0]), c.contents);
    // The log has to name the file set aside so that a user can find it, but must not quote its
    // contents, which may hold secrets.
    EXPECT_TRUE(capture.contains(names[0]));
    EXPECT_FALSE(capture.contains("hunter2"));

    // A quarantined store stays writable: saving creates a new document beside the one set aside
    // and leaves that one unchanged.
    ASSERT_TRUE(defaults.setBool("fresh", true));
    EXPECT_EQ(UserDefaults(file).boolValue("fresh"), true);
    EXPECT_EQ(readText(folder / names[0]), c.contents);
  }
}

TEST_F(UserDefaultsTest, DocumentThatCannotBeReadIsKeptAndNeverOverwritten) {
  // Reading a directory as a file fails even for root, which a test based on permissions could not
  // ensure.
  fs::create_directories(file);  // a folder where the document should be
  writeText(file / "inside", "user data");
  LogCapture capture;
  UserDefaults defaults(file);
  EXPECT_EQ(defaults.loadResult(), UserDefaultsLoad::readOnly);
  EXPECT_EQ(defaults.setBool("k", true).error(), UserDefaultsError::readOnly);
  // Unlike on a writable store, removing an absent key is an error here, since the state is
  // checked whatever the key.
  EXPECT_EQ(defaults.remove("k").error(), UserDefaultsError::readOnly);
  EXPECT_EQ(readText(file / "inside"), "user data");
  EXPECT_TRUE(capture.contains("will not be saved"));
}

// Every test process starts with folders of its own, never the user's real settings.
TEST(UserDefaultsPath, TestProcessesUseTheirOwnUserFolders) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Asserted, not just expected, because building a path from a null pointer is undefined.
  ASSERT_NE(config, nullptr);
  // The parent of the config folder serves as the common root, and the loop below requires the
  // other folders to be its direct children.
  const auto root = fs::path(config).parent_path();
  EXPECT_TRUE(root.string().starts_with(fs::temp_directory_path().string())) << root;
  EXPECT_EQ(UserDefaults::standardPath(), fs::path(config) / "velmora/defaults.json");
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    SCOPED_TRACE(variable);
    const char* value = std::getenv(variable);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(fs::path(value).parent_path(), root);
    EXPECT_TRUE(fs::is_directory(value));
  }
}

TEST(UserDefaultsPath, FollowsXdgConfigHomeThenHome) {
  {
    test::ScopedEnvironment config("XDG_CONFIG_HOME", "/xdg/config");
    EXPECT_EQ(UserDefaults::standardPath(), fs::path("/xdg/config/velmora/defaults.json"));
  }
  test::ScopedEnvironment home("HOME", "/home/someone");
  // An absent, empty or relative value falls back to .config under HOME; a relative one is not
  // resolved against the working directory.
  for (std::optional<std::string> config : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>("relative/dir")}) {
    test::ScopedEnvironment env("XDG_CONFIG_HOME", config);
    EXPECT_EQ(UserDefaults::standardPath(), fs::path("/home/someone/.config/velmora/defaults.json"));
  }
}

}  // namespace
}  // namespace velmora
