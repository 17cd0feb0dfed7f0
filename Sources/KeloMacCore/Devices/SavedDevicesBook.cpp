/*
 * Keeps a list of remote devices, some marked as favourites and some dated by their last
 * connection, and turns it into a bounded JSON document and back. Addresses come from the two
 * make() functions, which settle the gateway port and check the code, so later comparisons are
 * plain equality. An entry stays only while it is a favourite or has a connection time; the edits
 * that can break this end by dropping such entries, and decode() refuses a document that holds
 * one. Reading goes in stages: shape, typed values, merging of repeated devices, then the limits
 * and rules that edits also keep.
 */
#include "KeloMacCore/Devices/SavedDevicesBook.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"

namespace velmora {

std::string_view name(SavedDevicesError error) noexcept {
  switch (error) {
    case SavedDevicesError::invalidEntry: return "invalidEntry";
    case SavedDevicesError::invalidDocument: return "invalidDocument";
    case SavedDevicesError::limit: return "limit";
    case SavedDevicesError::unavailable: return "unavailable";
    case SavedDevicesError::malformedJSON: return "malformedJSON";
  }
  // Reached only for a value outside the enum, since each named case returns above.
  return "?";
}

// The port arrives as 32 bits so that an oversized number meets the range check instead of
// wrapping: 65537 would otherwise become 1. A development LAN host keeps whatever non-zero port it
// was given; the default host is held to its main and protected ports.
std::expected<SavedGatewayScope, SavedDevicesError> SavedGatewayScope::make(std::string host, std::uint32_t port) {
  if (port == 0 || port > 65535) return std::unexpected(SavedDevicesError::invalidEntry);
  if (KeloGatewayEndpoint::isDevelopmentLANHost(host)) return SavedGatewayScope{std::move(host), std::uint16_t(port)};
  if (host != KeloGatewayEndpoint::host()) return std::unexpected(SavedDevicesError::invalidEntry);
  // The fold must come before the check below, which would refuse the legacy port. It also makes
  // records saved under either port compare equal from here on.
  if (port == KeloGatewayEndpoint::legacyPort) port = KeloGatewayEndpoint::port;
  if (port != KeloGatewayEndpoint::port && port != KeloGatewayEndpoint::protectedPort)
    return std::unexpected(SavedDevicesError::invalidEntry);
  return SavedGatewayScope{std::move(host), std::uint16_t(port)};
}

std::expected<SavedDeviceAddress, SavedDevicesError> SavedDeviceAddress::make(SavedGatewayScope gateway, std::string code) {
  // The size test comes first, so code[0] is not read on an empty string. "012345678" fails on its
  // first digit, and "12345678" on its length.
  bool ok = code.size() == 9 && code[0] >= '1' && code[0] <= '9' &&
            std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) return std::unexpected(SavedDevicesError::invalidEntry);
  return SavedDeviceAddress{std::move(gateway), std::move(code)};
}

// Besides breaking ties in sorting, this text is the key by which decode() spots repeats. The code
// has a fixed nine-digit form, so two different addresses built through make() cannot give the
// same text.
std::string SavedDeviceAddress::text() const {
  return gateway.host + ":" + std::to_string(gateway.port) + "/" + code;
}

namespace {

using Error = SavedDevicesError;

// Label limits count UTF-16 units, not bytes or characters: "é" as one scalar counts 1, an emoji
// above U+FFFF counts 2, so 24 such emoji fill a 48-unit label.
std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  PSCUnicode::everyScalar(text, [&](char32_t c) {
    units += c > 0xFFFF ? 2 : 1;
    return true;
  });
  return units;
}

// Works on UTF-16 indexes but moves by whole code points, so a surrogate pair is not split. Text
// of nothing but white space gives an empty string, because the second loop stops at begin.
std::string trimmed(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  int32_t begin = 0;
  int32_t end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    int32_t previous = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(previous))) break;
    end = previous;
  }
  std::string out;
  s.tempSubStringBetween(begin, end).toUTF8String(out);
  return out;
}

// Invisible direction marks, embeddings, overrides and isolates. They can make a label appear in
// an order other than its stored one, so displayLabel() refuses them.
bool isBidiFormatting(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Case- and diacritic-insensitive form for containment: decomposed, marks dropped, case-folded.
std::string searchFolded(std::string_view text) {
  // "Élan" decomposes to E, U+0301, l, a, n; the accent is dropped and folding gives "elan". Query
  // and candidate must both pass through here, or the byte-wise find() in rows() would miss
  // matches.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(s, status) : s;
  // If normalisation fails, the text is still case-folded, only with its accents kept.
  if (U_FAILURE(status)) decomposed = s;
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) kept.append(c);
  }
  kept.foldCase();
  std::string out;
  kept.toUTF8String(out);
  return out;
}

// The first `count` user-perceived characters.
std::string firstCharacters(std::string_view text, int32_t count) {
  // Counts grapheme clusters, so "e" followed by a combining accent is one character and is not
  // cut apart. Shorter text comes back whole, as does any text when no break iterator can be
  // created.
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::string(text);
  it->setText(s);
  int32_t end = it->first();
  for (int32_t n = 0; n < count; ++n) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  std::string out;
  s.tempSubStringBetween(0, end).toUTF8String(out);
  return out;
}

// Case- and diacritic-insensitive order with digit runs compared by value, in the user's locale.
class NameCollation {
 public:
  // If no collator can be created, the pointer stays empty and compare() falls back to byte order,
  // so sorting still works.
  NameCollation() {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale's tailoring orders capitals apart from small letters even at primary strength.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
    collator_.reset(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) {
      collator_.reset();
      return;
    }
    // Primary strength ignores case and accents, so "Anna" and "ánna" compare equal and the caller
    // has to break the tie. Numeric collation puts "PC 2" before "PC 10".
    collator_->setStrength(icu::Collator::PRIMARY);
    collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  }
  int compare(const std::string& a, const std::string& b) const {
    if (!collator_) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    auto r = collator_->compareUTF8(icu::StringPiece(a), icu::StringPiece(b), status);
    return U_FAILURE(status) ? a.compare(b) : int(r);
  }

 private:
  std::unique_ptr<icu::Collator> collator_;
};

// Zero is not a valid time, which lets the sorting and eviction code use value_or(0) to rank an
// undated entry as older than any dated one.
bool validTime(std::int64_t millis) { return millis >= 1 && millis <= SavedDevicesBook::latestMillis; }

}  // namespace

// Returns the form in which a label is stored, or invalidEntry. An empty label is accepted;
// recordPresented() creates entries with one. decode() runs stored labels through here too and
// expects them back unchanged, so altering these rules can make existing documents unreadable.
SavedDevicesBook::Result<std::string> SavedDevicesBook::displayLabel(std::string_view label) {
  // Validity is tested before the scalars are walked. The 256-unit bound applies to the raw input,
  // ahead of trimming and normalising; the 48-unit one below applies to the result.
  if (!PSCUnicode::isValidUTF8(label) || utf16Length(label) > 256) return std::unexpected(Error::invalidEntry);
  // Runs on the untrimmed label, so "Bob" with a trailing newline is refused, while "Bob" with a
  // trailing space is accepted and trimmed.
  bool clean = PSCUnicode::everyScalar(label, [](char32_t c) {
    auto type = u_charType(UChar32(c));
    return type != U_CONTROL_CHAR && type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR;
  });
  if (!clean) return std::unexpected(Error::invalidEntry);
  std::string result = PSCUnicode::nfc(trimmed(label));
  // Measured after composition: "e" plus a combining accent is two units going in but one here.
  if (utf16Length(result) > 48) return std::unexpected(Error::invalidEntry);
  if (!PSCUnicode::everyScalar(result, [](char32_t c) { return !isBidiFormatting(c); }))
    return std::unexpected(Error::invalidEntry);
  return result;
}

std::vector<SavedDeviceEntry> SavedDevicesBook::rows(const SavedGatewayScope& gateway, bool favorites,
                                                    std::string_view search) const {
  std::string query;
  // The cut to 128 characters comes first, so leading spaces count towards it. Search text that is
  // blank or not valid UTF-8 leaves the query empty, which filters nothing out.
  if (PSCUnicode::isValidUTF8(search)) query = searchFolded(PSCUnicode::nfc(trimmed(firstCharacters(search, 128))));
  std::vector<SavedDeviceEntry> out;
  for (const auto& entry : entries_) {
    if (entry.address.gateway != gateway) continue;
    // The favourites list takes favourites whether dated or not; the other list takes dated
    // entries, favourites included. One device can therefore appear in both.
    if (favorites ? !entry.favorite : !entry.lastConnectedAtMillis) continue;
    if (!query.empty() && searchFolded(entry.address.code).find(query) == std::string::npos &&
        searchFolded(entry.displayName()).find(query) == std::string::npos)
      continue;
    out.push_back(entry);
  }
  NameCollation collation;
  std::ranges::stable_sort(out, [&](const SavedDeviceEntry& a, const SavedDeviceEntry& b) {
    if (favorites) {
      // Favourites go by name first, and equal names fall through to the newest connection. The
      // recents list skips this step and starts with the time.
      int byName = collation.compare(a.displayName(), b.displayName());
      if (byName != 0) return byName < 0;
    }
    auto ta = a.lastConnectedAtMillis.value_or(0);
    auto tb = b.lastConnectedAtMillis.value_or(0);
    if (ta != tb) return ta > tb;
    // Final tie-break, which makes the order independent of the order in entries_.
    return a.address.text() < b.address.text();
  });
  return out;
}

// The pointer leads into entries_ and is good only until an entry is added or erased. Callers
// finish with it before calling dropUnkept().
SavedDeviceEntry* SavedDevicesBook::find(const SavedDeviceAddress& address) {
  auto it = std::ranges::find(entries_, address, &SavedDeviceEntry::address);
  return it == entries_.end() ? nullptr : &*it;
}

// Restores the rule that an entry is a favourite or has a connection time. decode() refuses a
// document that breaks it, so an edit that clears either one has to end here.
void SavedDevicesBook::dropUnkept() {
  std::erase_if(entries_, [](const SavedDeviceEntry& e) { return !e.favorite && !e.lastConnectedAtMillis; });
}

SavedDevicesBook::Result<void> SavedDevicesBook::saveFavorite(const SavedDeviceAddress& address, std::string_view label) {
  auto normalised = displayLabel(label);
  // The label is checked before anything changes, so a refused one leaves the book as it was.
  if (!normalised) return std::unexpected(normalised.error());
  if (auto* entry = find(address)) {
    entry->label = std::move(*normalised);
    entry->favorite = true;
    return {};
  }
  // Only a new device meets the limit; one already listed can be made a favourite in a full book.
  // Nothing is evicted here, unlike in recordPresented().
  if (entries_.size() >= entryLimit) return std::unexpected(Error::limit);
  entries_.push_back({address, std::move(*normalised), true, std::nullopt, std::nullopt, std::nullopt});
  return {};
}

SavedDevicesBook::Result<void> SavedDevicesBook::rename(const SavedDeviceAddress& address, std::string_view label) {
  auto normalised = displayLabel(label);
  if (!normalised) return std::unexpected(normalised.error());
  auto* entry = find(address);
  if (!entry) return std::unexpected(Error::invalidEntry);
  entry->label = std::move(*normalised);
  return {};
}

SavedDevicesBook::Result<void> SavedDevicesBook::setFavorite(const SavedDeviceAddress& address, bool value) {
  auto* entry = find(address);
  if (!entry) return std::unexpected(Error::invalidEntry);
  // Clearing the mark on a device with no connection time removes the entry below, and its label
  // with it.
  entry->favorite = value;
  dropUnkept();
  return {};
}

void SavedDevicesBook::removeRecent(const SavedDeviceAddress& address) {
  if (auto* entry = find(address)) {
    // Time, route and codec are cleared together, because decode() refuses a route or codec
    // without a time. A favourite survives this with its label; any other entry is then dropped.
    entry->lastConnectedAtMillis.reset();
    entry->requestedRoute.reset();
    entry->codec.reset();
  }
  dropUnkept();
}

void SavedDevicesBook::forget(const SavedDeviceAddress& address) {
  std::erase_if(entries_, [&](const SavedDeviceEntry& e) { return e.address == address; });
}

SavedDevicesBook::Result<void> SavedDevicesBook::recordPresented(const SavedDeviceAddress& address, std::int64_t atMillis,
                                                                 std::string_view requestedRoute, std::string_view codec) {
  if (!validTime(atMillis) || !isRoute(requestedRoute) || !isCodec(codec)) return std::unexpected(Error::invalidEntry);
  if (auto* entry = find(address)) {
    // The time never moves back: after 500, a report at 300 keeps 500. Route and codec are still
    // taken from the latest call.
    entry->lastConnectedAtMillis = std::max(atMillis, entry->lastConnectedAtMillis.value_or(0));
    entry->requestedRoute = std::string(requestedRoute);
    entry->codec = std::string(codec);
  } else {
    // A full book makes room by evicting the non-favourite with the oldest time. With
    // non-favourites at 500 and 200 and a favourite at 100, the one at 200 goes. On equal times
    // the earlier in the list goes, as the comparison is strict.
    if (entries_.size() >= entryLimit) {
      auto victim = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->favorite) continue;
        if (victim == entries_.end() || it->lastConnectedAtMillis.value_or(0) < victim->lastConnectedAtMillis.value_or(0))
          victim = it;
      }
      // Every entry is a favourite, and those are not evicted, so the new device is refused and
      // the book is unchanged.
      if (victim == entries_.end()) return std::unexpected(Error::limit);
      entries_.erase(victim);
    }
    entries_.push_back({address, "", false, atMillis, std::string(requestedRoute), std::string(codec)});
  }
  // Needed after an update as well as an insertion, since a favourite that had no time may just
  // have gained one and raised the number of recents.
  trimRecents();
  return {};
}

void SavedDevicesBook::trimRecents() {
  // These pointers stay usable because entries_ is not resized until dropUnkept(), after their
  // last use.
  std::vector<SavedDeviceEntry*> dated;
  for (auto& entry : entries_)
    if (entry.lastConnectedAtMillis) dated.push_back(&entry);
  if (dated.size() <= recentLimit) return;
  std::ranges::sort(dated, [](const SavedDeviceEntry* a, const SavedDeviceEntry* b) {
    if (*a->lastConnectedAtMillis != *b->lastConnectedAtMillis) return *a->lastConnectedAtMillis > *b->lastConnectedAtMillis;
    return a->address.text() < b->address.text();
  });
  // Entries past the newest recentLimit lose their connection details. Favourites among them
  // remain as undated entries, and the rest are dropped.
  for (std::size_t i = recentLimit; i < dated.size(); ++i) {
    dated[i]->lastConnectedAtMillis.reset();
    dated[i]->requestedRoute.reset();
    dated[i]->codec.reset();
  }
  dropUnkept();
}

// ---- the stored document

SavedDevicesBook::Result<std::string> SavedDevicesBook::encoded() const {
  // The ordered type writes keys in insertion order, so the same entries in the same order give
  // the same bytes.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries_) {
    nlohmann::ordered_json gateway = {{"host", e.address.gateway.host}, {"port", e.address.gateway.port}};
    nlohmann::ordered_json entry = {{"address", {{"gateway", gateway}, {"code", e.address.code}}},
                                    {"label", e.label},
                                    {"favorite", e.favorite}};
    // Absent values are left out instead of written as null; the reader accepts both.
    if (e.lastConnectedAtMillis) entry["lastConnectedAtMillis"] = *e.lastConnectedAtMillis;
    if (e.requestedRoute) entry["requestedRoute"] = *e.requestedRoute;
    if (e.codec) entry["codec"] = *e.codec;
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json document = {{"version", 1}, {"entries", std::move(list)}};
  std::string bytes = document.dump();
  // The same bound decode() applies to its input, so a document too large to be read back is not
  // handed out.
  if (bytes.size() > byteLimit) return std::unexpected(Error::limit);
  return bytes;
}

namespace {

using json = nlohmann::json;

bool hasExactKeys(const json& object, std::initializer_list<std::string_view> keys) {
  // Equal size plus every wanted key present means no extra keys, provided the keys passed in are
  // distinct.
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::ranges::all_of(keys, [&](std::string_view k) { return object.contains(k); });
}

// Typed members: a missing required value or a wrong JSON type is the reader's own refusal.
std::expected<std::string, Error> stringMember(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::unexpected(Error::malformedJSON);
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, Error> optionalString(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(Error::malformedJSON);
  return it->get<std::string>();
}

std::expected<std::optional<std::int64_t>, Error> optionalInt64(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::int64_t>{};
  // The parser holds non-negative integers as unsigned, so a value above INT64_MAX has to be
  // caught before the cast, which would turn it negative. Negative numbers take the path below and
  // are refused later by validTime().
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::uint64_t(INT64_MAX)) return std::unexpected(Error::malformedJSON);
    return std::optional<std::int64_t>(std::int64_t(v));
  }
  if (!it->is_number_integer()) return std::unexpected(Error::malformedJSON);
  return std::optional<std::int64_t>(it->get<std::int64_t>());
}

// Keeps the port as it was written, because make() may have folded it and the merge in decode()
// needs to tell the two spellings apart.
struct StoredEntry {
  SavedDeviceEntry entry;
  std::uint16_t storedPort = 0;
};

}  // namespace

SavedDevicesBook::Result<SavedDevicesBook> SavedDevicesBook::decode(std::string_view bytes) {
  if (bytes.size() > byteLimit) return std::unexpected(Error::invalidDocument);
  // No callback and no exceptions: bad input yields a discarded value. A bare number or string is
  // also malformedJSON, while an array goes on to fail the key check as invalidDocument.
  json document = json::parse(bytes, nullptr, false);
  if (document.is_discarded() || !(document.is_object() || document.is_array()))
    return std::unexpected(Error::malformedJSON);
  if (!hasExactKeys(document, {"version", "entries"})) return std::unexpected(Error::invalidDocument);
  const json& list = document["entries"];
  if (!list.is_array() || list.size() > entryLimit) return std::unexpected(Error::invalidDocument);
  static constexpr std::string_view entryKeys[] = {"address", "label", "favorite", "lastConnectedAtMillis",
                                                   "requestedRoute", "codec"};
  // Shape is checked for the whole list before any value is read, so an unknown key in the last
  // entry gives invalidDocument even if the first holds a value of the wrong type. A missing label
  // or favourite mark passes here and becomes malformedJSON in the typed pass.
  for (const auto& item : list) {
    if (!item.is_object()) return std::unexpected(Error::invalidDocument);
    for (const auto& [key, value] : item.items())
      if (std::ranges::find(entryKeys, key) == std::end(entryKeys)) return std::unexpected(Error::invalidDocument);
    auto address = item.find("address");
    // The order matters: indexing a const object with a missing key is undefined, so the address
    // must be known to hold "gateway" before it is looked up.
    if (address == item.end() || !hasExactKeys(*address, {"gateway", "code"}) ||
        !hasExactKeys((*address)["gateway"], {"host", "port"}))
      return std::unexpected(Error::invalidDocument);
  }

  // Typed reading, scopes and codes checked as they are read.
  auto versionIt = document.find("version");
  // Only the type is checked here; the value waits until the entries are read. A version of "1" or
  // 1.0 is malformedJSON, while 2 with readable entries is invalidDocument.
  if (!versionIt->is_number_integer()) return std::unexpected(Error::malformedJSON);
  std::vector<StoredEntry> stored;
  for (const auto& item : list) {
    const json& gatewayObject = item["address"]["gateway"];
    auto host = stringMember(gatewayObject, "host");
    if (!host) return std::unexpected(host.error());
    const json& port = gatewayObject["port"];
    // An unsigned value too large for int64 converts to a negative one and is refused by the lower
    // bound.
    if (!port.is_number_integer() || port.get<std::int64_t>() < 0 || port.get<std::int64_t>() > 65535)
      return std::unexpected(Error::malformedJSON);
    auto storedPort = port.get<std::uint16_t>();
    auto scope = SavedGatewayScope::make(std::move(*host), storedPort);
    if (!scope) return std::unexpected(scope.error());
    auto code = stringMember(item["address"], "code");
    if (!code) return std::unexpected(code.error());
    auto address = SavedDeviceAddress::make(std::move(*scope), std::move(*code));
    if (!address) return std::unexpected(address.error());
    auto label = stringMember(item, "label");
    if (!label) return std::unexpected(label.error());
    auto favorite = item.find("favorite");
    if (favorite == item.end() || !favorite->is_boolean()) return std::unexpected(Error::malformedJSON);
    auto time = optionalInt64(item, "lastConnectedAtMillis");
    if (!time) return std::unexpected(time.error());
    auto route = optionalString(item, "requestedRoute");
    if (!route) return std::unexpected(route.error());
    auto codec = optionalString(item, "codec");
    if (!codec) return std::unexpected(codec.error());
    stored.push_back({SavedDeviceEntry{std::move(*address), std::move(*label), favorite->get<bool>(), *time,
                                       std::move(*route), std::move(*codec)},
                      storedPort});
  }
  // Compared in the type the number was parsed as, so a huge version cannot wrap round to 1.
  bool versionOne = versionIt->is_number_unsigned() ? versionIt->get<std::uint64_t>() == 1
                                                    : versionIt->get<std::int64_t>() == 1;
  if (!versionOne) return std::unexpected(Error::invalidDocument);

  // Older books could hold one device under both the legacy and the main port of the default
  // gateway; both read as the main port. Keep the later record instead of refusing the whole book,
  // which would leave the user no way back. Any other repeat is a damaged document.
  SavedDevicesBook book;
  struct Seen {
    std::size_t index;
    std::vector<std::uint16_t> storedPorts;
  };
  std::map<std::string, Seen> seen;  // by address text
  for (auto& s : stored) {
    // A repeat finds the existing record, whose index points at the device's current entry in the
    // book. That entry's code is blanked, the later one is appended and the index moved. With the
    // legacy port at position 0 and the main port at 1, entry 0 is blanked and entry 1 stays.
    auto [it, fresh] = seen.try_emplace(s.entry.address.text(), Seen{book.entries_.size(), {}});
    // The same device under the same written port twice is the repeat that is refused.
    if (std::ranges::find(it->second.storedPorts, s.storedPort) != it->second.storedPorts.end()) return std::unexpected(Error::invalidDocument);
    it->second.storedPorts.push_back(s.storedPort);
    if (!fresh) book.entries_[it->second.index].address.code.clear();  // replaced by this later record
    it->second.index = book.entries_.size();
    book.entries_.push_back(std::move(s.entry));
  }
  // Erasing waits until the loop is over, so the stored indexes stay right. An empty code can only
  // be a blanked entry, since make() requires nine digits.
  std::erase_if(book.entries_, [](const SavedDeviceEntry& e) { return e.address.code.empty(); });

  // Counted after the merge, so a device stored under both ports counts once. The entry limit
  // above was applied to the list as written.
  auto recents = std::ranges::count_if(book.entries_, [](const SavedDeviceEntry& e) { return e.lastConnectedAtMillis.has_value(); });
  if (std::size_t(recents) > recentLimit) return std::unexpected(Error::invalidDocument);
  for (const auto& e : book.entries_) {
    auto label = displayLabel(e.label);
    if (!label) return std::unexpected(label.error());
    // A stored label must already be in its normalised form: " Bob" would come back as "Bob" and
    // is refused, not repaired.
    if (*label != e.label) return std::unexpected(Error::invalidDocument);
    if (!e.favorite && !e.lastConnectedAtMillis) return std::unexpected(Error::invalidDocument);
    if (!e.lastConnectedAtMillis) {
      if (e.requestedRoute || e.codec) return std::unexpected(Error::invalidDocument);
      continue;
    }
    // A dated entry needs a valid time and both a known route and a known codec. Each optional is
    // tested before it is dereferenced.
    if (!validTime(*e.lastConnectedAtMillis) || !e.requestedRoute || !isRoute(*e.requestedRoute) || !e.codec ||
        !isCodec(*e.codec))
      return std::unexpected(Error::invalidDocument);
  }
  return book;
}

}  // namespace velmora
