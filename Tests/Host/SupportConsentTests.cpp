// Consent for remote support: each platform's capabilities and approvals, and what a session may
// do as the local user grants, revokes and ends.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "KeloMacCore/Host/SupportConsent.hpp"

namespace velmora {
namespace {

using A = ManualApproval;
using C = SupportCapability;
using P = KeloClientPlatform;

// Asks `mayUse` about every capability, so a test compares the whole set and also notices a
// capability that is allowed by mistake.
std::set<C> usable(const SupportConsentState& state) {
  std::set<C> result;
  for (C capability : kAllSupportCapabilities)
    if (state.mayUse(capability)) result.insert(capability);
  return result;
}

// Offers every approval there is; `grant` keeps only those the platform's policy lists, so the
// result holds exactly that platform's full set.
SupportConsentState grantedAll(P platform) {
  SupportConsentState state(SupportPlatformPolicy::standard(platform));
  for (A approval : kAllManualApprovals) state.grant(approval);
  return state;
}

// Names are matched to cases by index, so the arrays here must keep the order of the `kAll...`
// lists, and a new case needs its name at the same position. Each name is checked both ways, from
// case to text and back.
TEST(SupportConsent, RawValuesAreTheCaseNamesAndReadBackExactly) {
  const std::string platforms[] = {"windows", "web", "android", "macOS", "iOS"};
  const std::string capabilities[] = {"viewRemoteDesktop", "controlRemoteDesktop", "shareDeviceScreen",
                                      "controlDevice",     "textClipboard",        "imageClipboard",
                                      "fileTransfer",      "receiveAudio",         "sendMicrophone",
                                      "unattendedAccess"};
  const std::string approvals[] = {"acceptSupportRequest", "screenCapture", "accessibilityInput",
                                   "microphone",           "camera",        "localUserAction"};
  for (std::size_t i = 0; i < std::size(platforms); ++i) {
    EXPECT_EQ(rawValue(kAllClientPlatforms[i]), platforms[i]);
    EXPECT_EQ(keloClientPlatform(platforms[i]), kAllClientPlatforms[i]);
  }
  for (std::size_t i = 0; i < std::size(capabilities); ++i) {
    EXPECT_EQ(rawValue(kAllSupportCapabilities[i]), capabilities[i]);
    EXPECT_EQ(supportCapability(capabilities[i]), kAllSupportCapabilities[i]);
  }
  for (std::size_t i = 0; i < std::size(approvals); ++i) {
    EXPECT_EQ(rawValue(kAllManualApprovals[i]), approvals[i]);
    EXPECT_EQ(manualApproval(approvals[i]), kAllManualApprovals[i]);
  }
  // Reading is exact: a different letter case, a trailing space or an empty string finds no case.
  // "iOS" is a platform, "ios" is not.
  for (const char* wrong : {"MacOS", "Windows", "", "ios", "windows ", "WEB"})
    EXPECT_FALSE(keloClientPlatform(wrong)) << '"' << wrong << '"';
  EXPECT_FALSE(supportCapability("FileTransfer"));
  EXPECT_FALSE(supportCapability(""));
  EXPECT_FALSE(manualApproval("Camera"));
  EXPECT_FALSE(manualApproval(""));
}

// Pins down each platform's policy as a whole, so a capability or approval added to or taken from
// a policy fails here until its row is changed too.
TEST(SupportConsent, StandardPoliciesFollowThePlatformTable) {
  // Supported on every platform. A row lists only what its platform adds: web adds nothing and has
  // these seven, Windows adds three and has ten.
  const std::set<C> common{C::viewRemoteDesktop, C::controlRemoteDesktop, C::textClipboard, C::imageClipboard,
                           C::fileTransfer,      C::receiveAudio,         C::sendMicrophone};
  struct Row {
    P platform;
    std::set<C> added;
    std::set<A> approvals;
  };
  const Row rows[] = {
      {P::windows, {C::shareDeviceScreen, C::controlDevice, C::unattendedAccess}, {A::acceptSupportRequest, A::microphone, A::camera}},
      {P::web, {}, {A::acceptSupportRequest, A::microphone}},
      {P::android,
       {C::shareDeviceScreen, C::controlDevice},
       {A::acceptSupportRequest, A::screenCapture, A::accessibilityInput, A::microphone, A::camera}},
      {P::macOS,
       {C::shareDeviceScreen, C::controlDevice, C::unattendedAccess},
       {A::acceptSupportRequest, A::screenCapture, A::accessibilityInput, A::microphone, A::camera}},
      {P::iOS,
       {C::shareDeviceScreen},
       {A::acceptSupportRequest, A::screenCapture, A::localUserAction, A::microphone, A::camera}},
  };
  for (const auto& row : rows) {
    std::set<C> supported = common;
    supported.insert(row.added.begin(), row.added.end());
    const auto policy = SupportPlatformPolicy::standard(row.platform);
    EXPECT_EQ(policy, (SupportPlatformPolicy{row.platform, supported, row.approvals})) << rawValue(row.platform);
    // Nothing granted: every approval missing, nothing usable.
    const SupportConsentState fresh(policy);
    // With nothing granted, the missing approvals are the policy's full list. Supporting a
    // capability is therefore not enough to use it.
    EXPECT_EQ(fresh.missingApprovals(), row.approvals) << rawValue(row.platform);
    EXPECT_FALSE(fresh.mayStartSupport());
    EXPECT_TRUE(usable(fresh).empty()) << rawValue(row.platform);
  }
}

// Accepting the request is the gate for everything: the macOS row with all other approvals but not
// that one yields an empty set. Past the gate, some capabilities wait for an approval of their
// own, such as `sendMicrophone` for `microphone`.
TEST(SupportConsent, WhatEachPlatformMayUseAsApprovalsAreGiven) {
  // What accepting the request opens by itself on every platform. `sendMicrophone` is supported
  // everywhere too but left out, because it also needs the microphone approval.
  const std::set<C> plain{C::viewRemoteDesktop, C::controlRemoteDesktop, C::textClipboard,
                          C::imageClipboard,    C::fileTransfer,         C::receiveAudio};
  // Takes its argument by value and adds the plain set to it, so each row names only what goes
  // beyond `plain`.
  auto with = [&](std::set<C> more) {
    more.insert(plain.begin(), plain.end());
    return more;
  };
  struct Row {
    P platform;
    std::set<A> granted;
    std::set<C> usable;
  };
  const Row rows[] = {
      {P::macOS, {A::acceptSupportRequest}, with({C::unattendedAccess})},
      {P::macOS, {A::acceptSupportRequest, A::screenCapture}, with({C::unattendedAccess, C::shareDeviceScreen})},
      {P::macOS, {A::acceptSupportRequest, A::accessibilityInput}, with({C::unattendedAccess, C::controlDevice})},
      {P::macOS, {A::acceptSupportRequest, A::microphone}, with({C::unattendedAccess, C::sendMicrophone})},
      {P::macOS, {A::screenCapture, A::accessibilityInput, A::microphone, A::camera}, {}},
      {P::web, {A::acceptSupportRequest, A::microphone}, with({C::sendMicrophone})},
      {P::iOS, {A::acceptSupportRequest, A::screenCapture, A::localUserAction, A::microphone, A::camera},
       with({C::shareDeviceScreen, C::sendMicrophone})},
      {P::android, {A::acceptSupportRequest, A::screenCapture, A::accessibilityInput},
       with({C::shareDeviceScreen, C::controlDevice})},
      // Windows asks no screen or input approval of its own, so accepting the request is enough.
      {P::windows, {A::acceptSupportRequest},
       with({C::shareDeviceScreen, C::controlDevice, C::unattendedAccess})},
      {P::windows, {A::acceptSupportRequest, A::microphone},
       with({C::shareDeviceScreen, C::controlDevice, C::unattendedAccess, C::sendMicrophone})},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh state, so approvals granted for one row can't leak into the
    // next.
    SupportConsentState state(SupportPlatformPolicy::standard(row.platform));
    for (A approval : row.granted) state.grant(approval);
    EXPECT_EQ(usable(state), row.usable) << rawValue(row.platform) << " with " << row.granted.size() << " approvals";
  }

  // Whatever is granted, a platform never offers what it does not support.
  struct Never {
    P platform;
    std::set<C> capabilities;
  };
  for (const auto& never : {Never{P::web, {C::shareDeviceScreen, C::controlDevice, C::unattendedAccess}},
                            Never{P::iOS, {C::controlDevice, C::unattendedAccess}},
                            Never{P::android, {C::unattendedAccess}}}) {
    // Every approval the platform knows is granted here, so a refusal can only come from the
    // policy not supporting the capability.
    const auto state = grantedAll(never.platform);
    for (C capability : never.capabilities) EXPECT_FALSE(state.mayUse(capability)) << rawValue(capability);
  }
}

// The web policy lists only `acceptSupportRequest` and `microphone`. Other approvals are dropped
// without an error, both in the constructor and in `grant`, and granting one twice leaves a single
// entry.
TEST(SupportConsent, OnlyApprovalsThePolicyListsAreKept) {
  SupportConsentState web(SupportPlatformPolicy::standard(P::web), {A::screenCapture, A::acceptSupportRequest});
  EXPECT_EQ(web.granted(), (std::set<A>{A::acceptSupportRequest}));
  web.grant(A::screenCapture);
  web.grant(A::camera);
  web.grant(A::acceptSupportRequest);
  EXPECT_EQ(web.granted(), (std::set<A>{A::acceptSupportRequest}));
  EXPECT_EQ(web.missingApprovals(), (std::set<A>{A::microphone}));

  web.revoke(A::camera);  // absent: nothing happens
  web.revoke(A::acceptSupportRequest);
  EXPECT_TRUE(web.granted().empty());
  EXPECT_FALSE(web.mayUse(C::viewRemoteDesktop));
  // Equality covers the policy and the current grants, not how they came about: after the revoke
  // the state equals a fresh one. The Windows state has no grants either and differs by its policy
  // alone.
  EXPECT_EQ(web, SupportConsentState(SupportPlatformPolicy::standard(P::web)));
  EXPECT_NE(web, SupportConsentState(SupportPlatformPolicy::standard(P::windows)));
}

// Ending a session withdraws what was given for that session: accepting the request, screen
// capture and, on iOS, the local user action. On macOS input, microphone and camera approvals
// stay.
TEST(SupportConsent, EndingASessionKeepsOnlyTheSystemPermissions) {
  auto mac = grantedAll(P::macOS);
  EXPECT_TRUE(mac.missingApprovals().empty());
  mac.endSession();
  EXPECT_EQ(mac.missingApprovals(), (std::set<A>{A::acceptSupportRequest, A::screenCapture}));
  EXPECT_FALSE(mac.mayStartSupport());
  EXPECT_TRUE(usable(mac).empty());
  // Accepting the next request is enough to bring back control and microphone, since their own
  // approvals survived the end of the session. Screen sharing stays closed until screen capture is
  // granted again.
  mac.grant(A::acceptSupportRequest);
  EXPECT_TRUE(mac.mayUse(C::controlDevice)) << "input permission carried over";
  EXPECT_TRUE(mac.mayUse(C::sendMicrophone));
  EXPECT_FALSE(mac.mayUse(C::shareDeviceScreen)) << "screen capture is asked for again";

  auto phone = grantedAll(P::iOS);
  phone.endSession();
  EXPECT_EQ(phone.missingApprovals(), (std::set<A>{A::acceptSupportRequest, A::screenCapture, A::localUserAction}));
}

}  // namespace
}  // namespace velmora
