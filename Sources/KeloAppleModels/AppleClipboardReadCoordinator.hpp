#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "KeloAppleModels/AppleClipboardAdapter.hpp"

namespace velmora {

// Whether one clipboard read is still wanted. Written on the main thread, read by the conversion;
// once invalid it stays so.
class ClipboardReadLease {
 public:
  bool isValid() const;
  void invalidate();

 private:
  mutable std::mutex mutex_;
  bool valid_ = true;
};

// One clipboard read at a time: the capture on the main thread, the conversion and the channel's
// checks on the queue "velmora.apple.clipboard.convert", the result back on the main thread only
// while the read is still wanted. Main thread only.
class AppleClipboardReadCoordinator {
 public:
  using Result = std::expected<PSCClipboardContent, PSCDataError>;
  using Capture = std::function<std::expected<AppleClipboardAdapter::Snapshot, PSCDataError>()>;
  using Decode = std::function<Result(AppleClipboardAdapter::Snapshot, const ClipboardReadLease&)>;

  // `onBusyChange` true when a read starts and false once it has ended, invalidated or not.
  // `decode` none: standardDecode.
  explicit AppleClipboardReadCoordinator(std::function<void(bool)> onBusyChange, Decode decode = {});
  ~AppleClipboardReadCoordinator();  // marks the active lease invalid
  AppleClipboardReadCoordinator(const AppleClipboardReadCoordinator&) = delete;
  AppleClipboardReadCoordinator& operator=(const AppleClipboardReadCoordinator&) = delete;

  // False, doing nothing, while a read is in progress. `capture` none: AppleClipboardAdapter::capture().
  // The completion comes at most once, on the main thread, and never once the read was invalidated,
  // a newer read started or `ownerIsCurrent` says no; a failure before the conversion comes before
  // this returns.
  bool read(std::function<bool()> ownerIsCurrent, Capture capture, std::function<void(Result)> completion);
  // Abandons the read in progress: its completion never comes, its busy change to false still does.
  void invalidate();

  // The snapshot as content (AppleClipboardAdapter::content), a TIFF conversion stopped as soon as
  // the lease is invalid; stale when the lease is invalid before or after.
  static Result standardDecode(AppleClipboardAdapter::Snapshot snapshot, const ClipboardReadLease& lease);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
