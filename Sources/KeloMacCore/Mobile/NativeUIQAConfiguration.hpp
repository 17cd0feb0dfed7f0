#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

struct InstallationSettings;

// One automated interface-QA run, read from "config.json" in the run's own folder, and the gate
// that decides whether a launch may run under it. Nothing in the application calls this yet.
struct NativeUIQAConfiguration {
  std::string runID;
  UUID nonce;
  std::string binarySHA256;
  std::string authorizationSource;
  double observedEpoch = 0;
  double launchDeadlineEpoch = 0;
  bool ownQAWindowForegroundAllowed = false;
  bool automaticDiagnosticsScreenCaptureAllowed = false;

  static constexpr std::string_view bundleID = "ai.zentiq.velmora.mac.navigationqa";
  static constexpr std::string_view configurationFileName = "config.json";
  static constexpr std::string_view configArgumentPrefix = "--qa-navigation-config=";

  // Every refusal is the same case on purpose: a refused launch learns nothing about which rule.
  enum class Failure { scope = 1 };

  // All eight keys required; a missing key, another type or a malformed UUID is typeMismatch.
  static std::expected<NativeUIQAConfiguration, JSONError> decode(const JSONValue& value);
  static std::expected<NativeUIQAConfiguration, JSONError> parse(std::string_view jsonText);

  // `root` is the run folder as a file URL ("file:///…/qa-runs/<runID>"); `binarySHA256` is the
  // running executable's hash in lower-case hex; `now` is seconds since the Unix epoch. The
  // configuration root folder and the authorization constant are installation settings.
  std::expected<void, Failure> validate(std::string_view root, std::string_view bundleID,
                                        std::span<const std::string> arguments, std::string_view binarySHA256,
                                        double now, const InstallationSettings& settings) const;

  bool operator==(const NativeUIQAConfiguration&) const = default;
};

}  // namespace velmora
