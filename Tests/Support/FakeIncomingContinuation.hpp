/*
 * Stands in for the continuation of an approved incoming session, with public fields that a test
 * sets or inspects directly. manualApproval() stores a prompt with a new active lease; bind() and
 * acknowledgement() then work only for that same prompt while the lease is active, and clear()
 * ends both. Some methods also log their name in calls, so tests can check order.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"

namespace velmora::test {

// A continuation that remembers one manual approval with its lease, issues a fixed resume object
// for it and accepts a resume only when told to. Calls come from one queue.
class FakeIncomingContinuation final : public AppleIncomingContinuation {
 public:
  std::optional<std::uint32_t> localCode;
  std::uint64_t epochValue = 0;
  std::optional<KeloIncomingPrompt> prompt;
  bool input = false;
  std::shared_ptr<AppleIncomingApprovalLease> lease;
  // Returned by consume() whatever the request holds.
  bool acceptResume = false;
  // Lets lost() answer true, though only for the remembered prompt.
  bool resumeOnLoss = false;
  std::vector<std::string> calls;

  std::optional<std::uint32_t> local() const override { return localCode; }
  std::uint64_t epoch() const override { return epochValue; }
  // Changes the scope alone; a remembered prompt and its lease stay as they are.
  void setScope(std::optional<std::uint32_t> code, std::uint64_t epoch) override {
    localCode = code;
    epochValue = epoch;
  }
  void clear() override {
    calls.push_back("clear");
    // Deactivated before it is dropped because an authorization given the lease by bind() may
    // still hold it, and resetting this pointer would not tell it anything.
    if (lease) lease->deactivate();
    lease.reset();
    prompt.reset();
  }
  void manualApproval(const KeloIncomingPrompt& approved, bool inputRequested) override {
    // Must come first, since it resets the prompt and lease set below. It also means every
    // approval logs "clear", even the first.
    clear();
    prompt = approved;
    input = inputRequested;
    lease = std::make_shared<AppleIncomingApprovalLease>();
  }
  bool consume(const AppleHostResumeRequest&) override {
    calls.push_back("consume");
    return acceptResume;
  }
  bool inputRequested(const KeloIncomingPrompt& asked) const override { return prompt == asked && input; }
  std::expected<void, AppleApprovalResumeError> bind(KeloIncomingAuthorization& authorization) override {
    // A prompt that does not match, or an inactive lease, counts as success with nothing bound,
    // not as an error.
    if (!prompt || *prompt != authorization.prompt() || !lease || !lease->active()) return {};
    return authorization.bindContinuation(lease);
  }
  bool peerEnd(std::uint32_t viewer, std::uint32_t sid, bool reconnecting) override {
    if (!prompt || prompt->viewerCode != viewer || prompt->sessionID != sid) return false;
    // A reconnecting peer keeps the prompt and lease, so it can still be acknowledged; the result
    // is true either way.
    if (!reconnecting) clear();
    return true;
  }
  void revoke(const KeloIncomingPrompt& revoked) override {
    calls.push_back("revoke");
    // Compares only the id, where bind() and acknowledgement() compare the whole prompt. A match
    // logs "revoke" and then "clear".
    if (prompt && prompt->id == revoked.id) clear();
  }
  std::expected<JSONValue, AppleApprovalResumeError> acknowledgement(const KeloIncomingPrompt& acked) override {
    if (!prompt || *prompt != acked || !lease || !lease->active())
      return std::unexpected(AppleApprovalResumeError::wrongScope);
    // Everything but the session id is fixed, with a lifetime of 45 seconds. The cast to 64 bits
    // holds every unsigned 32-bit id without a sign change.
    return JSONValue(JSONValue::Object{{"version", 2},
                                       {"previousSessionId", static_cast<std::int64_t>(acked.sessionID)},
                                       {"token", std::string(64, 'a')},
                                       {"ttlMs", 45000}});
  }
  void activity(const KeloIncomingActivity&, const KeloIncomingPrompt&) override { calls.push_back("activity"); }
  bool lost(const KeloIncomingPrompt& lostPrompt) override { return resumeOnLoss && prompt == lostPrompt; }
};

}  // namespace velmora::test
