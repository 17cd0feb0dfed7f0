#pragma once

#include <expected>
#include <optional>
#include <string>

#include "KeloMacCore/Admission/KeloIncomingPolicy.hpp"
#include "KeloMacCore/Admission/KeloIncomingState.hpp"
#include "KeloMacCore/Engine/KeloDirectViewerState.hpp"
#include "KeloMacCore/Gateway/GatewayRegistration.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"
#include "Support/Peer/PeerCommandLine.hpp"

namespace velmora {
struct PSCStreamInfo;
}

namespace velmora::peer {

// The pieces of a driver run that need no running engine.

// A device of its own for every run: the identity is made through the identity store over an
// in-memory keychain, so the user's keychain and settings are never touched.
std::expected<LegacyDeviceRegistration, std::string> makePeerRegistration();

// What the host accepts: the password given with --password, else none (every request without a
// proof goes to the approval prompt, which --approve answers). A session admitted by password may
// send input, as a host's user allows it in the settings.
KeloIncomingPolicy makePeerHostPolicy(const std::optional<std::string>& password);

// The stream the viewer asks for: its codec and frame rate, at the default quality and bitrate.
std::expected<PSCViewerOptions, std::string> makePeerViewerOptions(const PeerViewCommand& command);

// The pixel of the captured image a --move X,Y in the host display's pixels names. The host
// captures its display pixel for pixel (the stream information's capture size is the display's
// size, whatever size the picture is encoded at) and reads pointer positions in captured pixels,
// so the point carries over as it is; a point outside the captured image is an error.
std::expected<PeerPoint, std::string> peerCapturedPoint(PeerPoint host, const PSCStreamInfo& stream);

// The first route and whether the engine may fall back (AUTO).
struct PeerRouteChoice {
  SessionRouteMode mode = SessionRouteMode::direct;
  bool automatic = false;
};
PeerRouteChoice peerRouteChoice(PeerRoute route);

// Fields of the "state" event of an engine state: "state", and "reason" for ended and failed,
// "host" and "port" while connecting, "session" while negotiating.
JSONValue::Object viewerStateFields(const KeloDirectViewerState& state);

// Fields of the host's "state" event of an incoming host state: "state", the prompt's "session",
// "viewer" and "route" while there is one, and what an active session sends ("width", "height",
// "input").
JSONValue::Object incomingStateFields(const KeloIncomingState& state);
// The "end" reason of an ended incoming session: the failure's name, or "ended" without one.
std::string incomingEndReason(const KeloIncomingState& state);

}  // namespace velmora::peer
