#pragma once

#include <string>
#include <string_view>

#include "KeloMacCore/Wire/PSCTCPWire.hpp"

namespace velmora {

// What the viewer transport reports. Compared case by case: streaming compares the welcome, failed
// the reason.
struct PSCViewerTransportState {
  enum class Kind { streaming, failed, stopped, connecting, pairingRelay, authenticating, awaitingWelcome };

  static PSCViewerTransportState streaming(PSCTCPWire::Welcome welcome) { return {Kind::streaming, welcome, {}}; }
  static PSCViewerTransportState failed(std::string reason) { return {Kind::failed, {}, std::move(reason)}; }
  static PSCViewerTransportState simple(Kind kind) { return {kind, {}, {}}; }

  bool operator==(const PSCViewerTransportState& other) const {
    if (kind != other.kind) return false;
    if (kind == Kind::streaming) return welcome == other.welcome;
    if (kind == Kind::failed) return reason == other.reason;
    return true;
  }

  Kind kind = Kind::stopped;
  PSCTCPWire::Welcome welcome;  // streaming only
  std::string reason;           // failed only
};

std::string_view rawValue(PSCViewerTransportState::Kind kind) noexcept;

}  // namespace velmora
