/*
 * Checks both ends of a single file transfer. A sink collects chunks in a private staging file and
 * gives it the final name once length, CRC-32 and permit agree; a stream prepares a source file,
 * hands it out in order and finally confirms that what was read matches the hashes taken at
 * preparation. Appends and reads have to follow each other without gaps, from offset zero. The
 * last test fixes the staging names derived from an identifier. Several cases rename or rewrite
 * files behind the sink or stream to see that the change is noticed.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "KeloMacCore/Files/AppleTransferStorage.hpp"
#include "KeloMacCore/Files/AppleTransferStream.hpp"
#include "KeloMacCore/Files/PSCFileStagingName.hpp"
#include "KeloMacCore/Platform/Crypto.hpp"
#include "KeloMacCore/Platform/PSCCRC32.hpp"
#include "KeloMacCore/Wire/PSCFileWire.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/ScopedUmask.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using testing::errorOf;
using test::SharedFolderFixture;

// O_DIRECTORY makes the open fail with -1 for anything that is not a folder.
int openFolder(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Permit for commits and streams that are meant to go ahead.
auto always = [] { return true; };

TEST(AppleTransferSinkTest, EmptyFileCommitsWithTheDigestOfNothing) {
  test::TempDirectory temp;
  auto sink = AppleTransferSink::make(openFolder(temp.path()), "empty");
  ASSERT_TRUE(sink.has_value());
  // Comes to 50 characters: ".velmora-" has nine, a UUID written as text has 36 and ".part" has
  // five.
  EXPECT_EQ((*sink)->stageName().size(), 9u + 36u + 5u);
  EXPECT_EQ(::access((temp / (*sink)->stageName()).c_str(), F_OK), 0);
  struct stat status {};
  ASSERT_EQ(::stat((temp / (*sink)->stageName()).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A successful commit returns the SHA-256 in hex. With no append the length and the CRC-32 are
  // both zero.
  EXPECT_EQ((*sink)->commit(0, 0, always), hexEncode(sha256({})));
  EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"empty"});
  // Aborting after a commit succeeds and does nothing to the published file.
  EXPECT_TRUE((*sink)->abort());
  EXPECT_TRUE(fs::exists(temp / "empty"));
}

// Private while it arrives; once verified, what the user's own programs would have made.
TEST(AppleTransferSinkTest, AVerifiedFileTakesTheUsualModeUnderTheUmask) {
  // The masks lead to 0644, 0640, 0600 and 0666. The last row matters for the staging check: with
  // a mask of 0 nothing but the sink itself can bring the mode down to 0600.
  for (const mode_t mask : {022, 027, 077, 0}) {
    test::ScopedUmask umask(mask);
    test::TempDirectory temp;
    auto sink = AppleTransferSink::make(openFolder(temp.path()), "f");
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE((*sink)->append(asBytes("abc"), 0));
    EXPECT_EQ(test::modeOf((temp / (*sink)->stageName()).c_str()), 0600u) << mask;
    ASSERT_TRUE((*sink)->commit(3, PSCCRC32::of(asBytes("abc")), always));
    EXPECT_EQ(test::modeOf((temp / "f").c_str()), 0666u & ~mask) << mask;
  }
}

TEST(AppleTransferSinkTest, AppendsOutOfShapeAreIntegrityAndChangeNothing) {
  test::TempDirectory temp;
  auto sink = AppleTransferSink::make(openFolder(temp.path()), "f");
  ASSERT_TRUE(sink.has_value());
  // One byte more than the largest chunk of 32768.
  const Bytes big(32769, 1);
  EXPECT_EQ(errorOf((*sink)->append(big, 0)), E::integrity);
  EXPECT_EQ(errorOf((*sink)->append({}, 0)), E::integrity);
  // Nothing has been received yet, so the only valid offset is 0; 1 would leave a gap.
  EXPECT_EQ(errorOf((*sink)->append(asBytes("a"), 1)), E::integrity);
  // Refused appends do not move the position, which is why the next valid one still starts at 0.
  EXPECT_EQ((*sink)->received(), 0u);
  ASSERT_TRUE((*sink)->append(asBytes("ab"), 0));
  // Three commits fail for one reason each: wrong length with the right CRC-32, right length with
  // the wrong CRC-32, and both right with the permit refusing. None of them ends the sink, so the
  // abort can still remove the staging file.
  EXPECT_EQ(errorOf((*sink)->commit(3, PSCCRC32::of(asBytes("ab")), always)), E::integrity);
  EXPECT_EQ(errorOf((*sink)->commit(2, 0, always)), E::integrity);
  EXPECT_EQ(errorOf((*sink)->commit(2, PSCCRC32::of(asBytes("ab")), [] { return false; })), E::denied);
  EXPECT_TRUE((*sink)->abort());
  EXPECT_TRUE(entries(temp.path()).empty());
}

TEST(AppleTransferSinkTest, TakenFinalNamesAreNeverReplaced) {
  test::TempDirectory temp;
  // The link's target does not exist, so an existence test that follows links would take the name
  // for free.
  fs::create_symlink(temp / "nowhere", temp / "dangling");
  EXPECT_EQ(errorOf(AppleTransferSink::make(openFolder(temp.path()), "dangling")), E::exists);
  // CON is a reserved device name on Windows, with or without an extension.
  EXPECT_EQ(errorOf(AppleTransferSink::make(openFolder(temp.path()), "con.txt")), E::invalidName);
  // The final name appears while the file is written: the commit refuses and the stage stays until abort.
  auto sink = AppleTransferSink::make(openFolder(temp.path()), "late");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->append(asBytes("mine"), 0));
  SharedFolderFixture::write(temp / "late", asBytes("theirs"));
  EXPECT_EQ(errorOf((*sink)->commit(4, PSCCRC32::of(asBytes("mine")), always)), E::exists);
  // The dangling link, the other file under the final name, and the staging file that the refused
  // commit left.
  EXPECT_EQ(entries(temp.path()).size(), 3u);
  EXPECT_TRUE((*sink)->abort());
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"dangling", "late"}));
  EXPECT_EQ(SharedFolderFixture::read(temp / "late"), toBytes("theirs"));
}

TEST(AppleTransferSinkTest, StageReplacedFromOutsideIsNeitherCommittedNorRemoved) {
  test::TempDirectory temp;
  auto sink = AppleTransferSink::make(openFolder(temp.path()), "f");
  ASSERT_TRUE(sink.has_value());
  ASSERT_TRUE((*sink)->append(asBytes("x"), 0));
  const auto stage = temp / (*sink)->stageName();
  // The sink's own file lives on as "moved", while its staging name now belongs to another file.
  // Renaming by name would publish the wrong content.
  fs::rename(stage, temp / "moved");
  SharedFolderFixture::write(stage, asBytes("other"));
  EXPECT_EQ(errorOf((*sink)->commit(1, PSCCRC32::of(asBytes("x")), always)), E::integrity);
  // Abort reports failure rather than delete a file that is not the one the sink created.
  EXPECT_FALSE((*sink)->abort());
  EXPECT_EQ(SharedFolderFixture::read(stage), toBytes("other"));
  EXPECT_FALSE(fs::exists(temp / "f"));
}

// Prepares a stream over a file whose last component must not be a link. The error of a failed
// preparation goes back to the caller, so tests can check it.
std::expected<std::unique_ptr<AppleTransferStream>, PSCDataError> stream(const fs::path& file) {
  AppleTransferStream::Opened opened;
  opened.descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  opened.name = file.filename();
  opened.permit = always;
  return AppleTransferStream::prepare(std::move(opened));
}

TEST(AppleTransferSinkTest, ADestinationPathStagesBesideTheFileItNames) {
  test::TempDirectory temp;
  fs::create_directory(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  SharedFolderFixture::write(temp / "real" / "taken", asBytes("x"));
  // The last row reaches "taken" through the linked folder, so the link is followed for the folder
  // part and the name is checked in the real one.
  const std::pair<fs::path, std::optional<E>> cases[] = {
      {"relative/file", E::invalidPath},
      {temp / "real" / "a:b", E::invalidName},
      {temp / "missing" / "file", E::io},
      {temp / "real" / "taken" / "file", E::io},
      {temp / "link" / "taken", E::exists},
  };
  for (const auto& [destination, error] : cases)
    EXPECT_EQ(errorOf(AppleTransferSink::make(destination)), error) << destination;
  // The folder is reached through the link once, then only through its descriptor.
  auto sink = AppleTransferSink::make(temp / "link" / "new");
  ASSERT_TRUE(sink.has_value());
  // The staging file sits in the folder behind the link, beside the final name, so the commit only
  // has to rename within one folder.
  EXPECT_TRUE(fs::exists(temp / "real" / (*sink)->stageName()));
  ASSERT_TRUE((*sink)->append(asBytes("data"), 0));
  ASSERT_TRUE((*sink)->commit(4, PSCCRC32::of(asBytes("data")), always));
  EXPECT_EQ(entries(temp / "real"), (std::vector<std::string>{"new", "taken"}));
}

TEST(AppleTransferStreamTest, ChangesAfterPreparationEndTheTransfer) {
  test::TempDirectory temp;
  const auto file = temp / "f";
  // Two chunks: 32768 bytes and then the remaining 7232.
  const Bytes data = SharedFolderFixture::pattern(40000);
  struct Row {
    const char* change;
    std::function<void()> apply;
    // False when the next readChunk already refuses the file; true when reading goes on and only
    // validateComplete finds the difference.
    bool atValidation;  // caught only when the hashes are compared
    E error;
  };
  const std::vector<Row> rows{
      {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }, false,
       E::stale},
      {"grew", [&] {
         std::ofstream(file, std::ios::app | std::ios::binary) << 'x';
       }, false, E::stale},
      {"rewritten in place, size and time restored",
       [&] {
         struct stat before {};
         ::stat(file.c_str(), &before);
         const int fd = ::open(file.c_str(), O_WRONLY);
         // Offset 35000 lies in the second chunk, which is read after the change. Flipping every
         // bit guarantees a different value.
         const std::uint8_t byte = data[35000] ^ 0xFF;
         ASSERT_EQ(::pwrite(fd, &byte, 1, 35000), 1);
         // Puts the access and modification times back, so with the size also unchanged only the
         // content gives the change away.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::futimens(fd, times);
         ::close(fd);
       },
       true, E::integrity},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    SharedFolderFixture::write(file, data);
    auto prepared = stream(file);
    ASSERT_TRUE(prepared.has_value());
    // The checksum is known before the first chunk is read, so preparation has already gone
    // through the whole file.
    EXPECT_EQ((*prepared)->crc32(), PSCCRC32::of(data));
    // Reads one chunk first, so the change falls in the middle of the transfer.
    ASSERT_TRUE((*prepared)->readChunk(0).has_value());
    row.apply();
    auto second = (*prepared)->readChunk(32768);
    if (!row.atValidation) {
      EXPECT_EQ(errorOf(second), row.error);
      continue;
    }
    ASSERT_TRUE(second.has_value());
    // The bytes handed out no longer give the hashes from preparation. A caller therefore has to
    // call this after the last chunk, as successful reads alone do not prove the content.
    EXPECT_EQ(errorOf((*prepared)->validateComplete()), row.error);
  }
}

TEST(AppleTransferStreamTest, EmptyFileAndOutOfOrderReads) {
  test::TempDirectory temp;
  SharedFolderFixture::write(temp / "empty", {});
  auto empty = stream(temp / "empty");
  ASSERT_TRUE(empty.has_value());
  // An empty file has no chunk to hand out, not even at offset 0, and is complete straight away.
  EXPECT_EQ(errorOf((*empty)->readChunk(0)), E::stale);
  EXPECT_TRUE((*empty)->validateComplete().has_value());
  EXPECT_EQ((*empty)->sha256(), hexEncode(sha256({})));
  EXPECT_EQ((*empty)->crc32(), 0u);
  SharedFolderFixture::write(temp / "f", asBytes("abc"));
  auto small = stream(temp / "f");
  ASSERT_TRUE((*small)->readChunk(0).has_value());
  // The single chunk was already read, so going back to its offset is out of order.
  EXPECT_EQ(errorOf((*small)->readChunk(0)), E::stale);
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  AppleTransferStream::Opened fifo;
  // Without O_NONBLOCK, opening a FIFO for reading would wait until something opens it for
  // writing, and the test would hang.
  fifo.descriptor = ::open((temp / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  fifo.name = "fifo";
  fifo.permit = always;
  EXPECT_EQ(errorOf(AppleTransferStream::prepare(std::move(fifo))), E::limit);
}

// File names carry the 128 bits as 26 base32 characters of five bits each. The first 25 cover 125
// bits and the last holds the remaining three, filled up with two zero bits. All ones therefore
// end in 11100, which is 28 or "4", after 25 times "7". The bytes 00 11 22 begin 00000 00000 01000
// 10010, giving "aais".
TEST(PSCFileStagingNameTest, NamesOfTheDocumentedIdentifiers) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"00000000-0000-0000-0000-000000000000", ".velmora-aaaaaaaaaaaaaaaaaaaaaaaaaa.part"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", ".velmora-77777777777777777777777774.part"},
      {"00112233-4455-6677-8899-aabbccddeeff", ".velmora-aaisem2ekvthpcezvk54zxpo74.part"},
  };
  for (const auto& [text, name] : rows) {
    auto id = UUID::parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(PSCFileStagingName::file(*id), name);
    // A staging name also has to pass the protocol's own rules for file names.
    EXPECT_TRUE(PSCFileWire::filename(name).has_value());
    // Tree names keep the identifier as text with its hyphens, so they cannot be mistaken for the
    // file form.
    EXPECT_EQ(PSCFileStagingName::tree(*id), ".velmora-tree-" + text + ".part");
  }
}

}  // namespace
}  // namespace velmora
