#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "KeloMacCore/Admission/AppleApprovalResumeError.hpp"
#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

class KeloIncomingAuthorization;

// A viewer's request to continue an approved session without a prompt.
struct AppleHostResumeRequest {
  KeloIncomingPrompt prompt;
  std::optional<JSONValue> proof;
};

// The engine's host-side approval continuation as the incoming hosts drive it. The engine owns one
// and shares it with its hosts; all calls come from the engine's queue.
class AppleIncomingContinuation {
 public:
  virtual ~AppleIncomingContinuation() = default;

  // The access code and gateway epoch the continuation belongs to.
  virtual std::optional<std::uint32_t> local() const = 0;
  virtual std::uint64_t epoch() const = 0;
  virtual void setScope(std::optional<std::uint32_t> local, std::uint64_t epoch) = 0;

  virtual void clear() = 0;
  virtual void manualApproval(const KeloIncomingPrompt& prompt, bool inputRequested) = 0;
  virtual bool consume(const AppleHostResumeRequest& request) = 0;
  virtual bool inputRequested(const KeloIncomingPrompt& prompt) const = 0;
  // Hands the approval lease to the authorization when it is for the held prompt.
  virtual std::expected<void, AppleApprovalResumeError> bind(KeloIncomingAuthorization& authorization) = 0;
  virtual bool peerEnd(std::uint32_t viewer, std::uint32_t sessionID, bool reconnecting) = 0;
  virtual void revoke(const KeloIncomingPrompt& prompt) = 0;
  // The "approval_resume" object for the acknowledgement of this prompt.
  virtual std::expected<JSONValue, AppleApprovalResumeError> acknowledgement(const KeloIncomingPrompt& prompt) = 0;
  virtual void activity(const KeloIncomingActivity& activity, const KeloIncomingPrompt& prompt) = 0;
  virtual bool lost(const KeloIncomingPrompt& prompt) = 0;

  // Exactly "version" 2, "previousSessionId" = sessionID, "token" of 64 lower-case hex digits and
  // "ttlMs" 1...45000.
  static bool validACK(const JSONValue& value, std::uint32_t sessionID);
};

}  // namespace velmora
