#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// One admitted "session.init" as the relayed-request host keeps it.
struct IncomingRequest {
  std::uint32_t viewer = 0;  // "srcUniqueId"
  std::uint32_t host = 0;    // "destUniqueId"
  std::uint32_t sid = 0;     // "sessionId"
  SessionRouteMode route = SessionRouteMode::direct;
  std::string proof;  // the PSK the viewer's proof matched, or empty. Never log it.

  static constexpr std::size_t maxStringDataBytes = 16'384;

  // "viewer:host:sid" in decimal: identifies a request across retransmissions.
  std::string key() const;

  // The fields of a relayed message: the object data of an event named "relay", or a JSON
  // string of at most 16384 bytes holding one.
  static std::optional<JSONValue::Object> fields(const GatewayEvent& event);
};

}  // namespace velmora
