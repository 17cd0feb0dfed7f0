/*
 * Checks which launches may run with a QA configuration, first in memory and then from files on
 * disk. Launch builds inputs that pass the gate, and the rule table spoils one aspect per row, so
 * a refusal can be traced to that aspect. The decoding test covers the step before the gate,
 * turning JSON into a configuration without applying the gate's rules. RunFolder joins both: it
 * writes a Launch's configuration into a temporary folder and loads it back through
 * NativeUIQARunFolder, which also looks at links, permissions and size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Mobile/NativeUIQAConfiguration.hpp"
#include "KeloMacCore/Mobile/NativeUIQARunFolder.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Failure = NativeUIQAConfiguration::Failure;

// Sixty-four lower-case hex digits, the form the gate accepts. Launch uses the same value for the
// configured and the running hash, so the baseline matches.
const std::string kHash(64, 'a');
const std::string kRunID = "apple-native-ui-a97-r1";
const double kInfinity = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// One launch: the configuration and everything the gate is handed.
struct Launch {
  InstallationSettings settings;
  NativeUIQAConfiguration config;
  std::string root;
  std::string bundleID{NativeUIQAConfiguration::bundleID};
  std::vector<std::string> arguments;
  std::string binarySHA256 = kHash;
  // Halfway through the window that the constructor sets, 1,000,000 to 1,000,600, so a row can
  // move one end slightly without pushing the present time out of it.
  double now = 1'000'300;

  // The folder given here becomes both the configured root and the base of the run's file URL, so
  // the two agree wherever the folder is. RunFolder relies on this to move the whole launch into a
  // temporary directory.
  explicit Launch(const std::string& rootFolder = "/srv/qa-runs") {
    settings.qaConfigurationRoot = rootFolder;
    config.runID = kRunID;
    config.nonce = *UUID::parse("6F1C2A4E-8B3D-4C5E-9A7B-0D1E2F3A4B5C");
    config.binarySHA256 = kHash;
    // Copied from the settings, so the baseline matches whatever key they hold. The rows that
    // spoil it need a key that is not empty, does not end in 'x' and has a lower-case letter;
    // otherwise they would change nothing or touch a missing character.
    config.authorizationSource = settings.qaLaunchGateKey;
    config.observedEpoch = 1'000'000;
    // 600 seconds after the observation, the longest window the gate accepts. The row with 600.001
    // seconds is refused.
    config.launchDeadlineEpoch = 1'000'600;
    config.ownQAWindowForegroundAllowed = true;
    config.automaticDiagnosticsScreenCaptureAllowed = true;
    root = "file://" + rootFolder + "/" + kRunID;
    // The order matters to the rows: they overwrite or erase index 1 as the config switch, and pop
    // the last element as the registration switch.
    arguments = {"/opt/velmora/bin/velmora", configArgument(), "--qa-no-auto-registration"};
  }
  // Built from the current root and run identifier at the time of the call, so a change to either
  // must come first for the switch to follow it.
  std::string configArgument() const {
    return "--qa-navigation-config=" + settings.qaConfigurationRoot + "/" + config.runID + "/config.json";
  }
  // Reduces the gate's answer to yes or no. The table therefore shows that a launch is refused,
  // not for which reason.
  bool accepted() const {
    return config.validate(root, bundleID, arguments, binarySHA256, now, settings).has_value();
  }
};

// The run, its folder and the config switch all renamed, so only the run identifier's form decides.
std::function<void(Launch&)> runNamed(std::string runID) {
  // The identifier is captured by value, because the returned function runs long after the
  // parameter is gone.
  return [runID](Launch& l) {
    l.config.runID = runID;
    l.root = "file://" + l.settings.qaConfigurationRoot + "/" + runID;
    // Comes after the new runID is stored, since configArgument() reads it; in the other order the
    // switch would still name the old run and the row would be refused for that instead.
    l.arguments[1] = l.configArgument();
  };
}

TEST(NativeUIQAConfigurationTest, GateRuleTable) {
  // A row edits a launch that would pass and states whether it still does. Rows that expect true
  // mark the near side of a limit, such as a present time exactly at the deadline.
  struct Case {
    const char* name;
    std::function<void(Launch&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"the baseline", [](Launch&) {}, true},
      {"another bundle", [](Launch& l) { l.bundleID = "ai.zentiq.velmora.mac"; }, false},
      {"bundle in other case", [](Launch& l) { l.bundleID = "ai.zentiq.velmora.mac.NavigationQA"; }, false},
      // Window and present time.
      {"window of exactly 600 s", [](Launch& l) { l.now = l.config.launchDeadlineEpoch; }, true},
      {"window of 600.001 s", [](Launch& l) { l.config.launchDeadlineEpoch = l.config.observedEpoch + 600.001; }, false},
      {"now at the observation", [](Launch& l) { l.now = l.config.observedEpoch; }, true},
      {"now at the deadline", [](Launch& l) { l.now = l.config.launchDeadlineEpoch; }, true},
      {"now just before the observation", [](Launch& l) { l.now = l.config.observedEpoch - 0.001; }, false},
      {"now just after the deadline", [](Launch& l) { l.now = l.config.launchDeadlineEpoch + 0.001; }, false},
      {"deadline before the observation",
       [](Launch& l) {
         // With the deadline at 999,999 and the present at 1,000,000, no moment can be both at or
         // after the observation and at or before the deadline.
         l.config.launchDeadlineEpoch = l.config.observedEpoch - 1;
         l.now = l.config.observedEpoch;
       },
       false},
      {"NaN now", [](Launch& l) { l.now = kNaN; }, false},
      {"infinite now", [](Launch& l) { l.now = kInfinity; }, false},
      {"NaN observation", [](Launch& l) { l.config.observedEpoch = kNaN; }, false},
      {"minus infinite observation", [](Launch& l) { l.config.observedEpoch = -kInfinity; }, false},
      {"NaN deadline", [](Launch& l) { l.config.launchDeadlineEpoch = kNaN; }, false},
      {"infinite deadline", [](Launch& l) { l.config.launchDeadlineEpoch = kInfinity; }, false},
      // Run identifiers.
      {"run 10", runNamed("apple-native-ui-a97-r10"), true},
      {"run 0", runNamed("apple-native-ui-a97-r0"), false},
      {"run 01", runNamed("apple-native-ui-a97-r01"), false},
      {"no run number", runNamed("apple-native-ui-a97-r"), false},
      {"run number then a letter", runNamed("apple-native-ui-a97-r1x"), false},
      {"folder named after another run",
       [](Launch& l) {
         // Folder and switch agree with each other on r2 while the configuration still says r1, so
         // the disagreement with the configuration is what gets refused.
         l.root = "file:///srv/qa-runs/apple-native-ui-a97-r2";
         l.arguments[1] = "--qa-navigation-config=/srv/qa-runs/apple-native-ui-a97-r2/config.json";
       },
       false},
      // Where the run folder is.
      {"folder with a trailing slash", [](Launch& l) { l.root += "/"; }, true},
      {"folder outside the root",
       [](Launch& l) {
         // The folder keeps the right run name and the switch follows it, which leaves its place
         // outside the configured root as the reason for refusal.
         l.root = "file:///tmp/" + kRunID;
         l.arguments[1] = "--qa-navigation-config=/tmp/" + kRunID + "/config.json";
       },
       false},
      {"folder one level deeper", [](Launch& l) { l.root = "file:///srv/qa-runs/extra/" + kRunID; }, false},
      {"a file URL with a host", [](Launch& l) { l.root = "file://otherhost/srv/qa-runs/" + kRunID; }, false},
      {"a file URL with localhost", [](Launch& l) { l.root = "file://localhost/srv/qa-runs/" + kRunID; }, false},
      {"not a file URL", [](Launch& l) { l.root = "https:///srv/qa-runs/" + kRunID; }, false},
      {"a bare path", [](Launch& l) { l.root = "/srv/qa-runs/" + kRunID; }, false},
      {"a trailing \".\"", [](Launch& l) { l.root += "/."; }, false},
      {"a \"..\" inside", [](Launch& l) { l.root = "file:///srv/qa-runs/x/../" + kRunID; }, false},
      {"a \".\" inside", [](Launch& l) { l.root = "file:///srv/./qa-runs/" + kRunID; }, false},
      {"an empty component", [](Launch& l) { l.root = "file:///srv//qa-runs/" + kRunID; }, false},
      {"an escaped slash", [](Launch& l) { l.root = "file:///srv%2Fqa-runs/" + kRunID; }, false},
      {"an escaped letter", [](Launch& l) { l.root = "file:///srv/qa-run%73/" + kRunID; }, true},
      {"a query", [](Launch& l) { l.root += "?x=1"; }, false},
      // Authorization and permissions.
      {"another authorization", [](Launch& l) { l.config.authorizationSource.back() = 'x'; }, false},
      {"authorization in upper case",
       [](Launch& l) {
         // The key has the same letters in another case, so a refusal shows that the comparison
         // respects case.
         for (auto& c : l.config.authorizationSource) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"no foreground permission", [](Launch& l) { l.config.ownQAWindowForegroundAllowed = false; }, false},
      {"no capture permission", [](Launch& l) { l.config.automaticDiagnosticsScreenCaptureAllowed = false; }, false},
      {"neither permission",
       [](Launch& l) {
         l.config.ownQAWindowForegroundAllowed = false;
         l.config.automaticDiagnosticsScreenCaptureAllowed = false;
       },
       false},
      // The executable's hash.
      {"upper-case hex in both",
       [](Launch& l) {
         // Both hashes are changed together, so they are still equal and the refusal has to come
         // from the form of the hash: upper-case digits are not accepted.
         l.config.binarySHA256 = std::string(64, 'A');
         l.binarySHA256 = l.config.binarySHA256;
       },
       false},
      {"63 digits in both",
       [](Launch& l) {
         // Equal again on both sides, but one digit short of 64, so the length is what is tested.
         l.config.binarySHA256 = std::string(63, 'a');
         l.binarySHA256 = l.config.binarySHA256;
       },
       false},
      {"hash of another executable", [](Launch& l) { l.binarySHA256 = std::string(64, 'b'); }, false},
      {"running hash in upper case", [](Launch& l) { l.binarySHA256 = std::string(64, 'A'); }, false},
      // The command line.
      {"two correct config switches", [](Launch& l) { l.arguments.push_back(l.configArgument()); }, false},
      {"no config switch", [](Launch& l) { l.arguments.erase(l.arguments.begin() + 1); }, false},
      {"config switch naming another file",
       [](Launch& l) { l.arguments[1] = "--qa-navigation-config=/srv/qa-runs/" + kRunID + "/other.json"; },
       false},
      {"no --qa-no-auto-registration", [](Launch& l) { l.arguments.pop_back(); }, false},
      {"--qa-live-registration-approved", [](Launch& l) { l.arguments.push_back("--qa-live-registration-approved"); }, false},
      {"--require-existing-identity", [](Launch& l) { l.arguments.push_back("--require-existing-identity"); }, false},
      {"--qa-menu-anything", [](Launch& l) { l.arguments.push_back("--qa-menu-open=1"); }, false},
      {"--qa-credential-", [](Launch& l) { l.arguments.push_back("--qa-credential-x"); }, false},
      {"--qa-host-", [](Launch& l) { l.arguments.push_back("--qa-host-y"); }, false},
      {"--qa-live-", [](Launch& l) { l.arguments.push_back("--qa-live-z"); }, false},
      {"--qa-snapshot", [](Launch& l) { l.arguments.push_back("--qa-snapshots"); }, false},
      {"an unrelated switch", [](Launch& l) { l.arguments.push_back("--verbose"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new launch per row keeps one row's change from reaching the next.
    Launch launch;
    c.change(launch);
    EXPECT_EQ(launch.accepted(), c.accepted);
  }
}

TEST(NativeUIQAConfigurationTest, DecodesAllEightKeysAndRefusesAnyMissingOrMistyped) {
  // The values are chosen for decoding, not for the gate: the capture permission is false, the
  // nonce is in lower case, one time has a fraction and there is an additional key. All of this
  // must decode, so unknown keys are ignored.
  const std::string document = R"({"runID":"apple-native-ui-a97-r3","nonce":"6f1c2a4e-8b3d-4c5e-9a7b-0d1e2f3a4b5c",
    "binarySHA256":")" + kHash + R"(","authorizationSource":"k","observedEpoch":1700000000,
    "launchDeadlineEpoch":1700000600.5,"ownQAWindowForegroundAllowed":true,
    "automaticDiagnosticsScreenCaptureAllowed":false,"extra":1})";
  auto config = NativeUIQAConfiguration::parse(document);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->runID, "apple-native-ui-a97-r3");
  // The text had lower-case digits and this one has upper-case digits, so the comparison shows
  // that the nonce is held as a value and not as its spelling.
  EXPECT_EQ(config->nonce, *UUID::parse("6F1C2A4E-8B3D-4C5E-9A7B-0D1E2F3A4B5C"));
  EXPECT_EQ(config->observedEpoch, 1700000000.0);
  EXPECT_EQ(config->launchDeadlineEpoch, 1700000600.5);
  EXPECT_TRUE(config->ownQAWindowForegroundAllowed);
  EXPECT_FALSE(config->automaticDiagnosticsScreenCaptureAllowed);

  auto value = JSONValue::parse(document).value();
  for (const char* key : {"runID", "nonce", "binarySHA256", "authorizationSource", "observedEpoch",
                          "launchDeadlineEpoch", "ownQAWindowForegroundAllowed",
                          "automaticDiagnosticsScreenCaptureAllowed"}) {
    SCOPED_TRACE(key);
    // A copy is spoiled for each test, so the parsed original stays complete for the next key.
    auto missing = value;
    missing.asObject()->erase(key);
    // A missing key gives the same error as a key of the wrong type; callers cannot tell the two
    // apart.
    EXPECT_EQ(NativeUIQAConfiguration::decode(missing).error(), JSONError::typeMismatch);
    // An empty array is wrong for all eight keys, whether they expect a string, a number or a
    // boolean, so one replacement serves the whole loop.
    auto mistyped = value;
    (*mistyped.asObject())[key] = JSONValue::Array{};
    EXPECT_EQ(NativeUIQAConfiguration::decode(mistyped).error(), JSONError::typeMismatch);
  }
  // The right 32 digits without hyphens. It is a string, yet it is still reported as a type
  // mismatch because it does not parse as a UUID.
  auto badNonce = value;
  (*badNonce.asObject())["nonce"] = "6f1c2a4e8b3d4c5e9a7b0d1e2f3a4b5c";
  EXPECT_EQ(NativeUIQAConfiguration::decode(badNonce).error(), JSONError::typeMismatch);
  // A number written as a string is refused, not converted.
  auto stringTime = value;
  (*stringTime.asObject())["observedEpoch"] = "1700000000";
  EXPECT_EQ(NativeUIQAConfiguration::decode(stringTime).error(), JSONError::typeMismatch);
  // Valid JSON whose top level is not an object is a type mismatch, while text that is not JSON at
  // all is malformed.
  EXPECT_EQ(NativeUIQAConfiguration::parse("[1]").error(), JSONError::typeMismatch);
  EXPECT_EQ(NativeUIQAConfiguration::parse("{").error(), JSONError::malformed);
}

// A run folder on disk inside a temporary configuration root, with a configuration that passes.
struct RunFolder {
  // Symbolic links in the temporary path are resolved first, so the links met in these tests are
  // the ones a case makes on purpose.
  RunFolder() : rootFolder(fs::weakly_canonical(temp.path()).string()), launch(rootFolder) {
    runFolder = rootFolder + "/" + kRunID;
    EXPECT_EQ(::mkdir(runFolder.c_str(), 0700), 0);
    // mkdir's mode is reduced by the process's umask, so the mode is set again to be exactly 0700.
    EXPECT_EQ(::chmod(runFolder.c_str(), 0700), 0);
    const auto& c = launch.config;
    std::ofstream out(configFile());
    // Seventeen significant digits bring any double back unchanged, which the equality check after
    // loading depends on. The default of six would write 1000600 as 1.0006e+06 and round longer
    // values.
    out.precision(17);
    out << R"({"runID":")" << c.runID << R"(","nonce":")" << c.nonce.string() << R"(","binarySHA256":")"
        << c.binarySHA256 << R"(","authorizationSource":")" << c.authorizationSource
        << R"(","observedEpoch":)" << c.observedEpoch << R"(,"launchDeadlineEpoch":)" << c.launchDeadlineEpoch
        << R"(,"ownQAWindowForegroundAllowed":true,"automaticDiagnosticsScreenCaptureAllowed":true})";
    out.close();
    // A new file's mode depends on the umask: with 002 it would be 0664, group-writable, and the
    // unchanged folder would already be refused.
    EXPECT_EQ(::chmod(configFile().c_str(), 0600), 0);
  }

  std::string configFile() const { return runFolder + "/config.json"; }

  // Reads the launch's fields at the time of the call, so a case may change the files, the launch
  // or both before loading again.
  std::expected<NativeUIQAConfiguration, NativeUIQARunFolder::Failure> load() const {
    return NativeUIQARunFolder::loadAndValidate(launch.root, launch.bundleID, launch.arguments, launch.binarySHA256,
                                                launch.now, launch.settings);
  }

  // Members are initialised in this order, and the constructor needs it: the directory must exist
  // before its path is resolved, and the path must be known before the launch is built from it.
  test::TempDirectory temp;
  std::string rootFolder;
  Launch launch;
  std::string runFolder;
};

// Equality with the configuration that was written shows that the values came back from the file
// intact, times included.
TEST(NativeUIQARunFolderTest, AcceptsTheUsersOwnFolderAndReadsWhatItChecked) {
  RunFolder folder;
  auto config = folder.load();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, folder.launch.config);
}

TEST(NativeUIQARunFolderTest, RefusesFoldersAndFilesOthersCouldChange) {
  using Kind = NativeUIQARunFolder::Failure;
  struct Case {
    const char* name;
    std::function<void(RunFolder&)> change;
    Kind failure;
  };
  // Links, loose permissions and a refusal by the gate are reported as scope; a configuration that
  // is absent, a folder or too large is unreadable; one that lacks its keys is malformed. In the
  // last row the files stay as they were and the present time becomes 1,001,300, past the deadline
  // of 1,000,600.
  const Case cases[] = {
      {"run folder is a symbolic link",
       [](RunFolder& t) {
         // The real folder keeps its contents and mode under another name, so the link in its
         // place is the sole difference.
         auto real = t.rootFolder + "/real";
         fs::rename(t.runFolder, real);
         fs::create_directory_symlink(real, t.runFolder);
       },
       Kind::scope},
      {"group-writable run folder", [](RunFolder& t) { ::chmod(t.runFolder.c_str(), 0770); }, Kind::scope},
      {"other-writable run folder", [](RunFolder& t) { ::chmod(t.runFolder.c_str(), 0702); }, Kind::scope},
      {"second hard link to the configuration",
       [](RunFolder& t) { fs::create_hard_link(t.configFile(), t.rootFolder + "/elsewhere.json"); },
       Kind::scope},
      {"configuration is a symbolic link",
       [](RunFolder& t) {
         fs::rename(t.configFile(), t.rootFolder + "/real.json");
         fs::create_symlink(t.rootFolder + "/real.json", t.configFile());
       },
       Kind::scope},
      {"group-writable configuration",
       [](RunFolder& t) { ::chmod((t.configFile()).c_str(), 0620); },
       Kind::scope},
      {"configuration is a folder",
       [](RunFolder& t) {
         // The file has to go first, because a directory cannot be created under a name already in
         // use.
         fs::remove(t.configFile());
         fs::create_directory(t.configFile());
       },
       Kind::unreadable},
      {"no configuration", [](RunFolder& t) { fs::remove(t.configFile()); }, Kind::unreadable},
      {"configuration too large",
       [](RunFolder& t) {
         // Appending as many spaces as the limit allows puts the file over it by the length of the
         // original text. Trailing white space is valid JSON, so the size is what gets refused.
         std::ofstream out(t.configFile(), std::ios::app);
         out << std::string(NativeUIQARunFolder::maxConfigurationSize, ' ');
       },
       Kind::unreadable},
      {"not a configuration",
       [](RunFolder& t) { std::ofstream(t.configFile()) << "{}"; },
       Kind::malformed},
      {"the gate refuses", [](RunFolder& t) { t.launch.now += 1000; }, Kind::scope},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder folder;
    ASSERT_TRUE(folder.load()) << "the unchanged folder must pass";
    c.change(folder);
    auto result = folder.load();
    // Stops the test here if loading succeeded, because error() must not be read from a result
    // that holds a value.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failure);
  }
}

}  // namespace
}  // namespace velmora
