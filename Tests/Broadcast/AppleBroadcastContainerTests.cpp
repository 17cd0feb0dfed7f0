/*
 * Tests how a broadcast arming record is validated, stored as one exact JSON text in a private
 * folder, read back and removed. The helpers build the same record in two independent ways, as a
 * struct and as hand-written JSON, so the stored bytes are compared with text the container did
 * not produce. ContainerTest gives each test a fresh folder with an open container, and the tests
 * then disturb that folder directly through the file system: links, modes, a bound socket, a
 * swapped directory, a file size limit. Results are compared by error kind, where no kind means
 * success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "KeloMacCore/Broadcast/AppleBroadcastContainer.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "Support/TempDirectory.hpp"

namespace velmora {
namespace {

using Kind = AppleBroadcastContainerError::Kind;
using Record = AppleBroadcastArmingRecord;
namespace fs = std::filesystem;

// These values are also spelled out in the text that canonical builds, so both places have to
// change together.
const UUID owner = UUID::parse("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0").value();
const UUID run = UUID::parse("11111111-2222-4333-8444-555555555555").value();

// Turns success into nullopt, which lets one expected column in the case tables hold both accepted
// and refused outcomes.
template <class T>
std::optional<Kind> kindOf(const AppleBroadcastContainerResult<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

// Sets the fields directly instead of going through Record::make, so it applies no rules of its
// own and can also build an expired record.
Record record(std::uint64_t issued, std::uint64_t deadline, std::string code = "123456789",
              std::uint16_t port = 17984) {
  Record made{std::string(Record::armingSchema), owner, run, std::move(code), KeloGatewayEndpoint::host()};
  made.port = port;
  made.issued = issued;
  made.deadline = deadline;
  return made;
}

// A record that is fresh now and for the next twenty seconds.
Record freshRecord() {
  const std::uint64_t now = broadcastUptimeNanoseconds();
  return record(now, now + 20'000'000'000);
}

// The expected form has its keys in alphabetical order, no white space, upper-case UUIDs, the code
// as a string and the times as plain integers. The port is fixed at 17984, so the text matches
// only records made with the default port.
std::string canonical(std::uint64_t issued, std::uint64_t deadline, std::string_view code = "123456789") {
  return "{\"code\":\"" + std::string(code) + "\",\"deadline\":" + std::to_string(deadline) + ",\"host\":\"" +
         KeloGatewayEndpoint::host() + "\",\"issued\":" + std::to_string(issued) +
         ",\"owner\":\"0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0\",\"port\":17984,"
         "\"run\":\"11111111-2222-4333-8444-555555555555\",\"schema\":\"velmora.ios.broadcast.arming.v1\"}";
}

struct ContainerTest : ::testing::Test {
  test::TempDirectory folder;  // mkdtemp: 0700, ours
  std::unique_ptr<AppleBroadcastContainer> container = AppleBroadcastContainer::open(folder.path().string()).value();

  // The mode is set after writing because the umask affects the mode of a newly created file. The
  // temporary stream closes at the end of its statement, so the bytes are on file before chmod
  // runs.
  void writeRecordFile(const std::string& bytes, mode_t mode = 0600) {
    const auto path = folder / "arming.json";
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted to allow a comparison with
    // a fixed list.
    std::ranges::sort(names);
    return names;
  }
};

TEST(AppleBroadcastArmingRecord, RulesOfTheInitializer) {
  const std::uint64_t issued = 1'000'000'000;
  // 2^63 - 1, the largest signed 64-bit value. The table accepts it as a deadline and refuses the
  // next one.
  const std::uint64_t top = (std::uint64_t{1} << 63) - 1;
  struct Case {
    const char* name;
    std::string code;
    std::string host;
    std::uint16_t port;
    std::uint64_t issued;
    std::uint64_t deadline;
    std::optional<Kind> error;
  } cases[] = {
      {"30 s window", "123456789", KeloGatewayEndpoint::host(), 17984, issued, issued + 30'000'000'000, std::nullopt},
      {"1 ns past 30 s", "123456789", KeloGatewayEndpoint::host(), 17984, issued, issued + 30'000'000'001,
       Kind::invalidRecord},
      {"empty window", "123456789", KeloGatewayEndpoint::host(), 17984, issued, issued, Kind::invalidRecord},
      {"deadline before issue", "123456789", KeloGatewayEndpoint::host(), 17984, issued, issued - 1,
       Kind::invalidRecord},
      {"largest times", "123456789", KeloGatewayEndpoint::host(), 17984, top - 1, top, std::nullopt},
      {"deadline past 2^63 - 1", "123456789", KeloGatewayEndpoint::host(), 17984, top, top + 1, Kind::invalidRecord},
      {"protected port", "123456789", KeloGatewayEndpoint::host(), 17985, issued, issued + 1, std::nullopt},
      {"legacy port", "123456789", KeloGatewayEndpoint::host(), 17885, issued, issued + 1, std::nullopt},
      {"other port", "123456789", KeloGatewayEndpoint::host(), 17986, issued, issued + 1, Kind::invalidRecord},
      {"other host", "123456789", "gateway.example.invalid", 17984, issued, issued + 1, Kind::invalidRecord},
      {"8 digits", "12345678", KeloGatewayEndpoint::host(), 17984, issued, issued + 1, Kind::invalidAccessCode},
      {"leading zero", "012345678", KeloGatewayEndpoint::host(), 17984, issued, issued + 1, Kind::invalidAccessCode},
  };
  // The window may last 30 s exactly but not 1 ns more, and the deadline has to lie after the
  // issue time. Code errors have a kind of their own, while a wrong host, port or window gives
  // invalidRecord.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindOf(Record::make(owner, run, c.code, c.host, c.port, c.issued, c.deadline)), c.error);
  }
  // Freshness includes the issue time and excludes the deadline: for 10 to 20, the times 10 and 19
  // are fresh, 9 and 20 are not.
  const auto made = Record::make(owner, run, "123456789", KeloGatewayEndpoint::host(), 17984, 10, 20).value();
  EXPECT_FALSE(made.isFresh(9));
  EXPECT_TRUE(made.isFresh(10));
  EXPECT_TRUE(made.isFresh(19));
  EXPECT_FALSE(made.isFresh(20));
}

TEST_F(ContainerTest, ARecordIsStoredInItsOneCanonicalFormAndRemovedAgain) {
  const Record armed = freshRecord();
  ASSERT_TRUE(container->createRecord(armed));
  std::ifstream file(folder / "arming.json", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, canonical(armed.issued, armed.deadline));
  struct stat status {};
  ASSERT_EQ(::stat((folder / "arming.json").c_str(), &status), 0);
  // The mask 07777 also covers the set-id and sticky bits, so those have to be clear as well.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  // No temporary file stays beside it.
  EXPECT_EQ(entries(), (std::vector<std::string>{"arming.json", "velmora-registration.lock"}));
  EXPECT_EQ(container->readRecord().value(), armed);

  auto other = armed;
  // One nanosecond of difference is enough: removal compares the stored record with the one given
  // and leaves a record that does not match.
  other.deadline -= 1;
  EXPECT_EQ(kindOf(container->removeRecord(other)), Kind::changed);
  EXPECT_TRUE(fs::exists(folder / "arming.json"));
  ASSERT_TRUE(container->removeRecord(armed));
  // A missing file is a successful read with no record, not an error.
  EXPECT_EQ(container->readRecord().value(), std::nullopt);
}

TEST_F(ContainerTest, StoredFilesThatAreNotPrivateCanonicalRecordsAreRefused) {
  const std::uint64_t now = broadcastUptimeNanoseconds();
  const std::string good = canonical(now, now + 1'000'000'000);
  std::string lowerCase = good;
  lowerCase.replace(lowerCase.find("0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"), 36, "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
  const std::size_t schemaAt = good.find(",\"schema\"");
  // Moves the schema entry to the front. The first part runs from after its comma to before the
  // closing brace, the second from after the opening brace to that comma, so the result is the
  // same JSON object in another order.
  const std::string reordered =
      "{" + good.substr(schemaAt + 1, good.size() - schemaAt - 2) + "," + good.substr(1, schemaAt - 1) + "}";
  std::string spaced = good;
  spaced.replace(spaced.find("\"port\":"), 7, "\"port\": ");
  std::string extra = good;
  // Inserts just before the closing brace, so the text remains valid JSON.
  extra.insert(extra.size() - 1, ",\"x\":1");
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    std::optional<Kind> error;
  } cases[] = {
      {"canonical", good, 0600, std::nullopt},
      {"lower-case UUID", lowerCase, 0600, Kind::invalidRecord},
      {"keys in another order", reordered, 0600, Kind::invalidRecord},
      {"trailing line feed", good + "\n", 0600, Kind::invalidRecord},
      {"a space", spaced, 0600, Kind::invalidRecord},
      {"an extra key", extra, 0600, Kind::invalidRecord},
      {"a code with a leading zero", canonical(now, now + 1'000'000'000, "012345678"), 0600, Kind::invalidRecord},
      {"a window over 30 s", canonical(now, now + 30'000'000'001), 0600, Kind::invalidRecord},
      {"empty", "", 0600, Kind::invalidRecord},
      {"not JSON", "arming", 0600, Kind::invalidRecord},
      {"mode 0644", good, 0644, Kind::invalidRecord},
  };
  // Each file is removed before the next case, so a result depends on that case's bytes and mode
  // alone. When read from a file, a bad code gives invalidRecord, unlike the invalidAccessCode
  // that Record::make returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRecordFile(c.bytes, c.mode);
    EXPECT_EQ(kindOf(container->readRecord()), c.error);
    fs::remove(folder / "arming.json");
  }
  {
    SCOPED_TRACE("a second hard link");
    writeRecordFile(good);
    // The content and mode are those of the accepted case. Only the link count, now 2, makes the
    // record unacceptable.
    fs::create_hard_link(folder / "arming.json", folder / "other");
    EXPECT_EQ(kindOf(container->readRecord()), Kind::invalidRecord);
    fs::remove(folder / "arming.json");
    fs::remove(folder / "other");
  }
  {
    SCOPED_TRACE("a symbolic link");
    std::ofstream(folder / "target") << good;
    ::chmod((folder / "target").c_str(), 0600);
    // The target alone would be an acceptable record, so the refusal comes from the link. Creation
    // must neither follow it nor replace it, which the last check confirms.
    fs::create_symlink(folder / "target", folder / "arming.json");
    EXPECT_EQ(kindOf(container->readRecord()), Kind::unsafeContainer);
    EXPECT_EQ(kindOf(container->createRecord(freshRecord())), Kind::unsafeContainer);
    EXPECT_TRUE(fs::is_symlink(folder / "arming.json"));
  }
}

TEST_F(ContainerTest, CreationWaitsForNoRecordAndAFreshOne) {
  {
    SCOPED_TRACE("an expired record is refused before any file is touched");
    const std::uint64_t now = broadcastUptimeNanoseconds();
    EXPECT_EQ(kindOf(container->createRecord(record(now - 2'000'000'000, now - 1'000'000'000))), Kind::expired);
    // Not even the lock file exists, so the deadline is checked before the container writes to the
    // folder.
    EXPECT_TRUE(entries().empty());
  }
  {
    SCOPED_TRACE("a stored record past its deadline still blocks creation");
    // The deadline of 2 ns is long past, yet creation does not clear the old record by itself;
    // removeExpiredRecord is the call for that.
    writeRecordFile(canonical(1, 2));
    EXPECT_EQ(kindOf(container->createRecord(freshRecord())), Kind::busy);
    fs::remove(folder / "arming.json");
  }
}

TEST_F(ContainerTest, TheBoundSocketBlocksCreationAndRemoval) {
  const Record armed = freshRecord();
  ASSERT_TRUE(container->createRecord(armed));
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = (folder / "c.sock").string();
  // Copies the terminating zero too. The path has to fit into sun_path, which is a short
  // fixed-size array.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding alone creates the socket's file; nothing has to listen on it for the container to
  // report busy.
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(kindOf(container->removeRecord(armed)), Kind::busy);
  EXPECT_EQ(kindOf(container->removeExpiredRecord()), Kind::busy);
  // Takes the record away directly, so that the socket is the only reason left for creation to be
  // busy.
  fs::remove(folder / "arming.json");
  EXPECT_EQ(kindOf(container->createRecord(freshRecord())), Kind::busy);
  ::close(socket);
}

TEST_F(ContainerTest, AReplacedDirectoryLosesTheContainerForGood) {
  ASSERT_TRUE(container->isCurrent());
  fs::rename(folder.path(), folder.path().string() + ".moved");
  // The replacement has the same path and mode, so only the identity of the directory tells it
  // from the one that was opened.
  fs::create_directory(folder.path());
  ::chmod(folder.path().c_str(), 0700);
  EXPECT_EQ(kindOf(container->readRecord()), Kind::changed);
  // Removing a directory this way fails unless it is empty, so this step also shows that the
  // refused read left nothing in the replacement.
  fs::remove(folder.path());
  fs::rename(folder.path().string() + ".moved", folder.path());
  // The original is back in place, but a lost container stays lost.
  EXPECT_FALSE(container->isCurrent());
  EXPECT_EQ(kindOf(container->createRecord(freshRecord())), Kind::changed);
  EXPECT_EQ(kindOf(container->existingIdentityReader()), Kind::changed);
}

TEST_F(ContainerTest, AnExpiredRecordLeftBehindCanBeCleared) {
  // The value tells whether something was removed: false for an empty folder, true once an expired
  // record was deleted.
  EXPECT_EQ(container->removeExpiredRecord().value(), false);
  writeRecordFile(canonical(1, 2));
  EXPECT_EQ(container->removeExpiredRecord().value(), true);
  EXPECT_FALSE(fs::exists(folder / "arming.json"));
  const Record armed = freshRecord();
  ASSERT_TRUE(container->createRecord(armed));
  // A record that is still fresh is reported as busy and stays in place.
  EXPECT_EQ(kindOf(container->removeExpiredRecord()), Kind::busy);
  EXPECT_EQ(container->readRecord().value(), armed);
  // A broken file is refused and left for a person to look at.
  fs::remove(folder / "arming.json");
  writeRecordFile("{");
  EXPECT_EQ(kindOf(container->removeExpiredRecord()), Kind::invalidRecord);
  EXPECT_TRUE(fs::exists(folder / "arming.json"));
}

TEST_F(ContainerTest, AFailedWriteLeavesNoPartialRecord) {
  // A child process whose files may not grow past 16 bytes: the write fails half-way.
  const std::string directory = folder.path().string();
  const Record armed = freshRecord();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, 0 for the expected error. It leaves with _exit, so
  // the fixture's destructor does not run there and remove the folder that the parent still uses.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With this limit a write past 16 bytes fails with EFBIG. SIGXFSZ has to be ignored for that,
    // because by default it ends the process.
    const rlimit limit{16, 16};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto opened = AppleBroadcastContainer::open(directory);
    auto created = opened ? (*opened)->createRecord(armed) : std::unexpected(opened.error());
    ::_exit(!created && created.error() == AppleBroadcastContainerError::system(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The lock file may remain, but neither a cut-off arming.json nor a temporary file does.
  EXPECT_EQ(entries(), (std::vector<std::string>{"velmora-registration.lock"}));
  // The limit applied to the child only, so the same record can be created here, which also shows
  // that the failed attempt blocks nothing.
  EXPECT_TRUE(container->createRecord(armed));
}

TEST(AppleBroadcastContainerSystem, LivesInTheRuntimeFolderAndNowhereElse) {
  {
    test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(kindOf(AppleBroadcastContainer::openSystem()), Kind::unconfigured);
  }
  {
    // A relative path is treated like an unset variable and is not resolved against the working
    // directory.
    test::ScopedEnvironment relative("XDG_RUNTIME_DIR", "run/user");
    EXPECT_EQ(kindOf(AppleBroadcastContainer::openSystem()), Kind::unconfigured);
  }
  test::TempDirectory runtime;
  // Declared after the folder, so the variable is restored before the folder is deleted.
  test::ScopedEnvironment set("XDG_RUNTIME_DIR", runtime.path().string());
  auto opened = AppleBroadcastContainer::openSystem();
  ASSERT_TRUE(opened) << opened.error().description();
  EXPECT_EQ((*opened)->directory(), (runtime / "velmora/broadcast").string());
  struct stat status {};
  ASSERT_EQ(::stat((runtime / "velmora/broadcast").c_str(), &status), 0);
  // Opening created both levels below the runtime folder, the last one with access for its owner
  // only.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_TRUE((*opened)->createRecord(freshRecord()));
  // A folder of the wrong mode is never taken.
  ::chmod((runtime / "velmora/broadcast").c_str(), 0755);
  EXPECT_EQ(kindOf(AppleBroadcastContainer::openSystem()), Kind::unsafeContainer);
}

// The refused groups have no dot, an empty part, a slash, or 256 characters in all. The refused
// names are empty, start with a space, contain a control character, or have 1025 characters.
TEST(AppleSharedExistingIdentityScope, GroupAndItemNames) {
  EXPECT_TRUE(AppleSharedExistingIdentityScope::validGroup(AppleBroadcastContainer::group));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validGroup("group"));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validGroup("group..velmora"));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validGroup("group.velmora/x"));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validGroup("a." + std::string(254, 'b')));
  EXPECT_TRUE(AppleSharedExistingIdentityScope::validName(AppleBroadcastContainer::identityService));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validName(""));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validName(" padded"));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validName("tab\there"));
  EXPECT_FALSE(AppleSharedExistingIdentityScope::validName(std::string(1025, 'n')));
}

}  // namespace
}  // namespace velmora
