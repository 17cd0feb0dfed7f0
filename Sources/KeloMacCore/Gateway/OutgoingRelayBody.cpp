/*
 * Edits a relay body's fields in place when it is an object; JSON text is parsed, edited and
 * printed again. In both forms the store's offer step runs before its ack step, and a failed offer
 * skips the ack.
 */
#include "KeloMacCore/Gateway/OutgoingRelayBody.hpp"

#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora::OutgoingRelayBody {

namespace {

std::expected<void, SessionE2EError> rewriteFields(JSONValue::Object& fields, SessionE2EStore& store,
                                                   std::uint32_t selfCode) {
  if (auto offered = store.offer(fields, selfCode); !offered) return offered;
  return store.ack(fields);
}

}  // namespace

std::expected<void, SessionE2EError> rewrite(JSONValue& body, SessionE2EStore& store, std::uint32_t selfCode) {
  if (JSONValue::Object* fields = body.asObject()) return rewriteFields(*fields, store, selfCode);
  const std::string* text = body.asString();
  // Longer text cannot go out as one line anyway.
  if (text == nullptr || text->size() > GatewayWire::lineLimit) return std::unexpected(SessionE2EError::binding);
  auto parsed = JSONValue::parse(*text);
  JSONValue::Object* fields = parsed ? parsed->asObject() : nullptr;
  if (fields == nullptr) return std::unexpected(SessionE2EError::binding);
  // This copy is compared after the store steps. If they changed nothing, the sender's text goes
  // out exactly as it came, not reprinted.
  const JSONValue::Object original = *fields;
  // The steps work on the parsed value, so a failure here leaves the caller's text as it was.
  if (auto rewritten = rewriteFields(*fields, store, selfCode); !rewritten) return rewritten;
  if (*fields == original) return {};
  auto printed = parsed->serialize();
  if (!printed) return std::unexpected(SessionE2EError::binding);
  body = JSONValue(std::move(*printed));
  return {};
}

}  // namespace velmora::OutgoingRelayBody
