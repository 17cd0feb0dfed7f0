/*
 * Keeps a short list of what is last known of this device's alias at each gateway, and turns it
 * into a JSON document and back. OwnAliasScope::make hashes a gateway and an install id into the
 * key that entries are found by. Both update() and decode() build entries through
 * OwnAliasRecord::make, so a stored entry passes the same checks as a new one. The entry and byte
 * limits hold in both directions, and a document with one bad entry is refused whole.
 */
#include "KeloMacCore/Devices/OwnAliasHistory.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

namespace {

using Error = SavedDevicesError;
// Inclusive upper bound for atMillis in OwnAliasRecord::make; the lower bound there is 1.
constexpr std::int64_t kLatestMillis = 253402300799999;

// A JSON string as the platform encoder writes it by default: "/" escaped too.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Upper-case hex is refused, so a scope has one spelling and plain string comparison is enough to
// find it.
bool isScopeKey(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Inverse of rawValue(). The match is exact and case-sensitive, and decode() reports anything else
// as malformedJSON.
std::optional<OwnAliasRecord::Outcome> outcomeOf(std::string_view raw) {
  if (raw == "set") return OwnAliasRecord::Outcome::set;
  if (raw == "deleted") return OwnAliasRecord::Outcome::deleted;
  if (raw == "uncertain") return OwnAliasRecord::Outcome::uncertain;
  return std::nullopt;
}

}  // namespace

std::expected<OwnAliasScope, SavedDevicesError> OwnAliasScope::make(const SavedGatewayScope& gateway,
                                                                    std::string_view installID) {
  // Parsing and then writing in lower case gives the same key for an install id in either letter
  // case.
  auto uuid = UUID::parse(installID);
  if (!uuid) return std::unexpected(Error::invalidEntry);
  // The hashed text is a compact JSON array of three strings, the port included: host a/b and port
  // 443 start it as ["a\/b","443",. The quoting keeps neighbouring parts apart. A change to a
  // single byte of this form, even the escaped slash, gives other keys, and entries already stored
  // would no longer be found.
  std::string list = "[" + jsonString(gateway.host) + "," + jsonString(std::to_string(gateway.port)) + "," +
                     jsonString(uuid->lowercaseString()) + "]";
  return OwnAliasScope{hexEncode(sha256(asBytes(list)))};
}

std::string_view OwnAliasRecord::rawValue(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::set: return "set";
    case Outcome::deleted: return "deleted";
    case Outcome::uncertain: return "uncertain";
  }
  return "";
}

std::expected<OwnAliasRecord, OwnAliasFailure> OwnAliasRecord::make(std::string_view scope, std::string_view code,
                                                                     std::optional<std::string_view> alias,
                                                                     std::int64_t atMillis) {
  if (!isScopeKey(scope)) return std::unexpected(Error::invalidEntry);
  // The code must already be in the form accessCode() returns; a differing one is refused, not
  // corrected.
  if (code.size() != 9 || GatewayAliasRules::accessCode(code) != code) return std::unexpected(Error::invalidEntry);
  if (atMillis < 1 || atMillis > kLatestMillis) return std::unexpected(Error::invalidEntry);
  OwnAliasRecord record{std::string(scope), std::string(code), "", Outcome::uncertain, atMillis};
  // Three cases: no alias keeps the outcome uncertain, an empty one means deleted, and text means
  // set once the alias rules accept it.
  if (alias && alias->empty()) {
    record.outcome = Outcome::deleted;
  } else if (alias) {
    auto checked = GatewayAliasRules::alias(*alias);
    if (!checked) return std::unexpected(checked.error());
    // An alias the rules would alter is refused, so the record holds exactly what the caller
    // passed.
    if (*checked != *alias) return std::unexpected(Error::invalidEntry);
    record.alias = std::move(*checked);
    record.outcome = Outcome::set;
  }
  return record;
}

// Null when the scope has no entry. The pointer leads into entries_, so a later update() or
// forget() can invalidate it.
const OwnAliasRecord* OwnAliasHistory::record(const OwnAliasScope& scope) const {
  auto it = std::ranges::find(entries_, scope.key, &OwnAliasRecord::scope);
  return it == entries_.end() ? nullptr : &*it;
}

// A known scope can be rewritten even when the list is full, because update() replaces its entry
// in place.
bool OwnAliasHistory::canRecord(const OwnAliasScope& scope) const {
  return record(scope) || entries_.size() < entryLimit;
}

std::expected<void, OwnAliasFailure> OwnAliasHistory::update(const OwnAliasScope& scope, std::string_view code,
                                                             std::optional<std::string_view> alias,
                                                             std::int64_t atMillis) {
  // The record is built before the list is touched, so a refused value leaves the history as it
  // was.
  auto made = OwnAliasRecord::make(scope.key, code, alias, atMillis);
  if (!made) return std::unexpected(made.error());
  auto it = std::ranges::find(entries_, scope.key, &OwnAliasRecord::scope);
  if (it != entries_.end()) {
    *it = std::move(*made);
    return {};
  }
  // Only a new scope needs room: with 16 entries the 17th scope gets limit, and no older entry
  // makes way.
  if (entries_.size() >= entryLimit) return std::unexpected(Error::limit);
  entries_.push_back(std::move(*made));
  return {};
}

void OwnAliasHistory::forget(const OwnAliasScope& scope) {
  std::erase_if(entries_, [&](const OwnAliasRecord& r) { return r.scope == scope.key; });
}

std::expected<std::string, SavedDevicesError> OwnAliasHistory::encoded() const {
  // nlohmann::json keeps object keys sorted.
  nlohmann::json list = nlohmann::json::array();
  // Deleted and uncertain entries both carry an empty alias, so the outcome field alone tells them
  // apart.
  for (const auto& r : entries_)
    list.push_back({{"scope", r.scope},
                    {"code", r.code},
                    {"alias", r.alias},
                    {"outcome", OwnAliasRecord::rawValue(r.outcome)},
                    {"atMillis", r.atMillis}});
  std::string bytes = nlohmann::json{{"version", 1}, {"entries", std::move(list)}}.dump();
  // The same bound that decode() applies first, so a document too long to be read back is never
  // handed out.
  if (bytes.size() > byteLimit) return std::unexpected(Error::limit);
  return bytes;
}

std::expected<OwnAliasHistory, OwnAliasFailure> OwnAliasHistory::decode(std::string_view bytes) {
  using json = nlohmann::json;
  // Equal size plus presence of each name means that no extra key is tolerated. This relies on the
  // names passed in being distinct.
  auto exactKeys = [](const json& object, std::initializer_list<std::string_view> keys) {
    return object.is_object() && object.size() == keys.size() &&
           std::ranges::all_of(keys, [&](std::string_view k) { return object.contains(k); });
  };
  if (bytes.size() > byteLimit) return std::unexpected(Error::invalidDocument);
  // With exceptions off, a syntax error gives a discarded value. A bare scalar counts as malformed
  // too, while a top-level array passes here and fails the key check as invalidDocument.
  json document = json::parse(bytes, nullptr, false);
  if (document.is_discarded() || !(document.is_object() || document.is_array()))
    return std::unexpected(Error::malformedJSON);
  if (!exactKeys(document, {"version", "entries"})) return std::unexpected(Error::invalidDocument);
  const json& list = document["entries"];
  if (!list.is_array() || list.size() > entryLimit) return std::unexpected(Error::invalidDocument);
  // This must come before the fields are read: operator[] on a const json object requires the key
  // to exist.
  for (const auto& item : list)
    if (!exactKeys(item, {"scope", "code", "alias", "outcome", "atMillis"})) return std::unexpected(Error::invalidDocument);

  const json& version = document["version"];
  if (!version.is_number_integer()) return std::unexpected(Error::malformedJSON);
  OwnAliasHistory history;
  for (const auto& item : list) {
    const json& atMillis = item["atMillis"];
    // The parser keeps non-negative integers as unsigned, so one above INT64_MAX would turn
    // negative in the signed conversion below; it is refused first.
    if (!item["scope"].is_string() || !item["code"].is_string() || !item["alias"].is_string() ||
        !item["outcome"].is_string() || !atMillis.is_number_integer() ||
        (atMillis.is_number_unsigned() && atMillis.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
      return std::unexpected(Error::malformedJSON);
    auto outcome = outcomeOf(item["outcome"].get<std::string>());
    if (!outcome) return std::unexpected(Error::malformedJSON);
    auto alias = item["alias"].get<std::string>();
    // True for a set entry without text and for a deleted or uncertain entry with text; both
    // contradict themselves.
    if ((*outcome == OwnAliasRecord::Outcome::set) == alias.empty()) return std::unexpected(Error::invalidDocument);
    std::optional<std::string_view> given;
    // Restores the argument that make() maps to the stored outcome: nothing for uncertain, the
    // empty string for deleted, the text for set.
    if (*outcome != OwnAliasRecord::Outcome::uncertain) given = alias;
    auto record = OwnAliasRecord::make(item["scope"].get<std::string>(), item["code"].get<std::string>(), given,
                                       atMillis.get<std::int64_t>());
    if (!record) return std::unexpected(record.error());
    if (record->outcome != *outcome) return std::unexpected(Error::invalidDocument);
    history.entries_.push_back(std::move(*record));
  }
  // The version's value is judged after the entries, so a document with another version and a bad
  // entry reports the entry's error.
  bool versionOne = version.is_number_unsigned() ? version.get<std::uint64_t>() == 1 : version.get<std::int64_t>() == 1;
  if (!versionOne) return std::unexpected(Error::invalidDocument);
  // Keeps the rule of one record per scope. With at most 16 entries this is no more than 120
  // comparisons.
  for (std::size_t i = 0; i < history.entries_.size(); ++i)
    for (std::size_t j = i + 1; j < history.entries_.size(); ++j)
      if (history.entries_[i].scope == history.entries_[j].scope) return std::unexpected(Error::invalidDocument);
  return history;
}

DefaultsOwnAliasPersistence::DefaultsOwnAliasPersistence(UserDefaults& defaults)
    : DefaultsDocumentPersistence(defaults, std::string(OwnAliasHistory::defaultsKey), OwnAliasHistory::byteLimit) {}

}  // namespace velmora
