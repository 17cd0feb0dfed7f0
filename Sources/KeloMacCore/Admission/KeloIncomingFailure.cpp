/*
 * Converts failures to their text and back through one shared table, so the two directions can't
 * disagree.
 */
#include "KeloMacCore/Admission/KeloIncomingFailure.hpp"

#include <array>
#include <utility>

namespace velmora {
namespace {

// A new enumerator needs a row here and a larger array size. Without a row it would be written as
// "rejected" and so read back as a different failure.
constexpr std::array<std::pair<KeloIncomingFailure, std::string_view>, 12> kRawValues{{
    {KeloIncomingFailure::rejected, "rejected"},
    {KeloIncomingFailure::approvalTimeout, "approval_timeout"},
    {KeloIncomingFailure::busy, "busy"},
    {KeloIncomingFailure::authFailed, "auth_failed"},
    {KeloIncomingFailure::passwordRequired, "password_required"},
    {KeloIncomingFailure::unsupportedTransport, "unsupported_transport"},
    {KeloIncomingFailure::listenerFailed, "listener_failed"},
    {KeloIncomingFailure::permissionDenied, "permission_denied"},
    {KeloIncomingFailure::transportFailed, "transport_failed"},
    {KeloIncomingFailure::connectionLost, "connection_lost"},
    {KeloIncomingFailure::authorizationClosed, "authorization_closed"},
    {KeloIncomingFailure::encryptionRequired, "encryption_required"},
}};

}  // namespace

std::string_view rawValue(KeloIncomingFailure failure) {
  for (const auto& [value, text] : kRawValues)
    if (value == failure) return text;
  return "rejected";
}

std::optional<KeloIncomingFailure> keloIncomingFailure(std::string_view text) {
  // The match is exact and case-sensitive: "auth_failed" gives authFailed, while "authFailed" or
  // an empty text gives nothing.
  for (const auto& [value, raw] : kRawValues)
    if (raw == text) return value;
  return std::nullopt;
}

}  // namespace velmora
