#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KeloMacCore/Engine/StartupRoute.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"

namespace velmora {

// The relayed messages the engine writes itself, and the few reads it makes of host answers.
namespace KeloViewerMessages {

inline constexpr std::string_view notHostingReason = "screen_share_not_started";
inline constexpr std::string_view viewerClosedReason = "viewer_closed";

// The request's "session.init", with the startup route's "requestId" and "deviceId" when the
// route belongs to this request.
GatewayEvent startupEvent(const SessionInitRequest& request, const std::optional<StartupRoute>& route,
                          std::string_view deviceID);

// The "session.route" that asks the host to continue the promoted session on route R, under the
// same session id, naming the startup route the request carried.
GatewayEvent routeEvent(const SessionInitRequest& request, const StartupRoute& route, std::string_view deviceID);

// The "session.init.nack" a device that does not host answers to a request addressed to it, or
// none when the event is no such request. Codes and session id must be JSON integers or strings of
// digits only: a lax read would answer a device the requester never named.
std::optional<GatewayEvent> notHostingReply(const GatewayEvent& event, std::string_view accessCode);

// True only when `mine` is known, the host's public address is known and differs from it, and is
// none of the host's inside addresses.
bool hostBehindOtherNAT(std::string_view hostPublic, std::string_view hostInside,
                        const std::optional<std::string>& mine);

}  // namespace KeloViewerMessages

}  // namespace velmora
