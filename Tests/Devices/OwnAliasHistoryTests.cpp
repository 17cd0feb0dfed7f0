/*
 * Exercises a small record of what is known about an alias, kept per gateway and installation. A
 * scope hashes the gateway's host, its port and the installation id into a key; a record checks
 * and classifies one observation under that key; the history holds at most sixteen of them,
 * encodes them as JSON and reads them back. The last test covers the layer that puts those bytes
 * into the user defaults. The tables pin which error comes from which kind of bad input.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "KeloMacCore/Devices/OwnAliasHistory.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {

// Declared outside the unnamed namespace, so that GoogleTest can find them by argument-dependent
// lookup when it prints a failed comparison.
void PrintTo(SavedDevicesError error, std::ostream* out);
void PrintTo(GatewayAliasError error, std::ostream* out);

namespace {

using Error = SavedDevicesError;
using Outcome = OwnAliasRecord::Outcome;

const SavedGatewayScope kGateway{"10.0.0.2", 17984};
const std::string kInstall = "6f1c2a9e-3b4d-4e5f-8a7b-0c1d2e3f4a5b";

// Builds distinct, valid scopes from small numbers. The twelve-digit padding keeps the id in UUID
// form: 16 ends in 000000000016, and the 36 characters plus terminator fit the buffer.
OwnAliasScope scopeNumber(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "6f1c2a9e-3b4d-4e5f-8a7b-%012d", n);
  return OwnAliasScope::make(kGateway, id).value();
}

// Maps success to nullopt, so one table column can hold the expected failure or its absence,
// whatever value type the result carries.
template <typename T>
std::optional<OwnAliasFailure> failureOf(const std::expected<T, OwnAliasFailure>& result) {
  if (result) return std::nullopt;
  return result.error();
}

TEST(OwnAliasScope, KeyOfGatewayAndInstallation) {
  auto lower = OwnAliasScope::make(kGateway, kInstall);
  ASSERT_TRUE(lower);
  // The key hashes the encoder's exact bytes, so it can be recomputed by hand.
  EXPECT_EQ(lower->key, hexEncode(sha256(asBytes(R"(["10.0.0.2","17984",")" + kInstall + R"("])"))));
  // An id in capitals must give an equal scope, so letter case is evened out before hashing. The
  // cast matters because toupper is undefined for negative char values.
  std::string upper = kInstall;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(OwnAliasScope::make(kGateway, upper), lower);
  EXPECT_NE(scopeNumber(1), scopeNumber(2));
  EXPECT_NE(OwnAliasScope::make({"10.0.0.2", 17985}, kInstall), lower);
  EXPECT_EQ(OwnAliasScope::make(kGateway, "not-a-uuid").error(), Error::invalidEntry);
}

TEST(OwnAliasHistory, Updates) {
  const auto scope = scopeNumber(0).key;
  struct Case {
    const char* name;
    std::string scope;
    std::string code;
    // Absent and empty differ: nullopt gives the outcome uncertain, while "" gives deleted. The
    // record's own alias is empty in both cases.
    std::optional<std::string> alias;
    std::int64_t atMillis;
    std::optional<OwnAliasFailure> failure;
    Outcome outcome = Outcome::uncertain;
  };
  // Putting "A" in front of substr(1) keeps the key's length, so that row fails on the capital and
  // not on the size. The last time is one millisecond past 253402300799999, which the full-history
  // test below stores successfully.
  const Case cases[] = {
      {"no alias is uncertain", scope, "123456789", std::nullopt, 5, std::nullopt, Outcome::uncertain},
      {"an empty alias is deleted", scope, "123456789", "", 5, std::nullopt, Outcome::deleted},
      {"an alias is set", scope, "123456789", "Office-Mac", 5, std::nullopt, Outcome::set},
      {"an alias with a trailing space", scope, "123456789", "Office ", 5, Error::invalidEntry},
      {"text that is no alias", scope, "123456789", "123456789", 5, GatewayAliasError::invalidAlias},
      {"a scope in capitals", "A" + scope.substr(1), "123456789", "", 5, Error::invalidEntry},
      {"a code with a space", scope, "123 456 789", "", 5, Error::invalidEntry},
      {"a code starting with 0", scope, "023456789", "", 5, Error::invalidEntry},
      {"time zero", scope, "123456789", "", 0, Error::invalidEntry},
      {"a time after 9999", scope, "123456789", "", 253402300800000, Error::invalidEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> alias;
    if (c.alias) alias = *c.alias;
    auto record = OwnAliasRecord::make(c.scope, c.code, alias, c.atMillis);
    EXPECT_EQ(failureOf(record), c.failure);
    // A refused row has no record, so its default outcome is not compared.
    if (record) {
      EXPECT_EQ(record->outcome, c.outcome);
      EXPECT_EQ(record->alias, c.alias.value_or(""));
    }
  }
}

TEST(OwnAliasHistory, SixteenScopesAndNoEviction) {
  OwnAliasHistory history;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(history.update(scopeNumber(i), "123456789", std::nullopt, 10 + i));
  // Snapshot taken before the refused update, to prove that a failure at the limit changes
  // nothing.
  const auto full = history;

  EXPECT_FALSE(history.canRecord(scopeNumber(16)));
  // The time 99 is later than the stored 10 to 25, yet the newer record pushes no older one out.
  EXPECT_EQ(failureOf(history.update(scopeNumber(16), "123456789", "Desk", 99)), OwnAliasFailure(Error::limit));
  EXPECT_EQ(history, full);

  // A scope that already has an entry needs no new slot, so a full history still accepts it.
  EXPECT_TRUE(history.canRecord(scopeNumber(3)));
  ASSERT_TRUE(history.update(scopeNumber(3), "123456789", "Desk", 99));
  EXPECT_EQ(history.entries().at(3).alias, "Desk");  // replaced in place
  EXPECT_EQ(history.entries().at(4), full.entries().at(4));
  EXPECT_EQ(history.record(scopeNumber(3))->outcome, Outcome::set);

  // Forgetting is what frees a slot: the later entries move up, scope 1 becomes the front, and
  // scope 16 now fits.
  history.forget(scopeNumber(0));
  EXPECT_EQ(history.record(scopeNumber(0)), nullptr);
  EXPECT_EQ(history.entries().front().scope, scopeNumber(1).key);
  EXPECT_TRUE(history.canRecord(scopeNumber(16)));
}

// Writes one entry with its keys in alphabetical order. Arguments go in unescaped, which lets a
// caller pass a quoted time to get the wrong JSON type.
std::string recordJSON(const std::string& scope, const std::string& outcome, const std::string& alias,
                       const std::string& atMillis = "5") {
  return R"({"alias":")" + alias + R"(","atMillis":)" + atMillis + R"(,"code":"123456789","outcome":")" + outcome +
         R"(","scope":")" + scope + R"("})";
}

TEST(OwnAliasHistory, Document) {
  const auto a = scopeNumber(1).key;
  const auto b = scopeNumber(2).key;
  auto doc = [](const std::string& entries, const std::string& version = "1") {
    return R"({"entries":[)" + entries + R"(],"version":)" + version + "}";
  };
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += (i ? "," : "") + recordJSON(scopeNumber(i).key, "uncertain", "");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<OwnAliasFailure> failure;
  };
  // Broken syntax, wrong types and unknown outcomes are malformedJSON; wrong keys, version, counts
  // or combinations are invalidDocument; a bad field value keeps the error that making a record
  // would give. The last row pads a valid document with spaces to 65537 bytes, so size alone is
  // its fault.
  const Case cases[] = {
      {"an empty history", doc(""), std::nullopt},
      {"one of each outcome",
       doc(recordJSON(a, "set", "Desk") + "," + recordJSON(b, "deleted", "") + "," +
           recordJSON(scopeNumber(3).key, "uncertain", "")),
       std::nullopt},
      {"sixteen scopes", doc(sixteen), std::nullopt},
      {"seventeen scopes", doc(sixteen + "," + recordJSON(scopeNumber(16).key, "uncertain", "")), Error::invalidDocument},
      {"an extra top-level key", R"({"entries":[],"version":1,"x":0})", Error::invalidDocument},
      {"an entry without atMillis",
       doc(R"({"alias":"","code":"123456789","outcome":"deleted","scope":")" + a + R"("})"), Error::invalidDocument},
      {"version 2", doc("", "2"), Error::invalidDocument},
      {"deleted with an alias", doc(recordJSON(a, "deleted", "Desk")), Error::invalidDocument},
      {"uncertain with an alias", doc(recordJSON(a, "uncertain", "Desk")), Error::invalidDocument},
      {"set without an alias", doc(recordJSON(a, "set", "")), Error::invalidDocument},
      {"an unknown outcome", doc(recordJSON(a, "maybe", "")), Error::malformedJSON},
      {"the same scope twice", doc(recordJSON(a, "set", "Desk") + "," + recordJSON(a, "deleted", "")),
       Error::invalidDocument},
      {"a time as text", doc(recordJSON(a, "deleted", "", "\"5\"")), Error::malformedJSON},
      {"time zero", doc(recordJSON(a, "deleted", "", "0")), Error::invalidEntry},
      {"an alias the rules refuse", doc(recordJSON(a, "set", "x")), GatewayAliasError::invalidAlias},
      {"not JSON", "{", Error::malformedJSON},
      {"over 65536 bytes", doc("") + std::string(65537 - doc("").size(), ' '), Error::invalidDocument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(OwnAliasHistory::decode(c.bytes)), c.failure);
  }
}

TEST(OwnAliasHistory, FullHistoryEncodesSmallAndReadsBack) {
  OwnAliasHistory history;
  // Sixteen different aliases of 32 letters, from a's to p's, with the largest accepted time.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(history.update(scopeNumber(i), "123456789", std::string(32, 'a' + i), 253402300799999));
  auto bytes = history.encoded();
  ASSERT_TRUE(bytes);
  // Written compactly, one such entry takes 181 bytes, so sixteen come to roughly 2.9 KB.
  EXPECT_LT(bytes->size(), 8192u);
  // Pins the form without spaces and with sorted keys: entries comes before version, and alias
  // opens the entry.
  EXPECT_EQ(bytes->substr(0, 21), R"({"entries":[{"alias":)");
  EXPECT_EQ(OwnAliasHistory::decode(*bytes), history);
}

TEST(OwnAliasHistory, SettingsDocumentStorage) {
  test::TempDirectory temp;
  UserDefaults defaults(temp / "defaults.json");
  DefaultsOwnAliasPersistence persistence(defaults);
  // Nothing stored yet is a successful read of nullopt, not an error.
  EXPECT_EQ(persistence.read().value(), std::nullopt);
  // The oversized text is not JSON either, but the size decides the error, and the key must stay
  // unset afterwards.
  EXPECT_EQ(persistence.write(std::string(OwnAliasHistory::byteLimit + 1, ' ')).error(), Error::limit);
  EXPECT_FALSE(defaults.contains(OwnAliasHistory::defaultsKey));
  ASSERT_TRUE(persistence.write(R"({"entries":[],"version":1})"));
  EXPECT_EQ(persistence.read().value(), R"({"entries":[],"version":1})");
  // A value of another type under the same key must be reported, not taken for an absent history.
  ASSERT_TRUE(defaults.setBool(OwnAliasHistory::defaultsKey, true));
  EXPECT_EQ(persistence.read().error(), Error::invalidDocument);
}

}  // namespace
}  // namespace velmora
