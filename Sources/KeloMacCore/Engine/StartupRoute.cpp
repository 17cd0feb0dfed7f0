/*
 * Checks a host's acknowledgement against this startup route and, when it matches, opens a time
 * window by setting the deadline. All checks come before the first write, so a refused answer
 * changes nothing.
 */
#include "KeloMacCore/Engine/StartupRoute.hpp"

#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationMachine.hpp"

namespace velmora {

bool StartupRoute::arm(const JSONValue& acknowledgement, const SessionInitRequest& request, std::string_view deviceID,
                       std::uint64_t nowNanos) {
  if (sid != request.sessionID()) return false;
  // Hosts send bodies as objects or as JSON text; the negotiation reads both, and so does this.
  const auto fields = SessionNegotiationMachine::object(acknowledgement);
  if (!fields || fields->empty()) return false;
  const auto found = fields->find("startupRoute");
  if (found == fields->end()) return false;
  const JSONValue& answer = found->second;
  const auto* members = answer.asObject();
  if (!members || members->empty()) return false;
  const JSONValue* version = answer.find("version");
  const JSONValue* ttl = answer.find("ttlMs");
  if (!version || !version->isInteger() || version->asInteger() != 1) return false;
  if (!ttl || !ttl->isInteger() || *ttl->asInteger() < 1 || *ttl->asInteger() > maxWindowMilliseconds) return false;
  const std::string* answeredID = answer.findString("requestId");
  const std::string* answeredDevice = answer.findString("deviceId");
  const std::string* answeredRoute = answer.findString("route");
  if (!answeredID || *answeredID != requestID) return false;
  if (!answeredDevice || *answeredDevice != deviceID) return false;
  // The answer is compared with the request's mode, not with this record's own `route` field.
  if (!answeredRoute || *answeredRoute != rawValue(request.mode())) return false;
  // A ttl of 5000 at uptime 2,000,000,000 gives a deadline of 7,000,000,000. Once awaitingAck is
  // false, an existing deadline stays, so repeated answers cannot stretch the window.
  if (!deadline || awaitingAck) deadline = nowNanos + static_cast<std::uint64_t>(*ttl->asInteger()) * 1'000'000u;
  awaitingAck = false;
  return true;
}

}  // namespace velmora
