/*
 * Builds a request's key and unpacks relayed event data, giving nothing for data that yields no
 * object.
 */
#include "KeloMacCore/Host/IncomingRequest.hpp"

namespace velmora {

std::string IncomingRequest::key() const {
  return std::to_string(viewer) + ":" + std::to_string(host) + ":" + std::to_string(sid);
}

std::optional<JSONValue::Object> IncomingRequest::fields(const GatewayEvent& event) {
  if (event.event != "relay") return std::nullopt;
  if (const auto* object = event.data.asObject()) return *object;
  const auto* text = event.data.asString();
  // Checked before parsing, so an oversized string costs no parse.
  if (!text || text->size() > maxStringDataBytes) return std::nullopt;
  auto parsed = JSONValue::parse(*text, JSONValue::Keys::unique);
  if (!parsed) return std::nullopt;
  // The parsed value is local, so its object is moved instead of copied.
  if (auto* object = parsed->asObject()) return std::move(*object);
  return std::nullopt;
}

}  // namespace velmora
