#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

// How a touch reaches the remote pointer: it jumps to the touched pixel and a drag holds the left
// button ("direct"), or the picture is a trackpad that moves the pointer and never holds a button.
enum class MobilePointerMode { direct, trackpad };

inline constexpr std::array<MobilePointerMode, 2> allMobilePointerModes{MobilePointerMode::direct,
                                                                       MobilePointerMode::trackpad};

constexpr std::string_view rawValue(MobilePointerMode mode) noexcept {
  return mode == MobilePointerMode::direct ? "direct" : "trackpad";
}

// Nothing for any text that is not exactly one of the raw values.
constexpr std::optional<MobilePointerMode> mobilePointerMode(std::string_view raw) noexcept {
  for (auto mode : allMobilePointerModes)
    if (rawValue(mode) == raw) return mode;
  return std::nullopt;
}

}  // namespace velmora
