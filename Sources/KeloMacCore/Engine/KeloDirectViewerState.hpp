#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Wire/PSCTCPWire.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

struct PSCFileTreeFinalization;

// Announced when a viewer session reconnects by itself.
struct KeloViewerRecovery {
  UUID owner;
  std::uint32_t previousSessionID = 0;
  std::uint32_t sessionID = 0;
  SessionRouteMode mode = SessionRouteMode::direct;
  UUID clipboardContext;
  // The file-tree finalization carried to the model; compared by identity.
  std::shared_ptr<const PSCFileTreeFinalization> fileFinalization;

  bool operator==(const KeloViewerRecovery&) const = default;
};

// What the engine publishes.
struct KeloDirectViewerState {
  enum class Case { ready, negotiating, connecting, recovering, streaming, ended, failed, stopped, registering };

  Case kind = Case::stopped;
  std::string text;            // ready: access code; negotiating: host code; connecting: host; ended, failed: reason
  std::uint32_t sessionID = 0; // negotiating
  std::uint16_t port = 0;      // connecting
  std::optional<KeloViewerRecovery> recovery;  // recovering
  std::optional<PSCTCPWire::Welcome> welcome;  // streaming
  // ended, failed, stopped: the closed session's file commit that never got its confirmation.
  std::shared_ptr<const PSCFileTreeFinalization> fileFinalization;

  static KeloDirectViewerState ready(std::string accessCode) { return make(Case::ready, std::move(accessCode)); }
  static KeloDirectViewerState negotiating(std::string hostCode, std::uint32_t sessionID) {
    auto state = make(Case::negotiating, std::move(hostCode));
    state.sessionID = sessionID;
    return state;
  }
  static KeloDirectViewerState connecting(std::string host, std::uint16_t port) {
    auto state = make(Case::connecting, std::move(host));
    state.port = port;
    return state;
  }
  static KeloDirectViewerState recovering(KeloViewerRecovery recovery) {
    auto state = make(Case::recovering);
    state.recovery = std::move(recovery);
    return state;
  }
  static KeloDirectViewerState streaming(PSCTCPWire::Welcome welcome) {
    auto state = make(Case::streaming);
    state.welcome = welcome;
    return state;
  }
  static KeloDirectViewerState ended(std::string reason) { return make(Case::ended, std::move(reason)); }
  static KeloDirectViewerState failed(std::string reason) { return make(Case::failed, std::move(reason)); }
  static KeloDirectViewerState stopped() { return make(Case::stopped); }
  static KeloDirectViewerState registering() { return make(Case::registering); }

  bool operator==(const KeloDirectViewerState&) const = default;

 private:
  static KeloDirectViewerState make(Case kind, std::string text = {}) {
    KeloDirectViewerState state;
    state.kind = kind;
    state.text = std::move(text);
    return state;
  }
};

std::string_view rawValue(KeloDirectViewerState::Case kind) noexcept;
// For logs and test output: the case and its non-secret payload.
std::string describe(const KeloDirectViewerState& state);

}  // namespace velmora
