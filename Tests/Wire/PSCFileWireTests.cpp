/*
 * Checks the binary messages of a file service from both ends: builders turn arguments into bytes,
 * W::parse strips an 8-byte header, and typed readers check the payload that is left. The CRC and
 * field-reader tests cover pieces such messages rest on. Many cases sit in local tables whose
 * label is printed on failure, and limits are tested with the last accepted value beside the first
 * refused one. Where a builder would refuse a bad value, tests lay out the bytes by hand or alter
 * a good message, so the reading side is tried too. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCDataReader.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/ExpectedError.hpp"

namespace velmora {
namespace {

using E = PSCDataError;
using W = PSCFileWire;

using testing::errorOf;

// Writes only the 8 header bytes. The length is the caller's claim and is not measured from a
// payload, so a case can make the two disagree.
Bytes header(std::uint8_t type, std::uint8_t version, std::uint16_t job, std::uint32_t length) {
  ByteWriter out;
  out.u8(type).u8(version).u16(job).u32(length);
  return out.take();
}

// For builder results that are expected to succeed. The checks are EXPECT rather than ASSERT
// because a fatal assertion can only be used in a function returning void.
W::Message parsed(const std::expected<Bytes, E>& bytes) {
  EXPECT_TRUE(bytes.has_value());
  auto message = W::parse(*bytes);
  EXPECT_TRUE(message.has_value());
  return *message;
}

// The running register starts at 0xFFFFFFFF and is inverted at the end, which is why no input
// gives 0 while value() on a fresh object still shows the raw register. Compare finished sums
// through of() or checksum(), not value().
TEST(PSCCRC32, StandardCheckValuesAndIncrementalUpdate) {
  EXPECT_EQ(PSCCRC32::of({}), 0u);
  EXPECT_EQ(PSCCRC32().value(), 0xFFFFFFFFu);
  EXPECT_EQ(PSCCRC32::of(asBytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(PSCCRC32::of(asBytes("hello")), 0x3610A686u);

  // The same nine bytes fed in pieces must end on the one-shot result above, whatever the split.
  PSCCRC32 running;
  running.update(asBytes("1234"));
  running.update({});  // an empty piece must not restart the checksum
  running.update(asBytes("56789"));
  EXPECT_EQ(running.checksum(), 0xCBF43926u);
}

TEST(PSCFileWireParse, HeaderLengthAndVersionAreExact) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
  };
  // Eight header bytes plus three of payload, with a length field of 3, so claim and content
  // agree.
  Bytes withPayload = header(0x81, 1, 7, 3);
  withPayload.insert(withPayload.end(), {1, 2, 3});
  // The header claims four bytes but three follow. Together with the row that claims one and has
  // none, this pins the length field to the real payload size.
  Bytes oneShort = header(0x81, 1, 0, 4);
  oneShort.insert(oneShort.end(), {1, 2, 3});
  std::vector<Case> cases{
      {"empty payload", header(0x01, 1, 0, 0), true},
      {"payload", withPayload, true},
      {"seven bytes", Bytes(7, 0), false},
      {"version 2", header(0x01, 2, 0, 0), false},
      {"version 0", header(0x01, 0, 0, 0), false},
      {"length one short", oneShort, false},
      {"length field beyond data", header(0x01, 1, 0, 1), false},
  };
  for (const auto& c : cases) {
    auto message = W::parse(c.data);
    EXPECT_EQ(message.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(errorOf(message), E::malformed) << c.what;
    }
  }
  // Parsing drops the header: type and job come back as fields, and the payload starts at the
  // first byte after it.
  auto message = W::parse(withPayload);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, (W::Message{0x81, 7, {1, 2, 3}}));

  // resize fills the payload with zeros, so the length field matches the data here and in the
  // larger message below. Only the size limit can therefore tell the two apart.
  Bytes largest = header(0x81, 1, 0, W::maxPayload);
  largest.resize(W::headerSize + W::maxPayload);
  EXPECT_TRUE(W::parse(largest));
  Bytes tooLarge = header(0x81, 1, 0, W::maxPayload + 1);
  tooLarge.resize(W::headerSize + W::maxPayload + 1);
  EXPECT_EQ(errorOf(W::parse(tooLarge)), E::malformed);
}

// The limit is exactly one full listing: a 4-byte count plus 1,024 entries of 544 bytes is 4 +
// 557056 = 557060. With the header that makes 557068. An oversized payload is E::limit when
// building but E::malformed when parsing, so callers can tell their own excess from bad input.
TEST(PSCFileWireMessage, PayloadLimit) {
  EXPECT_EQ(W::maxPayload, 557060u);
  auto largest = W::message(0x81, 0, Bytes(557060, 0));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 557068u);
  EXPECT_EQ(errorOf(W::message(0x81, 0, Bytes(557061, 0))), E::limit);
  // A listing of 1,025 entries cannot be sent.
  EXPECT_EQ(errorOf(W::message(0x81, 0, Bytes(4 + 1025 * W::entrySize, 0))), E::limit);
}

// The path field is where remote paths enter the peer's file service: a table of what may pass.
TEST(PSCFileWirePath, FieldRules) {
  // 173 characters of 3 bytes make 519 bytes, the longest text that still leaves one byte of the
  // 520-byte slot for the terminating zero. The limit counts bytes, not characters.
  std::string hangul519;
  for (int i = 0; i < 173; ++i) hangul519 += "가";  // 3 bytes each
  struct Case {
    const char* what;
    std::string path;
    bool ok;
  };
  // Control characters below 0x20 are refused, while DEL and U+0085 pass. Text must also be
  // strictly valid UTF-8: overlong forms and encoded surrogates fail even though their bit
  // patterns look well formed. The NUL row gives an explicit length because a plain literal would
  // end at the zero and test "/a" instead.
  std::vector<Case> cases{
      {"empty", "", true},
      {"posix", "/Users/me/a.txt", true},
      {"windows", "C:\\Users\\me", true},
      {"519 bytes", std::string(519, 'a'), true},
      {"519 bytes of hangul", hangul519, true},
      {"520 bytes", std::string(520, 'a'), false},
      {"hangul one byte over", hangul519 + "a", false},
      {"tab", "/a\tb", false},
      {"newline", "/a\nb", false},
      {"escape", "/a\x1b[2J", false},
      {"NUL", std::string("/a\0b", 4), false},
      {"DEL passes", "/a\x7f", true},
      {"U+0085 passes", "/a\xc2\x85", true},
      {"dot dot is a path matter, not a field matter", "/a/../b", true},
      {"invalid UTF-8", "/a\xff", false},
      {"overlong UTF-8 slash", "/a\xc0\xaf", false},
      {"UTF-16 surrogate", "/a\xed\xa0\x80", false},
  };
  for (const auto& c : cases) {
    auto field = W::path(c.path);
    EXPECT_EQ(field.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(errorOf(field), E::invalidPath) << c.what;
      continue;
    }
    // An accepted path fills its slot whatever its length, with zeros behind the text. Reading it
    // back must return the same bytes.
    ASSERT_EQ(field->size(), 520u) << c.what;
    EXPECT_EQ(W::field(*field, 0), c.path) << c.what;
  }
  // An empty path is legal and is sent as a slot of zeros, not as a missing field.
  EXPECT_EQ(*W::path(""), Bytes(520, 0));
}

// Two readers of the same slot differ in strictness: field() stops at the first zero and ignores
// what follows, while paddedField() also demands that the rest be zero. The 'x' at index 300 is
// what separates them.
TEST(PSCDataReader, FieldAndIntegerBounds) {
  Bytes data(1040, 0);
  data[0] = 'a';
  data[300] = 'x';  // padding garbage is tolerated by the plain field reader
  // In 1,040 bytes the last offset with a whole slot behind it is 520; 521 would need 1,041.
  // SIZE_MAX guards against a bounds check that adds first: SIZE_MAX + 520 wraps round to 519 and
  // would seem to fit.
  PSCDataReader reader(data);
  EXPECT_EQ(reader.field(0), "a");
  EXPECT_EQ(errorOf(reader.paddedField(0)), E::malformed);
  EXPECT_EQ(reader.field(520), "");
  EXPECT_EQ(errorOf(reader.field(521)), E::malformed);
  EXPECT_EQ(errorOf(reader.field(SIZE_MAX)), E::malformed);

  // A slot with no zero in it has no end of text, so it is malformed rather than a 520-character
  // string. Bad encoding inside a terminated slot gets its own error, invalidUTF8.
  Bytes full(520, 'a');
  EXPECT_EQ(errorOf(PSCDataReader(full).field(0)), E::malformed);
  Bytes badText(520, 0);
  badText[0] = 0xC3;  // a lead byte with nothing after it
  EXPECT_EQ(errorOf(PSCDataReader(badText).field(0)), E::invalidUTF8);

  // Integers are little-endian and 1 to 8 bytes wide: offset 1, width 2 covers 02 03 and gives
  // 0x0302. Offset 2 with width 8 would need ten bytes and there are nine.
  Bytes ints{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  PSCDataReader intReader(ints);
  EXPECT_EQ(intReader.integer(0, 1), 0x01u);
  EXPECT_EQ(intReader.integer(1, 2), 0x0302u);
  EXPECT_EQ(intReader.integer(1, 8), 0x0908070605040302u);
  EXPECT_EQ(errorOf(intReader.integer(0, 0)), E::malformed);
  EXPECT_EQ(errorOf(intReader.integer(0, 9)), E::malformed);
  EXPECT_EQ(errorOf(intReader.integer(2, 8)), E::malformed);
  EXPECT_EQ(errorOf(intReader.integer(SIZE_MAX, 1)), E::malformed);
}

// Names become files on the other machine, which may run Windows.
TEST(PSCFileWireFilename, NameRules) {
  // An empty error means the name is accepted, which lets one comparison per row cover both
  // outcomes.
  struct Case {
    const char* what;
    std::string name;
    std::optional<E> error;
  };
  // Reserved device names match in either case, after leading dots and up to the next dot:
  // "..prn.x" and "nul.tar.gz" are caught as prn and nul. The whole stem has to match, so
  // "console", "COM10" and "COM0" pass. A name too long for its slot is reported as invalidPath,
  // unlike the other refusals here. Trailing dots and spaces are refused, while a leading space is
  // not.
  std::vector<Case> cases{
      {"empty", "", E::invalidName},
      {"three spaces", "   ", E::invalidName},
      {"tab and newline only", "\t\n", E::invalidName},
      {"ideographic space only", "\xe3\x80\x80", E::invalidName},
      {"line separator only", "\xe2\x80\xa8", E::invalidName},
      {"dot", ".", E::invalidName},
      {"dot dot", "..", E::invalidName},
      {"trailing dot", "a.", E::invalidName},
      {"three dots", "...", E::invalidName},
      {"trailing space", "a ", E::invalidName},
      {"slash", "a/b", E::invalidName},
      {"parent escape", "../etc", E::invalidName},
      {"backslash", "a\\b", E::invalidName},
      {"colon", "a:b", E::invalidName},
      {"drive", "C:", E::invalidName},
      {"asterisk", "a*", E::invalidName},
      {"question mark", "a?", E::invalidName},
      {"quote", "a\"b", E::invalidName},
      {"less than", "a<b", E::invalidName},
      {"greater than", "a>b", E::invalidName},
      {"vertical bar", "a|b", E::invalidName},
      {"NUL", std::string("a\0b", 3), E::invalidName},
      {"tab", "a\tb", E::invalidName},
      {"newline", "a\nb", E::invalidName},
      {"CON", "CON", E::invalidName},
      {"con.txt", "con.txt", E::invalidName},
      {"Com3", "Com3", E::invalidName},
      {"lpt9.log", "lpt9.log", E::invalidName},
      {".aux", ".aux", E::invalidName},
      {".nul", ".nul", E::invalidName},
      {"..prn.x", "..prn.x", E::invalidName},
      {"nul.tar.gz", "nul.tar.gz", E::invalidName},
      {"invalid UTF-8", "a\xff", E::invalidName},
      {"520 bytes", std::string(520, 'a'), E::invalidPath},
      {"a..b", "a..b", std::nullopt},
      {"leading space", " a", std::nullopt},
      {"console", "console", std::nullopt},
      {"COM10", "COM10", std::nullopt},
      {"COM0", "COM0", std::nullopt},
      {"auxiliary.txt", "auxiliary.txt", std::nullopt},
      {"hidden", ".profile", std::nullopt},
      {"DEL", "a\x7f", std::nullopt},
      {"519 bytes", std::string(519, 'a'), std::nullopt},
      {"hangul", "한글 문서.txt", std::nullopt},
      {"decomposed", "Cafe\xcc\x81.txt", std::nullopt},
      {"emoji", "\xf0\x9f\x98\x80 photo.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(W::filename(c.name)), c.error) << c.what;
  }
}

TEST(PSCFileWireJoin, FoldersOfBothNotations) {
  struct Case {
    const char* folder;
    const char* name;
    std::expected<std::string, E> result;
  };
  // The folder's notation picks the separator: a leading "/" joins with "/", a drive letter with a
  // backslash, even for "C:/Data/". Trailing separators are dropped first, so "//" gives "/a" and
  // "C:\" does not double its backslash. Network shares and the empty folder are refused. The
  // error tells which argument was at fault, invalidPath for the folder and invalidName for the
  // name.
  std::vector<Case> cases{
      {"/", "a.txt", "/a.txt"},
      {"/Users/me/", "a.txt", "/Users/me/a.txt"},
      {"/Users/me", "a.txt", "/Users/me/a.txt"},
      {"//", "a", "/a"},
      {"C:\\", "a.txt", "C:\\a.txt"},
      {"C:", "a", "C:\\a"},
      {"C:/Data/", "a", "C:/Data\\a"},
      {"\\\\server\\share", "a", std::unexpected(E::invalidPath)},
      {"", "a", std::unexpected(E::invalidPath)},
      {"/tmp", "..", std::unexpected(E::invalidName)},
      {"/tmp", "../etc/passwd", std::unexpected(E::invalidName)},
      {"/tmp", "a/b", std::unexpected(E::invalidName)},
      {"/tmp\n", "a", std::unexpected(E::invalidPath)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(W::join(c.folder, c.name), c.result) << c.folder << " + " << c.name;
  }
  // The folder is 517 bytes, so "/a" brings the result to 519 and "/ab" to 520. The joined path
  // must fit a slot, not just its two parts.
  std::string longFolder = "/" + std::string(516, 'd');
  EXPECT_EQ(W::join(longFolder, "a"), longFolder + "/a");  // 519 bytes
  EXPECT_EQ(errorOf(W::join(longFolder, "ab")), E::invalidPath);
}

// The flag is a raw byte rather than a bool so that cases can send values other than 0 and 1.
struct EntrySpec {
  std::string name;
  std::uint64_t size = 0;
  std::uint8_t flag = 0;
};

// Lays out a listing by hand, without the builders or their checks, so names and flags that should
// be refused can still reach W::entries. Each entry takes 520 + 8 + 8 + 3 + 5 = 544 bytes after
// the 4-byte count.
W::Message listing(std::uint8_t type, const std::vector<EntrySpec>& specs) {
  ByteWriter out;
  out.u32(static_cast<std::uint32_t>(specs.size()));
  for (const auto& s : specs) {
    // Names must fit in 520 bytes, since the copy below writes into this fixed buffer. The zeros
    // left over act as terminator and padding.
    Bytes name(520, 0);
    std::copy(s.name.begin(), s.name.end(), name.begin());
    out.bytes(name).u64(s.size).u64(1700000000).u8(s.flag).u8(0).u8(0).bytes(Bytes(5, 0));
  }
  return W::Message{type, 0, out.take()};
}

TEST(PSCFileWireEntries, ListingsAndRoots) {
  // ".." is kept as an entry when it is flagged as a directory, though W::filename refuses it as a
  // name. The same name flagged as a file fails in the table below.
  auto entries = W::entries(listing(0x81, {{"..", 0, 1}, {"a.txt", 12, 0}, {"Docs", 0, 1}}));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[1], (W::Entry{"a.txt", 12, false}));
  EXPECT_TRUE((*entries)[2].directory);
  EXPECT_EQ(W::entries(listing(0x81, {}))->size(), 0u);

  // Type 0xA0 carries roots, which follow other name rules than 0x81: "C:" and "/" would both fail
  // as file names. "E:/" passes with flag 0, whereas "/" must be flagged as a directory.
  auto roots = W::entries(listing(0xA0, {{"C:", 0, 1}, {"/", 0, 1}, {"d:\\", 0, 1}, {"E:/", 0, 0}}));
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->size(), 4u);

  struct Case {
    const char* what;
    W::Message message;
    E error;
  };
  // One entry makes 4 + 544 = 548 bytes; dropping the last leaves a count of 1 that the payload
  // cannot satisfy.
  auto truncated = listing(0x81, {{"a", 0, 0}});
  truncated.payload.pop_back();
  auto overCount = listing(0x81, {});
  overCount.payload = ByteWriter().u32(1025).take();
  std::vector<Case> cases{
      {"547-byte payload for one entry", truncated, E::malformed},
      {"count above 1,024", overCount, E::malformed},
      {"wrong type", listing(0x01, {{"a", 0, 0}}), E::malformed},
      {"directory flag 2", listing(0x81, {{"a", 0, 2}}), E::malformed},
      {"file named ..", listing(0x81, {{"..", 0, 0}}), E::invalidName},
      {"name with slash", listing(0x81, {{"x/y", 0, 0}}), E::invalidName},
      {"reserved name", listing(0x81, {{"nul", 0, 0}}), E::invalidName},
      {"root / as file", listing(0xA0, {{"/", 0, 0}}), E::invalidPath},
      {"root CD:", listing(0xA0, {{"CD:", 0, 1}}), E::invalidPath},
      {"root 1:", listing(0xA0, {{"1:", 0, 1}}), E::invalidPath},
      {"root C:x", listing(0xA0, {{"C:x", 0, 1}}), E::invalidPath},
      {"root name that is a folder", listing(0xA0, {{"/home", 0, 1}}), E::invalidPath},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(W::entries(c.message)), c.error) << c.what;

  // Skips the count and overwrites the whole name slot, so no terminator remains. That is a layout
  // error, malformed, not invalidName.
  Bytes noTerminator = listing(0x81, {{"a", 0, 0}}).payload;
  std::fill(noTerminator.begin() + 4, noTerminator.begin() + 4 + 520, 'a');
  EXPECT_EQ(errorOf(W::entries(W::Message{0x81, 0, noTerminator})), E::malformed);
}

// The id is the Base64 of the raw name, so "ab" gives "YWI=" and an empty name an empty id. The
// display name is composed instead: e followed by U+0301 becomes the single character U+00E9. Use
// the id to tell entries apart, since two different names can look alike once composed.
TEST(PSCFileWireEntries, IdentityAndDisplayName) {
  W::Entry decomposed{"Cafe\xcc\x81", 0, false};
  EXPECT_EQ(decomposed.displayName(), "Caf\xc3\xa9");
  EXPECT_EQ(decomposed.id(), "Q2FmZcyB");  // of the bytes as received, not normalised
  EXPECT_EQ((W::Entry{"ab", 0, false}).id(), "YWI=");
  EXPECT_EQ((W::Entry{"", 0, false}).id(), "");
}

TEST(PSCFileWireTransfer, StartRoundTripAndLimits) {
  // The folder sits at payload offset 0, the name at 520 and the size at 1040. The edits to the
  // message further down rely on these offsets.
  auto message = parsed(W::start(9, "/Users/me", "a.txt", W::maxFile, 0xCBF43926));
  EXPECT_EQ(message.type, W::Type::start);
  EXPECT_EQ(message.job, 9);
  ASSERT_EQ(message.payload.size(), 1064u);
  EXPECT_EQ(W::readStart(message), (W::Start{"/Users/me", "a.txt", W::maxFile, 0xCBF43926}));

  EXPECT_EQ(errorOf(W::start(0, "/", "a", 1, 0)), E::limit);
  EXPECT_EQ(errorOf(W::start(1, "/", "a", W::maxFile + 1, 0)), E::limit);
  EXPECT_EQ(errorOf(W::start(1, "/", "con", 1, 0)), E::invalidName);
  EXPECT_EQ(errorOf(W::start(1, "/\t", "a", 1, 0)), E::invalidPath);

  // A received start is held to the same rules, since its name becomes a local file.
  auto hostile = message;
  // Clearing the slot first keeps the new name terminated and zero-padded, so the name itself is
  // the only thing left to refuse.
  std::fill(hostile.payload.begin() + 520, hostile.payload.begin() + 1040, 0);
  std::string escape = "../../.bashrc";
  std::copy(escape.begin(), escape.end(), hostile.payload.begin() + 520);
  EXPECT_EQ(errorOf(W::readStart(hostile)), E::invalidName);
  auto tooBig = message;
  // The accepted size is 4 GiB, whose lowest byte is 0, and little-endian order puts that byte
  // first.
  tooBig.payload[1040] = 1;  // 4 GiB + 1
  EXPECT_EQ(errorOf(W::readStart(tooBig)), E::limit);
  auto noJob = message;
  // Job 0 is refused in both directions, but as E::limit when building and E::malformed when
  // reading.
  noJob.job = 0;
  EXPECT_EQ(errorOf(W::readStart(noJob)), E::malformed);
}

TEST(PSCFileWireTransfer, ChunkBounds) {
  struct Case {
    const char* what;
    std::uint16_t job;
    std::uint64_t offset;
    std::size_t length;
    bool ok;
  };
  // A chunk holds 1 to 32,768 bytes and must end within 4 GiB: 4294967295 + 1 just reaches the
  // end, + 2 passes it. The UINT64_MAX row matters because offset plus length wraps to 0, which a
  // plain sum check would accept.
  std::vector<Case> cases{
      {"last byte of the range", 1, 4294967295u, 1, true},
      {"two bytes past the range", 1, 4294967295u, 2, false},
      {"offset at the end", 1, W::maxFile, 1, false},
      {"offset beyond the end", 1, UINT64_MAX, 1, false},
      {"full chunk", 1, 0, 32768, true},
      {"over a chunk", 1, 0, 32769, false},
      {"empty", 1, 0, 0, false},
      {"job 0", 0, 0, 1, false},
  };
  for (const auto& c : cases) {
    auto bytes = W::chunk(c.job, c.offset, Bytes(c.length, 0x5a));
    EXPECT_EQ(bytes.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(errorOf(bytes), E::limit) << c.what;
      continue;
    }
    auto chunk = W::readChunk(parsed(bytes));
    ASSERT_TRUE(chunk) << c.what;
    EXPECT_EQ(chunk->offset, c.offset);
    EXPECT_EQ(chunk->data.size(), c.length);
  }
  // Lengthening the parsed payload makes a two-byte chunk at the last offset, which the builder
  // would not produce. The reader has to repeat the range check.
  auto beyond = parsed(W::chunk(1, 4294967295u, Bytes(1, 0)));
  beyond.payload.push_back(0);
  EXPECT_EQ(errorOf(W::readChunk(beyond)), E::limit);
  // Eight bytes hold the offset and no data, so an empty chunk is refused on reading as well.
  EXPECT_EQ(errorOf(W::readChunk(W::Message{0x03, 1, Bytes(8, 0)})), E::malformed);
}

TEST(PSCFileWireTransfer, AckAndCompletion) {
  auto ack = *W::parse(W::ack(4, 32768, 65536));
  EXPECT_EQ(ack.type, W::Type::ack);
  EXPECT_EQ(W::readAck(ack), (W::Ack{32768, 65536}));

  // The payload is a 64-bit size, a 32-bit CRC and a 32-bit flag, 16 bytes in all. The last four
  // bytes are the flag, little-endian 1, meaning that a checksum is present.
  Bytes complete = W::complete(4, 5, 0x3610A686);
  ASSERT_EQ(complete.size(), 8u + 16u);
  EXPECT_EQ(Bytes(complete.end() - 4, complete.end()), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(W::readCompletion(*W::parse(complete)), (W::Completion{5, 0x3610A686}));
  // Flag 1 with CRC 0 is a real checksum of 0, not "none".
  EXPECT_EQ(W::readCompletion(*W::parse(W::complete(4, 5, 0))), (W::Completion{5, 0}));

  // Builds the payload directly to reach flag and CRC pairs that W::complete is not used for here.
  // Flag 0 means no checksum and then needs a CRC of 0; a nonzero CRC beside it contradicts the
  // flag and is malformed, as is a flag of 2.
  auto completion = [](std::uint32_t crc, std::uint32_t flag) {
    return W::readCompletion(W::Message{0x84, 4, ByteWriter().u64(5).u32(crc).u32(flag).take()});
  };
  EXPECT_EQ(completion(0, 0), (W::Completion{5, std::nullopt}));
  EXPECT_EQ(errorOf(completion(0x3610A686, 0)), E::malformed);
  EXPECT_EQ(errorOf(completion(0, 2)), E::malformed);
  EXPECT_EQ(errorOf(W::readCompletion(W::Message{0x84, 4, Bytes(15, 0)})), E::malformed);
}

TEST(PSCFileWireRequests, PathPairsAndPlaces) {
  auto list = parsed(W::directory("/Users"));
  EXPECT_EQ(list.type, W::Type::list);
  EXPECT_EQ(list.job, 0);
  EXPECT_EQ(W::field(list.payload, 0), "/Users");

  struct Case {
    std::expected<Bytes, E> bytes;
    std::uint8_t type;
    std::string first;
    std::string second;
  };
  // These requests share one layout of two path slots, even when only one path is given: pull
  // fills the second with "." and makeDirectory leaves it empty.
  std::vector<Case> cases{
      {W::pull("/a.txt"), W::Type::pull, "/a.txt", "."},
      {W::makeDirectory("/New"), W::Type::makeDirectory, "/New", ""},
      {W::rename("/a", "/b"), W::Type::rename, "/a", "/b"},
  };
  for (const auto& c : cases) {
    auto message = parsed(c.bytes);
    EXPECT_EQ(message.type, c.type);
    EXPECT_EQ(W::readPaths(message), std::pair(c.first, c.second));
  }
  EXPECT_EQ(errorOf(W::rename("/a", std::string(520, 'b'))), E::invalidPath);
  // Two slots need 1,040 bytes, so 1,039 is one short.
  EXPECT_EQ(errorOf(W::readPaths(W::Message{0x07, 0, Bytes(1039, 0)})), E::malformed);

  // Four slots of 520 bytes make 2,080. The third argument must come back as home and the fourth
  // from offset 3 * 520 = 1560, so swapping arguments or offsets shows up here.
  auto places = parsed(W::places({"/Desktop", "/Documents", "/", "/Downloads"}));
  EXPECT_EQ(places.type, W::Type::places);
  ASSERT_EQ(places.payload.size(), 2080u);
  EXPECT_EQ(W::field(places.payload, W::placeOffset(W::Place::desktop)), "/Desktop");
  EXPECT_EQ(W::field(places.payload, W::placeOffset(W::Place::home)), "/");
  EXPECT_EQ(W::field(places.payload, 1560), "/Downloads");
}

}  // namespace
}  // namespace velmora
