#pragma once

#include <optional>
#include <string>
#include <variant>

#include "KeloMacCore/Admission/KeloIncomingActivity.hpp"
#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"
#include "KeloMacCore/Admission/KeloIncomingPrompt.hpp"

namespace velmora {

// A viewer in a web browser: it only watches. Its verification code is empty when it made no
// end-to-end offer; `sealed` says whether its picture is sealed end to end or only protected by
// TLS up to the gateway's media bridge, which can then see it.
struct KeloIncomingBrowser {
  std::string verificationCode;
  bool sealed = false;

  bool operator==(const KeloIncomingBrowser&) const = default;
};

// The published state of an incoming host. Cases in the order the application relies on.
struct KeloIncomingState {
  enum class Case { awaitingApproval, preparing, listening, active, punchWaiting, punching, ended, idle };

  Case kind = Case::idle;
  std::optional<KeloIncomingPrompt> promptValue;      // every case up to punching
  std::optional<KeloIncomingActivity> activity;       // active only
  std::optional<KeloIncomingFailure> failure;         // ended only; none means a normal end
  std::optional<KeloIncomingBrowser> browser;         // a browser viewer's request, every case but ended
  // awaitingApproval only: the request offered a password that was not checked, because repeated
  // failures paused password logins; the local user decides instead.
  bool passwordsPaused = false;

  static KeloIncomingState awaitingApproval(const KeloIncomingPrompt& p) { return {Case::awaitingApproval, p, {}, {}, {}}; }
  static KeloIncomingState preparing(const KeloIncomingPrompt& p) { return {Case::preparing, p, {}, {}, {}}; }
  static KeloIncomingState listening(const KeloIncomingPrompt& p) { return {Case::listening, p, {}, {}, {}}; }
  static KeloIncomingState active(const KeloIncomingPrompt& p, const KeloIncomingActivity& a) {
    return {Case::active, p, a, {}, {}};
  }
  static KeloIncomingState punchWaiting(const KeloIncomingPrompt& p) { return {Case::punchWaiting, p, {}, {}, {}}; }
  static KeloIncomingState punching(const KeloIncomingPrompt& p) { return {Case::punching, p, {}, {}, {}}; }
  static KeloIncomingState ended(std::optional<KeloIncomingFailure> f = std::nullopt) {
    return {Case::ended, {}, {}, f, {}};
  }
  static KeloIncomingState idle() { return {}; }

  // The prompt waiting for the user's decision; nothing in every other case.
  std::optional<KeloIncomingPrompt> prompt() const {
    return kind == Case::awaitingApproval ? promptValue : std::nullopt;
  }

  bool operator==(const KeloIncomingState&) const = default;
};

std::string_view rawValue(KeloIncomingState::Case kind) noexcept;

}  // namespace velmora
