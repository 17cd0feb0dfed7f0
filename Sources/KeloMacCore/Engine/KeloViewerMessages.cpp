/*
 * Builds the relayed JSON events that start a viewer session, ask for the relay route or refuse a
 * request on a device that does not host, and compares a host's addresses with this machine's own.
 * The functions keep no state, so each result follows from the arguments. The startup and route
 * messages carry the same pair of request id and device id that StartupRoute::arm expects back in
 * the host's answer.
 */
#include "KeloMacCore/Engine/KeloViewerMessages.hpp"

#include <algorithm>

#include "KeloMacCore/Gateway/SessionEndpoint.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"

namespace velmora::KeloViewerMessages {

GatewayEvent startupEvent(const SessionInitRequest& request, const std::optional<StartupRoute>& route,
                          std::string_view deviceID) {
  GatewayEvent event = request.event();
  JSONValue::Object* fields = event.data.asObject();
  // `fields` points into the local `event`, so the write lands in the returned message. A route
  // held for another session id is left out and the request goes out without it.
  if (route && route->sid == request.sessionID() && fields)
    (*fields)["startupRoute"] = JSONValue::Object{{"requestId", route->requestID}, {"deviceId", deviceID}};
  return event;
}

GatewayEvent routeEvent(const SessionInitRequest& request, const StartupRoute& route, std::string_view deviceID) {
  JSONValue::Object fields{{"destUniqueId", request.hostNumber()},
                           {"srcUniqueId", request.viewerNumber()},
                           {"kind", "session.route"},
                           {"sessionId", request.sessionID()},
                           {"nextRoute", rawValue(SessionRouteMode::relay)},
                           {"startupRoute", JSONValue::Object{{"requestId", route.requestID}, {"deviceId", deviceID}}}};
  return GatewayEvent{"relay", JSONValue(std::move(fields))};
}

std::optional<GatewayEvent> notHostingReply(const GatewayEvent& event, std::string_view accessCode) {
  const JSONValue::Object* fields = event.data.asObject();
  if (event.event != "relay" || !fields) return std::nullopt;
  const std::string* kind = event.data.findString("kind");
  if (!kind || *kind != "session.init") return std::nullopt;
  // Our own code takes the same strict parse as the peer's fields, so the text "123" and the
  // integer 123 compare equal.
  const auto own = SessionNegotiationMachine::strictInteger(JSONValue(accessCode));
  const JSONValue* dest = event.data.find("destUniqueId");
  const JSONValue* src = event.data.find("srcUniqueId");
  const JSONValue* sid = event.data.find("sessionId");
  if (!own || !dest || !src || !sid) return std::nullopt;
  const auto destination = SessionNegotiationMachine::strictInteger(*dest);
  const auto requester = SessionNegotiationMachine::strictInteger(*src);
  const auto session = SessionNegotiationMachine::strictInteger(*sid);
  // `own` holds a value by now, so an unreadable destination, being an empty optional, compares
  // unequal and ends without a reply.
  if (destination != own || !requester || !session) return std::nullopt;
  // Source and destination swap: a request from 222 to 111 is answered from 111 to 222 under the
  // same session id.
  JSONValue::Object reply{{"kind", "session.init.nack"},
                          {"srcUniqueId", *own},
                          {"destUniqueId", *requester},
                          {"sessionId", *session},
                          {"reason", notHostingReason}};
  return GatewayEvent{"relay", JSONValue(std::move(reply))};
}

bool hostBehindOtherNAT(std::string_view hostPublic, std::string_view hostInside,
                        const std::optional<std::string>& mine) {
  if (!mine || mine->empty() || hostPublic.empty() || hostPublic == *mine) return false;
  const auto inside = SessionEndpoint::addresses(hostInside);
  // A public address that is also listed inside belongs to the host itself, so it does not count
  // as standing behind a NAT.
  return std::find(inside.begin(), inside.end(), hostPublic) == inside.end();
}

}  // namespace velmora::KeloViewerMessages
