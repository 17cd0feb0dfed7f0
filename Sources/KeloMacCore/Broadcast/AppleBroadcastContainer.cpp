/*
 * Keeps one arming record as a small JSON file in a pinned directory. The record operations run
 * inside transaction(), which holds lock_ against other threads and a registration lease against
 * other lease holders; readRecordFile(), requireNoSocket() and unlinkStored() take neither
 * themselves and rely on it. Reading accepts only bytes that encode() would write for the same
 * record. Creation writes a temporary file and renames it, so a half-written record never stands
 * under the final name.
 */
#include "KeloMacCore/Broadcast/AppleBroadcastContainer.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "KeloMacCore/Broadcast/AppleBroadcastIPCError.hpp"
#include "KeloMacCore/Broadcast/AppleBroadcastMessageAuthorization.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "KeloMacCore/Platform/PSCUnicode.hpp"
#include "KeloMacCore/Platform/SecureRandom.hpp"

namespace velmora {

namespace {

using Error = AppleBroadcastContainerError;
using Kind = Error::Kind;

// The largest signed 64-bit value, so an accepted time fits a signed integer as well.
constexpr std::uint64_t largestTime = (std::uint64_t{1} << 63) - 1;

using BroadcastFileRules::privateFile;
using BroadcastFileRules::sameFile;

std::unexpected<Error> failure(Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> systemFailure(int error) { return std::unexpected(Error::system(error)); }

// Shared by make() and encode(), and through encode() also applied to every record read from disk.
// It does not look at the clock, so an expired record can still be valid here.
AppleBroadcastContainerResult<void> checkFields(const AppleBroadcastArmingRecord& record) {
  if (!isValidAccessCode(record.code)) return failure(Kind::invalidAccessCode);
  if (record.host != KeloGatewayEndpoint::host()) return failure(Kind::invalidRecord);
  if (record.port != KeloGatewayEndpoint::port && record.port != KeloGatewayEndpoint::protectedPort &&
      record.port != KeloGatewayEndpoint::legacyPort)
    return failure(Kind::invalidRecord);
  // The order matters: `issued >= deadline` is tested before the subtraction, which is unsigned.
  // With issued 500 and deadline 400 the test stops there, instead of 400 - 500 wrapping to a huge
  // lifetime.
  if (record.issued > largestTime || record.deadline > largestTime || record.issued >= record.deadline ||
      record.deadline - record.issued > AppleBroadcastArmingRecord::maximumLifetime)
    return failure(Kind::invalidRecord);
  return {};
}

// Loops because read() may return fewer bytes than asked. End of file before `count` bytes is a
// failure, which is how a file that shrank after its size was taken shows up.
bool readExactly(int fd, char* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = ::read(fd, buffer + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Returns 0 or an errno value. After a short write it goes on from where it stopped: if 100 of 300
// bytes were written, the next call offers the 200 bytes from offset 100.
int writeExactly(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // A write of nothing sets no errno and would repeat forever, so it is reported as an I/O
    // error.
    if (put == 0) return EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

// Checks only shape and types; the caller compares the schema and re-encodes the record, which
// applies checkFields().
std::optional<AppleBroadcastArmingRecord> decodeRecord(std::string_view bytes) {
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Exactly eight members, and all eight are looked up below, so an unknown extra key is refused
  // as surely as a missing one.
  if (!object.is_object() || object.size() != 8) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto number = [&](const char* key) -> std::optional<std::uint64_t> {
    auto found = object.find(key);
    // The parser stores non-negative integers as unsigned, so negative numbers, fractions and
    // quoted numbers are refused here.
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
  };
  auto schema = text("schema"), code = text("code"), host = text("host"), owner = text("owner"), run = text("run");
  auto port = number("port"), issued = number("issued"), deadline = number("deadline");
  // The port is bounded before the cast to 16 bits; otherwise 65537 would turn into port 1.
  if (!schema || !code || !host || !owner || !run || !port || !issued || !deadline || *port > 0xffff)
    return std::nullopt;
  auto ownerID = UUID::parse(*owner);
  auto runID = UUID::parse(*run);
  if (!ownerID || !runID) return std::nullopt;
  return AppleBroadcastArmingRecord{*schema, *ownerID, *runID, *code, *host, static_cast<std::uint16_t>(*port),
                                    *issued, *deadline};
}

}  // namespace

namespace AppleSharedExistingIdentityScope {

// Accepts at least two non-empty parts joined by dots, under 256 bytes in total. "a.b" passes;
// "a", "a..b" and ".a" do not. For "a." the second round starts at the end of the text, finds an
// empty part and refuses it.
bool validGroup(std::string_view group) {
  if (group.size() >= 256) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = group.find('.', start);
    const std::string_view part =
        group.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!allowed) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts >= 2;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 1024 || !PSCUnicode::isValidUTF8(name)) return false;
  // Read as unsigned so that the bytes of multi-byte UTF-8 characters, 0x80 and above, are not
  // negative and mistaken for control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return name.front() != ' ' && name.back() != ' ';
}

}  // namespace AppleSharedExistingIdentityScope

std::string AppleBroadcastContainerError::description() const {
  switch (kind) {
    case Kind::system:
      return broadcastSystemErrorText(error);
    case Kind::unconfigured:
      return "unconfigured";
    case Kind::unsafeContainer:
      return "unsafeContainer";
    case Kind::busy:
      return "busy";
    case Kind::invalidRecord:
      return "invalidRecord";
    case Kind::expired:
      return "expired";
    case Kind::changed:
      return "changed";
    case Kind::invalidAccessCode:
      return "invalidAccessCode";
    case Kind::lease:
      // The text of the inner lease error goes between the brackets; without one they stay empty.
      return "lease(" + (leaseError ? leaseError->description() : std::string()) + ")";
    case Kind::identityScope:
      return "identityScope";
  }
  return "unknown";
}

// Fills in the schema itself, so a caller can only get the field errors of checkFields().
AppleBroadcastContainerResult<AppleBroadcastArmingRecord> AppleBroadcastArmingRecord::make(
    const UUID& owner, const UUID& run, std::string code, std::string host, std::uint16_t port, std::uint64_t issued,
    std::uint64_t deadline) {
  AppleBroadcastArmingRecord record{std::string(armingSchema), owner, run,    std::move(code),
                                    std::move(host),           port,  issued, deadline};
  if (auto valid = checkFields(record); !valid) return std::unexpected(valid.error());
  return record;
}

// A record together with the status of the file it was read from, so that unlinkStored() can tell
// whether the name still leads to that same file.
struct AppleBroadcastContainer::StoredRecord {
  AppleBroadcastArmingRecord record;
  struct stat status;
};

// Produces the one accepted byte form of a record. readRecordFile() compares against it, so a
// change to keys, order or spacing makes records already on disk unreadable.
AppleBroadcastContainerResult<std::string> AppleBroadcastContainer::encode(const AppleBroadcastArmingRecord& record) {
  if (record.schema != AppleBroadcastArmingRecord::armingSchema) return failure(Kind::invalidRecord);
  if (auto valid = checkFields(record); !valid) return std::unexpected(valid.error());
  // nlohmann keeps object keys sorted and writes "/" as it is.
  nlohmann::json object = {{"code", record.code},        {"deadline", record.deadline},    {"host", record.host},
                           {"issued", record.issued},    {"owner", record.owner.string()}, {"port", record.port},
                           {"run", record.run.string()}, {"schema", record.schema}};
  std::string bytes;
  try {
    // dump() throws when a string is not valid UTF-8; that becomes invalidRecord instead of
    // leaving as an exception.
    bytes = object.dump();
  } catch (const nlohmann::json::exception&) {
    return failure(Kind::invalidRecord);
  }
  if (bytes.size() > maximumRecordBytes) return failure(Kind::invalidRecord);
  return bytes;
}

AppleBroadcastContainerResult<std::unique_ptr<AppleBroadcastContainer>> AppleBroadcastContainer::openSystem() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value is refused, which also makes `base` non-empty for the back()
  // call below.
  if (!runtime || runtime[0] != '/') return failure(Kind::unconfigured);
  const std::string base = runtime;
  const int runtimeFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (runtimeFd < 0) return failure(Kind::unconfigured);
  // The result is not needed: the directory usually exists already, and the open that follows
  // decides. O_NOFOLLOW makes that open fail if the name is a symbolic link.
  const int created = ::mkdirat(runtimeFd, "velmora", 0700);
  const int velmora = ::openat(runtimeFd, "velmora", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(runtimeFd);
  (void)created;
  if (velmora < 0) return failure(Kind::unsafeContainer);
  ::mkdirat(velmora, "broadcast", 0700);
  ::close(velmora);
  // Adds a slash only when needed: "/run/user/1000" and "/run/user/1000/" both give
  // "/run/user/1000/velmora/broadcast".
  return open(base + (base.back() == '/' ? "" : "/") + "velmora/broadcast");
}

AppleBroadcastContainerResult<std::unique_ptr<AppleBroadcastContainer>> AppleBroadcastContainer::open(
    const std::string& directory) {
  BroadcastPinnedDirectory pinned;
  if (directory.empty() || directory.front() != '/' || !pinned.open(directory)) return failure(Kind::unsafeContainer);
  return std::unique_ptr<AppleBroadcastContainer>(new AppleBroadcastContainer(std::move(pinned)));
}

AppleBroadcastContainer::~AppleBroadcastContainer() { close(); }

void AppleBroadcastContainer::close() {
  // Waits for a running transaction, so the directory descriptor is not closed while a body uses
  // it.
  std::lock_guard guard(lock_);
  pinned_.close();
}

bool AppleBroadcastContainer::isCurrent() {
  std::lock_guard guard(lock_);
  return pinned_.check();
}

// Runs the body with lock_ and the lease held, and returns its result. The body must return an
// AppleBroadcastContainerResult, because failures before it runs are returned as the same type.
template <class Body>
auto AppleBroadcastContainer::transaction(Body&& body) -> decltype(body()) {
  std::lock_guard guard(lock_);
  if (!pinned_.check()) return failure(Kind::changed);
  // There are three outcomes: an error, which is kept in leaseError; an empty lease, meaning
  // someone else holds it, reported as busy; or a held lease.
  auto lease = AppleProcessRegistrationLease::tryAcquire(fd());
  if (!lease) {
    Error error = Error::of(Kind::lease);
    error.leaseError = lease.error();
    return std::unexpected(error);
  }
  if (!*lease) return failure(Kind::busy);
  if (!(*lease)->isCurrent()) return failure(Kind::changed);
  // Kept in a variable so that the lease is released after the body is done and before lock_ is.
  auto result = body();
  (*lease)->release();
  return result;
}

AppleBroadcastContainerResult<std::optional<AppleBroadcastContainer::StoredRecord>>
AppleBroadcastContainer::readRecordFile() {
  const std::string name(recordName);
  // O_NONBLOCK keeps the open from hanging if the name is a FIFO, and O_NOFOLLOW refuses a
  // symbolic link.
  const int file = ::openat(fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) {
    // No file is a normal answer, an empty optional; any other failure to open is an error.
    if (errno == ENOENT) return std::nullopt;
    return failure(Kind::unsafeContainer);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{file};
  struct stat status {};
  // The size is bounded before the buffer is allocated from it, and an empty file is refused.
  if (::fstat(file, &status) != 0 || !privateFile(status) || status.st_size < 1 ||
      status.st_size > static_cast<off_t>(maximumRecordBytes))
    return failure(Kind::invalidRecord);
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  if (!readExactly(file, bytes.data(), bytes.size())) return failure(Kind::changed);
  struct stat after {};
  struct stat named {};
  // Looks again after reading: the open file must have kept its identity and size, and the name
  // must still lead to it. A file swapped in by a rename during the read therefore gives
  // `changed`, not stale contents.
  if (::fstat(file, &after) != 0 || !sameFile(after, status) || after.st_size != status.st_size ||
      ::fstatat(fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, status))
    return failure(Kind::changed);
  auto record = decodeRecord(bytes);
  if (!record || record->schema != AppleBroadcastArmingRecord::armingSchema) return failure(Kind::invalidRecord);
  auto canonical = encode(*record);
  // Refuses JSON that decodes but is written differently, such as with extra spaces, another key
  // order or a repeated key, and also fields that checkFields() rejects.
  if (!canonical || *canonical != bytes) return failure(Kind::invalidRecord);
  return StoredRecord{*record, status};
}

AppleBroadcastContainerResult<void> AppleBroadcastContainer::requireNoSocket() {
  struct stat status {};
  // Only a lookup that fails with ENOENT counts as free. An existing entry of any type, even a
  // dangling link, and any other lookup error all give busy.
  if (::fstatat(fd(), std::string(endpoint).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    return failure(Kind::busy);
  return {};
}

// Call inside a transaction with the value readRecordFile() returned there. The name is compared
// with that file first, so a file put in its place since is not deleted.
AppleBroadcastContainerResult<void> AppleBroadcastContainer::unlinkStored(const StoredRecord& stored) {
  const std::string name(recordName);
  struct stat named {};
  if (::fstatat(fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, stored.status) ||
      !privateFile(named))
    return failure(Kind::changed);
  // Syncing the directory makes the removal itself last through a crash.
  if (::unlinkat(fd(), name.c_str(), 0) != 0 || ::fsync(fd()) != 0) return systemFailure(errno);
  return {};
}

AppleBroadcastContainerResult<std::optional<AppleBroadcastArmingRecord>> AppleBroadcastContainer::readRecord() {
  return transaction([&]() -> AppleBroadcastContainerResult<std::optional<AppleBroadcastArmingRecord>> {
    auto stored = readRecordFile();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::nullopt;
    return (*stored)->record;
  });
}

// Freshness, encoding and the random name are settled before the transaction, so bad input never
// takes the lease.
AppleBroadcastContainerResult<void> AppleBroadcastContainer::createRecord(const AppleBroadcastArmingRecord& record) {
  if (!record.isFresh(broadcastUptimeNanoseconds())) return failure(Kind::expired);
  auto bytes = encode(record);
  if (!bytes) return std::unexpected(bytes.error());
  std::uint8_t unique[8];
  if (!SecureRandom::fill(unique)) return systemFailure(EIO);
  // Eight random bytes become 16 hex digits, and O_EXCL below refuses a name that already exists,
  // so the file written is one created here.
  const std::string temporary = "." + std::string(recordName) + "." + hexEncode(unique) + ".tmp";
  return transaction([&]() -> AppleBroadcastContainerResult<void> {
    auto stored = readRecordFile();
    if (!stored) return std::unexpected(stored.error());
    // An expired record blocks creation too, since reading does not check freshness;
    // removeExpiredRecord() has to clear it first.
    if (*stored) return failure(Kind::busy);
    if (auto free = requireNoSocket(); !free) return free;
    const int file = ::openat(fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return failure(Kind::busy);
    // Whatever happens below, the temporary name is gone afterwards and a record stands under
    // the final name only when it was written and flushed whole.
    auto discard = [&](AppleBroadcastContainerResult<void> outcome) {
      ::close(file);
      ::unlinkat(fd(), temporary.c_str(), 0);
      return outcome;
    };
    struct stat status {};
    if (::fstat(file, &status) != 0 || !privateFile(status) || status.st_size != 0)
      return discard(failure(Kind::unsafeContainer));
    if (const int error = writeExactly(file, *bytes); error != 0) return discard(systemFailure(error));
    // Flushed before the rename, so that the final name cannot appear after a crash with contents
    // that never reached the disk.
    if (::fsync(file) != 0) return discard(systemFailure(errno));
    // RENAME_NOREPLACE refuses to overwrite a record that appeared meanwhile, in one atomic step.
    // errno is read while the argument is built, before the close and unlink in discard() can
    // change it.
    if (::renameat2(fd(), temporary.c_str(), fd(), std::string(recordName).c_str(), RENAME_NOREPLACE) != 0)
      return discard(errno == EEXIST ? failure(Kind::busy) : systemFailure(errno));
    ::close(file);
    if (::fsync(fd()) != 0) return systemFailure(errno);
    return {};
  });
}

// Removes the record only when the stored one equals the given one in full; a missing or different
// record gives `changed`. It does not matter whether the record has expired.
AppleBroadcastContainerResult<void> AppleBroadcastContainer::removeRecord(const AppleBroadcastArmingRecord& record) {
  return transaction([&]() -> AppleBroadcastContainerResult<void> {
    auto stored = readRecordFile();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || !((*stored)->record == record)) return failure(Kind::changed);
    if (auto free = requireNoSocket(); !free) return free;
    return unlinkStored(**stored);
  });
}

// False means there was nothing to remove, and true that an expired record was unlinked. A record
// that is still fresh gives busy and stays.
AppleBroadcastContainerResult<bool> AppleBroadcastContainer::removeExpiredRecord() {
  return transaction([&]() -> AppleBroadcastContainerResult<bool> {
    auto stored = readRecordFile();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return false;
    if ((*stored)->record.isFresh(broadcastUptimeNanoseconds())) return failure(Kind::busy);
    if (auto free = requireNoSocket(); !free) return std::unexpected(free.error());
    if (auto removed = unlinkStored(**stored); !removed) return std::unexpected(removed.error());
    return true;
  });
}

// Needs only the pinned directory to be current: no lease is taken, and lock_ is released before
// the reader is built. The caller owns the reader.
AppleBroadcastContainerResult<std::unique_ptr<AppleExistingIdentityReader>>
AppleBroadcastContainer::existingIdentityReader() {
  {
    std::lock_guard guard(lock_);
    if (!pinned_.check()) return failure(Kind::changed);
  }
  auto scopeFailure = [](AppleSharedIdentityScopeError scope) {
    Error error = Error::of(Kind::identityScope);
    error.scopeError = scope;
    return std::unexpected(error);
  };
  // The group is checked for form along with the names, although only the names are passed to the
  // reader.
  if (!AppleSharedExistingIdentityScope::validGroup(group) ||
      !AppleSharedExistingIdentityScope::validName(identityService) ||
      !AppleSharedExistingIdentityScope::validName(identityAccount))
    return scopeFailure(AppleSharedIdentityScopeError::invalidScope);
  // Only the bridge's own group is permitted. The user's Secret Service is shared by every process
  // of this user, so the item is read by service and account alone.
  return std::unique_ptr<AppleExistingIdentityReader>(
      new UserKeychainDeviceIdentityStore(std::string(identityService), std::string(identityAccount)));
}

}  // namespace velmora
