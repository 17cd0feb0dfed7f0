#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Broadcast/AppleProcessRegistrationLease.hpp"
#include "KeloMacCore/Broadcast/BroadcastPinnedDirectory.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

enum class AppleSharedIdentityScopeError : std::uint8_t { invalidScope, scopeNotPermitted, unsupportedDomain };

// Where a shared device identity may be looked up: the group and item names the keychain accepts.
namespace AppleSharedExistingIdentityScope {
// Under 256 bytes, two or more dot-separated non-empty parts of ASCII letters, digits, "_", "-".
bool validGroup(std::string_view group);
// 1 ... 1024 bytes of UTF-8, no leading or trailing white space, no control characters.
bool validName(std::string_view name);
}  // namespace AppleSharedExistingIdentityScope

struct AppleBroadcastContainerError {
  enum class Kind : std::uint8_t {
    system,             // writing, syncing or removing the record failed; `error` is the errno
    unconfigured,       // no container for this process (no $XDG_RUNTIME_DIR)
    unsafeContainer,    // the record cannot be opened (other than absent), or a new file is not private
    busy,               // the other process holds the lease, a record exists, or the socket exists
    invalidRecord,      // a record breaks a rule, or the file is not a private canonical record
    expired,            // a record to be created is not fresh now
    changed,            // the directory or the record is not the one it was
    invalidAccessCode,  // the registration's access-code error: not 9 digits with the first not 0
    lease,              // the registration lease failed: `leaseError`
    identityScope,      // the shared identity's place is refused: `scopeError`
  };
  Kind kind;
  std::int32_t error = 0;
  std::optional<AppleProcessRegistrationLeaseError> leaseError;
  std::optional<AppleSharedIdentityScopeError> scopeError;

  static AppleBroadcastContainerError of(Kind kind) { return {kind, 0, std::nullopt, std::nullopt}; }
  static AppleBroadcastContainerError system(std::int32_t error) {
    return {Kind::system, error, std::nullopt, std::nullopt};
  }

  std::string description() const;

  friend bool operator==(const AppleBroadcastContainerError&, const AppleBroadcastContainerError&) = default;
};

template <class T>
using AppleBroadcastContainerResult = std::expected<T, AppleBroadcastContainerError>;

// The short-lived permission (at most 30 s) for one broadcast run. Times are uptime nanoseconds
// (broadcastUptimeNanoseconds()), read alike by every process of the machine.
struct AppleBroadcastArmingRecord {
  static constexpr std::string_view armingSchema = "velmora.ios.broadcast.arming.v1";
  static constexpr std::uint64_t maximumLifetime = 30'000'000'000;

  std::string schema{armingSchema};
  UUID owner;
  UUID run;
  std::string code;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t issued = 0;
  std::uint64_t deadline = 0;

  // invalidAccessCode for a bad code; invalidRecord when the host is not the default gateway's,
  // the port not 17984, 17985 or 17885, or not issued < deadline <= issued + 30 s (both < 2^63).
  static AppleBroadcastContainerResult<AppleBroadcastArmingRecord> make(const UUID& owner, const UUID& run,
                                                                        std::string code, std::string host,
                                                                        std::uint16_t port, std::uint64_t issued,
                                                                        std::uint64_t deadline);
  bool isFresh(std::uint64_t now) const { return issued <= now && now < deadline; }

  friend bool operator==(const AppleBroadcastArmingRecord&, const AppleBroadcastArmingRecord&) = default;
};

// The private directory the application and its broadcast process share, and the arming record
// kept in it. Every file is reached relative to the held directory descriptor and never through a
// symbolic link; every change runs under the registration lease and never waits for the other
// process. On Linux the directory is $XDG_RUNTIME_DIR/velmora/broadcast.
//
// Beyond the record's life as absent -> present -> absent: a record is written to a private
// temporary file and moved into place without replacing anything, so a failed write never leaves
// a partial "arming.json"; and a record past its window can be cleared by removeExpiredRecord(),
// since after a crash nobody holds the record that removeRecord() needs.
class AppleBroadcastContainer {
 public:
  static constexpr std::string_view group = "group.ai.zentiq.velmora.ios.broadcast";
  static constexpr std::string_view identityService = "ai.zentiq.velmora.ios.broadcast.identity";
  static constexpr std::string_view identityAccount = "device-v1";
  static constexpr std::string_view endpoint = "c.sock";
  static constexpr std::string_view recordName = "arming.json";
  static constexpr std::size_t maximumRecordBytes = 4096;

  // $XDG_RUNTIME_DIR/velmora/broadcast, created 0700 when missing; unconfigured without an
  // absolute $XDG_RUNTIME_DIR (nothing falls back to /tmp).
  static AppleBroadcastContainerResult<std::unique_ptr<AppleBroadcastContainer>> openSystem();
  // An existing directory: absolute, mode 0700, this user's, not a symbolic link; else
  // unsafeContainer.
  static AppleBroadcastContainerResult<std::unique_ptr<AppleBroadcastContainer>> open(const std::string& directory);
  ~AppleBroadcastContainer();
  AppleBroadcastContainer(const AppleBroadcastContainer&) = delete;
  AppleBroadcastContainer& operator=(const AppleBroadcastContainer&) = delete;

  const std::string& directory() const { return pinned_.path(); }
  // The directory is still the one opened; a failed check makes the container lost for good.
  bool isCurrent();
  // Reads the broadcast device identity the two processes share; never creates one.
  AppleBroadcastContainerResult<std::unique_ptr<AppleExistingIdentityReader>> existingIdentityReader();

  // The stored record (fresh or not), or none.
  AppleBroadcastContainerResult<std::optional<AppleBroadcastArmingRecord>> readRecord();
  // Stores a new record: expired unless fresh now; busy while a record or the socket exists.
  AppleBroadcastContainerResult<void> createRecord(const AppleBroadcastArmingRecord& record);
  // Removes the stored record if it equals `record` (changed otherwise); busy while the socket exists.
  AppleBroadcastContainerResult<void> removeRecord(const AppleBroadcastArmingRecord& record);
  // Removes the stored record when it is not fresh now: true when one was removed, false when there
  // is none; busy when it is still fresh or the socket exists.
  AppleBroadcastContainerResult<bool> removeExpiredRecord();
  void close();

  // The canonical bytes: compact JSON, keys sorted, upper-case UUIDs, "/" unescaped.
  static AppleBroadcastContainerResult<std::string> encode(const AppleBroadcastArmingRecord& record);

 private:
  struct StoredRecord;

  explicit AppleBroadcastContainer(BroadcastPinnedDirectory pinned) : pinned_(std::move(pinned)) {}
  int fd() const { return pinned_.descriptor(); }
  template <class Body>
  auto transaction(Body&& body) -> decltype(body());
  AppleBroadcastContainerResult<std::optional<StoredRecord>> readRecordFile();
  AppleBroadcastContainerResult<void> requireNoSocket();
  AppleBroadcastContainerResult<void> unlinkStored(const StoredRecord& stored);

  std::mutex lock_;
  BroadcastPinnedDirectory pinned_;
};

}  // namespace velmora
