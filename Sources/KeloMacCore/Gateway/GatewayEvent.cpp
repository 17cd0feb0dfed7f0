/*
 * Converts a gateway message between its JSON envelope and a name with a body, checking the
 * envelope's shape but not the name's content.
 */
#include "KeloMacCore/Gateway/GatewayEvent.hpp"

namespace velmora {

std::expected<GatewayEvent, JSONError> GatewayEvent::fromJSON(JSONValue envelope) {
  JSONValue::Object* object = envelope.asObject();
  if (object == nullptr) return std::unexpected(JSONError::typeMismatch);
  auto name = object->find("event");
  auto data = object->find("data");
  if (name == object->end() || data == object->end() || !name->second.isString()) {
    return std::unexpected(JSONError::typeMismatch);
  }
  // The envelope was passed by value, so both parts can be moved out of it.
  return GatewayEvent{std::move(*name->second.asString()), std::move(data->second)};
}

JSONValue GatewayEvent::toJSON() const { return JSONValue::Object{{"data", data}, {"event", event}}; }

}  // namespace velmora
