#pragma once

#include <expected>
#include <string>

#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

// One gateway message: a name and a body.
struct GatewayEvent {
  std::string event;
  JSONValue data;

  // The envelope {"data": ..., "event": ...}. Reading needs both keys and a string name
  // (typeMismatch otherwise); other keys are ignored. Name lengths are the wire's concern.
  static std::expected<GatewayEvent, JSONError> fromJSON(JSONValue envelope);
  JSONValue toJSON() const;

  bool operator==(const GatewayEvent&) const = default;
};

}  // namespace velmora
