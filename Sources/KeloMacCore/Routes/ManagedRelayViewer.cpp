/*
 * Pairs the three pieces a viewer needs for one managed relay session: the gateway's prompt, its
 * grant and the host's acknowledgement. Each arrival is stored and then tries advance, which stays
 * quiet until all three are present and agree, and then takes the grant's single admission and
 * reports the selected connection. The acknowledgement may come before the prompt, but a grant is
 * accepted only after it. A nack or end from the host, or a call to stop, is final and deactivates
 * a selected admission.
 */
#include "KeloMacCore/Routes/ManagedRelayViewer.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"

namespace velmora {

namespace {

constexpr std::size_t acknowledgementLimit = 16'384;

// Only these texts from the peer are passed on; safeReason replaces others.
constexpr std::array<std::string_view, 12> passingReasons{
    "auth_failed",       "password_required", "rejected",          "busy",
    "approval_timeout",  "unsupported_transport", "permission_denied", "listener_failed",
    "transport_failed", "host_session_closed", "viewer_closed",     "peer_ended"};

bool isLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool integerIs(const JSONValue& data, std::string_view key, std::int64_t expected) {
  const JSONValue* value = data.find(key);
  return value && value->isInteger() && data.findInteger(key) == expected;
}

// "route", when present, the string "relay"; "transport" the string "tcp".
bool relayOverTCP(const JSONValue& data) {
  const JSONValue* route = data.find("route");
  if (route && !(route->isString() && *route->asString() == "relay")) return false;
  const std::string* transport = data.findString("transport");
  return transport && *transport == "tcp";
}

bool fitsOneLine(const GatewayEvent& event) { return GatewayWire::encode(event, acknowledgementLimit).has_value(); }

using Result = ManagedRelayViewer::Result;

// An empty update rather than an error: the input does not apply, or more is still awaited.
Result ignored() { return ManagedViewerUpdate{}; }

}  // namespace

std::expected<std::unique_ptr<ManagedRelayViewer>, ManagedRelayControlError> ManagedRelayViewer::make(
    SessionInitRequest request, std::uint64_t epoch, Nodes nodes, SessionE2EStore* e2e, const Clock* clock,
    Consume consume) {
  if (request.mode() != SessionRouteMode::relay || epoch == 0) return std::unexpected(ManagedRelayControlError::wrongScope);
  // By default the admission is taken from the grant itself; a caller may supply another way.
  if (!consume) consume = [](ManagedRelayGrant& grant) { return grant.takeViewerAdmission(); };
  return std::unique_ptr<ManagedRelayViewer>(
      new ManagedRelayViewer(std::move(request), epoch, std::move(nodes), e2e, clock, std::move(consume)));
}

ManagedRelayViewer::ManagedRelayViewer(SessionInitRequest request, std::uint64_t epoch, Nodes nodes,
                                       SessionE2EStore* e2e, const Clock* clock, Consume consume)
    : request_(request),
      epoch_(epoch),
      nodes_(std::move(nodes)),
      machine_(std::move(request), e2e, clock),
      consume_(std::move(consume)) {}

ManagedRelayViewer::~ManagedRelayViewer() { stop(); }

// "busy" comes back unchanged, while unknown text, a number or a missing reason becomes
// "peer_ended", so arbitrary peer text never reaches the caller.
std::string ManagedRelayViewer::safeReason(const JSONValue* reason) {
  if (reason && reason->isString()) {
    const std::string& text = *reason->asString();
    if (std::find(passingReasons.begin(), passingReasons.end(), text) != passingReasons.end()) return text;
  }
  return "peer_ended";
}

// The event must come from the host to this viewer: the source is the host's number and the
// destination the viewer's.
bool ManagedRelayViewer::concerns(const GatewayEvent& event) const {
  if (event.event != "relay" || !event.data.isObject() || event.data.asObject()->empty()) return false;
  return integerIs(event.data, "sessionId", request_.sessionID()) &&
         integerIs(event.data, "srcUniqueId", request_.hostNumber()) &&
         integerIs(event.data, "destUniqueId", request_.viewerNumber());
}

Result ManagedRelayViewer::prepare(const ManagedRelayPrompt& prompt) {
  if (stopped_) return ignored();
  // The prompt carries numeric codes and the request textual ones, so they are compared in
  // decimal.
  if (prompt.role != ManagedRelayRole::viewer || prompt.sessionID != request_.sessionID() ||
      std::to_string(prompt.viewerCode) != request_.viewerCode() ||
      std::to_string(prompt.hostCode) != request_.hostCode() || prompt.viewerEpoch != epoch_)
    return ignored();
  // The first matching prompt stays; a later one neither replaces it nor causes an error.
  if (prompt_) return ignored();
  prompt_ = prompt;
  return advance();
}

Result ManagedRelayViewer::receiveGrant(const std::shared_ptr<ManagedRelayGrant>& grant) {
  // A grant that arrives before the prompt is dropped, not kept for later.
  if (stopped_ || selected_ || grant_ || !grant || !prompt_) return ignored();
  // Compares the whole prompt including its fresh id, so a grant made for another entry with equal
  // gateway fields does not pass.
  if (grant->prompt() != *prompt_ || grant->prompt().role != ManagedRelayRole::viewer) return ignored();
  grant_ = grant;
  return advance();
}

Result ManagedRelayViewer::receive(const GatewayEvent& event, std::uint64_t receivedAt) {
  if (stopped_ || !concerns(event)) return ignored();
  const std::string* kind = event.data.findString("kind");
  if (!kind) return ignored();
  // Handled before the selected_ check below, so the host can still end a session whose connection
  // has been selected.
  if (*kind == "session.init.nack" || *kind == "session.end") {
    std::string reason = safeReason(event.data.find("reason"));
    stop();
    if (*kind == "session.init.nack") return ManagedViewerUpdate{ManagedViewerUpdate::Rejected{std::move(reason)}};
    return ManagedViewerUpdate{ManagedViewerUpdate::Ended{std::move(reason)}};
  }
  if (selected_ || *kind != "session.init.ack") return ignored();
  if (!relayOverTCP(event.data)) return ignored();
  const std::string* binding = event.data.findString("managedRelayBinding");
  if (!binding || !isLowerHex(*binding, 32)) return ignored();
  if (!fitsOneLine(event)) return ignored();
  // Without a prompt the binding cannot be judged yet; the acknowledgement is kept and advance
  // compares it later.
  if (prompt_ && prompt_->binding != *binding) return ignored();
  // A newer acknowledgement replaces one that is still waiting.
  deferred_.emplace(event, receivedAt);
  return advance();
}

Result ManagedRelayViewer::advance() {
  if (stopped_ || selected_ || !prompt_ || !grant_ || !deferred_) return ignored();
  // Nothing is discarded here, so a later arrival can try again with the same pieces.
  if (!grant_->controlScopeValid()) return ignored();
  const JSONValue& data = deferred_->first.data;
  const std::string* binding = data.findString("managedRelayBinding");
  const std::string* room = data.findString("relayRoomId");
  const std::string* relayIP = data.findString("relayIP");
  // The acknowledgement must name the room and node of the grant; a host cannot steer the viewer
  // to another relay.
  if (!binding || *binding != prompt_->binding || !room || *room != grant_->room() || !relayIP ||
      *relayIP != grant_->nodeHost() || !integerIs(data, "relayPort", unifiedKeloRelayPort))
    return ignored();
  // Negotiates on a copy, so a refusal or a failed admission leaves machine_ as it was. The copy
  // is stored only after the admission has been accepted.
  SessionNegotiationMachine copy = machine_;
  auto read = copy.receive(deferred_->first);
  if (!read) return std::unexpected(make_error_code(read.error()));
  if (read->kind != SessionNegotiationResult::Case::accepted || !read->endpoint) return ignored();
  // The grant gives out one admission, so it is taken only after the checks that can be made
  // without it.
  auto admission = consume_(*grant_);
  if (!admission) return std::unexpected(admission.error());
  const auto& held = *admission;
  const bool agrees = held && held->node() == grant_->node() && held->bootID() == grant_->bootID() &&
                      held->room() == grant_->room() && held->viewer() == prompt_->viewerCode &&
                      held->peer() == prompt_->hostCode && held->sessionID() == prompt_->sessionID &&
                      held->active() && held->authorized();
  // The grant is already used up at this point, so the admission is deactivated rather than left
  // live with no owner.
  if (!agrees) {
    if (held) held->deactivate();
    return std::unexpected(make_error_code(ManagedRelayControlError::wrongScope));
  }
  RelayConnection connection = RelayConnection::fromAdmission(held, nodes_.settings);
  // The port comes from the configured nodes and overrides whatever fromAdmission set.
  connection.port = nodes_.port;
  selected_ = connection;
  machine_ = std::move(copy);
  // std::exchange leaves deferred_ empty; a plain move would leave the optional engaged with a
  // moved-from event.
  continuationACK_ = std::exchange(deferred_, std::nullopt);
  grant_.reset();
  return ManagedViewerUpdate{ManagedViewerUpdate::Selected{std::move(*read->endpoint), std::move(connection)}};
}

// Holds after selection too, since prompt_ is never cleared; after stop the stopped_ test refuses.
bool ManagedRelayViewer::acceptsEnd(const ManagedRelayPrompt& prompt) const {
  return !stopped_ && prompt_ && *prompt_ == prompt;
}

// The older assignment is possible only while no managed piece has been accepted. A single managed
// field in the acknowledgement rules it out, even if its room, address and port are well formed.
bool ManagedRelayViewer::mayUseLegacyAssignment(const GatewayEvent& event) const {
  if (stopped_ || prompt_ || grant_ || selected_ || !concerns(event)) return false;
  const std::string* kind = event.data.findString("kind");
  if (!kind || *kind != "session.init.ack" || !relayOverTCP(event.data)) return false;
  const std::string* room = event.data.findString("relayRoomId");
  const std::string* relayIP = event.data.findString("relayIP");
  const JSONValue* port = event.data.find("relayPort");
  const auto portValue = event.data.findInteger("relayPort");
  const bool legacy = room && !room->empty() && relayIP && !relayIP->empty() && port && port->isInteger() &&
                      portValue && *portValue >= 1 && *portValue <= 65535;
  return legacy && !event.data.find("managedRelayBinding") && !event.data.find("managedRelayProtocol") &&
         !event.data.find("managedRelayContext");
}

// Deactivates before letting go, because the connection handed out earlier shares the admission
// and must see it revoked. A second call finds nothing selected and changes nothing.
void ManagedRelayViewer::stop() {
  stopped_ = true;
  if (selected_ && selected_->admission) selected_->admission->deactivate();
  selected_.reset();
  grant_.reset();
  deferred_.reset();
  continuationACK_.reset();
}

std::string ManagedRelayViewer::description() const {
  return "ManagedRelayViewer(sessionID: " + std::to_string(request_.sessionID()) +
         ", selected: " + (selected_ ? "true" : "false") + ", stopped: " + (stopped_ ? "true" : "false") + ")";
}

}  // namespace velmora
