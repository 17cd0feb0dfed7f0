/*
 * Posts input through X11InputPoster and checks it from a separate client whose window records
 * events and typed text. Events reach that client by way of the X server, so tests post first and
 * wait for the last expected event or text before counting. Typing characters borrows spare key
 * codes, which stay borrowed until restoreKeymap gives them back. The last test needs no server
 * and checks only the keysym mapping.
 */
#include <gtest/gtest.h>

#include "KeloMacCore/Platform/X11InputPoster.hpp"
#include "Support/X11TestFixture.hpp"

namespace velmora {
namespace {

using testing::X11RecordedEvent;

// X key codes, which stand for key positions and not characters: they give Shift and the letter
// only under the keymap the test server loads.
constexpr std::uint8_t kLeftShift = 50;
constexpr std::uint8_t kLetterA = 38;

class X11InputPosterTest : public testing::X11TestFixture {
 protected:
  void SetUp() override {
    X11TestFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this stops before the
    // client and server are used.
    if (HasFatalFailure()) return;
    // The window covers x 0 to 799 and y 0 to 599, so the pointer position 300, 200 used below
    // lies inside it.
    ASSERT_TRUE(client_->openRecordingWindow(0, 0, 800, 600));
    auto connection = X11Connection::open(server_->display());
    ASSERT_TRUE(connection);
    auto poster = X11InputPoster::create(*connection);
    ASSERT_TRUE(poster);
    poster_ = std::move(*poster);
  }

  void post(std::initializer_list<X11InputAction> actions) {
    // On failure this leaves only the helper: the remaining actions are not posted, but the
    // calling test goes on.
    for (const auto& action : actions) ASSERT_TRUE(poster_->post(action)) ;
  }

  // The detail is a key code for key events and a button number for button events, so the kind has
  // to match as well.
  int count(X11RecordedEvent::Kind kind, std::uint32_t detail) const {
    int n = 0;
    for (const auto& event : client_->events()) n += event.kind == kind && event.detail == detail;
    return n;
  }

  std::unique_ptr<X11InputPoster> poster_;
};

TEST_F(X11InputPosterTest, MotionKeysAndButtonsReachTheFocusedWindow) {
  EXPECT_TRUE(poster_->trusted());
  post({X11InputAction::motion(300, 200)});
  EXPECT_EQ(client_->pointer().x, 300);
  EXPECT_EQ(client_->pointer().y, 200);

  // The same letter key is pressed with Shift held and again after its release, hence "A" and then
  // "a".
  post({X11InputAction::key(kLeftShift, true),
        X11InputAction::key(kLetterA, true),
        X11InputAction::key(kLetterA, false),
        X11InputAction::key(kLeftShift, false),
        X11InputAction::key(kLetterA, true),
        X11InputAction::key(kLetterA, false)});
  ASSERT_TRUE(client_->waitUntil([&] { return client_->typedText().size() >= 2; }));
  EXPECT_EQ(client_->typedText(), "Aa");

  post({X11InputAction::button(1, true),
        X11InputAction::button(1, false),
        X11InputAction::button(4, true),
        X11InputAction::button(4, false),
        X11InputAction::button(4, true),
        X11InputAction::button(4, false)});
  // Button 4 is a wheel step up in X. Its second release is the last event posted, so once it
  // arrives the counts below are final.
  ASSERT_TRUE(client_->waitUntil([&] { return count(X11RecordedEvent::Kind::buttonRelease, 4) == 2; }));
  EXPECT_EQ(count(X11RecordedEvent::Kind::buttonPress, 1), 1);
  EXPECT_EQ(count(X11RecordedEvent::Kind::buttonPress, 4), 2);
  for (const auto& event : client_->events()) {
    if (event.kind != X11RecordedEvent::Kind::buttonPress) continue;
    EXPECT_EQ(event.x, 300);
    EXPECT_EQ(event.y, 200);
  }
  EXPECT_EQ(client_->keysDown(), 0);
  EXPECT_EQ(client_->buttonsDown(), 0);
}

TEST_F(X11InputPosterTest, TextTypesThroughBorrowedKeyCodesThatAreGivenBack) {
  // The two characters differ, so two spare codes allow both to be mapped at once.
  ASSERT_GE(poster_->spareKeyCodes(), 2u);
  post({X11InputAction::typing(U"é", true),
        X11InputAction::typing(U"é", false),
        X11InputAction::typing(U"한", true),
        X11InputAction::typing(U"한", false)});
  EXPECT_TRUE(poster_->keymapBorrowed());
  ASSERT_TRUE(client_->waitUntil([&] { return client_->typedText() == "é한"; })) << client_->typedText();

  ASSERT_TRUE(poster_->restoreKeymap());
  EXPECT_FALSE(poster_->keymapBorrowed());
  EXPECT_EQ(client_->keysDown(), 0);
  // Once given back, the borrowed key codes type nothing.
  std::vector<std::uint32_t> borrowed;
  // The recorded presses show which codes were borrowed, so they are collected before clearEvents
  // erases them.
  for (const auto& event : client_->events())
    if (event.kind == X11RecordedEvent::Kind::keyPress) borrowed.push_back(event.detail);
  client_->clearEvents();
  for (std::uint32_t code : borrowed)
    post({X11InputAction::key(static_cast<std::uint8_t>(code), true),
          X11InputAction::key(static_cast<std::uint8_t>(code), false)});
  // The last release proves the events arrived; without this wait, empty text could just mean that
  // nothing had come yet.
  ASSERT_TRUE(client_->waitUntil([&] { return count(X11RecordedEvent::Kind::keyRelease, borrowed.back()) == 1; }));
  EXPECT_EQ(client_->typedText(), "");
}

TEST_F(X11InputPosterTest, ACharacterOfSeveralCodePointsTypesThemAllInOrder) {
  const std::u32string family = U"\U0001F469\u200D\U0001F467";
  post({X11InputAction::typing(family, true), X11InputAction::typing(family, false)});
  // The text is counted in UTF-8 bytes: 4 + 3 + 4 = 11 for the three code points.
  ASSERT_TRUE(client_->waitUntil([&] { return client_->typedText().size() >= 11; }));
  EXPECT_EQ(client_->typedText(), "\U0001F469\u200D\U0001F467");
  EXPECT_EQ(client_->keysDown(), 0);
}

TEST(X11KeysymTest, CodePointsBecomeLatin1OrUnicodeKeysyms) {
  struct Case {
    char32_t codePoint;
    std::uint32_t keysym;
  };
  // Printable Latin-1 maps to itself, newline and tab to the Return and Tab keys, and the rest to
  // 0x01000000 plus the code point, so 0x1F600 gives 0x0101F600. 0x7F is a control character and
  // takes the offset too.
  for (auto [codePoint, keysym] : {Case{U'a', 0x61}, Case{U'é', 0xE9}, Case{U'\n', 0xFF0D}, Case{U'\t', 0xFF09},
                                   Case{U'한', 0x0100D55C}, Case{0x7F, 0x0100007F}, Case{0x1F600, 0x0101F600}})
    EXPECT_EQ(x11KeysymForCodePoint(codePoint), keysym) << static_cast<std::uint32_t>(codePoint);
}

}  // namespace
}  // namespace velmora
