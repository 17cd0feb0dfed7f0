#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "KeloMacCore/Broadcast/AppleBroadcastControl.hpp"

namespace velmora {

// The broadcast process's side of an approval: it asks for one request at a time and takes a
// decision only when the decision's whole request equals the one asked, that request was not
// decided before, it is still inside its window and `current` still holds for it. Each request
// is decided once; at most 64 per run. Any thread; `now` and `current` run without the lock.
class AppleBroadcastApprovalInbox {
 public:
  using Current = std::function<bool(const AppleBroadcastApprovalRequest&)>;

  static constexpr std::size_t maximumRequests = 64;

  // `retired` when the secure random source fails or a callback is missing.
  static AppleBroadcastControlResult<std::unique_ptr<AppleBroadcastApprovalInbox>> make(
      UUID owner, UUID run, std::uint32_t host, std::function<std::uint64_t()> now, Current current);

  // The request message to send; the request replaces any still awaiting an answer. wrongScope
  // for another owner, run or host code, expired outside its window, alreadyUsed for a request
  // decided before, exhausted after 64, retired after stop().
  AppleBroadcastControlResult<Bytes> submit(const AppleBroadcastApprovalRequest& request);
  // A decision message from the application. Errors of the message itself first, then
  // alreadyUsed for a decided request, wrongScope when it answers anything but the request
  // awaiting an answer (also when that changed while `current` was asked, or `current` says no).
  AppleBroadcastControlResult<AppleBroadcastApprovalDecision> receive(ByteView bytes);
  // Nothing awaits an answer any more.
  void cancel();
  void stop();

  std::optional<AppleBroadcastApprovalRequest> pending() const;
  // Changes whenever the request awaiting an answer does.
  UUID revision() const;

  AppleBroadcastApprovalInbox(const AppleBroadcastApprovalInbox&) = delete;
  AppleBroadcastApprovalInbox& operator=(const AppleBroadcastApprovalInbox&) = delete;

 private:
  AppleBroadcastApprovalInbox(UUID owner, UUID run, std::uint32_t host, std::function<std::uint64_t()> now,
                              Current current, UUID revision);
  // A fresh revision, or the inbox stops (false).
  bool renewLocked();

  const UUID owner_;
  const UUID run_;
  const std::uint32_t host_;
  const std::function<std::uint64_t()> now_;
  const Current current_;

  mutable std::mutex lock_;
  bool active_ = true;
  UUID revision_;
  std::optional<AppleBroadcastApprovalRequest> pending_;
  std::set<UUID> seen_;
};

}  // namespace velmora
