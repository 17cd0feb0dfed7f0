/*
 * Turns platforms, capabilities and approvals into text names and back, builds the fixed policy of
 * each platform, and decides what a session may use. SupportPlatformPolicy::standard() supplies
 * the policy; SupportConsentState keeps it beside the granted approvals and answers from those two
 * sets. Granted approvals stay a subset of the ones the policy lists, because the constructor and
 * grant() filter what comes in. There is no locking, so a state shared between threads needs
 * outside serialization.
 */
#include "KeloMacCore/Host/SupportConsent.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace velmora {

namespace {

// Compares the text with the rawValue() of each case in the table, so reading and writing share
// one set of names. A case left out of the table could be written but not read back. Unknown or
// empty text gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> parse(std::string_view raw, const Enum (&all)[N]) {
  for (Enum value : all)
    if (rawValue(value) == raw) return value;
  return std::nullopt;
}

}  // namespace

std::string_view rawValue(KeloClientPlatform platform) {
  switch (platform) {
    case KeloClientPlatform::windows: return "windows";
    case KeloClientPlatform::web: return "web";
    case KeloClientPlatform::android: return "android";
    case KeloClientPlatform::macOS: return "macOS";
    case KeloClientPlatform::iOS: return "iOS";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then has an
  // empty name.
  return {};
}

std::string_view rawValue(SupportCapability capability) {
  switch (capability) {
    case SupportCapability::viewRemoteDesktop: return "viewRemoteDesktop";
    case SupportCapability::controlRemoteDesktop: return "controlRemoteDesktop";
    case SupportCapability::shareDeviceScreen: return "shareDeviceScreen";
    case SupportCapability::controlDevice: return "controlDevice";
    case SupportCapability::textClipboard: return "textClipboard";
    case SupportCapability::imageClipboard: return "imageClipboard";
    case SupportCapability::fileTransfer: return "fileTransfer";
    case SupportCapability::receiveAudio: return "receiveAudio";
    case SupportCapability::sendMicrophone: return "sendMicrophone";
    case SupportCapability::unattendedAccess: return "unattendedAccess";
  }
  return {};
}

std::string_view rawValue(ManualApproval approval) {
  switch (approval) {
    case ManualApproval::acceptSupportRequest: return "acceptSupportRequest";
    case ManualApproval::screenCapture: return "screenCapture";
    case ManualApproval::accessibilityInput: return "accessibilityInput";
    case ManualApproval::microphone: return "microphone";
    case ManualApproval::camera: return "camera";
    case ManualApproval::localUserAction: return "localUserAction";
  }
  return {};
}

std::optional<KeloClientPlatform> keloClientPlatform(std::string_view raw) { return parse(raw, kAllClientPlatforms); }
std::optional<SupportCapability> supportCapability(std::string_view raw) { return parse(raw, kAllSupportCapabilities); }
std::optional<ManualApproval> manualApproval(std::string_view raw) { return parse(raw, kAllManualApprovals); }

SupportPlatformPolicy SupportPlatformPolicy::standard(KeloClientPlatform platform) {
  using C = SupportCapability;
  using A = ManualApproval;
  // These seven capabilities are the base for every platform and the switch only adds to them: web
  // stays at seven, iOS ends with eight, Android with nine, Windows and macOS with ten.
  SupportPlatformPolicy policy{platform,
                               {C::viewRemoteDesktop, C::controlRemoteDesktop, C::textClipboard, C::imageClipboard,
                                C::fileTransfer, C::receiveAudio, C::sendMicrophone},
                               {}};
  switch (platform) {
    case KeloClientPlatform::windows:
      policy.supported.insert({C::shareDeviceScreen, C::controlDevice, C::unattendedAccess});
      policy.approvals = {A::acceptSupportRequest, A::microphone, A::camera};
      break;
    case KeloClientPlatform::web:
      policy.approvals = {A::acceptSupportRequest, A::microphone};
      break;
    case KeloClientPlatform::android:
      policy.supported.insert({C::shareDeviceScreen, C::controlDevice});
      policy.approvals = {A::acceptSupportRequest, A::screenCapture, A::accessibilityInput, A::microphone, A::camera};
      break;
    case KeloClientPlatform::macOS:
      policy.supported.insert({C::shareDeviceScreen, C::controlDevice, C::unattendedAccess});
      policy.approvals = {A::acceptSupportRequest, A::screenCapture, A::accessibilityInput, A::microphone, A::camera};
      break;
    case KeloClientPlatform::iOS:
      policy.supported.insert(C::shareDeviceScreen);
      policy.approvals = {A::acceptSupportRequest, A::screenCapture, A::localUserAction, A::microphone, A::camera};
      break;
  }
  return policy;
}

SupportConsentState::SupportConsentState(SupportPlatformPolicy policy, std::set<ManualApproval> granted)
    : policy_(std::move(policy)) {
  // Reads policy_.approvals because the policy parameter has already been moved from. Both sets
  // iterate in sorted order, as set_intersection requires. With the web policy, a given microphone
  // and camera leave only microphone.
  std::ranges::set_intersection(granted, policy_.approvals, std::inserter(granted_, granted_.end()));
}

std::set<ManualApproval> SupportConsentState::missingApprovals() const {
  std::set<ManualApproval> missing;
  // With the web policy and only microphone granted, this leaves acceptSupportRequest.
  std::ranges::set_difference(policy_.approvals, granted_, std::inserter(missing, missing.end()));
  return missing;
}

// Without acceptSupportRequest nothing is usable, whatever else is granted. On macOS that approval
// alone allows textClipboard, while sendMicrophone stays refused until microphone is granted too.
bool SupportConsentState::mayUse(SupportCapability capability) const {
  if (!mayStartSupport() || !policy_.supported.contains(capability)) return false;
  // A capability waits for its system approval only where the platform asks for one: Windows
  // shares its screen and takes input without a separate permission.
  const auto needs = [this](ManualApproval approval) {
    return !policy_.approvals.contains(approval) || granted_.contains(approval);
  };
  switch (capability) {
    case SupportCapability::shareDeviceScreen: return needs(ManualApproval::screenCapture);
    case SupportCapability::controlDevice: return needs(ManualApproval::accessibilityInput);
    case SupportCapability::sendMicrophone: return needs(ManualApproval::microphone);
    default: return true;
  }
}

void SupportConsentState::grant(ManualApproval approval) {
  if (policy_.approvals.contains(approval)) granted_.insert(approval);
}

void SupportConsentState::endSession() {
  // Accessibility input, microphone and camera survive if granted. With acceptSupportRequest gone,
  // mayUse() refuses every capability until it is granted again.
  for (auto approval : {ManualApproval::acceptSupportRequest, ManualApproval::screenCapture, ManualApproval::localUserAction})
    granted_.erase(approval);
}

}  // namespace velmora
