/*
 * Turns the driver's command line into what a session is started with, and engine states into the
 * fields of logged events. The functions work on their arguments alone and keep nothing between
 * calls. Those that can fail return a readable message as the unexpected value, so the caller
 * decides how to report it. An ended incoming state takes its reason from incomingEndReason, which
 * keeps the wording the same wherever that reason is printed.
 */
#include "Support/Peer/PeerSessionParts.hpp"

#include "KeloMacCore/Gateway/AppleApplicationVersion.hpp"
#include "KeloMacCore/Gateway/UserKeychainDeviceIdentityStore.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCViewerWire.hpp"
#include "Support/InMemoryKeychain.hpp"

namespace velmora::peer {

std::expected<LegacyDeviceRegistration, std::string> makePeerRegistration() {
  // The store and the read callback below share this one keychain, so an item written through the
  // store is found again by the callback. The callback holds its own reference.
  auto keychain = std::make_shared<InMemoryKeychain>();
  UserKeychainDeviceIdentityStore::Environment environment;
  // Not the application: the store then never re-creates the item, which needs the user's settings.
  environment.applicationIdentifier = "velmora-peer";
  ExistingIdentityKeychainAPI existing{
      .read = [keychain](const KeychainItemKey& key) { return keychain->copy(key); },
      .execution = nullptr,
  };
  UserKeychainDeviceIdentityStore store(std::string(kDeviceIdentityService), std::string(kDeviceIdentityAccount),
                                        keychain, existing, environment);
  auto identity = store.loadOrCreate();
  if (!identity) return std::unexpected("cannot create a device identity (status " +
                                        std::to_string(identity.error().status) + ")");
  LegacyDeviceRegistration registration;
  registration.deviceID = identity->deviceID;
  registration.deviceSeed = identity->deviceSeed;
  registration.version = AppleApplicationVersion::registration();
  registration.kind = KeloAppleDeviceKind::macOS;
  return registration;
}

KeloIncomingPolicy makePeerHostPolicy(const std::optional<std::string>& password) {
  std::vector<std::string> accepted;
  // A missing and an empty password both leave the list empty, so an empty --password never counts
  // as a proof. The policy keeps its own copy of the derived value and does not refer to the
  // argument after the return.
  if (password && !password->empty()) accepted.push_back(KeloPasswordProof::pskHex(*password));
  return KeloIncomingPolicy([accepted] { return accepted; }, [] { return true; },
                            [] { return std::optional<std::string>(); });
}

std::expected<PSCViewerOptions, std::string> makePeerViewerOptions(const PeerViewCommand& command) {
  // Quality, encoder and bitrate as the engine's defaults.
  auto options = PSCViewerOptions::make(command.codec == PeerCodec::hevc ? 1 : 0, command.fps, 2, 0, 8);
  if (!options) return std::unexpected("the host cannot be asked for " + std::to_string(command.fps) + " fps");
  return *options;
}

std::expected<PeerPoint, std::string> peerCapturedPoint(PeerPoint host, const PSCStreamInfo& stream) {
  // The limits are exclusive: for a 1920x1080 capture, 1919,1079 is the last point accepted and
  // 1920,0 is an error.
  if (host.x < 0 || host.y < 0 || host.x >= stream.captureWidth || host.y >= stream.captureHeight) {
    return std::unexpected("--move " + std::to_string(host.x) + "," + std::to_string(host.y) +
                           " is outside the host's display of " + std::to_string(stream.captureWidth) + "x" +
                           std::to_string(stream.captureHeight) + " pixels");
  }
  return host;
}

PeerRouteChoice peerRouteChoice(PeerRoute route) {
  switch (route) {
    case PeerRoute::direct: return PeerRouteChoice{SessionRouteMode::direct, false};
    case PeerRoute::tcpPunch: return PeerRouteChoice{SessionRouteMode::tcpPunch, false};
    case PeerRoute::relay: return PeerRouteChoice{SessionRouteMode::relay, false};
    // AUTO leaves the switch and starts with the direct route like PeerRoute::direct, but with the
    // fallback flag set.
    case PeerRoute::automatic: break;
  }
  return PeerRouteChoice{SessionRouteMode::direct, true};
}

JSONValue::Object viewerStateFields(const KeloDirectViewerState& state) {
  using Case = KeloDirectViewerState::Case;
  JSONValue::Object fields{{"state", JSONValue(rawValue(state.kind))}};
  // The meaning of state.text depends on the kind: it is the reason for ended and failed, and the
  // host while connecting. It must not be read without checking the kind first.
  switch (state.kind) {
    case Case::ended:
    case Case::failed:
      fields["reason"] = JSONValue(state.text);
      break;
    case Case::connecting:
      fields["host"] = JSONValue(state.text);
      fields["port"] = JSONValue(static_cast<std::int64_t>(state.port));
      break;
    case Case::negotiating:
      fields["session"] = JSONValue(static_cast<std::int64_t>(state.sessionID));
      break;
    case Case::recovering:
      // The recovery details are optional; without them the event carries only "state".
      if (state.recovery) {
        fields["session"] = JSONValue(static_cast<std::int64_t>(state.recovery->sessionID));
        fields["route"] = JSONValue(rawValue(state.recovery->mode));
      }
      break;
    default:
      break;
  }
  return fields;
}

JSONValue::Object incomingStateFields(const KeloIncomingState& state) {
  JSONValue::Object fields{{"state", JSONValue(rawValue(state.kind))}};
  // The prompt and the activity are tested on their own and not by kind, so a state holding both
  // logs the fields of both.
  if (state.promptValue) {
    fields["session"] = JSONValue(static_cast<std::int64_t>(state.promptValue->sessionID));
    fields["viewer"] = JSONValue(static_cast<std::int64_t>(state.promptValue->viewerCode));
    fields["route"] = JSONValue(rawValue(state.promptValue->route));
  }
  if (state.activity) {
    // Only the Sending alternative has a picture size and an input flag; for any other activity
    // get_if gives null and no fields are added.
    if (const auto* sending = std::get_if<KeloIncomingActivity::Sending>(&state.activity->value)) {
      fields["width"] = JSONValue(sending->width);
      fields["height"] = JSONValue(sending->height);
      fields["input"] = JSONValue(sending->inputEnabled);
    }
  }
  if (state.kind == KeloIncomingState::Case::ended) fields["reason"] = JSONValue(incomingEndReason(state));
  return fields;
}

std::string incomingEndReason(const KeloIncomingState& state) {
  return state.failure ? std::string(rawValue(*state.failure)) : std::string("ended");
}

}  // namespace velmora::peer
