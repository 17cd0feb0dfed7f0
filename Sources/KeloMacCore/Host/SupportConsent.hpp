#pragma once

#include <optional>
#include <set>
#include <string_view>

namespace velmora {

// Consent for remote support as plain values: what each client platform offers, which approvals
// its local user must give, and the consent state of one support session. No I/O, no threads;
// nothing in the application consults it yet.

enum class KeloClientPlatform { windows, web, android, macOS, iOS };
enum class SupportCapability {
  viewRemoteDesktop,
  controlRemoteDesktop,
  shareDeviceScreen,
  controlDevice,
  textClipboard,
  imageClipboard,
  fileTransfer,
  receiveAudio,
  sendMicrophone,
  unattendedAccess,
};
enum class ManualApproval { acceptSupportRequest, screenCapture, accessibilityInput, microphone, camera, localUserAction };

// Every case, in declaration order.
inline constexpr KeloClientPlatform kAllClientPlatforms[] = {KeloClientPlatform::windows, KeloClientPlatform::web,
                                                             KeloClientPlatform::android, KeloClientPlatform::macOS,
                                                             KeloClientPlatform::iOS};
inline constexpr SupportCapability kAllSupportCapabilities[] = {
    SupportCapability::viewRemoteDesktop, SupportCapability::controlRemoteDesktop, SupportCapability::shareDeviceScreen,
    SupportCapability::controlDevice,     SupportCapability::textClipboard,        SupportCapability::imageClipboard,
    SupportCapability::fileTransfer,      SupportCapability::receiveAudio,         SupportCapability::sendMicrophone,
    SupportCapability::unattendedAccess};
inline constexpr ManualApproval kAllManualApprovals[] = {
    ManualApproval::acceptSupportRequest, ManualApproval::screenCapture, ManualApproval::accessibilityInput,
    ManualApproval::microphone,           ManualApproval::camera,        ManualApproval::localUserAction};

// The raw values are the case names; reading is exact and case-sensitive.
std::string_view rawValue(KeloClientPlatform platform);
std::string_view rawValue(SupportCapability capability);
std::string_view rawValue(ManualApproval approval);
std::optional<KeloClientPlatform> keloClientPlatform(std::string_view raw);
std::optional<SupportCapability> supportCapability(std::string_view raw);
std::optional<ManualApproval> manualApproval(std::string_view raw);

struct SupportPlatformPolicy {
  KeloClientPlatform platform{};
  std::set<SupportCapability> supported;
  std::set<ManualApproval> approvals;

  // The built-in policy of a platform.
  static SupportPlatformPolicy standard(KeloClientPlatform platform);
  bool operator==(const SupportPlatformPolicy&) const = default;
};

class SupportConsentState {
 public:
  // Keeps only the given approvals the policy lists.
  explicit SupportConsentState(SupportPlatformPolicy policy, std::set<ManualApproval> granted = {});

  const SupportPlatformPolicy& policy() const { return policy_; }
  const std::set<ManualApproval>& granted() const { return granted_; }
  std::set<ManualApproval> missingApprovals() const;
  bool mayStartSupport() const { return granted_.contains(ManualApproval::acceptSupportRequest); }
  bool mayUse(SupportCapability capability) const;

  // An approval the policy does not list is ignored.
  void grant(ManualApproval approval);
  void revoke(ManualApproval approval) { granted_.erase(approval); }
  // Drops the session's own approvals; the system permissions stay for the next session.
  void endSession();

  bool operator==(const SupportConsentState&) const = default;

 private:
  SupportPlatformPolicy policy_;
  std::set<ManualApproval> granted_;
};

}  // namespace velmora
