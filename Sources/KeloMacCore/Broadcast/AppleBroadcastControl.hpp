#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string_view>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

class AppleBroadcastMessageAuthorization;
class JSONValue;

enum class AppleBroadcastControlError {
  invalidMessage,  // not the one canonical control message with valid fields
  wrongScope,      // another owner or run, or not the current presentation or request
  expired,         // now lies outside the request's window
  notForeground,
  alreadyUsed,  // the request was decided before
  exhausted,    // 64 requests decided
  retired,      // stopped
};

std::string_view toString(AppleBroadcastControlError error) noexcept;

template <class T>
using AppleBroadcastControlResult = std::expected<T, AppleBroadcastControlError>;

// A viewer asks to see the broadcast; the phone's user decides once.
struct AppleBroadcastApprovalRequest {
  static constexpr std::uint64_t maximumWindow = 30'000'000'000;  // nanoseconds

  UUID owner;
  UUID run;
  UUID requestID;
  std::uint32_t host = 0;    // the phone's access code
  std::uint32_t viewer = 0;  // the viewer's access code
  std::uint32_t sessionID = 0;
  std::uint64_t hostEpoch = 0;
  std::uint64_t viewerEpoch = 0;
  std::uint64_t issued = 0;    // uptime nanoseconds
  std::uint64_t deadline = 0;  // exclusive

  bool isFresh(std::uint64_t now) const { return issued <= now && now < deadline; }
  bool operator==(const AppleBroadcastApprovalRequest&) const = default;
};

// The send permission of a decision made by this process's gate.
struct BroadcastDecisionPublication {
  std::shared_ptr<AppleBroadcastMessageAuthorization> authorization;
};

struct AppleBroadcastApprovalDecision {
  AppleBroadcastApprovalRequest request;
  bool allow = false;
  UUID foregroundEpoch;
  UUID presentationID;
  UUID decisionID;
  // Only on a decision made by the gate here; never on one read from a message.
  std::shared_ptr<BroadcastDecisionPublication> publication;

  bool canPublish() const;
  // What the channel's authorized send takes, while it is still valid; null otherwise.
  std::shared_ptr<AppleBroadcastMessageAuthorization> messageAuthorization() const;
  void retirePublication() const;

  // The publication is not part of what was decided.
  bool operator==(const AppleBroadcastApprovalDecision& other) const {
    return request == other.request && allow == other.allow && foregroundEpoch == other.foregroundEpoch &&
           presentationID == other.presentationID && decisionID == other.decisionID;
  }
};

// The two control messages between the phone application and its broadcast process: one compact
// JSON object, keys sorted, "/" unescaped, integers plain, UUIDs in lower case, at most 4096 bytes.
// Readers accept only that one byte form.
struct AppleBroadcastControl {
  AppleBroadcastControl() = delete;

  static constexpr std::size_t maximumBytes = 4096;
  static constexpr std::string_view schema = "velmora.broadcast.control.v1";
  static constexpr std::string_view requestKind = "approval.request";
  static constexpr std::string_view decisionKind = "approval.decision";
  static constexpr std::uint64_t maximumEpoch = 9007199254740991;  // 2^53 - 1
  static const std::set<std::string_view>& requestKeys();
  static const std::set<std::string_view>& decisionKeys();

  // The field rules are the receiver's to check.
  static AppleBroadcastControlResult<Bytes> encode(const AppleBroadcastApprovalRequest& request);
  static AppleBroadcastControlResult<Bytes> encode(const AppleBroadcastApprovalDecision& decision);

  // invalidMessage, then wrongScope for another owner or run, then expired outside the window.
  static AppleBroadcastControlResult<AppleBroadcastApprovalRequest> request(ByteView bytes, const UUID& owner,
                                                                            const UUID& run, std::uint64_t now);
  // The same; the decision has no publication.
  static AppleBroadcastControlResult<AppleBroadcastApprovalDecision> decision(ByteView bytes, const UUID& owner,
                                                                              const UUID& run, std::uint64_t now);
};

}  // namespace velmora
