#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "KeloMacCore/Files/PSCHostFileActivity.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"

namespace velmora {

class PSCSharedFileRoot;

// The host side of the file conversation of one approved connection: answers the viewer's
// requests strictly inside the shared folder, runs uploads into it and downloads out of it, one
// reply at a time through the sender, and stops for good on revoke or failure. Every request is
// answered once; a malformed header, an overflowing output or a write that never completes ends
// the service. `receive` and `revoke` may be called from any thread; everything else runs on the
// service's queue "velmora.apple.host.files".
class PSCFileHostService {
 public:
  using Sender = std::function<void(Bytes message, std::function<void(bool written)> completion)>;
  using ClockNanos = std::function<std::uint64_t()>;
  using Report = std::function<void(const PSCHostFileActivity&)>;

  enum class Admission {
    taken,    // `onConsumed` follows exactly once, on the service's queue
    busy,     // no room now: offer it again after the next `onConsumed`
    refused,  // never taken (size, or the service or the folder gone)
  };

  static constexpr std::string_view queueLabel = "velmora.apple.host.files";
  static constexpr std::size_t minMessage = 8;
  static constexpr std::size_t maxMessage = 8 + 8 + 32768;
  static constexpr std::size_t maxAdmitted = 64;
  static constexpr std::size_t maxAdmittedBytes = 2 * 1024 * 1024;
  static constexpr std::size_t maxJobs = 32;
  static constexpr std::uint64_t window = 1048575;

  // The limits tests shorten.
  struct Timing {
    std::chrono::nanoseconds tick = std::chrono::milliseconds(250);
    // A job without progress, or a write without completion, for longer than this ends.
    std::chrono::nanoseconds stall = std::chrono::nanoseconds(29'999'999'999);
    std::chrono::nanoseconds activityInterval = std::chrono::milliseconds(250);
  };

  // `onFailure` runs at most once, on the service's queue, when the service fails for good;
  // `report` gets the activity of each job on the service's queue (empty: nothing is published).
  static std::shared_ptr<PSCFileHostService> make(std::shared_ptr<PSCSharedFileRoot> root, Sender sender,
                                                  std::function<void()> onFailure, ClockNanos clock,
                                                  Report report = {});
  static std::shared_ptr<PSCFileHostService> make(std::shared_ptr<PSCSharedFileRoot> root, Sender sender,
                                                  std::function<void()> onFailure, ClockNanos clock,
                                                  Report report, Timing timing);
  // Closes the gate, removes partial uploads and closes sources; posts nothing.
  ~PSCFileHostService();
  PSCFileHostService(const PSCFileHostService&) = delete;
  PSCFileHostService& operator=(const PSCFileHostService&) = delete;

  Admission receive(Bytes message, std::function<void()> onConsumed);
  void revoke();

  // Monotonic nanoseconds since boot.
  static std::uint64_t uptimeNanos();

  struct Impl;

 private:
  explicit PSCFileHostService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
