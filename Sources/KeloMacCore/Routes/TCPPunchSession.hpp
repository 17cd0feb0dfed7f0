#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class PSCViewerAuthentication;

// Who one side of a route-DP session is, and the token both sides must present in their hellos.
struct TCPPunchSession {
  // Where the token comes from.
  struct PasswordPSK {
    std::string psk;  // 64 lower-case hexadecimal digits
  };
  struct GatewayAuthentication {
    std::shared_ptr<const PSCViewerAuthentication> ticket;
  };
  struct ApprovalGrantedWithoutPassword {
    std::string defaultApprovalPassword;  // the installation setting both sides share
  };
  using Proof = std::variant<PasswordPSK, GatewayAuthentication, ApprovalGrantedWithoutPassword>;

  std::uint32_t sessionID = 0;
  std::uint32_t viewerCode = 0;
  std::uint32_t hostCode = 0;
  TCPPunchRole role = TCPPunchRole::viewer;
  std::uint64_t token = 0;

  // invalidConfiguration for session id 0, a code outside nine digits, equal codes or a PSK that
  // is not 64 lower-case hex digits; sessionMismatch for a ticket of another session, or one whose
  // key is spent or expired. Reading the ticket does not consume it.
  static std::expected<TCPPunchSession, TCPPunchError> make(std::uint32_t sessionID, std::uint32_t viewerCode,
                                                            std::uint32_t hostCode, TCPPunchRole role,
                                                            const Proof& proof);

  bool operator==(const TCPPunchSession&) const = default;
};

}  // namespace velmora
