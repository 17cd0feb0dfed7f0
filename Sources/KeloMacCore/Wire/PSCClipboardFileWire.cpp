/*
 * Checks, encodes and decodes the clipboard channel's file messages: an intent listing offered
 * items, a query for an id, and a target naming a destination folder. Source paths pass
 * validateSource when an item is made, and the same intent rule runs in Intent::make and again
 * when encoding, so both directions keep the same limits. Decoders check lengths first, then the
 * fixed fields, then the paths.
 */
#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"

#include <algorithm>
#include <unordered_set>

#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"

namespace velmora {

namespace {

using Error = PSCDataError;
using Wire = PSCClipboardFileWire;

std::unexpected<Error> fail(Error error) { return std::unexpected(error); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }
bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Matches "C:\" and "C:/", but not "C:" or a longer path.
bool isDriveRoot(std::string_view path) {
  return path.size() == 3 && isASCIILetter(path[0]) && path[1] == ':' && isSeparator(path[2]);
}

// A directory's total is bound only by the item limit; a single file must also stay within the
// file limit.
std::expected<void, Error> sizeRule(bool directory, std::uint64_t totalBytes) {
  if (totalBytes > Wire::maximumItemBytes) return fail(Error::limit);
  if (!directory && totalBytes > Wire::maximumFileBytes) return fail(Error::limit);
  return {};
}

// The intent rule; returns the total of the items.
std::expected<std::uint64_t, Error> intentRule(std::uint64_t id, const std::vector<Wire::Item>& items) {
  // Id 0 is allowed only for an intent without items.
  if (items.size() > Wire::maximumItems || (!items.empty() && id == 0)) return fail(Error::limit);
  std::unordered_set<std::string> keys;
  std::uint64_t total = 0;
  for (const auto& item : items) {
    // Two items that would land under one name in a folder (case-insensitively) cannot both be
    // offered.
    if (!keys.insert(PSCUnicode::caseFold(PSCUnicode::nfc(item.name()))).second) return fail(Error::exists);
    // Comparing with the remaining room avoids overflow in the sum, and total never passes the
    // limit, so the subtraction cannot wrap. The items together share the limit of one item.
    if (item.totalBytes() > Wire::maximumItemBytes - total) return fail(Error::limit);
    total += item.totalBytes();
  }
  return total;
}

}  // namespace

std::expected<Wire::Item, PSCDataError> Wire::Item::make(std::string sourcePath, bool directory,
                                                         std::uint64_t totalBytes) {
  if (auto r = validateSource(sourcePath); !r) return fail(r.error());
  if (auto r = sizeRule(directory, totalBytes); !r) return fail(r.error());
  return Item(std::move(sourcePath), directory, totalBytes);
}

// Takes the last component and skips trailing separators: for "/docs/a.txt" begin is 6 and the
// result is "a.txt". A path of separators alone gives an empty name.
std::string Wire::Item::name() const {
  std::string_view path = sourcePath_;
  std::size_t end = path.find_last_not_of("/\\");
  if (end == std::string_view::npos) return {};
  std::size_t begin = path.find_last_of("/\\", end);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  return std::string(path.substr(begin, end - begin + 1));
}

std::string Wire::Item::displayName() const { return PSCUnicode::nfc(name()); }

// The total is computed from the items, not supplied by the caller, which lets decodeIntent
// compare it with the announced one.
std::expected<Wire::Intent, PSCDataError> Wire::Intent::make(std::uint64_t id, std::vector<Item> items) {
  auto total = intentRule(id, items);
  if (!total) return fail(total.error());
  Intent intent;
  intent.id_ = id;
  intent.items_ = std::move(items);
  intent.totalBytes_ = *total;
  return intent;
}

// Accepts a drive path such as "C:\a/b" with either separator, or an absolute path with single
// leading slash and no backslash. Relative paths and those starting with "//" are refused.
std::expected<void, PSCDataError> Wire::validateSource(std::string_view path) {
  if (auto field = PSCFileWire::path(path); !field) return fail(field.error());
  std::size_t prefix;
  if (path.size() >= 4 && isDriveRoot(path.substr(0, 3))) {
    prefix = 3;
  } else if (path.starts_with('/') && !path.starts_with("//") &&
             path.find('\\') == std::string_view::npos) {
    prefix = 1;
  } else {
    return fail(Error::invalidPath);
  }
  // Also refuses a bare "/", which passes the prefix test above.
  if (isSeparator(path.back())) return fail(Error::invalidPath);
  std::vector<std::string_view> pieces;
  std::string_view rest = path.substr(prefix);
  for (std::size_t begin = 0;;) {
    std::size_t end = rest.find_first_of("/\\", begin);
    pieces.push_back(rest.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) break;
    // Stops splitting early, so a path full of separators cannot grow the list far beyond the
    // limit.
    if (pieces.size() > maximumSourceComponents) return fail(Error::invalidPath);
    begin = end + 1;
  }
  if (pieces.size() > maximumSourceComponents) return fail(Error::invalidPath);
  for (std::string_view piece : pieces) {
    if (auto r = PSCFileWire::filename(piece); !r) return fail(r.error());
    // Normalizing can change the text, and displayName and the duplicate check use the normalized
    // form, so that form must be a valid filename too.
    if (auto r = PSCFileWire::filename(PSCUnicode::nfc(piece)); !r) return fail(r.error());
  }
  return {};
}

std::expected<Wire::Intent, PSCDataError> Wire::decodeIntent(ByteView body) {
  // The header holds the id at 0, the count at 8, the total at 12 and a zero word at 20.
  if (body.size() < intentHeaderSize || body.size() > maximumIntentBytes) return fail(Error::limit);
  PSCDataReader reader(body);
  const std::uint64_t id = *reader.integer(0, 8);
  const std::uint64_t count = *reader.integer(8, 4);
  // Bounding the count first keeps the size product and the reserve below small. The body must
  // then match exactly, with no trailing bytes.
  if (count > maximumItems) return fail(Error::malformed);
  if (body.size() != intentHeaderSize + count * itemRecordSize) return fail(Error::malformed);
  if (*reader.integer(20, 4) != 0) return fail(Error::malformed);
  const std::uint64_t announced = *reader.integer(12, 8);

  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    ByteView record = body.subspan(intentHeaderSize + i * itemRecordSize, itemRecordSize);
    // A record starts with the directory flag, 0 or 1, then seven zero bytes, the size at 8 and
    // the padded path from 16.
    if (record[0] > 1) return fail(Error::malformed);
    if (std::any_of(record.begin() + 1, record.begin() + 8, [](std::uint8_t b) { return b != 0; })) {
      return fail(Error::malformed);
    }
    PSCDataReader itemReader(record);
    auto path = itemReader.paddedField(16);
    if (!path) return fail(path.error());
    auto item = Item::make(std::move(*path), record[0] == 1, *itemReader.integer(8, 8));
    if (!item) return fail(item.error());
    items.push_back(std::move(*item));
  }
  auto intent = Intent::make(id, std::move(items));
  if (!intent) return fail(intent.error());
  // The sender's total must equal the sum of the decoded items; a difference is reported as
  // integrity, not malformed.
  if (intent->totalBytes() != announced) return fail(Error::integrity);
  return intent;
}

std::expected<Bytes, PSCDataError> Wire::encodeIntent(const Intent& intent) {
  auto total = intentRule(intent.id(), intent.items());
  if (!total) return fail(total.error());
  ByteWriter out(intentHeaderSize + intent.items().size() * itemRecordSize);
  out.u64(intent.id()).u32(static_cast<std::uint32_t>(intent.items().size())).u64(*total).u32(0);
  for (const auto& item : intent.items()) {
    auto field = PSCFileWire::path(item.sourcePath());
    if (!field) return fail(field.error());
    // The seven zero bytes put the size at offset 8, where decodeIntent reads it.
    out.u8(item.directory() ? 1 : 0).bytes(Bytes(7, 0)).u64(item.totalBytes()).bytes(*field);
  }
  return out.take();
}

// The message is the id alone, and 0 is refused because it cannot name an intent with items.
std::expected<Bytes, PSCDataError> Wire::query(std::uint64_t id) {
  if (id == 0) return fail(Error::malformed);
  ByteWriter out(querySize);
  out.u64(id);
  return out.take();
}

// Layout: id at 0, status at 8, kind at 9, two zero bytes at 10 and the padded path from 12.
std::expected<Wire::Target, PSCDataError> Wire::decodeTarget(ByteView body) {
  if (body.size() != targetSize) return fail(Error::malformed);
  PSCDataReader reader(body);
  const std::uint64_t id = *reader.integer(0, 8);
  const std::uint8_t status = body[8];
  const std::uint8_t kind = body[9];
  auto path = reader.paddedField(12);
  if (!path) return fail(path.error());
  if (id == 0 || status > 2) return fail(Error::malformed);
  if (*reader.integer(10, 2) != 0) return fail(Error::malformed);

  // Status 1 or 2 carries no destination, so a kind or path alongside it is malformed.
  if (status != 0) {
    if (kind != 0 || !path->empty()) return fail(Error::malformed);
    return Target{id, status, std::nullopt, {}};
  }
  if (kind != static_cast<std::uint8_t>(TargetKind::desktop) &&
      kind != static_cast<std::uint8_t>(TargetKind::explorer)) {
    return fail(Error::malformed);
  }
  // Roots are accepted here because validateSource refuses them. Otherwise one trailing separator
  // is ignored for the check: "C:\Users\" is validated as "C:\Users", but the returned path keeps
  // it.
  if (*path != "/" && !isDriveRoot(*path)) {
    std::string_view folder = *path;
    if (!folder.empty() && isSeparator(folder.back())) folder.remove_suffix(1);
    if (auto r = validateSource(folder); !r) return fail(r.error());
  }
  return Target{id, 0, static_cast<TargetKind>(kind), std::move(*path)};
}

}  // namespace velmora
