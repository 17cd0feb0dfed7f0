/*
 * Builds a viewer's session request and renders it as the relay messages that open and end the
 * session. make() checks the codes and the id before it derives the PSK, and continued() starts
 * from a request that already passed, so the rendering code relies on valid codes without testing
 * them again. Both messages start from envelope(), which gives them the same addressing.
 */
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"

#include "KeloMacCore/Wire/KeloPasswordProof.hpp"

namespace velmora {

namespace {

// Needs text that passed validCode(), as neither digits nor overflow are checked here; nine digits
// reach at most 999,999,999, which fits in 32 bits.
std::uint32_t codeNumber(std::string_view code) {
  std::uint32_t value = 0;
  for (char c : code) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  return value;
}

}  // namespace

bool SessionInitRequest::validCode(std::string_view code) noexcept {
  // The size test must come first, since front() on empty text is undefined.
  if (code.size() != 9 || code.front() < '1' || code.front() > '9') return false;
  for (char c : code.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

std::expected<SessionInitRequest, SessionNegotiationError> SessionInitRequest::make(std::string_view viewerCode,
                                                                                   std::string_view hostCode,
                                                                                   std::uint32_t sessionID,
                                                                                   SessionRouteMode mode,
                                                                                   std::string_view password) {
  if (!validCode(viewerCode) || !validCode(hostCode) || viewerCode == hostCode)
    return std::unexpected(SessionNegotiationError::invalidAccessCode);
  if (sessionID == 0) return std::unexpected(SessionNegotiationError::invalidSessionID);
  SessionInitRequest request;
  request.viewerCode_ = std::string(viewerCode);
  request.hostCode_ = std::string(hostCode);
  request.sessionID_ = sessionID;
  request.mode_ = mode;
  request.pskHex_ = KeloPasswordProof::pskSecret(password);
  return request;
}

std::expected<SessionInitRequest, SessionNegotiationError> SessionInitRequest::continued(std::uint32_t sessionID,
                                                                                        SessionRouteMode mode) const {
  if (sessionID == 0) return std::unexpected(SessionNegotiationError::invalidSessionID);
  // The copy brings the derived PSK along, so no password is needed and only the new id has to be
  // checked.
  SessionInitRequest next = *this;
  next.sessionID_ = sessionID;
  next.mode_ = mode;
  return next;
}

std::uint32_t SessionInitRequest::viewerNumber() const { return codeNumber(viewerCode_); }
std::uint32_t SessionInitRequest::hostNumber() const { return codeNumber(hostCode_); }

JSONValue::Object SessionInitRequest::envelope(std::string_view kind) const {
  return JSONValue::Object{
      {"destUniqueId", hostNumber()}, {"srcUniqueId", viewerNumber()}, {"kind", kind}, {"sessionId", sessionID_}};
}

GatewayEvent SessionInitRequest::event() const {
  JSONValue::Object data = envelope("session.init");
  data["pskHex"] = std::string(asText(pskHex_));
  data["viewer_public_ip"] = "";
  // Route and transport together express the mode: relay gives "relay" with "tcp", tcpPunch
  // "direct" with "dt", anything else "direct" with "tcp".
  data["route"] = mode_ == SessionRouteMode::relay ? "relay" : "direct";
  data["transport"] = mode_ == SessionRouteMode::tcpPunch ? "dt" : "tcp";
  data["strictManual"] = false;
  return GatewayEvent{"relay", JSONValue(std::move(data))};
}

GatewayEvent SessionInitRequest::endEvent(std::string_view reason) const {
  JSONValue::Object data = envelope("session.end");
  data["reason"] = reason;
  return GatewayEvent{"relay", JSONValue(std::move(data))};
}

}  // namespace velmora
