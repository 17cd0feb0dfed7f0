/*
 * Pins down the JSON value type in both directions: text parsed into a typed tree, and the tree
 * written back as text. Integers and floating-point numbers are separate kinds, and reading,
 * writing, equality and the accessors all have to keep them apart. Failures come back as error
 * codes, which the tests compare exactly, so that malformed text, excess depth, repeated keys and
 * unwritable values stay distinguishable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValueRead, EachLiteralReadsAsItsKind) {
  struct Case {
    std::string_view text;
    JSONValue expected;
  };
  const Case cases[] = {
      {"1", JSONValue(1)},
      {"-0", JSONValue(0)},
      {"1.5", JSONValue(1.5)},
      {"true", JSONValue(true)},
      {"false", JSONValue(false)},
      {"null", JSONValue()},
      {"\"a/b\"", JSONValue("a/b")},
      {"\"\\u00e9\\ud83d\\ude00\"", JSONValue("\xc3\xa9\xf0\x9f\x98\x80")},
      {"9223372036854775807", JSONValue(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", JSONValue(std::numeric_limits<std::int64_t>::min())},
      // Past the signed range, and every literal with a fraction or exponent, is a number.
      {"9223372036854775808", JSONValue(9223372036854775808.0)},
      {"18446744073709551616", JSONValue(18446744073709551616.0)},
      {"-9223372036854775809", JSONValue(-9223372036854775809.0)},
      {"1.0", JSONValue(1.0)},
      {"1e3", JSONValue(1000.0)},
      {"[1,\"x\",null]", JSONValue(JSONValue::Array{1, "x", nullptr})},
      {" {\"b\" : [] , \"a\":{}} ", JSONValue(JSONValue::Object{{"a", JSONValue::Object{}}, {"b", JSONValue::Array{}}})},
      {"{\"k\":1,\"k\":2}", JSONValue(JSONValue::Object{{"k", 2}})},
  };
  for (const auto& c : cases) {
    auto value = JSONValue::parse(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    // Equality below already covers the kind; this check makes a failure show whether the kind or
    // the payload was wrong.
    EXPECT_EQ(value->kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

TEST(JSONValueRead, RefusesWhatIsNotOneJSONValue) {
  // The last entry needs its explicit length of 5: quote, a, NUL, b, quote. Built from a plain
  // literal, the view would stop at the NUL and be refused merely as an unclosed string.
  const std::string_view cases[] = {
      "",
      "{",
      "[1,]",
      "01",
      "1 2",
      "{\"a\":1}x",
      "NaN",
      "1e999",               // overflows a double
      "\"\xff\"",            // ill-formed UTF-8
      "\"\xc0\xaf\"",        // overlong slash
      "\"\xed\xa0\x80\"",    // encoded surrogate
      "\"\\ud800\"",         // unpaired surrogate escape
      "\"a\x01\"",           // raw control character
      "// note\n1",          // comments are not JSON
      std::string_view("\"a\0b\"", 5),
  };
  for (auto text : cases) {
    auto value = JSONValue::parse(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), JSONError::malformed) << text;
  }
}

TEST(JSONValueRead, NestingIsLimitedTo64OpenContainers) {
  // Builds balanced brackets, so at 65 the depth is the only thing wrong with the text.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(JSONValue::parse(nested(64)).has_value());
  EXPECT_EQ(JSONValue::parse(nested(65)).error(), JSONError::tooDeep);

  std::string objects;
  // Objects count towards the same limit as arrays. The 65 closing braces added next make the text
  // complete, leaving depth as its only fault.
  for (int i = 0; i < 65; ++i) objects += "{\"k\":";
  objects += "1" + std::string(65, '}');
  EXPECT_EQ(JSONValue::parse(objects).error(), JSONError::tooDeep);

  // Refused at the 65th bracket: no deep recursion, no deep tree.
  EXPECT_EQ(JSONValue::parse(std::string(1 << 20, '[')).error(), JSONError::tooDeep);
}

// A repeated key is kept last-wins by default; a reader that must not see it differently from
// another reader refuses it, and read() says how deep the first one was.
TEST(JSONValueRead, RepeatedKeys) {
  struct Case {
    std::string_view text;
    std::size_t depth;  // of the shallowest object repeating a key; 0: none
  };
  // Depth counts arrays as well as objects: in the fifth row the outer object is 1, the array 2
  // and the object repeating "b" 3. In the sixth, the inner repeat at depth 2 is met first, but
  // the later second "a" lowers the answer to 1. The same key in two sibling objects is no repeat.
  const Case cases[] = {
      {R"({"a":1,"b":2})", 0},
      {R"([{"a":1},{"a":2}])", 0},
      {R"({"a":1,"a":2})", 1},
      {R"({"a":{"b":1,"b":2}})", 2},
      {R"({"a":[{"b":1,"b":2}],"c":{"d":{"e":1,"e":1}}})", 3},
      {R"({"a":{"b":1,"b":2},"a":3})", 1},
      {R"({"a":{"x":1},"a":{"y":2}})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto reading = JSONValue::read(c.text);
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->repeatedKeyDepth, c.depth);
    // Both entry points must build the same tree; read() only adds the depth.
    EXPECT_EQ(JSONValue::parse(c.text), reading->value);
    auto unique = JSONValue::parse(c.text, JSONValue::Keys::unique);
    if (c.depth == 0) {
      EXPECT_EQ(unique, reading->value);
    } else {
      ASSERT_FALSE(unique.has_value());
      EXPECT_EQ(unique.error(), JSONError::duplicateKey);
    }
  }
  EXPECT_EQ(JSONValue::parse(R"({"a":1,"a":2})"), JSONValue(JSONValue::Object{{"a", 2}}));
  // The key is already repeated when the text breaks off, yet the syntax error is the one
  // reported.
  EXPECT_EQ(JSONValue::parse(R"({"a":1,"a":)", JSONValue::Keys::unique).error(), JSONError::malformed);
}

TEST(JSONValueWrite, CompactSortedWithSlashesAndUnicodeUnescaped) {
  JSONValue value = JSONValue::Object{
      {"z", JSONValue::Array{1, -2.5, true, nullptr}},
      {"a", JSONValue::Object{{"y", "http://x/\xc3\xa9"}, {"b", "q\"\\\n\x01"}}},
  };
  EXPECT_EQ(value.serialize().value(),
            "{\"a\":{\"b\":\"q\\\"\\\\\\n\\u0001\",\"y\":\"http://x/\xc3\xa9\"},\"z\":[1,-2.5,true,null]}");
}

TEST(JSONValueWrite, NumbersRoundTripInTheirOwnKind) {
  // Covers the ends of the range: 5e-324 is the smallest positive double, and the last two are the
  // integer limits, which a detour through double could not keep exactly.
  const JSONValue cases[] = {
      JSONValue(0.1),
      JSONValue(1.0 / 3.0),
      JSONValue(2.0),
      JSONValue(-0.0),
      JSONValue(1e300),
      JSONValue(5e-324),
      JSONValue(-1.2345678901234567e-308),
      JSONValue(std::numeric_limits<double>::max()),
      JSONValue(std::numeric_limits<std::int64_t>::max()),
      JSONValue(std::numeric_limits<std::int64_t>::min()),
  };
  for (const auto& value : cases) {
    auto text = value.serialize();
    ASSERT_TRUE(text.has_value());
    auto back = JSONValue::parse(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    EXPECT_EQ(back->kind(), value.kind()) << *text;
    EXPECT_EQ(*back, value) << *text;
  }
  // The ".0" is what keeps the kind: "2" would read back as an integer.
  EXPECT_EQ(JSONValue(2.0).serialize().value(), "2.0");
  EXPECT_EQ(JSONValue(0.1).serialize().value(), "0.1");
}

TEST(JSONValueWrite, RefusesWhatCannotBeWrittenFaithfully) {
  // nlohmann alone would print these as null.
  EXPECT_EQ(JSONValue(std::nan("")).serialize().error(), JSONError::notFinite);
  // The infinity sits inside an array, so the check has to reach nested values and not only the
  // top one.
  EXPECT_EQ(JSONValue(JSONValue::Array{1, -HUGE_VAL}).serialize().error(), JSONError::notFinite);
  EXPECT_EQ(JSONValue(JSONValue::Object{{"k", "\xff"}}).serialize().error(), JSONError::invalidUTF8);
  // A key is checked like a string value; this one is a lead byte without its continuation byte.
  EXPECT_EQ(JSONValue(JSONValue::Object{{"\xc3", 1}}).serialize().error(), JSONError::invalidUTF8);
}

TEST(JSONValue, EqualityIsByKindAndPayload) {
  EXPECT_NE(JSONValue(1), JSONValue(1.0));
  EXPECT_NE(JSONValue(0), JSONValue(false));
  EXPECT_NE(JSONValue(), JSONValue(JSONValue::Object{}));
  // NaN is unequal even to itself, as in floating-point comparison, so a tree holding one cannot
  // be checked by equality.
  EXPECT_NE(JSONValue(std::nan("")), JSONValue(std::nan("")));
  // Member order does not matter in objects, but element order does in arrays, as the next check
  // shows.
  EXPECT_EQ(JSONValue(JSONValue::Object{{"a", 1}, {"b", JSONValue::Array{"x"}}}),
            JSONValue(JSONValue::Object{{"b", JSONValue::Array{"x"}}, {"a", 1}}));
  EXPECT_NE(JSONValue(JSONValue::Array{1, 2}), JSONValue(JSONValue::Array{2, 1}));
}

TEST(JSONValue, AccessorsAnswerOnlyForTheirOwnKind) {
  JSONValue value = JSONValue::parse(R"({"n":1,"f":1.5,"s":"x","b":true,"o":{"k":null},"a":[]})").value();
  EXPECT_EQ(value.findInteger("n"), 1);
  EXPECT_EQ(value.findInteger("f"), std::nullopt);
  EXPECT_EQ(value.find("f")->asNumber(), 1.5);
  // An integer is not offered as a number, so code that accepts both kinds must ask for each.
  EXPECT_EQ(value.find("n")->asNumber(), std::nullopt);
  EXPECT_EQ(*value.findString("s"), "x");
  EXPECT_EQ(value.findString("n"), nullptr);
  EXPECT_EQ(value.findBool("b"), true);
  EXPECT_EQ(value.findBool("n"), std::nullopt);
  ASSERT_NE(value.findObject("o"), nullptr);
  EXPECT_TRUE(value.findObject("o")->at("k").isNull());
  EXPECT_NE(value.findArray("a"), nullptr);
  EXPECT_EQ(value.findArray("o"), nullptr);
  EXPECT_EQ(value.find("missing"), nullptr);
  // Lookup on something other than an object finds nothing instead of failing, and the next line
  // shows that an array is not indexed by a numeric key.
  EXPECT_EQ(JSONValue("s").find("s"), nullptr);
  EXPECT_EQ(JSONValue(JSONValue::Array{1}).findInteger("0"), std::nullopt);

  *value.find("n") = "changed";
  // find() points into the tree itself, so the assignment changed the member in place, along with
  // its kind from integer to string.
  EXPECT_EQ(*value.findString("n"), "changed");
}

}  // namespace
}  // namespace velmora
