#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "KeloMacCore/Input/MobilePointerMode.hpp"
#include "KeloMacCore/Input/MobileScreenMode.hpp"

namespace velmora {

inline constexpr std::array<MobileScreenMode, 2> allMobileScreenModes{MobileScreenMode::fit, MobileScreenMode::full};

constexpr std::string_view rawValue(MobileScreenMode mode) noexcept {
  return mode == MobileScreenMode::fit ? "fit" : "full";
}

// Nothing for any text that is not exactly one of the raw values.
constexpr std::optional<MobileScreenMode> mobileScreenMode(std::string_view raw) noexcept {
  for (auto mode : allMobileScreenModes)
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

}  // namespace velmora
