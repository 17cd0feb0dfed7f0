#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationError.hpp"
#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/SecretBytes.hpp"
#include "KeloMacCore/Wire/SessionRouteMode.hpp"

namespace velmora {

// A viewer's request for a session with a host, as relayed by the gateway. Built only through
// make(), so both codes are valid and distinct and the session id is not 0.
class SessionInitRequest {
 public:
  // Nine ASCII digits, the first not "0".
  static bool validCode(std::string_view code) noexcept;

  // invalidAccessCode, then invalidSessionID; the PSK is derived from the password.
  static std::expected<SessionInitRequest, SessionNegotiationError> make(std::string_view viewerCode,
                                                                        std::string_view hostCode,
                                                                        std::uint32_t sessionID, SessionRouteMode mode,
                                                                        std::string_view password);

  // The same codes and PSK under another session id and route (a promotion or a recovery);
  // invalidSessionID for 0.
  std::expected<SessionInitRequest, SessionNegotiationError> continued(std::uint32_t sessionID,
                                                                      SessionRouteMode mode) const;

  const std::string& viewerCode() const { return viewerCode_; }
  const std::string& hostCode() const { return hostCode_; }
  std::uint32_t sessionID() const { return sessionID_; }
  SessionRouteMode mode() const { return mode_; }
  // Secret: never log it.
  std::string_view pskHex() const { return asText(pskHex_); }

  // Both codes as numbers (always in 100,000,000 ... 999,999,999).
  std::uint32_t viewerNumber() const;
  std::uint32_t hostNumber() const;

  // The relayed "session.init". The gateway client's end-to-end offer blanks "pskHex" on the way out.
  GatewayEvent event() const;
  // The relayed "session.end" of this request with the given reason.
  GatewayEvent endEvent(std::string_view reason) const;

  bool operator==(const SessionInitRequest&) const = default;

 private:
  SessionInitRequest() = default;
  // The addressing every relayed message of this request carries.
  JSONValue::Object envelope(std::string_view kind) const;

  std::string viewerCode_;
  std::string hostCode_;
  std::uint32_t sessionID_ = 0;
  SessionRouteMode mode_ = SessionRouteMode::direct;
  SecretBytes pskHex_;
};

}  // namespace velmora
