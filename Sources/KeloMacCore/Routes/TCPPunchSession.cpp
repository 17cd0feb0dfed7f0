/*
 * Turns one of three kinds of proof into the single 64-bit token that a punch session carries,
 * after checking the ids around it. Both codes and the session id are tested before any proof is
 * read, so a malformed session fails the same way whichever proof it brings. A gateway ticket
 * hands over its own token, while the other two proofs run a hex key through TCPPunchWire::token.
 */
#include "KeloMacCore/Routes/TCPPunchSession.hpp"

#include <algorithm>

#include "KeloMacCore/Routes/TCPPunchWire.hpp"
#include "KeloMacCore/Wire/KeloPasswordProof.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {
namespace {

bool nineDigits(std::uint32_t code) { return code >= 100'000'000u && code <= 999'999'999u; }

bool lowerHexPSK(const std::string& psk) {
  return psk.size() == 64 &&
         std::ranges::all_of(psk, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::expected<TCPPunchSession, TCPPunchError> TCPPunchSession::make(std::uint32_t sessionID, std::uint32_t viewerCode,
                                                                    std::uint32_t hostCode, TCPPunchRole role,
                                                                    const Proof& proof) {
  if (sessionID == 0 || !nineDigits(viewerCode) || !nineDigits(hostCode) || viewerCode == hostCode)
    return std::unexpected(TCPPunchError::invalidConfiguration);
  // The token is 0 only until one of the three branches below replaces it.
  TCPPunchSession session{sessionID, viewerCode, hostCode, role, 0};
  if (const auto* password = std::get_if<PasswordPSK>(&proof)) {
    if (!lowerHexPSK(password->psk)) return std::unexpected(TCPPunchError::invalidConfiguration);
    session.token = TCPPunchWire::token(sessionID, password->psk);
  } else if (const auto* gateway = std::get_if<GatewayAuthentication>(&proof)) {
    const auto& ticket = gateway->ticket;
    // The null test must come first, because the other operands dereference the ticket. The codes
    // are compared by role, so a ticket with viewer and host swapped is refused too.
    if (!ticket || ticket->sessionID() != sessionID || ticket->viewer() != viewerCode || ticket->host() != hostCode ||
        !ticket->pending())
      return std::unexpected(TCPPunchError::sessionMismatch);
    session.token = ticket->punchToken();
  } else {
    const auto& approval = std::get<ApprovalGrantedWithoutPassword>(proof);
    session.token = TCPPunchWire::token(sessionID, KeloPasswordProof::pskHex(approval.defaultApprovalPassword));
  }
  return session;
}

}  // namespace velmora
