/*
 * Checks the rules behind gateway aliases: how access codes and alias names are read, how lookup
 * and change messages are built, and how replies to them are judged. The tests call the rule
 * classes directly, with no connection, queue or clock, so they can run in any order. A reply is
 * judged in three ways: an empty optional means the event belongs to something else, an error
 * means it matches but failed or is malformed, and a value means success. Lookups are matched by
 * request ID and changes by alias, which explains many of the expected results.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"

namespace velmora {

// GoogleTest finds this overload by argument-dependent lookup, which does not search unnamed
// namespaces, so it has to stay outside the one below. Without it a failed comparison would not
// show the error's name.
void PrintTo(GatewayAliasError error, std::ostream* out) { *out << name(error); }

namespace {

using Result = GatewayAliasRules::Result;
// Read from the default settings, so the expected hashes below follow the configured prefix
// instead of a copied literal.
const std::string kPrefix = InstallationSettings{}.aliasPasswordPrefix;

// An accepted code comes back as nine bare digits that do not start with 0. An empty optional
// marks text that must be refused.
TEST(GatewayAliasRules, AccessCodeSyntax) {
  struct Case {
    std::string text;
    std::optional<std::string> code;
  };
  // Outer spaces go first and inner spaces or hyphens are then dropped, so " 123-456-789 " gives
  // "123456789". A hyphen at either end is refused, and so is a tab or newline at the ends, which
  // means the trimming covers spaces but not whitespace in general.
  const Case cases[] = {
      {" 123-456-789 ", "123456789"},
      {"123--456 789", "123456789"},
      {"987 654 321", "987654321"},
      {"-123456789", std::nullopt},
      {"123456789-", std::nullopt},
      {"012345678", std::nullopt},
      {"12345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"123456789\n", std::nullopt},
      {"\t123456789", std::nullopt},
      {"１23456789", std::nullopt},  // full-width digit
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayAliasRules::accessCode(c.text), c.code) << "'" << c.text << "'";
}

TEST(GatewayAliasRules, AliasSyntax) {
  // Ten syllables of three UTF-8 bytes make 30 bytes, and an eleventh makes 33. With the 32 and 33
  // letter cases below, this shows that the upper limit of 32 counts bytes, not characters.
  const std::string hangul10 = "가나다라마바사아자차";
  struct Case {
    std::string text;
    std::optional<std::string> alias;
  };
  // Text that reads as a nine-digit access code is refused in any grouping, so an alias can't be
  // mistaken for a code; ten digits are fine. Tabs, newlines and the wide space U+3000 are trimmed
  // at the ends but refused inside. The direction marks are refused because they are invisible and
  // can make two different names look alike. In the last case 0xC3 opens a two-byte sequence that
  // the letter "i" does not complete.
  const Case cases[] = {
      {"  Office-Mac  ", "Office-Mac"},
      {"\n\tOffice\u3000", "Office"},
      {"a", std::nullopt},
      {std::string(32, 'x'), std::string(32, 'x')},
      {std::string(33, 'x'), std::nullopt},
      {hangul10, hangul10},
      {hangul10 + "카", std::nullopt},
      {"123456789", std::nullopt},
      {"123-456-789", std::nullopt},
      {"987 654 321", std::nullopt},
      {"1234567890", "1234567890"},
      {"Office Mac", std::nullopt},
      {"Office\tMac", std::nullopt},
      {"Office\u200EMac", std::nullopt},
      {"Office\u202EMac", std::nullopt},
      {"Office\u2067Mac", std::nullopt},
      {"Office\u061CMac", std::nullopt},
      {std::string("Off\x01ice"), std::nullopt},
      {std::string("Off\xC3ice"), std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto result = GatewayAliasRules::alias(c.text);
    // A refusal must carry invalidAlias; just having no value is not enough.
    if (c.alias) {
      EXPECT_EQ(result, *c.alias) << c.text;
    } else {
      EXPECT_EQ(result, std::unexpected(GatewayAliasError::invalidAlias)) << c.text;
    }
  }
}

TEST(GatewayAliasRules, LookupRequest) {
  auto id = GatewayAliasRules::newRequestID();
  ASSERT_TRUE(id);
  // The prefix "apple-alias-" has 12 characters and a UUID in text form has 36.
  EXPECT_EQ(id->size(), 12u + 36u);
  EXPECT_EQ(id->rfind("apple-alias-", 0), 0u);
  // An ID that equals its own lower-case form has no capitals, which matters because UUID text is
  // often written in upper case.
  EXPECT_EQ(*id, GatewayAliasRules::lowercased(*id));
  auto event = GatewayAliasRules::request("Office", *id);
  EXPECT_EQ(event.event, "alias.resolve");
  // Comparing the whole object also catches a field that should not be sent.
  EXPECT_EQ(event.data, (JSONValue::Object{{"alias", "Office"}, {"requestId", *id}}));
}

GatewayEvent resolveReply(JSONValue::Object data) { return {"alias.resolve", std::move(data)}; }

// Here the request ID is required and the alias is optional. A reply without the ID is ignored
// even if it holds a usable code, while a reply without an alias is still accepted.
TEST(GatewayAliasRules, LookupReplies) {
  const std::string id = "apple-alias-1";
  // Deliberately lacks an access code, so that each case adds its own or shows what happens
  // without one.
  JSONValue::Object online{{"requestId", id}, {"ok", true}, {"online", true}};
  // The base is taken by value, so adding or replacing fields leaves the shared object as it was
  // for the next case.
  auto with = [](JSONValue::Object base, JSONValue::Object extra) {
    for (auto& [key, value] : extra) base[key] = value;
    return base;
  };
  struct Case {
    const char* name;
    GatewayEvent event;
    std::optional<Result> result;
  };
  // accessCode may be a number or text, but accessCodeText must be text. If both are present they
  // are compared after separators are removed: "123 456 789" agrees with "123456789", while
  // "223456789" makes the reply invalid. An alias that is present must match without regard to
  // letter case; otherwise the event is ignored, not reported as an error.
  const Case cases[] = {
      {"number code", resolveReply(with(online, {{"accessCode", 123456789}})), Result("123456789")},
      {"number under text", resolveReply(with(online, {{"accessCodeText", 123456789}})),
       std::unexpected(GatewayAliasError::invalidReply)},
      {"both agree", resolveReply(with(online, {{"accessCode", "123 456 789"}, {"accessCodeText", "123456789"}})),
       Result("123456789")},
      {"both differ", resolveReply(with(online, {{"accessCode", "123456789"}, {"accessCodeText", "223456789"}})),
       std::unexpected(GatewayAliasError::invalidReply)},
      {"no code", resolveReply(online), std::unexpected(GatewayAliasError::invalidReply)},
      {"bad code", resolveReply(with(online, {{"accessCode", "012345678"}})),
       std::unexpected(GatewayAliasError::invalidReply)},
      {"alias upper case", resolveReply(with(online, {{"alias", "OFFICE"}, {"accessCode", 123456789}})),
       Result("123456789")},
      {"other alias", resolveReply(with(online, {{"alias", "Home"}, {"accessCode", 123456789}})), std::nullopt},
      {"alias not text", resolveReply(with(online, {{"alias", 5}, {"accessCode", 123456789}})), std::nullopt},
      {"no request id", resolveReply({{"ok", true}, {"online", true}, {"accessCode", 123456789}}), std::nullopt},
      {"other request id", resolveReply({{"requestId", "apple-alias-2"}, {"ok", false}}), std::nullopt},
      {"other event", GatewayEvent{"alias.set", with(online, {{"accessCode", 123456789}})}, std::nullopt},
      {"ok missing", resolveReply({{"requestId", id}}), std::unexpected(GatewayAliasError::invalidReply)},
      {"online missing", resolveReply({{"requestId", id}, {"ok", true}}),
       std::unexpected(GatewayAliasError::invalidReply)},
      {"offline", resolveReply({{"requestId", id}, {"ok", true}, {"online", false}}),
       std::unexpected(GatewayAliasError::offline)},
      {"not found", resolveReply({{"requestId", id}, {"ok", false}, {"reason", "alias-not-found"}}),
       std::unexpected(GatewayAliasError::notFound)},
      {"no reason", resolveReply({{"requestId", id}, {"ok", false}}), std::unexpected(GatewayAliasError::rejected)},
      {"reason number", resolveReply({{"requestId", id}, {"ok", false}, {"reason", 3}}),
       std::unexpected(GatewayAliasError::rejected)},
  };
  for (const auto& c : cases) EXPECT_EQ(GatewayAliasRules::reply(c.event, id, "Office"), c.result) << c.name;
}

TEST(GatewayAliasMutationRules, HashesAndFields) {
  // Pins the hash to a fixed text, so a change of algorithm or of hex letter case fails here. The
  // helper can then be used to build the expected values below.
  EXPECT_EQ(GatewayAliasMutationRules::hash("secret"),
            "2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b");
  auto set = GatewayAliasMutationRules::fields("  Office ", "secret", GatewayAliasMutation::set, "device-1",
                                               "apple-alias-manage-x", kPrefix);
  ASSERT_TRUE(set);
  // The same password is hashed twice: with the prefix for passwordHash and bare for
  // operatorKeyHash. The alias is sent in its trimmed form.
  EXPECT_EQ(*set, (JSONValue::Object{{"alias", "Office"},
                                     {"requestId", "apple-alias-manage-x"},
                                     {"passwordHash", GatewayAliasMutationRules::hash(kPrefix + "secret")},
                                     {"operatorKeyHash", GatewayAliasMutationRules::hash("secret")},
                                     {"hardwareId", "device-1"}}));
  // The comparison above would also hold if the prefix added nothing, so this checks that the two
  // hashes really differ.
  EXPECT_NE(set->at("passwordHash"), set->at("operatorKeyHash"));

  auto removal = GatewayAliasMutationRules::fields("Office", "secret", GatewayAliasMutation::delete_, "device-1",
                                                   "apple-alias-manage-x", kPrefix);
  ASSERT_TRUE(removal);
  // A device ID was passed in, but a delete leaves it out, which brings the five fields of a set
  // down to four.
  EXPECT_FALSE(removal->contains("hardwareId"));
  EXPECT_EQ(removal->size(), 4u);

  // A set can't go out without a usable device ID. An empty one, or one with a control character
  // such as 0x7F, gives unavailable, not an error about the user's input.
  EXPECT_EQ(GatewayAliasMutationRules::fields("Office", "secret", GatewayAliasMutation::set, "", "x", kPrefix),
            std::unexpected(GatewayAliasError::unavailable));
  EXPECT_EQ(GatewayAliasMutationRules::fields("Office", "secret", GatewayAliasMutation::set, "dev\x7f", "x", kPrefix),
            std::unexpected(GatewayAliasError::unavailable));
  EXPECT_EQ(GatewayAliasMutationRules::fields("123456789", "secret", GatewayAliasMutation::set, "d", "x", kPrefix),
            std::unexpected(GatewayAliasError::invalidAlias));
}

TEST(GatewayAliasMutationRules, PasswordRules) {
  // These strings separate the possible ways to count. 64 Korean syllables take 192 bytes and
  // pass, while 33 emoji take just 132 bytes and fail. That fits a limit of 64 UTF-16 units, since
  // each emoji needs two and 33 of them make 66.
  std::string bmp64, bmp65, astral33;
  for (int i = 0; i < 64; ++i) bmp64 += "가";
  bmp65 = bmp64 + "가";
  for (int i = 0; i < 33; ++i) astral33 += "😀";
  struct Case {
    std::string password;
    bool valid;
  };
  // A tab is allowed, but line breaks and NUL are not. The NUL case passes its length of 3,
  // because a plain literal would end at "a" and test a valid password.
  const Case cases[] = {
      {"p", true},     {bmp64, true},           {bmp65, false},      {astral33, false},
      {"", false},     {"a\nb", false},         {"a\rb", false},     {std::string("a\0b", 3), false},
      {"a\tb", true},  {std::string(257, 'a'), false},
  };
  for (const auto& c : cases) {
    // A delete needs no device ID, so the empty one here can't cause the failure and the password
    // alone decides the result.
    auto fields = GatewayAliasMutationRules::fields("Office", c.password, GatewayAliasMutation::delete_, "", "x",
                                                    kPrefix);
    EXPECT_EQ(fields.has_value(), c.valid) << c.password.size();
    if (!c.valid) {
      EXPECT_EQ(fields.error(), GatewayAliasError::invalidPassword);
    }
  }
}

// In contrast to lookups, the alias is required here and the request ID is optional, though an ID
// that is present must match.
TEST(GatewayAliasMutationRules, Replies) {
  const std::string id = "apple-alias-manage-1";
  const std::string own = "123456789";
  using enum GatewayAliasMutation;
  struct Case {
    const char* name;
    GatewayAliasMutation operation;
    GatewayEvent event;
    std::optional<Result> result;
  };
  // A set yields the alias as requested, so a reply naming "office" still gives "Office", and a
  // delete yields an empty string. A code in the reply must equal the device's own; a different
  // one makes the reply invalid even when ok is false. Success without a code is accepted for a
  // delete but not for a set.
  const Case cases[] = {
      {"set ok", set, {"alias.set", JSONValue::Object{{"requestId", id}, {"alias", "office"}, {"ok", true}, {"accessCode", 123456789}}},
       Result("Office")},
      {"set ok without code", set, {"alias.set", JSONValue::Object{{"requestId", id}, {"alias", "Office"}, {"ok", true}}},
       std::unexpected(GatewayAliasError::invalidReply)},
      {"delete ok without code", delete_, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", true}}}, Result("")},
      {"delete ok empty code", delete_, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", true}, {"accessCodeText", ""}}},
       Result("")},
      {"other device", set, {"alias.set", JSONValue::Object{{"alias", "Office"}, {"ok", true}, {"accessCode", "223456789"}}},
       std::unexpected(GatewayAliasError::invalidReply)},
      {"other device refused", set, {"alias.set", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"accessCode", 223456789}}},
       std::unexpected(GatewayAliasError::invalidReply)},
      {"code under text as number", set,
       {"alias.set", JSONValue::Object{{"alias", "Office"}, {"ok", true}, {"accessCodeText", 123456789}}},
       std::unexpected(GatewayAliasError::invalidReply)},
      {"in use", set, {"alias.set", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"reason", "alias-in-use"}}},
       std::unexpected(GatewayAliasError::aliasInUse)},
      {"bad password", delete_, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"reason", "bad-password"}}},
       std::unexpected(GatewayAliasError::badPassword)},
      {"not owner", delete_, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"reason", "not-owner"}}},
       std::unexpected(GatewayAliasError::notOwner)},
      {"not found", delete_, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"reason", "alias-not-found"}}},
       std::unexpected(GatewayAliasError::notFound)},
      {"reason number", set, {"alias.set", JSONValue::Object{{"alias", "Office"}, {"ok", false}, {"reason", 7}}},
       std::unexpected(GatewayAliasError::rejected)},
      {"ok missing", set, {"alias.set", JSONValue::Object{{"alias", "Office"}}}, std::unexpected(GatewayAliasError::invalidReply)},
      {"other operation", set, {"alias.delete", JSONValue::Object{{"alias", "Office"}, {"ok", true}}}, std::nullopt},
      {"other request id", set, {"alias.set", JSONValue::Object{{"requestId", "x"}, {"alias", "Office"}, {"ok", true}}}, std::nullopt},
      {"no alias", set, {"alias.set", JSONValue::Object{{"requestId", id}, {"ok", true}}}, std::nullopt},
      {"other alias", set, {"alias.set", JSONValue::Object{{"alias", "Home"}, {"ok", true}}}, std::nullopt},
      {"empty", set, {"alias.set", JSONValue::Object{}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GatewayAliasMutationRules::reply(c.event, c.operation, id, "Office", own), c.result) << c.name;
  }
}

TEST(GatewayAliasMutation, RawValues) {
  EXPECT_EQ(rawValue(GatewayAliasMutation::set), "alias.set");
  EXPECT_EQ(rawValue(GatewayAliasMutation::delete_), "alias.delete");
  EXPECT_EQ(gatewayAliasMutation("alias.delete"), GatewayAliasMutation::delete_);
  // A lookup changes nothing, so its event name must not map to an operation.
  EXPECT_EQ(gatewayAliasMutation("alias.resolve"), std::nullopt);
}

}  // namespace
}  // namespace velmora
