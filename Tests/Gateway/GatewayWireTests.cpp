/*
 * Checks the byte format of gateway messages in three groups: encoding an event to one JSON line,
 * estimating the size of a line before it is encoded, and splitting received bytes into events.
 * Expected sizes are mostly written as sums, so a changed rule shows which term moved. The groups
 * meet twice: the estimate is held against the encoder's real output, and the decoder reads back
 * what the encoder wrote. Decoder results depend on the chunks fed before, so tests that need a
 * fresh state build a new decoder or reset it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"

namespace velmora {
namespace {

// Returns an owned string, so the result stays valid after the bytes it was read from are gone.
std::string text(const Bytes& bytes) { return std::string(asText(bytes)); }

// Each pass wraps the value so far in a one-element array: depth 0 gives null, depth 2 gives
// [[null]]. The depth counts the arrays, not the null inside them.
JSONValue nestedArrays(std::size_t depth) {
  JSONValue value;
  for (std::size_t i = 0; i < depth; ++i) value = JSONValue::Array{std::move(value)};
  return value;
}

// Parentheses choose the constructor taking a count and a value; braces would list two elements
// instead.
JSONValue nulls(std::size_t count) { return JSONValue::Array(count, JSONValue()); }

// ---- encode

TEST(GatewayWireEncode, PingWithEmptyObjectWritesDataFirst) {
  auto line = GatewayWire::encode({"ping", JSONValue::Object{}});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(text(*line), "{\"data\":{},\"event\":\"ping\"}\n");
  // 10 bytes for {"data":{} plus 15 for ,"event":"ping" plus the closing brace make 26; the line
  // feed is the one more.
  EXPECT_EQ(line->size(), 26u + 1);
}

TEST(GatewayWireEncode, SortsKeysAndLeavesSlashesUnescaped) {
  // The members are given as url, kind, n and come out as kind, n, url, so the output does not
  // depend on the order in which a caller fills the object.
  GatewayEvent event{"relay", JSONValue::Object{{"url", "wss://a/b"}, {"kind", "x"}, {"n", 7}}};
  EXPECT_EQ(text(GatewayWire::encode(event).value()),
            "{\"data\":{\"kind\":\"x\",\"n\":7,\"url\":\"wss://a/b\"},\"event\":\"relay\"}\n");
}

TEST(GatewayWireEncode, LimitCountsTheTextWithoutTheLineFeed) {
  GatewayEvent event{"ping", JSONValue::Object{}};
  // The line is 27 bytes with its line feed, yet a limit of 26 admits it. This matches the
  // decoder, whose limit also leaves the line feed out.
  EXPECT_TRUE(GatewayWire::encode(event, 26).has_value());
  EXPECT_EQ(GatewayWire::encode(event, 25).error(), GatewayWireError::oversizedFrame);
}

TEST(GatewayWireEncode, RefusesBadNamesAndUnwritableValues) {
  // A name may have 1 to 128 bytes and must be valid UTF-8, otherwise the error is invalidEvent.
  // Faults in the data keep the JSON writer's own error instead, so a caller can tell the two
  // apart. The estimate below reports invalidEvent for both.
  EXPECT_TRUE(GatewayWire::encode({std::string(128, 'e'), nullptr}).has_value());
  EXPECT_EQ(GatewayWire::encode({std::string(129, 'e'), nullptr}).error(), GatewayWireError::invalidEvent);
  EXPECT_EQ(GatewayWire::encode({"", nullptr}).error(), GatewayWireError::invalidEvent);
  EXPECT_EQ(GatewayWire::encode({"\xff", nullptr}).error(), GatewayWireError::invalidEvent);
  EXPECT_EQ(GatewayWire::encode({"x", std::nan("")}).error(), JSONError::notFinite);
  EXPECT_EQ(GatewayWire::encode({"x", "\xc3"}).error(), JSONError::invalidUTF8);
}

// ---- estimate

TEST(GatewayWireEstimate, PingWithNullIs34) { EXPECT_EQ(GatewayWire::queuedByteBound({"ping", nullptr}), 34u); }

// The bound is 24 for the frame plus the quoted name plus the data. For "ping" with null that is
// 24 + 6 + 4 = 34, while the real line has 29 bytes, so the frame term carries 5 bytes of slack.
TEST(GatewayWireEstimate, LimitsOnDepthValuesAndMembers) {
  struct Case {
    const char* name;
    JSONValue data;
    std::expected<std::size_t, GatewayWireError> expected;
  };
  JSONValue::Object wide;
  // The keys must differ, since a repeated key would not add a member; the numbers 0 to 4096 as
  // text give 4097 distinct ones.
  for (int i = 0; i < 4097; ++i) wide.emplace(std::to_string(i), 0);
  // An array costs 2 for its brackets and 1 more per element. A level holding one element
  // therefore adds 3, and 4095 nulls cost 2 + 4095 * 5. The array counts as a value itself: 4095
  // nulls make 4096 values and pass, 4096 nulls make 4097 and are refused.
  const Case cases[] = {
      {"depth 32", nestedArrays(32), 34 + 32 * 3},
      {"depth 33", nestedArrays(33), std::unexpected(GatewayWireError::oversizedFrame)},
      {"4095 nulls", nulls(4095), 24 + 6 + 2 + 4095 * 5},
      {"4096 nulls", nulls(4096), std::unexpected(GatewayWireError::oversizedFrame)},
      {"4097 members", JSONValue(std::move(wide)), std::unexpected(GatewayWireError::oversizedFrame)},
      {"a MiB string", std::string(1 << 20, 'a'), std::unexpected(GatewayWireError::oversizedFrame)},
      {"NaN", std::nan(""), std::unexpected(GatewayWireError::invalidEvent)},
      {"infinity in an array", JSONValue::Array{HUGE_VAL}, std::unexpected(GatewayWireError::invalidEvent)},
      {"ill-formed UTF-8", "\xe2\x80", std::unexpected(GatewayWireError::invalidEvent)},
  };
  // Comparing the whole expected object checks the size on success and the error on refusal in one
  // step.
  for (const auto& c : cases) EXPECT_EQ(GatewayWire::queuedByteBound({"ping", c.data}), c.expected) << c.name;

  EXPECT_TRUE(GatewayWire::queuedByteBound({std::string(128, 'e'), nullptr}).has_value());
  EXPECT_EQ(GatewayWire::queuedByteBound({std::string(129, 'e'), nullptr}).error(), GatewayWireError::invalidEvent);
  EXPECT_EQ(GatewayWire::queuedByteBound({"", nullptr}).error(), GatewayWireError::invalidEvent);
}

TEST(GatewayWireEstimate, StringCostsFollowTheEscapes) {
  struct Case {
    std::string value;
    std::size_t cost;  // inside the quotes
  };
  const Case cases[] = {
      {"a/b", 3},
      {"\"\\", 4},
      {std::string("\0\x1f", 2), 12},
      {"\xc3\xa9", 2},
      {"\xe2\x80\xa8\xe2\x80\xa9", 12},  // U+2028, U+2029
      {"\xea\xb0\x80", 3},
      {"\xf0\x9f\x98\x80", 4},
  };
  for (const auto& c : cases) {
    // 24 for the frame, 3 for the name "e" in its quotes, 2 for the quotes around the value, then
    // the cost under test.
    EXPECT_EQ(GatewayWire::queuedByteBound({"e", c.value}), 24u + 3 + 2 + c.cost) << c.value;
  }
}

TEST(GatewayWireEstimate, NeverBelowTheEncodedLine) {
  // Values whose text is long for their kind: the extreme 64-bit integers, a double with 17 digits
  // and a three-digit exponent, and strings full of escapes. The last two sit exactly on the depth
  // and value limits, so the estimate still has to accept them.
  const GatewayEvent cases[] = {
      {"ping", nullptr},
      {"\xea\xb0\x80/\"x\"", JSONValue::Object{}},
      {"n", JSONValue::Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                             -1.2345678901234567e-308, -std::numeric_limits<double>::max(), 0.1, true, false}},
      {"s", JSONValue::Object{{std::string("\x01\x7f\"\\/\b\f\n\r\t", 10), "\xe2\x80\xa8\xf0\x9f\x98\x80"}}},
      {"deep", nestedArrays(32)},
      {"wide", nulls(4095)},
  };
  for (const auto& event : cases) {
    auto bound = GatewayWire::queuedByteBound(event);
    auto line = GatewayWire::encode(event);
    ASSERT_TRUE(bound.has_value()) << event.event;
    ASSERT_TRUE(line.has_value()) << event.event;
    // The bound must cover the line feed too, as line->size() includes it. Being too high is
    // allowed, being too low is not.
    EXPECT_GE(*bound, line->size()) << event.event;
  }
}

// ---- decode

std::expected<std::vector<GatewayEvent>, std::error_code> feed(GatewayLineDecoder& decoder, std::string_view chunk) {
  return decoder.append(asBytes(chunk));
}

// A valid line of exactly `size` bytes, line feed not included.
std::string lineOfSize(std::size_t size) {
  // The frame alone takes 23 bytes, so size 100 gets 77 times x. A size below 23 would wrap around
  // in the subtraction; callers must ask for at least 23.
  const std::string empty = R"({"data":"","event":"e"})";
  return R"({"data":")" + std::string(size - empty.size(), 'x') + R"(","event":"e"})";
}

TEST(GatewayLineDecoder, LineOfExactlyTheLimitDecodesButItsCarriageReturnCounts) {
  const std::string line = lineOfSize(100);
  GatewayLineDecoder decoder(100);
  auto events = feed(decoder, line + "\n");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().event, "e");

  // The carriage return is counted before it is stripped: 100 bytes of text and one \r make 101,
  // over the limit of 100. A fresh decoder is used so that nothing of the first line plays a part.
  GatewayLineDecoder crlf(100);
  EXPECT_EQ(feed(crlf, line + "\r\n").error(), GatewayWireError::oversizedFrame);
  EXPECT_TRUE(crlf.failed());
}

TEST(GatewayLineDecoder, OverlongLineFailsBeforeItsLineFeedArrives) {
  GatewayLineDecoder decoder(10);
  // Ten bytes without a line feed may wait at a limit of 10. The eleventh fails at once, so a peer
  // that sends no line feed cannot make the buffer grow, and the failure also empties it.
  ASSERT_TRUE(feed(decoder, "0123456789").has_value());
  EXPECT_EQ(feed(decoder, "x").error(), GatewayWireError::oversizedFrame);
  EXPECT_EQ(decoder.pendingSize(), 0u);
}

TEST(GatewayLineDecoder, LimitBelowOneBecomesOne) {
  EXPECT_EQ(GatewayLineDecoder(0).limit(), 1u);
  EXPECT_EQ(GatewayLineDecoder(-5).limit(), 1u);
}

TEST(GatewayLineDecoder, KeepsAHalfLineForTheNextChunk) {
  GatewayLineDecoder decoder(GatewayWire::lineLimit);
  // The first 15 bytes end right after the 1 in the array, so the cut falls inside a nested value.
  const std::string third = R"({"data":{"k":[1,2.5]},"event":"third"})";
  auto first = feed(decoder, R"({"data":null,"event":"a"})"
                             "\n"
                             R"({"data":"x/y","event":"b"})"
                             "\r\n" +
                                 third.substr(0, 15));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<GatewayEvent>{{"a", nullptr}, {"b", "x/y"}}));
  EXPECT_EQ(decoder.pendingSize(), 15u);

  auto rest = feed(decoder, third.substr(15) + "\n");
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (std::vector<GatewayEvent>{{"third", JSONValue::Object{{"k", JSONValue::Array{1, 2.5}}}}}));
  EXPECT_EQ(decoder.pendingSize(), 0u);
}

TEST(GatewayLineDecoder, ByteAtATimeMatchesOneChunk) {
  // Empty lines, ended by \n or \r\n, yield no event and no error, at the start as well as between
  // messages.
  const std::string stream = "\n\r\n{\"data\":{\"v\":true},\"event\":\"x\"}\r\n\r\n{\"data\":[],\"event\":\"y\"}\n";
  GatewayLineDecoder decoder(1024);
  std::vector<GatewayEvent> events;
  // The view covers a loop variable that is gone after the pass, so the decoder has to keep its
  // own copy of a partial line.
  for (char byte : stream) {
    auto got = feed(decoder, std::string_view(&byte, 1));
    ASSERT_TRUE(got.has_value());
    events.insert(events.end(), got->begin(), got->end());
  }
  EXPECT_EQ(events, (std::vector<GatewayEvent>{{"x", JSONValue::Object{{"v", true}}}, {"y", JSONValue::Array{}}}));
}

TEST(GatewayLineDecoder, BadLineDropsTheWholeChunkAndTheDecoderStaysFailed) {
  GatewayLineDecoder decoder(1024);
  // The valid line before the bad one is lost as well: the result is either all events of a chunk
  // or an error.
  auto result = feed(decoder, "{\"data\":1,\"event\":\"ok\"}\nnot json\n{\"data\":2,\"event\":\"later\"}\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), JSONError::malformed);
  EXPECT_TRUE(decoder.failed());
  EXPECT_EQ(feed(decoder, "{\"data\":1,\"event\":\"ok\"}\n").error(), GatewayWireError::decoderFailed);
  // Even an empty chunk is refused once the decoder has failed; reset() is the way back.
  EXPECT_EQ(feed(decoder, "").error(), GatewayWireError::decoderFailed);

  decoder.reset();
  EXPECT_EQ(feed(decoder, "{\"data\":1,\"event\":\"ok\"}\n")->size(), 1u);
}

TEST(GatewayLineDecoder, RefusesLinesThatAreNotMessages) {
  struct Case {
    std::string line;
    std::error_code expected;
  };
  // A missing member, a wrong type or another top-level value is a typeMismatch, while a bad name
  // in a well-shaped message is invalidEvent. Invalid UTF-8 and text after the object are
  // malformed. The long run of brackets fits the line limit and so reaches the parser, which stops
  // it by depth.
  const Case cases[] = {
      {R"({"event":"x"})", JSONError::typeMismatch},
      {R"({"data":1})", JSONError::typeMismatch},
      {R"({"data":1,"event":5})", JSONError::typeMismatch},
      {R"(["data","event"])", JSONError::typeMismatch},
      {R"("text")", JSONError::typeMismatch},
      {R"({"data":1,"event":""})", GatewayWireError::invalidEvent},
      {R"({"data":1,"event":")" + std::string(129, 'e') + "\"}", GatewayWireError::invalidEvent},
      {"{\"data\":\"\xff\",\"event\":\"x\"}", JSONError::malformed},
      {"{\"data\":1,\"event\":\"x\"} {}", JSONError::malformed},
      {std::string(1 << 20, '['), JSONError::tooDeep},
  };
  for (const auto& c : cases) {
    GatewayLineDecoder decoder(GatewayWire::lineLimit);
    auto result = feed(decoder, c.line + "\n");
    ASSERT_FALSE(result.has_value()) << c.line.substr(0, 64);
    EXPECT_EQ(result.error(), c.expected) << c.line.substr(0, 64);
  }
}

// The envelope is the gateway's own: a repeated key there fails the line. Deeper the text may be a
// peer's, so only its message is left out and the lines around it are read.
TEST(GatewayLineDecoder, RepeatedKeys) {
  struct Case {
    const char* name;
    std::string line;
    bool fails;
  };
  const Case cases[] = {
      {"event twice", R"({"data":{},"event":"ping","event":"relay"})", true},
      {"data twice", R"({"data":1,"data":2,"event":"relay"})", true},
      {"another member twice", R"({"data":1,"event":"relay","x":1,"x":1})", true},
      {"in the body", R"({"data":{"srcUniqueId":1,"srcUniqueId":2},"event":"relay"})", false},
      {"deep in the body", R"({"data":[{"a":{"b":1,"b":1}}],"event":"relay"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayLineDecoder decoder(GatewayWire::lineLimit);
    // The line under test stands between two good ones. If it fails, both are lost with it; if it
    // is dropped, both must come through and dropped() counts 1.
    auto result = feed(decoder, R"({"data":1,"event":"before"})" "\n" + c.line + "\n" R"({"data":2,"event":"after"})" "\n");
    if (c.fails) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), JSONError::duplicateKey);
      EXPECT_TRUE(decoder.failed());
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, (std::vector<GatewayEvent>{{"before", 1}, {"after", 2}}));
      EXPECT_EQ(decoder.dropped(), 1u);
    }
  }
  // A body repeating a key does not excuse a broken envelope.
  GatewayLineDecoder decoder(GatewayWire::lineLimit);
  EXPECT_EQ(feed(decoder, R"({"data":{"a":1,"a":2}})" "\n").error(), JSONError::typeMismatch);
}

TEST(GatewayLineDecoder, AcceptsTheWidestNameAndNullData) {
  GatewayLineDecoder decoder(GatewayWire::lineLimit);
  const std::string name(128, 'e');
  // The additional member is ignored rather than refused, and null counts as present data.
  auto events = feed(decoder, R"({"data":null,"event":")" + name + "\",\"extra\":1}\n");
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, (std::vector<GatewayEvent>{{name, nullptr}}));
}

TEST(GatewayLineDecoder, ReadsBackWhatTheEncoderWrote) {
  // The 8 bytes of "s" are the literal's 7 and its terminating NUL, so a NUL makes the round trip
  // too.
  GatewayEvent event{"session/\xea\xb0\x80",
                     JSONValue::Object{{"i", std::numeric_limits<std::int64_t>::min()},
                                       {"f", 0.1},
                                       {"s", std::string("\x01\"\\\n\xe2\x80\xa8", 8)},
                                       {"a", JSONValue::Array{nullptr, false, JSONValue::Object{}}}}};
  GatewayLineDecoder decoder(GatewayWire::lineLimit);
  auto events = decoder.append(GatewayWire::encode(event).value());
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, std::vector<GatewayEvent>{event});
}

}  // namespace
}  // namespace velmora
