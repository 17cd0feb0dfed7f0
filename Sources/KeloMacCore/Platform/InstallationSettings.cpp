/*
 * Works out which installation file applies, reads it and turns its JSON into an
 * InstallationSettings that starts from the compiled-in defaults. Control runs from load() through
 * filePath() and loadFile() to parse(), which looks up the keys it finds in the fields table and
 * runs the matching rule before storing a value. One failure discards the whole result, so a
 * caller gets either complete settings or an error. Nothing is cached between calls: the
 * environment and the file are read afresh.
 */
#include "KeloMacCore/Platform/InstallationSettings.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace velmora {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Bounds the string that loadFile() allocates before reading. A file of exactly 65536 bytes still
// passes.
constexpr std::uintmax_t maxFileSize = 64 * 1024;

// Bytes from 0x21 to 0x7e pass, so spaces, control characters and non-ASCII bytes are refused.
// Only the length and the characters are looked at.
bool isHostName(const std::string& value) {
  if (value.empty() || value.size() > 253) return false;
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Unlike isHostName, this accepts a space (0x20). The size counts bytes, which equals characters
// because non-ASCII is refused.
bool isAliasPrefix(const std::string& value) {
  if (value.size() != 12) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Forty characters of lower-case words joined by single underscores.
bool isGateKey(const std::string& value) {
  if (value.size() != 40 || value.front() == '_' || value.back() == '_') return false;
  // Starting from a letter lets the first character follow the general rule. Where a key contains
  // "run__here", the second underscore finds previous == '_' and fails.
  char previous = 'a';
  for (char c : value) {
    bool letter = c >= 'a' && c <= 'z';
    if (!letter && !(c == '_' && previous != '_')) return false;
    previous = c;
  }
  return true;
}

bool isNonEmpty(const std::string& value) { return !value.empty(); }

// Compared as text with a run folder's parent, so only one spelling of a folder is accepted.
bool isPlainAbsoluteFolder(const std::string& value) {
  if (value.empty() || value.front() != '/' || value.size() > 4096) return false;
  // The root is answered first because the trailing-slash test below would refuse it.
  if (value == "/") return true;
  if (value.back() == '/' || value.find('\0') != std::string::npos) return false;
  std::string_view rest = std::string_view(value).substr(1);
  // Each round checks one component and drops it with its slash. For "/a//b" the parts are "a" and
  // then "", which refuses it; for "/a/b" the part "b" has no slash after it and ends the loop
  // with true.
  while (true) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// "https://" and a non-empty host; the rest is the lookup service's own business.
bool isHTTPSURL(const std::string& value) {
  constexpr std::string_view scheme = "https://";
  if (!value.starts_with(scheme) || value.size() > 2048) return false;
  for (unsigned char c : value) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  auto host = std::string_view(value).substr(scheme.size());
  return !host.empty() && host.front() != '/' && host.front() != ':' && host.front() != '?';
}

// One accepted key: the member that stores its text and the rule the text must pass first. The
// pointer to member lets parse() treat all settings alike.
struct Field {
  std::string_view key;
  std::string InstallationSettings::*member;
  bool (*valid)(const std::string&);
};

// A setting left out of this table could not be set from a file: parse() would report its key as
// unknown. The rules run on values from the JSON, not on the struct's defaults.
constexpr Field fields[] = {
    {"defaultGatewayHost", &InstallationSettings::defaultGatewayHost, isHostName},
    {"defaultApprovalPassword", &InstallationSettings::defaultApprovalPassword, isNonEmpty},
    {"relay78Host", &InstallationSettings::relay78Host, isHostName},
    {"relay91Host", &InstallationSettings::relay91Host, isHostName},
    {"relay109Host", &InstallationSettings::relay109Host, isHostName},
    {"natObservationHost", &InstallationSettings::natObservationHost, isHostName},
    {"aliasPasswordPrefix", &InstallationSettings::aliasPasswordPrefix, isAliasPrefix},
    {"qaLaunchGateKey", &InstallationSettings::qaLaunchGateKey, isGateKey},
    {"qaConfigurationRoot", &InstallationSettings::qaConfigurationRoot, isPlainAbsoluteFolder},
    {"updateLookupURL", &InstallationSettings::updateLookupURL, isHTTPSURL},
    {"storeWebHost", &InstallationSettings::storeWebHost, isHostName},
    {"lineRelayHost", &InstallationSettings::lineRelayHost, isHostName},
};

InstallationSettingsError failure(InstallationSettingsErrorKind kind, std::string key = {}) {
  return {kind, {}, std::move(key)};
}

}  // namespace

// Gives, for example, "installation settings file /a/b.json: is not a JSON object". An unknown key
// arrives already quoted by parse().
std::string InstallationSettingsError::description() const {
  std::string text = "installation settings";
  if (!file.empty()) text += " file " + file;
  text += ": ";
  switch (kind) {
    case InstallationSettingsErrorKind::unreadable:
      text += "cannot be read";
      break;
    case InstallationSettingsErrorKind::malformedJSON:
      text += "is not valid JSON";
      break;
    case InstallationSettingsErrorKind::notAnObject:
      text += "is not a JSON object";
      break;
    case InstallationSettingsErrorKind::unknownKey:
      text += "unknown key " + key;
      break;
    case InstallationSettingsErrorKind::wrongType:
      text += "the value of " + key + " must be a string";
      break;
    case InstallationSettingsErrorKind::invalidValue:
      text += "the value of " + key + " breaks its rule";
      break;
  }
  return text;
}

std::string InstallationSettings::defaultQAConfigurationRoot() {
  // Relative values are invalid by the base-directory rules and ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    // lexically_normal() works on the text alone, without touching the disk: "/s//x/" gives
    // "/s/x/velmora/qa-runs".
    return (fs::path(state) / "velmora" / "qa-runs").lexically_normal().string();
  }
  std::string home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
    home = value;
  } else {
    // The account database is asked only when HOME is unset or not absolute. The strings in entry
    // point into buffer, so home must take its copy before buffer goes away.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 even when the user has no entry and then leaves found null, hence both
    // tests.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  // Without a home there is no folder of this user to trust; a path under /nonexistent never opens.
  if (home.empty()) home = "/nonexistent";
  auto folder = (fs::path(home) / ".local" / "state" / "velmora" / "qa-runs").lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

fs::path InstallationSettings::filePath() {
  if (const char* named = std::getenv(std::string(fileEnvironmentVariable).c_str());
      named != nullptr && named[0] != '\0') {
    // A named file is taken as it stands, relative paths included; an empty variable counts as
    // unset.
    return named;
  }
  // The first absolute entry: relative entries are invalid and skipped.
  std::string_view dirs;
  if (const char* value = std::getenv("XDG_CONFIG_DIRS")) dirs = value;
  // With "rel::/a:/b" the entries "rel" and "" are skipped and /a/velmora/installation.json is
  // returned. Its existence is not checked, so /b is not tried even when /a holds no such file.
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view entry = dirs.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') return fs::path(entry) / "velmora" / "installation.json";
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fs::path("/etc/xdg/velmora/installation.json");
}

std::expected<InstallationSettings, InstallationSettingsError> InstallationSettings::load() {
  return loadFile(filePath());
}

std::expected<InstallationSettings, InstallationSettingsError> InstallationSettings::loadFile(
    const fs::path& path) {
  auto fail = [&](InstallationSettingsErrorKind kind) {
    return std::unexpected(InstallationSettingsError{kind, path.string(), {}});
  };
  std::error_code ec;
  auto status = fs::status(path, ec);
  // Tested before ec, since status() can set ec for a missing path as well. It follows symbolic
  // links, so a dangling link also counts as missing and yields the defaults.
  if (status.type() == fs::file_type::not_found) return InstallationSettings{};
  // Directories, pipes and devices stop here, before an open that could block on a pipe.
  if (ec || status.type() != fs::file_type::regular) return fail(InstallationSettingsErrorKind::unreadable);
  auto size = fs::file_size(path, ec);
  if (ec || size > maxFileSize) return fail(InstallationSettingsErrorKind::unreadable);

  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  // Getting fewer bytes than size makes read() fail. An empty file reads zero bytes successfully
  // and then fails in parse() as malformed JSON.
  if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return fail(InstallationSettingsErrorKind::unreadable);
  }
  auto parsed = parse(text);
  // parse() sees only text, so the path is added to its error here.
  if (!parsed) parsed.error().file = path.string();
  return parsed;
}

std::expected<InstallationSettings, InstallationSettingsError> InstallationSettings::parse(
    std::string_view jsonText) {
  // The false turns exceptions off, so bad syntax comes back as a discarded value. A key repeated
  // in the text is already reduced to its last value here, and the earlier ones go unchecked.
  Json document = Json::parse(jsonText, nullptr, false);
  if (document.is_discarded()) return std::unexpected(failure(InstallationSettingsErrorKind::malformedJSON));
  if (!document.is_object()) return std::unexpected(failure(InstallationSettingsErrorKind::notAnObject));

  InstallationSettings settings;
  // nlohmann's default object is a sorted map, so with several faults the first key in sort order
  // is the one reported. An empty object yields the defaults.
  for (const auto& [key, value] : document.items()) {
    const Field* field = nullptr;
    for (const auto& candidate : fields) {
      if (candidate.key == key) field = &candidate;
    }
    if (field == nullptr) {
      // Quoted and escaped: the key comes from the file.
      return std::unexpected(failure(InstallationSettingsErrorKind::unknownKey,
                                     Json(key).dump(-1, ' ', true, Json::error_handler_t::replace)));
    }
    if (!value.is_string()) {
      return std::unexpected(failure(InstallationSettingsErrorKind::wrongType, std::string(field->key)));
    }
    auto text = value.get<std::string>();
    if (!field->valid(text)) {
      return std::unexpected(failure(InstallationSettingsErrorKind::invalidValue, std::string(field->key)));
    }
    settings.*(field->member) = std::move(text);
  }
  return settings;
}

// Matching is exact: "relay-7" or "Relay-78" gives nullopt, not some default relay.
std::optional<std::string> InstallationSettings::relayHost(std::string_view nodeID) const {
  if (nodeID == "relay-78") return relay78Host;
  if (nodeID == "relay-91") return relay91Host;
  if (nodeID == "relay-109") return relay109Host;
  return std::nullopt;
}

}  // namespace velmora
