/*
 * Builds the gateway events that a viewer relays to a host and keeps the viewer's end-to-end state
 * in a store of its own. A session begins with init, which puts the offer into the event, and
 * finish later checks the host's acknowledgement against that same store.
 */
#include "Support/ScriptedIncomingViewer.hpp"

#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora::test {

ScriptedIncomingViewer::ScriptedIncomingViewer(std::uint32_t viewer, std::uint32_t host, const Clock& clock)
    : viewer_(viewer), host_(host), store_(SessionE2EStore::Limits{}, clock) {}

GatewayEvent ScriptedIncomingViewer::message(std::string_view kind, std::uint32_t sid, JSONValue::Object extra) const {
  // Written after the caller's fields, so these four win over equal keys in extra.
  extra["kind"] = kind;
  extra["srcUniqueId"] = viewer_;
  extra["destUniqueId"] = host_;
  extra["sessionId"] = sid;
  return GatewayEvent{"relay", JSONValue(std::move(extra))};
}

GatewayEvent ScriptedIncomingViewer::init(std::uint32_t sid, std::string_view password, JSONValue::Object extra,
                                          std::string_view route, std::string_view transport) {
  extra["route"] = route;
  extra["transport"] = transport;
  extra["pskHex"] = KeloPasswordProof::pskHex(password);
  GatewayEvent event = message("session.init", sid, std::move(extra));
  store_.forget(sid, false);
  (void)store_.offer(*event.data.asObject(), viewer_);
  return event;
}

std::expected<void, SessionE2EError> ScriptedIncomingViewer::finish(const JSONValue::Object& ack) {
  return store_.finish(ack);
}

}  // namespace velmora::test
