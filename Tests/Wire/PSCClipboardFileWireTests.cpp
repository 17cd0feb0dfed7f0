/*
 * Tests the binary bodies with which clipboard file lists are announced, queried and answered with
 * a target folder. Small builders write bodies field by field without validation, so the tests can
 * damage a single byte and see which error the decoder reports. Path and item rules are tested
 * first, then whole intents in both directions, then target replies. The error code matters as
 * much as the refusal, because it shows which check came first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeloMacCore/Wire/PSCClipboardFileWire.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using E = PSCDataError;
using W = PSCClipboardFileWire;

using testing::errorOf;

// The largest size accepted for a single file; one byte more is refused.
constexpr std::uint64_t GiB4 = std::uint64_t{1} << 32;
// The largest size accepted for a directory, and also for the sum over an intent.
constexpr std::uint64_t TiB4 = std::uint64_t{1} << 42;

// An item as raw field values, so that tests can hold paths, sizes and flags that Item::make would
// refuse.
struct RawItem {
  std::string path;
  std::uint64_t total = 0;
  std::uint8_t flag = 0;
};

// Fills the fixed 520-byte path field: the text first, zeros after it. The copy has no bounds
// check, so the text must not be longer than 520 bytes, and it needs to be shorter to leave a
// terminator.
Bytes field(std::string_view text) {
  Bytes out(520, 0);
  std::copy(text.begin(), text.end(), out.begin());
  return out;
}

// Writes an intent body as a peer would, without the encoder's checks.
Bytes intentBody(std::uint64_t id, const std::vector<RawItem>& items, std::optional<std::uint64_t> total = {}) {
  // The true sum is the default announced total. Passing a total overrides it, which is how a test
  // makes the header disagree with the items.
  std::uint64_t sum = 0;
  for (const auto& item : items) sum += item.total;
  ByteWriter out;
  // The header takes 24 bytes: id at offset 0, item count at 8, total at 12, and a reserved word
  // at 20. The byte offsets patched in the tests below rely on this.
  out.u64(id).u32(static_cast<std::uint32_t>(items.size())).u64(total.value_or(sum)).u32(0);
  // An item takes 536 bytes: flag, 7 padding bytes, 8-byte size, 520-byte path. For the first item
  // these start at offsets 24, 25, 32 and 40.
  for (const auto& item : items) out.u8(item.flag).bytes(Bytes(7, 0)).u64(item.total).bytes(field(item.path));
  return out.take();
}

// The reply is 532 bytes long: id at 0, status at 8, kind at 9, a reserved 16-bit word at 10, and
// the path field from 12.
Bytes targetBody(std::uint64_t id, std::uint8_t status, std::uint8_t kind, std::string_view path) {
  ByteWriter out;
  out.u64(id).u8(status).u8(kind).u16(0).bytes(field(path));
  return out.take();
}

TEST(PSCClipboardFileWireSource, PathRules) {
  // 256 components of "/d" make 512 bytes and 257 make 514. Both fit the 520-byte field, so only
  // the component count can separate them.
  std::string deep256, deep257;
  for (int i = 0; i < 256; ++i) deep256 += "/d";
  deep257 = deep256 + "/d";
  struct Case {
    const char* what;
    std::string path;
    std::optional<E> error;
  };
  // A fault in the shape of the whole path gives invalidPath, while a forbidden single component
  // gives invalidName. The 520-byte path is refused because it would leave no room for the
  // terminator, and the NUL case passes an explicit length so that the string does not end at the
  // NUL.
  std::vector<Case> cases{
      {"posix file", "/Users/me/a.txt", std::nullopt},
      {"drive, backslashes", "C:\\Users\\me\\a.txt", std::nullopt},
      {"drive, mixed separators", "d:/Data\\a.txt", std::nullopt},
      {"256 components", deep256, std::nullopt},
      {"hangul", "/사용자/문서.txt", std::nullopt},
      {"257 components", deep257, E::invalidPath},
      {"empty component", "/a//b", E::invalidName},
      {"backslash in posix path", "/a\\b", E::invalidPath},
      {"root", "/", E::invalidPath},
      {"drive root", "C:\\", E::invalidPath},
      {"drive only", "C:", E::invalidPath},
      {"trailing slash", "/a/b/", E::invalidPath},
      {"trailing backslash", "C:\\a\\", E::invalidPath},
      {"relative", "a/b", E::invalidPath},
      {"relative dot", "./a", E::invalidPath},
      {"double slash", "//server/share/a", E::invalidPath},
      {"network share", "\\\\server\\share\\a", E::invalidPath},
      {"drive without separator", "C:a\\b", E::invalidPath},
      {"parent component", "/a/../etc/passwd", E::invalidName},
      {"current component", "/a/./b", E::invalidName},
      {"reserved component", "C:\\a\\con.txt", E::invalidName},
      {"colon in component", "/a/b:c", E::invalidName},
      {"trailing dot component", "/a./b", E::invalidName},
      {"control character", "/a/b\x01", E::invalidPath},
      {"NUL", std::string("/a/b\0c", 6), E::invalidPath},
      {"520 bytes", "/" + std::string(519, 'a'), E::invalidPath},
      {"invalid UTF-8", "/a/\xff", E::invalidPath},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(W::validateSource(c.path)), c.error) << c.what;
}

TEST(PSCClipboardFileWireItem, NameAndSizeRules) {
  // The name ends in "e" plus a combining accent (cc 81). name() keeps those bytes, while
  // displayName() returns the single composed character (c3 a9).
  auto item = W::Item::make("C:\\Users\\me\\Cafe\xcc\x81.txt", false, 3);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->name(), "Cafe\xcc\x81.txt");
  EXPECT_EQ(item->displayName(), "Caf\xc3\xa9.txt");
  EXPECT_EQ(W::Item::make("/a/b", true, 0)->name(), "b");

  EXPECT_TRUE(W::Item::make("/f", false, GiB4));
  EXPECT_EQ(errorOf(W::Item::make("/f", false, GiB4 + 1)), E::limit);
  // The same size that is refused for a file passes for a directory, so the flag selects the
  // limit.
  EXPECT_TRUE(W::Item::make("/d", true, GiB4 + 1));
  EXPECT_TRUE(W::Item::make("/d", true, TiB4));
  EXPECT_EQ(errorOf(W::Item::make("/d", true, TiB4 + 1)), E::limit);
  EXPECT_EQ(errorOf(W::Item::make("relative", false, 1)), E::invalidPath);
}

TEST(PSCClipboardFileWireIntent, DecodeEdgeCases) {
  // An id of 0 is accepted only together with an empty list, and that pair means the clipboard was
  // cleared.
  auto empty = W::decodeIntent(intentBody(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->cleared());
  EXPECT_EQ(empty->totalBytes(), 0u);
  EXPECT_TRUE(W::decodeIntent(intentBody(7, {})));

  Bytes count33 = intentBody(1, {});
  // The body stays at 24 bytes although 33 items would need 17,712, so either check could refuse
  // it; the count has to be judged first.
  count33[8] = 33;
  Bytes trailing = intentBody(1, {});
  trailing.push_back(0);
  Bytes reserved = intentBody(1, {{"/a", 1}});
  reserved[20] = 1;
  Bytes flag2 = intentBody(1, {{"/a", 1}});
  flag2[24] = 2;
  Bytes padding = intentBody(1, {{"/a", 1}});
  // The last of the seven padding bytes, at offset 31.
  padding[24 + 7] = 1;
  Bytes fieldFull = intentBody(1, {{"/a", 1}});
  // Fills the path field from offset 40 to its end, leaving no zero to terminate it.
  std::fill(fieldFull.begin() + 24 + 16, fieldFull.end(), 'a');
  Bytes fieldDirty = intentBody(1, {{"/a", 1}});
  fieldDirty.back() = 'x';
  Bytes fieldNotUTF8 = intentBody(1, {{"/a\xff", 1}});

  struct Case {
    const char* what;
    Bytes body;
    E error;
  };
  // The size cases sit one byte outside the limits: 24 bytes is the smallest body and 24 + 32 *
  // 536 = 17,176 the largest. Names are compared without regard to folder, case or Unicode
  // normalisation, since the items end up side by side. In the sum case the announced total is
  // correct, so the limit is reported rather than an integrity error.
  std::vector<Case> cases{
      {"23 bytes", Bytes(23, 0), E::limit},
      {"17,177 bytes", Bytes(17177, 0), E::limit},
      {"25 bytes with count 0", trailing, E::malformed},
      {"count 33 before the size is compared", count33, E::malformed},
      {"one valid item with id 0", intentBody(0, {{"/a", 1}}), E::limit},
      {"reserved word", reserved, E::malformed},
      {"directory flag 2", flag2, E::malformed},
      {"padding byte", padding, E::malformed},
      {"path field without terminator", fieldFull, E::malformed},
      {"byte after the terminator", fieldDirty, E::malformed},
      {"path not UTF-8", fieldNotUTF8, E::invalidUTF8},
      {"relative source", intentBody(1, {{"a/b", 1}}), E::invalidPath},
      {"traversal source", intentBody(1, {{"/a/..", 1}}), E::invalidName},
      {"same name, other case and folder", intentBody(1, {{"/a/Report.TXT", 1}, {"C:\\b\\report.txt", 1}}), E::exists},
      {"same name, other normalisation", intentBody(1, {{"/a/Caf\xc3\xa9", 1}, {"/b/CAFE\xcc\x81", 1}}), E::exists},
      {"file over 4 GiB", intentBody(1, {{"/a", GiB4 + 1}}), E::limit},
      {"sum over 4 TiB", intentBody(1, {{"/a", TiB4, 1}, {"/b", 1, 1}}), E::limit},
      {"announced total one off", intentBody(1, {{"/a", TiB4 / 2, 1}, {"/b", TiB4 / 2, 1}}, TiB4 - 1), E::integrity},
      {"announced total on empty intent", intentBody(1, {}, 5), E::integrity},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(W::decodeIntent(c.body)), c.error) << c.what;

  // Two halves add up to exactly 4 TiB, which is still allowed. Both carry the directory flag
  // because a file of that size would be refused on its own.
  auto atLimit = W::decodeIntent(intentBody(1, {{"/a", TiB4 / 2, 1}, {"/b", TiB4 / 2, 1}}));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->totalBytes(), TiB4);
  EXPECT_EQ(atLimit->items().size(), 2u);

  std::vector<RawItem> many;
  for (int i = 0; i < 32; ++i) many.push_back({"/f" + std::to_string(i), 1});
  Bytes largest = intentBody(9, many);
  EXPECT_EQ(largest.size(), W::maximumIntentBytes);
  EXPECT_EQ(W::decodeIntent(largest)->items().size(), 32u);
}

TEST(PSCClipboardFileWireIntent, EncodeRoundTripAndRule) {
  std::vector<W::Item> items{*W::Item::make("/Users/me/a.txt", false, 10),
                             *W::Item::make("C:\\Data\\Photos", true, 4000)};
  auto intent = W::Intent::make(42, items);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->totalBytes(), 4010u);
  auto body = W::encodeIntent(*intent);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 24u + 2 * 536u);
  EXPECT_EQ((*body)[12], 0xAA);  // total 4010 = 0x0FAA sits at offset 12, unaligned
  EXPECT_EQ((*body)[13], 0x0F);
  EXPECT_EQ(W::decodeIntent(*body), intent);
  // Comparing with the hand-written body catches a layout mistake that the encoder and decoder
  // share, which a round trip alone would hide.
  EXPECT_EQ(*body, intentBody(42, {{"/Users/me/a.txt", 10, 0}, {"C:\\Data\\Photos", 4000, 1}}));

  EXPECT_EQ(errorOf(W::Intent::make(0, items)), E::limit);
  EXPECT_EQ(errorOf(W::Intent::make(1, {items[0], items[0]})), E::exists);
  // The 33 copies also have equal names, yet the result is limit and not exists: the count is
  // checked before the names.
  EXPECT_EQ(errorOf(W::Intent::make(1, std::vector<W::Item>(33, items[0]))), E::limit);
  EXPECT_EQ(W::encodeIntent(W::Intent()), intentBody(0, {}));
}

TEST(PSCClipboardFileWireQuery, IdRule) {
  EXPECT_EQ(errorOf(W::query(0)), E::malformed);
  // The query body is just the id in eight bytes, lowest byte first.
  EXPECT_EQ(W::query(1), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PSCClipboardFileWireTarget, Replies) {
  struct Case {
    const char* what;
    Bytes body;
    std::expected<W::Target, E> result;
  };
  using K = W::TargetKind;
  Bytes reserved = targetBody(5, 0, 1, "/");
  // Offset 11 is the high byte of the reserved word, so both of its bytes have to be checked.
  reserved[11] = 1;
  Bytes dirty = targetBody(5, 0, 1, "/");
  dirty.back() = 1;
  // Status 0 needs a kind of 1 or 2 and a valid absolute path; statuses 1 and 2 need kind 0 and an
  // empty path. Unlike a source path, a target may be a root or end in one separator, because it
  // names a folder, and that separator is kept as received.
  std::vector<Case> cases{
      {"root", targetBody(5, 0, 1, "/"), W::Target{5, 0, K::desktop, "/"}},
      {"drive root", targetBody(5, 0, 2, "C:\\"), W::Target{5, 0, K::explorer, "C:\\"}},
      {"drive root with slash", targetBody(5, 0, 2, "d:/"), W::Target{5, 0, K::explorer, "d:/"}},
      {"trailing separator kept", targetBody(5, 0, 2, "C:\\Users\\Public\\"),
       W::Target{5, 0, K::explorer, "C:\\Users\\Public\\"}},
      {"posix folder", targetBody(5, 0, 1, "/Users/me/Desktop"), W::Target{5, 0, K::desktop, "/Users/me/Desktop"}},
      {"none, status 1", targetBody(5, 1, 0, ""), W::Target{5, 1, std::nullopt, ""}},
      {"none, status 2", targetBody(5, 2, 0, ""), W::Target{5, 2, std::nullopt, ""}},
      {"drive only", targetBody(5, 0, 1, "C:"), std::unexpected(E::invalidPath)},
      {"empty path", targetBody(5, 0, 1, ""), std::unexpected(E::invalidPath)},
      {"two trailing separators", targetBody(5, 0, 1, "/a//"), std::unexpected(E::invalidPath)},
      {"relative path", targetBody(5, 0, 1, "Desktop"), std::unexpected(E::invalidPath)},
      {"traversal", targetBody(5, 0, 1, "/a/../b"), std::unexpected(E::invalidName)},
      {"status 1 with kind", targetBody(5, 1, 1, ""), std::unexpected(E::malformed)},
      {"status 1 with path", targetBody(5, 1, 0, "/"), std::unexpected(E::malformed)},
      {"status 3", targetBody(5, 3, 0, ""), std::unexpected(E::malformed)},
      {"id 0", targetBody(0, 0, 1, "/"), std::unexpected(E::malformed)},
      {"kind 0 when available", targetBody(5, 0, 0, "/"), std::unexpected(E::malformed)},
      {"kind 3", targetBody(5, 0, 3, "/"), std::unexpected(E::malformed)},
      {"reserved word", reserved, std::unexpected(E::malformed)},
      {"byte after the terminator", dirty, std::unexpected(E::malformed)},
      {"531 bytes", Bytes(531, 0), std::unexpected(E::malformed)},
      {"path not UTF-8", targetBody(5, 0, 1, "/\xff"), std::unexpected(E::invalidUTF8)},
  };
  for (const auto& c : cases) EXPECT_EQ(W::decodeTarget(c.body), c.result) << c.what;
  EXPECT_TRUE(W::decodeTarget(targetBody(5, 0, 1, "/"))->available());
  EXPECT_FALSE(W::decodeTarget(targetBody(5, 2, 0, ""))->available());
}

}  // namespace
}  // namespace velmora
