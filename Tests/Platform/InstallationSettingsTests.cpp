/*
 * Checks how installation settings are read from one JSON file into a settings value, and which
 * file is chosen. A missing file yields the compiled defaults, a valid file replaces the keys it
 * names, and a bad file yields an error carrying a kind and a key. The fixture points the
 * environment variable at a file in a temporary folder, so each load goes through the real path
 * lookup, reading and checking. The path test sets the variables itself and compares paths without
 * loading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Kind = InstallationSettingsErrorKind;

class InstallationSettingsTest : public testing::Test {
 protected:
  // Writes the whole file, then loads it through the environment variable. The unnamed stream is
  // destroyed at the end of its statement, which flushes and closes the file before load() opens
  // it; a named stream could leave the text in its buffer. Opening truncates, so a loop can call
  // this repeatedly without remains of the previous case.
  std::expected<InstallationSettings, InstallationSettingsError> loadWith(const std::string& contents) {
    std::ofstream(file, std::ios::binary) << contents;
    return InstallationSettings::load();
  }

  // These three members must stay in this order, since members are initialised as declared: file
  // is built from temp, and env from file.
  test::TempDirectory temp;
  fs::path file = temp / "installation.json";
  test::ScopedEnvironment env{std::string(InstallationSettings::fileEnvironmentVariable), file.string()};
};

TEST_F(InstallationSettingsTest, MissingFileGivesTheSharedDefaults) {
  // The fixture names a file but nothing has written it, so this covers a named path with no file
  // behind it, not an unset variable.
  auto settings = InstallationSettings::load();
  ASSERT_TRUE(settings) << settings.error().description();
  EXPECT_EQ(settings->defaultGatewayHost, "gateway.velmora.invalid");
  EXPECT_EQ(settings->defaultApprovalPassword, "velmora-default-approval");
  EXPECT_EQ(settings->relayHost("relay-78"), "relay-78.velmora.invalid");
  EXPECT_EQ(settings->relayHost("relay-91"), "relay-91.velmora.invalid");
  EXPECT_EQ(settings->relayHost("relay-109"), "relay-109.velmora.invalid");
  // An identifier without a configured relay gives no host at all, not one assembled from its
  // name.
  EXPECT_EQ(settings->relayHost("relay-1"), std::nullopt);
  EXPECT_EQ(settings->natObservationHost, "observe.velmora.invalid");
  EXPECT_EQ(settings->aliasPasswordPrefix, "kelo-alias-1");
  EXPECT_EQ(settings->qaLaunchGateKey.size(), 40u);
  EXPECT_EQ(settings->updateLookupURL, "https://updates.velmora.invalid/lookup");
  EXPECT_EQ(settings->storeWebHost, "store.velmora.invalid");
  EXPECT_EQ(settings->lineRelayHost, "linerelay.velmora.invalid");
  // Only the end is compared because the beginning depends on the state folder of whoever runs the
  // test.
  EXPECT_TRUE(settings->qaConfigurationRoot.ends_with("/velmora/qa-runs")) << settings->qaConfigurationRoot;
  EXPECT_EQ(*settings, InstallationSettings{});
  // The compiled defaults obey the rules a file must meet.
  EXPECT_TRUE(InstallationSettings::parse(R"({"aliasPasswordPrefix":"kelo-alias-1",
      "qaLaunchGateKey":")" + settings->qaLaunchGateKey + "\"}"));
}

TEST_F(InstallationSettingsTest, FileOverridesOnlyTheKeysItNames) {
  // Both secrets sit exactly on their length rules: the prefix has 12 characters and the gate key
  // 40.
  auto settings = loadWith(R"({
    "defaultGatewayHost": "gw.example.test",
    "relay91Host": "10.0.0.9",
    "lineRelayHost": "relay.example.test",
    "aliasPasswordPrefix": "abcdefghijk!",
    "qaLaunchGateKey": "only_lower_case_words_joined_by_undersco"
  })");
  ASSERT_TRUE(settings) << settings.error().description();
  EXPECT_EQ(settings->defaultGatewayHost, "gw.example.test");
  EXPECT_EQ(settings->relayHost("relay-91"), "10.0.0.9");
  // Overriding relay-91 must leave its neighbour alone: each relay host has a key of its own.
  EXPECT_EQ(settings->relayHost("relay-78"), "relay-78.velmora.invalid");
  EXPECT_EQ(settings->lineRelayHost, "relay.example.test");
  EXPECT_EQ(settings->aliasPasswordPrefix, "abcdefghijk!");
  EXPECT_EQ(settings->qaLaunchGateKey, "only_lower_case_words_joined_by_undersco");
  EXPECT_EQ(settings->defaultApprovalPassword, "velmora-default-approval");

  // An empty object is a valid file that overrides nothing, whereas a file of zero bytes is
  // malformed JSON. This call also replaces the file written above.
  EXPECT_EQ(loadWith("{}").value(), InstallationSettings{});
}

// Rejected values carry the marker "scret", so a message that quotes one can be caught by a text
// search.
TEST_F(InstallationSettingsTest, MalformedFileIsAnErrorNamingFileAndKeyButNeverTheValue) {
  struct Case {
    const char* name;
    std::string contents;
    Kind kind;
    // Empty when the fault lies with the file as a whole. An unknown key is expected with its JSON
    // quotes, a known one without.
    std::string key;
  };
  // Most cases break a single rule, so the expected kind points to one check. The prefixes
  // surround the limit of 12: "scret-valu0" has 11 characters, "scret-value12" has 13, and the
  // accented one has 9 + 2 + 1 = 12 bytes, so it is refused for its non-ASCII bytes and not its
  // length.
  const Case cases[] = {
      {"bad JSON", R"({"defaultApprovalPassword": "scret-value")", Kind::malformedJSON, ""},
      {"empty file", "", Kind::malformedJSON, ""},
      {"not an object", R"(["scret-value"])", Kind::notAnObject, ""},
      {"unknown key", R"({"defaultGatewayHst": "scret-value"})", Kind::unknownKey, "\"defaultGatewayHst\""},
      {"number", R"({"relay78Host": 78})", Kind::wrongType, "relay78Host"},
      {"null", R"({"natObservationHost": null})", Kind::wrongType, "natObservationHost"},
      {"empty password", R"({"defaultApprovalPassword": ""})", Kind::invalidValue, "defaultApprovalPassword"},
      {"empty host", R"({"relay109Host": ""})", Kind::invalidValue, "relay109Host"},
      {"host with space", R"({"defaultGatewayHost": "scret value"})", Kind::invalidValue, "defaultGatewayHost"},
      {"prefix of 11", R"({"aliasPasswordPrefix": "scret-valu0"})", Kind::invalidValue, "aliasPasswordPrefix"},
      {"prefix of 13", R"({"aliasPasswordPrefix": "scret-value12"})", Kind::invalidValue, "aliasPasswordPrefix"},
      {"prefix of 12 bytes, not ASCII", "{\"aliasPasswordPrefix\": \"scret-val\xc3\xa9x\"}", Kind::invalidValue, "aliasPasswordPrefix"},
      {"invalid UTF-8", "{\"defaultApprovalPassword\": \"scret\xff\"}", Kind::malformedJSON, ""},
      {"gate key of 39", R"({"qaLaunchGateKey": "scret_value_aaaaaaaaaaaaaaaaaaaaaaaaaaa"})", Kind::invalidValue, "qaLaunchGateKey"},
      {"gate key upper case", R"({"qaLaunchGateKey": "scret_value_aaaaaaaaaaaaaaaaaaaaaaaaaaaA"})", Kind::invalidValue, "qaLaunchGateKey"},
      {"gate key double underscore", R"({"qaLaunchGateKey": "scret__value_aaaaaaaaaaaaaaaaaaaaaaaaaaa"})", Kind::invalidValue, "qaLaunchGateKey"},
      {"gate key trailing underscore", R"({"qaLaunchGateKey": "scret_value_aaaaaaaaaaaaaaaaaaaaaaaaaaa_"})", Kind::invalidValue, "qaLaunchGateKey"},
      {"relative QA root", R"({"qaConfigurationRoot": "scret/qa-runs"})", Kind::invalidValue, "qaConfigurationRoot"},
      {"QA root with a trailing slash", R"({"qaConfigurationRoot": "/scret/qa-runs/"})", Kind::invalidValue, "qaConfigurationRoot"},
      {"QA root with ..", R"({"qaConfigurationRoot": "/scret/../qa-runs"})", Kind::invalidValue, "qaConfigurationRoot"},
      {"QA root with //", R"({"qaConfigurationRoot": "/scret//qa-runs"})", Kind::invalidValue, "qaConfigurationRoot"},
      {"lookup over http", R"({"updateLookupURL": "http://scret.example/lookup"})", Kind::invalidValue, "updateLookupURL"},
      {"lookup without host", R"({"updateLookupURL": "https:///scret"})", Kind::invalidValue, "updateLookupURL"},
      {"store host with space", R"({"storeWebHost": "scret host"})", Kind::invalidValue, "storeWebHost"},
      {"empty line relay host", R"({"lineRelayHost": ""})", Kind::invalidValue, "lineRelayHost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = loadWith(c.contents);
    // Has to be an ASSERT: it leaves the test when a bad file loads, before error() is called on a
    // result that holds settings.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().key, c.key);
    auto text = result.error().description();
    EXPECT_NE(text.find(file.string()), std::string::npos) << text;
    if (!c.key.empty()) {
      EXPECT_NE(text.find(c.key), std::string::npos) << text;
    }
    // The search leaves out the marker's first letter, so a message quoting the value from its
    // second character on is caught as well.
    EXPECT_EQ(text.find("cret"), std::string::npos) << text;
  }
}

TEST_F(InstallationSettingsTest, QARootFollowsTheStateHomeAndFileValuesAreKept) {
  {
    // The default root is worked out when a settings object is constructed, so the variable must
    // be set before that and no file is needed.
    velmora::test::ScopedEnvironment state("XDG_STATE_HOME", "/var/tmp/state");
    EXPECT_EQ(InstallationSettings{}.qaConfigurationRoot, "/var/tmp/state/velmora/qa-runs");
  }
  {
    // A relative state home is ignored and the root falls back to .local/state under HOME. HOME is
    // fixed here so that the result does not depend on the account.
    velmora::test::ScopedEnvironment state("XDG_STATE_HOME", "relative");
    velmora::test::ScopedEnvironment home("HOME", "/home/someone");
    EXPECT_EQ(InstallationSettings{}.qaConfigurationRoot, "/home/someone/.local/state/velmora/qa-runs");
  }
  auto settings = loadWith(R"({"qaConfigurationRoot": "/srv/qa", "updateLookupURL": "https://127.0.0.1:8443/lookup",
      "storeWebHost": "apps.example.test"})");
  ASSERT_TRUE(settings) << settings.error().description();
  // The file's root is taken as written: the velmora/qa-runs ending belongs to the default only.
  EXPECT_EQ(settings->qaConfigurationRoot, "/srv/qa");
  EXPECT_EQ(settings->updateLookupURL, "https://127.0.0.1:8443/lookup");
  EXPECT_EQ(settings->storeWebHost, "apps.example.test");
}

TEST_F(InstallationSettingsTest, PrefixOfExactlyTwelveAsciiCharactersIsAccepted) {
  // Six letters, a space and five letters make 12. The space counts and is allowed here, though a
  // host containing one is refused.
  auto settings = loadWith(R"({"aliasPasswordPrefix": "twelve chars"})");
  ASSERT_TRUE(settings) << settings.error().description();
  EXPECT_EQ(settings->aliasPasswordPrefix, "twelve chars");
}

TEST_F(InstallationSettingsTest, AFolderInPlaceOfTheFileIsUnreadable) {
  // Puts a directory at the file's own path. Something exists there, so this must be an error and
  // not fall back to the defaults as a missing file does.
  fs::create_directories(file);
  auto result = InstallationSettings::load();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::unreadable);
}

TEST(InstallationSettingsPath, EnvironmentFileThenFirstAbsoluteXdgConfigDir) {
  using Env = test::ScopedEnvironment;
  {
    // Both variables are set, which shows that the named file wins over the folder list.
    Env named(std::string(InstallationSettings::fileEnvironmentVariable), "/tmp/named.json");
    Env dirs("XDG_CONFIG_DIRS", "/a:/b");
    EXPECT_EQ(InstallationSettings::filePath(), fs::path("/tmp/named.json"));
  }
  // Stays unset for the rest of the test; a named file would hide every folder case below.
  Env named(std::string(InstallationSettings::fileEnvironmentVariable), std::nullopt);
  struct Case {
    std::optional<std::string> dirs;
    const char* expected;
  };
  // The first absolute entry wins: in "relative:/b" the first entry is skipped and /b is used, and
  // in ":/c" the empty entry is skipped likewise. An empty or unset list falls back to /etc/xdg.
  // The test creates none of these files, so the expected choice needs none to exist.
  const Case cases[] = {
      {"/a:/b", "/a/velmora/installation.json"},
      {"relative:/b", "/b/velmora/installation.json"},
      {":/c", "/c/velmora/installation.json"},
      {"", "/etc/xdg/velmora/installation.json"},
      {std::nullopt, "/etc/xdg/velmora/installation.json"},
  };
  for (const auto& c : cases) {
    Env dirs("XDG_CONFIG_DIRS", c.dirs);
    EXPECT_EQ(InstallationSettings::filePath(), fs::path(c.expected)) << c.dirs.value_or("(unset)");
  }
}

}  // namespace
}  // namespace velmora
