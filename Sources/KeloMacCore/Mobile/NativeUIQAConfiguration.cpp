/*
 * Reads the description of a QA run from JSON and decides whether the current launch matches it.
 * parse passes the JSON value to decode, which checks that the fields are present and well typed;
 * validate then compares them with the run folder, bundle, executable hash, time, settings and
 * command line. Decoding alone permits nothing, so a caller has to run validate as well and heed
 * its result.
 */
#include "KeloMacCore/Mobile/NativeUIQAConfiguration.hpp"

#include <cmath>
#include <optional>

#include "KeloMacCore/Mobile/NativeUIQARunPath.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"

namespace velmora {

namespace {

constexpr std::string_view runIDStem = "apple-native-ui-a97-r";

// ^apple-native-ui-a97-r[1-9][0-9]*$
bool isRunID(std::string_view text) {
  if (!text.starts_with(runIDStem)) return false;
  auto number = text.substr(runIDStem.size());
  // The first digit may not be 0, so r7 and r12 pass while r0, r07 and a bare r fail.
  if (number.empty() || number.front() < '1' || number.front() > '9') return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ^[0-9a-f]{64}$
bool isLowerHexSHA256(std::string_view text) {
  // Upper-case digits are refused too, which leaves one spelling for the plain string comparison
  // in validate.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isRefusedSwitch(std::string_view argument) {
  if (argument == "--qa-live-registration-approved" || argument == "--require-existing-identity") return true;
  // "--qa-snapshot" has no closing dash, so it catches the bare switch as well as longer names
  // that begin with it.
  for (std::string_view prefix : {"--qa-credential-", "--qa-host-", "--qa-live-", "--qa-menu-", "--qa-snapshot"}) {
    if (argument.starts_with(prefix)) return true;
  }
  return false;
}

// JSON integers count as numbers here, as a JSON decoder reading a floating-point field would.
std::optional<double> findDouble(const JSONValue& value, std::string_view key) {
  const JSONValue* member = value.find(key);
  if (member == nullptr) return std::nullopt;
  if (auto number = member->asNumber()) return number;
  if (auto integer = member->asInteger()) return static_cast<double>(*integer);
  return std::nullopt;
}

}  // namespace

std::expected<NativeUIQAConfiguration, JSONError> NativeUIQAConfiguration::decode(const JSONValue& value) {
  auto mismatch = std::unexpected(JSONError::typeMismatch);
  if (!value.isObject()) return mismatch;
  const std::string* runID = value.findString("runID");
  const std::string* nonceText = value.findString("nonce");
  const std::string* hash = value.findString("binarySHA256");
  const std::string* source = value.findString("authorizationSource");
  auto observed = findDouble(value, "observedEpoch");
  auto deadline = findDouble(value, "launchDeadlineEpoch");
  auto foreground = value.findBool("ownQAWindowForegroundAllowed");
  auto capture = value.findBool("automaticDiagnosticsScreenCaptureAllowed");
  // These tests ask for presence, not value: a flag given as false is decoded here and refused
  // later by validate.
  if (!runID || !nonceText || !hash || !source || !observed || !deadline || !foreground || !capture) return mismatch;
  auto nonce = UUID::parse(*nonceText);
  if (!nonce) return mismatch;
  return NativeUIQAConfiguration{*runID, *nonce, *hash, *source, *observed, *deadline, *foreground, *capture};
}

std::expected<NativeUIQAConfiguration, JSONError> NativeUIQAConfiguration::parse(std::string_view jsonText) {
  auto value = JSONValue::parse(jsonText);
  if (!value) return std::unexpected(value.error());
  return decode(*value);
}

std::expected<void, NativeUIQAConfiguration::Failure> NativeUIQAConfiguration::validate(
    std::string_view root, std::string_view runningBundleID, std::span<const std::string> arguments,
    std::string_view runningBinarySHA256, double now, const InstallationSettings& settings) const {
  auto refuse = std::unexpected(Failure::scope);
  if (runningBundleID != bundleID) return refuse;

  // A file URL without host, in its one standard spelling.
  auto path = NativeUIQARunPath::parse(root);
  if (!path) return refuse;
  // The folder must lie directly under the configured root and, by the next check, carry the run's
  // own name, which ties the configuration to one place.
  if (path->parent != settings.qaConfigurationRoot) return refuse;
  if (path->name != runID) return refuse;
  if (!isRunID(runID)) return refuse;
  if (authorizationSource != settings.qaLaunchGateKey) return refuse;
  if (!ownQAWindowForegroundAllowed || !automaticDiagnosticsScreenCaptureAllowed) return refuse;

  if (!std::isfinite(observedEpoch) || !std::isfinite(launchDeadlineEpoch) || !std::isfinite(now)) return refuse;
  // The window is at most 600 seconds long and includes both ends: observed at 1000, the deadline
  // may be up to 1600, and launches at 1000 and 1600 both pass.
  if (!(launchDeadlineEpoch <= observedEpoch + 600)) return refuse;
  if (!(observedEpoch <= now && now <= launchDeadlineEpoch)) return refuse;

  // The format is checked as well as equality, so two equal but malformed strings, such as two
  // empty ones, do not count as a match.
  if (!isLowerHexSHA256(binarySHA256) || binarySHA256 != runningBinarySHA256) return refuse;

  const std::string expectedConfigArgument =
      std::string(configArgumentPrefix) + path->configurationFile(configurationFileName);
  std::size_t configArguments = 0;
  bool noAutoRegistration = false;
  for (const auto& argument : arguments) {
    if (argument.starts_with(configArgumentPrefix)) {
      ++configArguments;
      if (argument != expectedConfigArgument) return refuse;
    }
    if (argument == "--qa-no-auto-registration") noAutoRegistration = true;
  }
  // The loop has already refused a differing path; the count also refuses a launch without the
  // argument or with the same one twice.
  if (configArguments != 1) return refuse;
  if (!noAutoRegistration) return refuse;
  // Neither required argument begins with a refused prefix, so a launch that meets the rules above
  // is not turned away here for them.
  for (const auto& argument : arguments) {
    if (isRefusedSwitch(argument)) return refuse;
  }
  return {};
}

}  // namespace velmora
