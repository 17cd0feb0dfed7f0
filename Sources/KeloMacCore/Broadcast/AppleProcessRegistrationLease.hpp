#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace velmora {

struct AppleProcessRegistrationLeaseError {
  enum class Kind : std::uint8_t {
    system,           // a system call failed; `error` is its errno
    unsafeDirectory,  // the shared directory is not a directory of mode 0700 owned by this user
    unsafeMarker,     // the marker is not a private empty regular file, or changed while locked
  };
  Kind kind;
  std::int32_t error = 0;

  static AppleProcessRegistrationLeaseError system(std::int32_t error) { return {Kind::system, error}; }
  static AppleProcessRegistrationLeaseError unsafeDirectory() { return {Kind::unsafeDirectory}; }
  static AppleProcessRegistrationLeaseError unsafeMarker() { return {Kind::unsafeMarker}; }

  std::string description() const;

  friend bool operator==(const AppleProcessRegistrationLeaseError&,
                         const AppleProcessRegistrationLeaseError&) = default;
};

// Mutual exclusion between the processes sharing the broadcast directory: an exclusive,
// non-blocking flock on a marker file in it. Acquisition never waits; whoever finds the lock taken
// gets no lease at once. The lease remembers the marker it locked so that isCurrent() notices a
// swapped directory or marker.
class AppleProcessRegistrationLease {
 public:
  static constexpr std::string_view markerName = "velmora-registration.lock";

  // `directoryDescriptor` stays the caller's. A null lease when another holder has the lock (also
  // another lease of this process).
  static std::expected<std::unique_ptr<AppleProcessRegistrationLease>, AppleProcessRegistrationLeaseError> tryAcquire(
      int directoryDescriptor);

  ~AppleProcessRegistrationLease() { release(); }
  AppleProcessRegistrationLease(const AppleProcessRegistrationLease&) = delete;
  AppleProcessRegistrationLease& operator=(const AppleProcessRegistrationLease&) = delete;

  // Still holds the lock on the same private marker in the same private directory; false for good
  // once a check failed or the lease was released.
  bool isCurrent();
  // Gives the lock back; any number of times.
  void release();

 private:
  AppleProcessRegistrationLease(int directory, int marker, dev_t device, ino_t inode)
      : directory_(directory), marker_(marker), device_(device), inode_(inode) {}

  std::mutex lock_;
  int directory_;
  int marker_;
  dev_t device_;
  ino_t inode_;
  bool lost_ = false;
};

}  // namespace velmora
