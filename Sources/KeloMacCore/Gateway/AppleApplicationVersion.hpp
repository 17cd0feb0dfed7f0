#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The application's identifier, as the keychain re-creation step and the defaults check it.
inline constexpr std::string_view kApplicationBundleIdentifier = "ai.zentiq.velmora.mac";

// The version text the registration sends: "apple-" + a short version of one to three dotted
// numbers, or "apple-unknown".
struct AppleApplicationVersion {
  AppleApplicationVersion() = delete;

  // `shortVersion` is the application's short version text; none when it has none.
  static std::string registration(std::optional<std::string_view> shortVersion);
  // This build's version.
  static std::string registration();
};

}  // namespace velmora
