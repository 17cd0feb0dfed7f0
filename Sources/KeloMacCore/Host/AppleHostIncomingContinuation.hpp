#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "KeloMacCore/Admission/AppleIncomingApprovalLease.hpp"
#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Host/AppleApprovalResume.hpp"

namespace velmora {

// The host side of approval resume: remembers the last approved incoming session, owns its resume
// token and decides whether a later request that presents the token continues the approval without
// a new prompt. At most three session ids per approval. Engine queue only.
class AppleHostIncomingContinuation final : public AppleIncomingContinuation {
 public:
  explicit AppleHostIncomingContinuation(
      std::unique_ptr<AppleHostApprovalResume> resume = std::make_unique<AppleHostApprovalResume>());

  std::optional<std::uint32_t> local() const override { return local_; }
  std::uint64_t epoch() const override { return epoch_; }
  // A change of access code or gateway generation ends the approval.
  void setScope(std::optional<std::uint32_t> local, std::uint64_t epoch) override;

  void clear() override;
  void manualApproval(const KeloIncomingPrompt& prompt, bool inputRequested) override;
  bool consume(const AppleHostResumeRequest& request) override;
  bool inputRequested(const KeloIncomingPrompt& prompt) const override;
  std::expected<void, AppleApprovalResumeError> bind(KeloIncomingAuthorization& authorization) override;
  bool peerEnd(std::uint32_t viewer, std::uint32_t sessionID, bool reconnecting) override;
  void revoke(const KeloIncomingPrompt& prompt) override;
  std::expected<JSONValue, AppleApprovalResumeError> acknowledgement(const KeloIncomingPrompt& prompt) override;
  void activity(const KeloIncomingActivity& activity, const KeloIncomingPrompt& prompt) override;
  bool lost(const KeloIncomingPrompt& prompt) override;

  std::string description() const { return "AppleIncomingContinuation(<redacted>)"; }

 private:
  bool holds(const KeloIncomingPrompt& prompt) const;

  const std::unique_ptr<AppleHostApprovalResume> resume_;
  std::optional<std::uint32_t> local_;
  std::uint64_t epoch_ = 0;
  std::optional<KeloIncomingPrompt> prompt_;
  bool input_ = false;
  bool acknowledged_ = false;
  bool disconnected_ = false;
  bool frameSent_ = false;
  std::set<std::uint32_t> seen_;
  std::shared_ptr<AppleIncomingApprovalLease> consent_;
};

}  // namespace velmora
