/*
 * Table-driven checks of the path from a store lookup answer to an update reminder. Version text
 * is split into numbers and compared, country codes are reduced to two letters, and a JSON body is
 * parsed into an optional AppStoreUpdate, which the reminder policy then weighs against past
 * dismissals. The tests pass in the time, the installed version and the answer body, so they need
 * neither a network nor the real clock. Unreadable versions and unknown countries lead to no
 * update, while a body of the wrong shape is an error of kind decoding.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Mobile/AppStoreCountry.hpp"
#include "KeloMacCore/Mobile/AppStoreUpdate.hpp"
#include "KeloMacCore/Mobile/MobileAppUpdatePolicy.hpp"
#include "KeloMacCore/Mobile/PublicAppStoreUpdateClient.hpp"

namespace velmora {
namespace {

using Components = std::optional<std::vector<std::uint32_t>>;
using Kind = PublicAppStoreUpdateClient::Error::Kind;

// Accepted text has one to four groups of ASCII digits with a single dot between them; signs,
// spaces and empty groups make the whole text unreadable instead of being skipped. Leading zeros
// are dropped, so "007" gives 7. The value 1234567890 would fit a uint32_t and is still refused,
// whereas 999999999 passes.
TEST(MobileAppUpdatePolicyTest, VersionComponents) {
  struct Case {
    const char* text;
    Components expected;
  };
  const Case cases[] = {
      {"1.2.3.4", std::vector<std::uint32_t>{1, 2, 3, 4}},
      {"007", std::vector<std::uint32_t>{7}},
      {"999999999.0", std::vector<std::uint32_t>{999999999, 0}},
      {"1.2.3.4.5", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {"1.2a", std::nullopt},
      {"1.-2", std::nullopt},
      {"1.+2", std::nullopt},
      {" 1.2", std::nullopt},
      {"1234567890", std::nullopt},
      {"\xd9\xa1.2", std::nullopt},  // an Arabic-Indic digit is not 0 to 9
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MobileAppUpdatePolicy::components(c.text), c.expected);
  }
}

// Components compare as numbers from the left, so 1.10 beats 1.9, and a shorter version is filled
// up with zeros, so neither of 2.0 and 2.0.0 is newer. Text that cannot be read on either side
// gives false: a broken version must not produce an offer.
TEST(MobileAppUpdatePolicyTest, IsNewer) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10", "1.9", true},     {"1.9", "1.10", false},  {"2.0", "2.0.0", false}, {"2.0.0", "2.0", false},
      {"2.0.1", "2.0.1", false}, {"2.0.1", "2.0", true},  {"2", "1.9.9.9", true},  {"1.0.0.1", "1", true},
      {"x", "1.0", false},       {"1.0", "x", false},     {"", "", false},         {"2.0", "1.0.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(MobileAppUpdatePolicy::isNewer(c.a, c.b), c.newer);
  }
}

TEST(MobileAppUpdatePolicyTest, ReminderPolicy) {
  using std::chrono::seconds;
  // A fixed moment 20000 days after the epoch, so the one-second boundaries below do not depend on
  // when the test runs.
  const Clock::WallTime now{std::chrono::hours(24 * 20000)};
  const std::optional<AppStoreUpdate> update = AppStoreUpdate{"2.1", "KR"};
  struct Case {
    const char* name;
    std::optional<AppStoreUpdate> update;
    const char* installed;
    std::optional<std::string> dismissedVersion;
    std::optional<Clock::WallTime> dismissedAt;
    bool foreground;
    bool busy;
    bool present;
  };
  // A dismissal counts only for the version it names, and only while its age is at least zero and
  // below 86400 seconds. At 86399 seconds the reminder stays hidden and at 86400 it is due again.
  // A missing dismissal time, or one lying in the future after a clock change, does not hide it.
  // Being in the background, being busy or having nothing newer to install wins over a reminder
  // that is due.
  const Case cases[] = {
      {"never dismissed", update, "2.0", std::nullopt, std::nullopt, true, false, true},
      {"no update", std::nullopt, "2.0", std::nullopt, std::nullopt, true, false, false},
      {"in the background", update, "2.0", std::nullopt, std::nullopt, false, false, false},
      {"busy", update, "2.0", std::nullopt, std::nullopt, true, true, false},
      {"already installed", update, "2.1", std::nullopt, std::nullopt, true, false, false},
      {"installed is newer", update, "2.1.1", std::nullopt, std::nullopt, true, false, false},
      {"installed unreadable", update, "2.1-beta", std::nullopt, std::nullopt, true, false, false},
      {"another version dismissed a second ago", update, "2.0", "2.0.9", now - seconds(1), true, false, true},
      {"same version dismissed, time unknown", update, "2.0", "2.1", std::nullopt, true, false, true},
      {"dismissed a second short of a day", update, "2.0", "2.1", now - seconds(86399), true, false, false},
      {"dismissed exactly a day ago", update, "2.0", "2.1", now - seconds(86400), true, false, true},
      {"dismissed just now", update, "2.0", "2.1", now, true, false, false},
      {"dismissal a second in the future", update, "2.0", "2.1", now + seconds(1), true, false, true},
      {"due but busy", update, "2.0", "2.1", now - seconds(86400), true, true, false},
      {"due but in the background", update, "2.0", "2.1", now - seconds(86400), false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MobileAppUpdatePolicy::shouldPresent(c.update, c.installed, c.dismissedVersion, c.dismissedAt, now,
                                                   c.foreground, c.busy),
              c.present);
  }
}

// Two- and three-letter codes are taken in either case and come back as two capital letters. Being
// an assigned ISO code is not enough: ATA and AQ, for instance, give nothing. The rows with a
// space or a colon require the whole text to be a code, not merely to contain one.
TEST(AppStoreCountryTest, Alpha2) {
  struct Case {
    std::optional<std::string_view> code;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"kor", "KR"}, {"KOR", "KR"}, {"kr", "KR"},  {"deu", "DE"}, {"DeU", "DE"},   {"DE", "DE"},
      {"ABW", "AW"}, {"ZWE", "ZW"}, {"ala", "AX"}, {"GBR", "GB"}, {"gb", "GB"},    {"ATA", std::nullopt},
      {"AQ", std::nullopt},  {"ESH", std::nullopt}, {"EH", std::nullopt}, {"SGS", std::nullopt},
      {"GS", std::nullopt},  {"ATF", std::nullopt}, {"HM", std::nullopt}, {"BV", std::nullopt},
      {"XYZ", std::nullopt}, {"KORE", std::nullopt}, {"K", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"KR ", std::nullopt}, {"ABW:AW", std::nullopt}, {":", std::nullopt},
  };
  for (const auto& c : cases) {
    // An absent code must not be dereferenced, so it gets a label of its own.
    SCOPED_TRACE(c.code ? std::string(*c.code) : "(absent)");
    EXPECT_EQ(AppStoreCountry::alpha2(c.code), c.expected);
  }
}

// The country becomes a path segment of the URL, so only two letters pass. "K/" has the right
// length but would add a slash to the path, and "KOR" has not been reduced to two letters.
TEST(AppStoreUpdateTest, StoreURLUsesTheLowerCaseCountry) {
  EXPECT_EQ(AppStoreUpdate("2.1", "KR").storeURL("store.example.test"),
            "https://store.example.test/kr/app/id4471209983");
  EXPECT_EQ(AppStoreUpdate("2.1", "K/").storeURL("store.example.test"), std::nullopt);
  EXPECT_EQ(AppStoreUpdate("2.1", "KOR").storeURL("store.example.test"), std::nullopt);
}

// Builds one result by plain concatenation without JSON escaping, so the arguments must not
// contain quotes or backslashes. The extra trackName shows that the parser tolerates keys it does
// not use.
std::string entry(long long trackId, const std::string& bundle, const std::string& version,
                  const std::string& minimumOS) {
  return R"({"trackId":)" + std::to_string(trackId) + R"(,"bundleId":")" + bundle + R"(","version":")" + version +
         R"(","minimumOsVersion":")" + minimumOS + R"(","trackName":"ignored"})";
}

// The comma is written only once the list holds something, so no entries give a valid empty array
// and a count of 0.
std::string answer(const std::vector<std::string>& entries) {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return R"({"resultCount":)" + std::to_string(entries.size()) + R"(,"results":[)" + list + "]}";
}

// Parsing has three outcomes: an update, a success without one, and an error. The error column
// decides which branch of the loop runs; where it is empty, an empty update column means that
// parsing succeeded and there is nothing to offer.
TEST(PublicAppStoreUpdateClientTest, ParseTable) {
  const std::string ours = "ai.zentiq.velmora.ios";
  const long long id = PublicAppStoreUpdateClient::trackID;
  struct Case {
    const char* name;
    std::string body;
    const char* country;
    const char* systemVersion;
    std::optional<AppStoreUpdate> update;
    std::optional<Kind> error;
  };
  // An entry matches only if both trackId and bundleId do, and the first match settles the answer:
  // 2.0 followed by 3.0 offers nothing to an installed 2.0. Each entry must still decode, even one
  // after the match. The oversized body is all spaces, which is not JSON, yet it yields no update
  // instead of a decoding error, so the size has to be checked before decoding.
  const Case cases[] = {
      {"newer version", answer({entry(id, ours, "2.1", "16.0")}), "kor", "17.2", AppStoreUpdate{"2.1", "KR"}, {}},
      {"another entry first", answer({entry(1, ours, "9.0", "1.0"), entry(id, "other.app", "9.0", "1.0"),
                                      entry(id, ours, "2.1", "16.0")}),
       "deu", "17.2", AppStoreUpdate{"2.1", "DE"}, {}},
      {"only the first match counts", answer({entry(id, ours, "2.0", "16.0"), entry(id, ours, "3.0", "16.0")}),
       "kr", "17.2", std::nullopt, {}},
      {"same version", answer({entry(id, ours, "2.0", "16.0")}), "kr", "17.2", std::nullopt, {}},
      {"system too old", answer({entry(id, ours, "2.1", "17.3")}), "kr", "17.2", std::nullopt, {}},
      {"system exactly the minimum", answer({entry(id, ours, "2.1", "17.2")}), "kr", "17.2",
       AppStoreUpdate{"2.1", "KR"}, {}},
      {"system version unreadable", answer({entry(id, ours, "2.1", "16.0")}), "kr", "17.2b", std::nullopt, {}},
      {"minimum unreadable", answer({entry(id, ours, "2.1", "sixteen")}), "kr", "17.2", std::nullopt, {}},
      {"offered version unreadable", answer({entry(id, ours, "2.1 beta", "16.0")}), "kr", "17.2", std::nullopt, {}},
      {"no matching entry", answer({entry(1, ours, "9.0", "1.0")}), "kr", "17.2", std::nullopt, {}},
      {"no entries", answer({}), "kr", "17.2", std::nullopt, {}},
      {"unknown country", answer({entry(id, ours, "2.1", "16.0")}), "zz", "17.2", std::nullopt, {}},
      {"entry without minimumOsVersion",
       R"({"results":[{"trackId":4471209983,"bundleId":"ai.zentiq.velmora.ios","version":"2.1"}]})", "kr", "17.2",
       std::nullopt, Kind::decoding},
      {"trackId as text",
       R"({"results":[{"trackId":"4471209983","bundleId":"ai.zentiq.velmora.ios","version":"2.1","minimumOsVersion":"1"}]})",
       "kr", "17.2", std::nullopt, Kind::decoding},
      {"malformed entry after the match", answer({entry(id, ours, "2.1", "16.0"), R"({"trackId":1})"}), "kr", "17.2",
       std::nullopt, Kind::decoding},
      {"entry not an object", R"({"results":[7]})", "kr", "17.2", std::nullopt, Kind::decoding},
      {"no results key", R"({"resultCount":0})", "kr", "17.2", std::nullopt, Kind::decoding},
      {"not an object", R"([])", "kr", "17.2", std::nullopt, Kind::decoding},
      {"not JSON", "<html>", "kr", "17.2", std::nullopt, Kind::decoding},
      {"one byte over the limit", std::string(PublicAppStoreUpdateClient::maxAnswerSize + 1, ' '), "kr", "17.2",
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed version is 2.0 in each row, which is why an offered 2.0 gives no update and
    // 2.1 does.
    auto result = PublicAppStoreUpdateClient::parse(c.body, c.country, "2.0", c.systemVersion);
    if (c.error) {
      // This has to stop the test on failure, because error() may be read only when the result
      // holds no value.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().detail;
      EXPECT_EQ(*result, c.update);
    }
  }
}

}  // namespace
}  // namespace velmora
