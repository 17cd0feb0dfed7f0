#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

enum class InstallationSettingsErrorKind {
  unreadable,    // the file exists but cannot be read, or is not a regular file, or is too large
  malformedJSON,
  notAnObject,
  unknownKey,
  wrongType,     // a known key whose value is not a JSON string
  invalidValue,  // a string that breaks the key's rule (empty host, prefix not 12 characters, ...)
};

// Names the file and the key, never a value: these settings hold passwords and keys.
struct InstallationSettingsError {
  InstallationSettingsErrorKind kind;
  std::string file;  // empty when parsing text
  std::string key;   // empty when no single key is at fault
  std::string description() const;
};

// Values every installation shares with its peers and gateway: compiled-in defaults that a
// system-wide JSON file can override. The file is velmora/installation.json under the first
// directory of $XDG_CONFIG_DIRS (/etc/xdg when unset), or the file $VELMORA_INSTALLATION_FILE
// names. A missing file means the defaults. The file is one JSON object whose keys are all
// optional; every value is a string:
//
//   defaultGatewayHost       host name; printable ASCII without spaces, at most 253 bytes
//   defaultApprovalPassword  non-empty
//   relay78Host              host of managed relay node "relay-78" (rule as for host names)
//   relay91Host              host of managed relay node "relay-91"
//   relay109Host             host of managed relay node "relay-109"
//   natObservationHost       host of the NAT observation service
//   aliasPasswordPrefix      exactly 12 printable ASCII characters
//   qaLaunchGateKey          exactly 40 characters: lower-case words joined by underscores
//   qaConfigurationRoot      absolute folder path without ".", ".." or empty components and
//                            without a trailing "/"; every QA run folder is a direct child
//   updateLookupURL          https URL of the store's version lookup service
//   storeWebHost             host of the store's public web pages (rule as for host names)
//   lineRelayHost            host of the line relay (port 59989) on which this computer, as a
//                            host, registers relayed sessions that have no managed grant
//
// Unknown keys, other types and broken rules are errors, so a typo never silently falls back to
// a default. None of these values is ever logged.
struct InstallationSettings {
  std::string defaultGatewayHost = "gateway.velmora.invalid";
  std::string defaultApprovalPassword = "velmora-default-approval";
  std::string relay78Host = "relay-78.velmora.invalid";
  std::string relay91Host = "relay-91.velmora.invalid";
  std::string relay109Host = "relay-109.velmora.invalid";
  std::string natObservationHost = "observe.velmora.invalid";
  std::string aliasPasswordPrefix = "kelo-alias-1";
  std::string qaLaunchGateKey = "velmora_native_ui_qa_run_authorized_here";
  // $XDG_STATE_HOME/velmora/qa-runs, or ~/.local/state/velmora/qa-runs.
  std::string qaConfigurationRoot = defaultQAConfigurationRoot();
  std::string updateLookupURL = "https://updates.velmora.invalid/lookup";
  std::string storeWebHost = "store.velmora.invalid";
  std::string lineRelayHost = "linerelay.velmora.invalid";

  static constexpr std::string_view fileEnvironmentVariable = "VELMORA_INSTALLATION_FILE";

  static std::string defaultQAConfigurationRoot();

  // The file the environment selects.
  static std::filesystem::path filePath();
  // Reads filePath(); the usual start-up call.
  static std::expected<InstallationSettings, InstallationSettingsError> load();
  static std::expected<InstallationSettings, InstallationSettingsError> loadFile(
      const std::filesystem::path& path);
  static std::expected<InstallationSettings, InstallationSettingsError> parse(std::string_view jsonText);

  // The host of a managed relay node by its node id ("relay-78", "relay-91", "relay-109").
  std::optional<std::string> relayHost(std::string_view nodeID) const;

  bool operator==(const InstallationSettings&) const = default;
};

}  // namespace velmora
