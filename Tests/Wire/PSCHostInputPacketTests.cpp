/*
 * Checks how P::decode turns a TCP message into a typed input event or an error. A table of
 * hand-written bodies covers each kind's layout and limits, a second test varies the message
 * header around one good body, and a third feeds in what the viewer's own writers produce, so that
 * the two sides cannot drift apart unnoticed. In the bodies the first byte selects the kind and
 * multi-byte values are little-endian.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Wire/PSCHostInputPacket.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"

namespace velmora {
namespace {

using P = PSCHostInputPacket;

// Wraps a body in a header that decode accepts, so a failure in the table comes from the body
// alone.
PSCTCPMessage input(Bytes body) { return {0x12, 3, 0, 1, std::move(body)}; }

// The length prefix counts bytes and follows the text unless a case passes its own, as the row
// claiming 3 for "abcd" does.
Bytes textBody(std::string_view text, std::optional<std::uint16_t> length = std::nullopt) {
  ByteWriter w;
  w.u8(0x41).u16(length.value_or(static_cast<std::uint16_t>(text.size()))).text(text);
  return w.take();
}

std::string repeated(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PSCHostInputPacket, DecodeTable) {
  // The variant holds either the packet or the error a body must give, and the loop below picks
  // its checks by which one is present.
  struct Case {
    const char* name;
    Bytes body;
    std::variant<P, PSCHostInputError> expected;
  };
  const auto malformed = PSCHostInputError::malformed;
  const auto unsupported = PSCHostInputError::unsupported;
  // Modifier bits outside 0x7FC3 are refused, as 0x0004 and 0x8000 show. The value 0x8000 reads as
  // -32768, which a wheel delta may be but a button coordinate may not. Moves accept negative
  // values only when relative. Text is limited by UTF-16 units, not bytes: 1,024 emoji are 4,096
  // bytes but 2,048 units and pass, while 2,049 letters fail. An unknown kind is unsupported,
  // whereas a known kind with a bad body is malformed.
  const std::vector<Case> cases = {
      {"key A, shift, down", {5, 0x04, 0x00, 0x02, 0x00, 1}, P{P::Key{4, 2, 1}}},
      {"key 0x12A released", {5, 0x2A, 0x01, 0, 0, 0}, P{P::Key{0x12A, 0, 0}}},
      {"key 0x12B", {5, 0x2B, 0x01, 0, 0, 0}, P{P::Key{0x12B, 0, 0}}},
      {"key 0x100", {5, 0x00, 0x01, 0, 0, 0}, malformed},
      {"modifier 0x0004", {5, 4, 0, 0x04, 0x00, 1}, malformed},
      {"modifier 0x8000", {5, 4, 0, 0x00, 0x80, 1}, malformed},
      {"modifier 0x0040", {5, 4, 0, 0x40, 0x00, 1}, P{P::Key{4, 0x40, 1}}},
      {"modifiers 0x7FC3", {5, 4, 0, 0xC3, 0x7F, 1}, P{P::Key{4, 0x7FC3, 1}}},
      {"key repeat", {5, 4, 0, 0, 0, 2}, P{P::Key{4, 0, 2}}},
      {"key state 3", {5, 4, 0, 0, 0, 3}, malformed},
      {"key 5 bytes", {5, 4, 0, 0, 0}, malformed},
      {"wheel", {8, 0xFF, 0xFF, 0x00, 0x80}, P{P::Wheel{-1, -32768}}},
      {"wheel 6 bytes", {8, 0, 0, 0, 0, 0}, malformed},
      {"button 5 down", {9, 5, 1, 0xFF, 0x7F, 0, 0}, P{P::Button{5, true, 32767, 0}}},
      {"button 0", {9, 0, 1, 0, 0, 0, 0}, malformed},
      {"button 6", {9, 6, 1, 0, 0, 0, 0}, malformed},
      {"button down 2", {9, 1, 2, 0, 0, 0, 0}, malformed},
      {"button x 0x8000", {9, 1, 1, 0x00, 0x80, 0, 0}, malformed},
      {"button y 0x8000", {9, 1, 1, 0, 0, 0x00, 0x80}, malformed},
      {"absolute move", {0x0A, 1, 0x64, 0x00, 0xC8, 0x00}, P{P::Mouse{true, 100, 200}}},
      {"relative -5", {0x0A, 0, 0xFB, 0xFF, 3, 0}, P{P::Mouse{false, -5, 3}}},
      {"absolute -5", {0x0A, 1, 0xFB, 0xFF, 3, 0}, malformed},
      {"absolute flag 2", {0x0A, 2, 0, 0, 0, 0}, malformed},
      {"text", textBody("\xed\x95\x9c"), P{P::CommittedText{"\xed\x95\x9c"}}},
      {"text length says 3, 4 follow", textBody("abcd", 3), malformed},
      {"text length 0", textBody("", 0), malformed},
      {"text with NUL", textBody(std::string_view("a\0b", 3)), malformed},
      {"text not UTF-8", textBody("\xc3\x28"), malformed},
      {"text surrogate", textBody("\xed\xa0\x80"), malformed},
      {"text overlong", textBody("\xc0\xaf"), malformed},
      {"text 2048 units", textBody(repeated("\xf0\x9f\x98\x80", 1024)),
       P{P::CommittedText{repeated("\xf0\x9f\x98\x80", 1024)}}},
      {"text 2049 units", textBody(repeated("a", 2049)), malformed},
      {"kind 6", {6, 0, 0, 0, 0, 0}, unsupported},
      {"kind 7", {7}, unsupported},
      {"kind 0", {0, 1}, unsupported},
      {"empty", {}, malformed},
      {"8196 bytes", Bytes(8196, 0x41), malformed},
  };
  for (const auto& c : cases) {
    auto got = P::decode(input(c.body));
    if (std::holds_alternative<P>(c.expected)) {
      // ASSERT ends the test here, because the next line reads a value that a failed decode does
      // not hold.
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, std::get<P>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), std::get<PSCHostInputError>(c.expected)) << c.name;
    }
  }
}

// One valid key body goes under four headers, so only the header can decide. The fourth field is 9
// here and 1 in input(), and both are accepted.
TEST(PSCHostInputPacket, HeaderMustBeInputOnChannelThreeWithoutFlags) {
  const Bytes key{5, 4, 0, 0, 0, 1};
  EXPECT_TRUE(P::decode({0x12, 3, 0, 9, key}).has_value());
  EXPECT_EQ(P::decode({0x12, 0, 0, 9, key}).error(), PSCHostInputError::malformed);
  EXPECT_EQ(P::decode({0x12, 3, 5, 9, key}).error(), PSCHostInputError::malformed);
  EXPECT_EQ(P::decode({0x11, 3, 0, 9, key}).error(), PSCHostInputError::malformed);
}

TEST(PSCHostInputPacket, DecodesEveryViewerWriterOutput) {
  // Argument order differs between the sides: key(4, true, 2) takes the modifiers last, while
  // P::Key{4, 2, 1} holds them in the middle and the state at the end. Likewise mouse() takes the
  // absolute flag last and P::Mouse holds it first. The relative move uses both ends of the 16-bit
  // range to catch a lost sign.
  const std::vector<std::pair<Bytes, P>> cases = {
      {PSCViewerWire::key(4, true, 2).value(), P{P::Key{4, 2, 1}}},
      {PSCViewerWire::mouse(100, 200, true).value(), P{P::Mouse{true, 100, 200}}},
      {PSCViewerWire::mouse(-32768, 32767, false).value(), P{P::Mouse{false, -32768, 32767}}},
      {PSCViewerWire::wheel(-3, 120), P{P::Wheel{-3, 120}}},
      {PSCViewerWire::button(3, false, 32767, 0).value(), P{P::Button{3, false, 32767, 0}}},
      {PSCViewerWire::committedText("\xea\xb0\x80 ok").value(), P{P::CommittedText{"\xea\xb0\x80 ok"}}},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(P::decode(input(body)).value(), expected);
  }
}

}  // namespace
}  // namespace velmora
