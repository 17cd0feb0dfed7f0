#include <gtest/gtest.h>

#include <set>

#include "KeloMacCore/Input/MacViewerKeyboard.hpp"

namespace velmora {
namespace {

TEST(MacViewerKeyboardTest, TableIsOneToOneOverItsKeys) {
  std::set<std::uint16_t> usages;
  std::set<std::uint16_t> codes;
  for (std::uint16_t code = 0; code < 512; ++code) {
    auto usage = MacViewerKeyboard::hid(code);
    if (!usage) continue;
    codes.insert(code);
    EXPECT_TRUE(usages.insert(*usage).second) << "usage " << *usage << " twice";
    EXPECT_EQ(MacViewerKeyboard::keyCode(*usage), code);
  }
  EXPECT_EQ(codes.size(), std::size_t{MacViewerKeyboard::keyCount});
}

TEST(MacViewerKeyboardTest, UsagesMapToEvdevAndXKeyCodes) {
  struct Case {
    std::uint16_t usage;
    std::optional<std::uint16_t> evdev;
    std::optional<std::uint8_t> x;
  };
  const Case cases[] = {
      {4, 30, 38},     // A
      {29, 44, 52},    // Z
      {39, 11, 19},    // 0
      {40, 28, 36},    // Return
      {57, 58, 66},    // Caps Lock
      {69, 88, 96},    // F12
      {111, 190, 198}, // F20
      {82, 103, 111},  // Up
      {103, 117, 125}, // keypad =
      {224, 29, 37},   // left Control
      {225, 42, 50},   // left Shift
      {227, 125, 133}, // left Meta
      {231, 126, 134}, // right Meta
      {50, std::nullopt, std::nullopt},   // non-US hash: not in the table
      {70, std::nullopt, std::nullopt},   // Print Screen
      {100, std::nullopt, std::nullopt},  // non-US backslash
      {298, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacViewerKeyboard::keyCode(c.usage), c.evdev) << c.usage;
    EXPECT_EQ(MacViewerKeyboard::xKeyCode(c.usage), c.x) << c.usage;
  }
}

}  // namespace
}  // namespace velmora
