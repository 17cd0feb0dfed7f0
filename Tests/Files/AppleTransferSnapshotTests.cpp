/*
 * Checks how one file is read into memory as a snapshot with its name, SHA-256 and CRC-32, and how
 * an inspection captures the file's identity beforehand. Inspection accepts files up to 4 GiB,
 * while a snapshot stops at its smaller memory limit. An identity from inspect can be passed to
 * make, which then refuses a file that has changed in between. A callback given to make runs after
 * each buffer, and the tests use it to alter the file in the middle of a read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "KeloMacCore/Files/AppleTransferSnapshot.hpp"
#include "KeloMacCore/Platform/PosixIO.hpp"
#include "Support/ExpectedError.hpp"
#include "Support/SharedFolderFixture.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using E = PSCDataError;
using Snapshot = AppleTransferSnapshot;
using testing::errorOf;
using test::SharedFolderFixture;

// The largest size inspection accepts; one byte more is refused.
constexpr std::uint64_t kFourGiB = 4294967296;

void write(const fs::path& file, std::string_view text) { SharedFolderFixture::write(file, asBytes(text)); }

// Growing an empty file with resize_file makes it read as zeros without writing them, so the
// multi-gigabyte files cost hardly any space where the file system supports holes.
void sparse(const fs::path& file, std::uint64_t size) {
  write(file, "");
  fs::resize_file(file, size);
}

// A folder holding one entry of every kind a user could pick, and the socket's descriptor.
struct Entries {
  // Uses EXPECT throughout, because ASSERT macros cannot be used in a constructor.
  Entries() {
    write(temp / "file", "abc");
    fs::create_directory(temp / "folder");
    fs::create_symlink(temp / "file", temp / "link");
    fs::create_symlink(temp / "nowhere", temp / "dangling");
    fs::create_directory_symlink(temp.path(), temp / "folder-link");
    EXPECT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (temp / "socket").string();
    // The socket address holds its path in a short fixed array. Strictly less leaves room for the
    // terminating zero, which copy does not write but the zeroed structure already supplies.
    EXPECT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // Binding is what creates the socket's entry in the folder.
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    write(temp / "locked", "abc");
    fs::permissions(temp / "locked", fs::perms::none);
    sparse(temp / "64MiB+1", Snapshot::maximumMemoryBytes + 1);
    sparse(temp / "4GiB", kFourGiB);
    sparse(temp / "4GiB+1", kFourGiB + 1);
  }

  test::TempDirectory temp;
  // Initialised before the constructor body runs, so bind can use it there, and destroyed before
  // the temporary folder.
  FileDescriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
};

struct Refusal {
  const char* what;
  fs::path url;
  // The two columns differ where only one operation refuses. A file one byte over the memory limit
  // fails as a snapshot yet can be inspected.
  std::optional<E> snapshot;  // nothing: taken
  std::optional<E> inspect;
};

std::vector<Refusal> refusals(const Entries& e) {
  const auto& t = e.temp;
  // A path ending in a separator has an empty file name, hence "no name". A link as the last
  // component is refused, but a link among the folders before it is followed. Folders, FIFOs and
  // devices are reported as limit rather than io. The two /proc rows need Linux; inspection
  // accepts both, as their trouble shows only when the content is read.
  std::vector<Refusal> rows{
      {"relative path", "folder/file", E::invalidPath, E::invalidPath},
      {"no name", t.path() / "", E::invalidPath, E::invalidPath},
      {"name the peer cannot take", t / "a?b", E::invalidName, E::invalidName},
      {"missing file", t / "missing", E::io, E::io},
      {"missing folder", t / "missing" / "file", E::io, E::io},
      {"a file as the folder", t / "file" / "file", E::io, E::io},
      {"symbolic link to a file", t / "link", E::io, E::io},
      {"dangling symbolic link", t / "dangling", E::io, E::io},
      {"socket, which does not open", t / "socket", E::io, E::io},
      {"folder", t / "folder", E::limit, E::limit},
      {"link to a folder", t / "folder-link", E::io, E::io},
      {"FIFO", t / "fifo", E::limit, E::limit},
      {"device", "/dev/null", E::limit, E::limit},
      {"a file through a linked folder", t / "folder-link" / "file", std::nullopt, std::nullopt},
      {"64 MiB and one byte", t / "64MiB+1", E::limit, std::nullopt},
      {"4 GiB", t / "4GiB", E::limit, std::nullopt},
      {"4 GiB and one byte", t / "4GiB+1", E::limit, E::limit},
      // Reading the own process's memory at address zero fails: a read error, not the end.
      {"read error", "/proc/self/mem", E::io, std::nullopt},
      // A pseudo file of size zero that reads as text: it did not stay what its status said.
      {"more bytes than its size", "/proc/self/status", E::stale, std::nullopt},
  };
  // Permissions bind everyone but the superuser.
  if (::geteuid() != 0) rows.push_back({"unreadable", t / "locked", E::io, E::io});
  return rows;
}

TEST(AppleTransferSnapshotTest, RefusesWhatIsNotASmallRegularFileItCanOpen) {
  // Has to outlive the loop, since the rows hold only paths into its temporary folder.
  Entries entries;
  for (const auto& row : refusals(entries)) {
    EXPECT_EQ(errorOf(Snapshot::make(row.url)), row.snapshot) << row.what;
    EXPECT_EQ(errorOf(Snapshot::inspect(row.url)), row.inspect) << row.what;
  }
}

TEST(AppleTransferSnapshotTest, CopiesTheFileWithItsDigests) {
  struct Case {
    const char* what;
    std::string content;
    const char* sha256;
    std::uint32_t crc32;
  };
  // The million bytes take 30 full buffers of 32768 (983040 bytes) and a last one of 16960, so the
  // digests must carry over from buffer to buffer and stop at the partial end. The empty file
  // shows that no buffer at all still gives valid digests.
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 0x352441C2},
      {"check string", "123456789", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225", 0xCBF43926},
      {"a million a, many buffers", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0", 0xDC25BFBC},
  };
  test::TempDirectory temp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write(temp / "f", c.content);
    auto snapshot = Snapshot::make(temp / "f");
    ASSERT_TRUE(snapshot.has_value()) << describe(snapshot.error());
    EXPECT_EQ(snapshot->data, Bytes(c.content.begin(), c.content.end()));
    EXPECT_EQ(snapshot->name, "f");
    EXPECT_EQ(snapshot->sha256, c.sha256);
    EXPECT_EQ(snapshot->crc32, c.crc32);
  }
}

TEST(AppleTransferSnapshotTest, TakesExactlySixtyFourMiB) {
  test::TempDirectory temp;
  // The limit itself is still accepted; one byte more is refused in the table above.
  sparse(temp / "zeros", Snapshot::maximumMemoryBytes);
  auto snapshot = Snapshot::make(temp / "zeros");
  ASSERT_TRUE(snapshot.has_value()) << describe(snapshot.error());
  EXPECT_EQ(snapshot->data.size(), Snapshot::maximumMemoryBytes);
  EXPECT_EQ(snapshot->sha256, "3b6a07d0d404fab4e23b6d34bc6696a6a312dd92821332385e5af7c01c421351");
  EXPECT_EQ(snapshot->crc32, 0xB2EB30EDu);
}

TEST(AppleTransferSnapshotTest, NamesTheFileComposedButOpensItAsSpelled) {
  test::TempDirectory temp;
  const std::string decomposed = "cafe\xCC\x81.txt";  // e + combining acute
  write(temp / decomposed, "x");
  auto snapshot = Snapshot::make(temp / decomposed);
  ASSERT_TRUE(snapshot.has_value()) << describe(snapshot.error());
  // The reported name is normalised to the composed form, while the path given by the caller is
  // opened byte for byte.
  EXPECT_EQ(snapshot->name, "caf\xC3\xA9.txt");
  EXPECT_EQ(snapshot->data, Bytes{'x'});
  // Holds only on a file system that keeps names as given. One that normalises them would open the
  // same file for both spellings.
  EXPECT_EQ(errorOf(Snapshot::make(temp / "caf\xC3\xA9.txt")), E::io) << "the composed spelling is another name";
}

TEST(AppleTransferSnapshotTest, InspectionGivesTheIdentityASnapshotExpects) {
  test::TempDirectory temp;
  const auto file = temp / "f";
  write(file, "first");
  auto identity = Snapshot::inspect(file);
  ASSERT_TRUE(identity.has_value());
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // The identity taken by inspect equals one built from a plain stat of the path, so the two
  // sources can be compared with each other.
  EXPECT_EQ(*identity, AppleTransferIdentity::of(status));
  EXPECT_EQ(identity->size, 5);
  EXPECT_TRUE(Snapshot::make(file, *identity).has_value());

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  // The replacement has the same five bytes as the original, so it is recognised by the file's
  // identity and not by its content.
  const Change changes[] = {
      {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }},
      {"rewritten longer", [&] { write(file, "first and more"); }},
      {"replaced", [&] {
         write(temp / "new", "first");
         fs::rename(temp / "new", file);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Puts the content back before the identity is taken, so each change is measured against a
    // fresh starting point.
    write(file, "first");
    auto before = Snapshot::inspect(file);
    ASSERT_TRUE(before.has_value());
    change.apply();
    EXPECT_EQ(errorOf(Snapshot::make(file, *before)), E::stale);
    EXPECT_TRUE(Snapshot::make(file).has_value()) << "without an expectation it is just a file";
  }
}

TEST(AppleTransferSnapshotTest, AFileChangedWhileReadIsStale) {
  test::TempDirectory temp;
  const auto file = temp / "f";
  // More than three buffers long, so there is plenty left to read when the change happens after
  // the first one.
  const Bytes data = SharedFolderFixture::pattern(100000);
  struct Change {
    const char* what;
    std::function<void()> apply;  // after the first buffer was read
    E error;
  };
  // Shrinking to 40000 bytes leaves 7232 after the first buffer, and the file then ends earlier
  // than its status promised. Growing beyond the memory limit is reported as limit, not as stale.
  const Change changes[] = {
      {"grew", [&] { std::ofstream(file, std::ios::app | std::ios::binary) << 'x'; }, E::stale},
      {"shrank", [&] { fs::resize_file(file, 40000); }, E::stale},
      {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5)); }, E::stale},
      {"grew past 64 MiB", [&] { fs::resize_file(file, Snapshot::maximumMemoryBytes + 1); }, E::limit},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    SharedFolderFixture::write(file, data);
    std::vector<std::uint64_t> reads;
    auto snapshot = Snapshot::make(file, std::nullopt, [&](std::uint64_t read) {
      // The list is empty only on the first call, so the change is applied exactly once, with the
      // first buffer already read.
      if (reads.empty()) change.apply();
      reads.push_back(read);
    });
    EXPECT_EQ(errorOf(snapshot), change.error);
    ASSERT_FALSE(reads.empty());
    // The callback gets the running total, so its first value is one full buffer.
    EXPECT_EQ(reads.front(), Snapshot::bufferSize) << "one buffer at a time";
  }
  // Untouched, the same file is taken.
  SharedFolderFixture::write(file, data);
  std::vector<std::uint64_t> reads;
  auto snapshot = Snapshot::make(file, std::nullopt, [&](std::uint64_t read) { reads.push_back(read); });
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->data, data);
  // Totals and not single lengths: three buffers of 32768 reach 98304, and the last 1696 bytes
  // complete the 100000.
  EXPECT_EQ(reads, (std::vector<std::uint64_t>{32768, 65536, 98304, 100000}));
}

}  // namespace
}  // namespace velmora
