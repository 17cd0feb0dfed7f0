#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

namespace velmora {

class PSCViewerAuthentication;

// The host's accepted answer as the viewer uses it.
struct SessionEndpoint {
  std::string insideIP;  // "" when not given; may list several LAN addresses separated by ","
  std::string publicIP;  // "" when not given
  std::uint16_t port = 0;
  std::optional<std::string> relayRoomID;  // non-empty when present
  int hostCandidateCount = 0;
  std::vector<TCPPunchCandidate> hostCandidates;  // route DP only
  bool textCommitSupported = false;
  std::optional<std::string> relayHost;
  std::optional<std::uint16_t> relayPort;
  // The one-shot socket-authentication ticket; endpoints compare it by identity.
  std::shared_ptr<PSCViewerAuthentication> authentication;

  // The entries of an address list: split at ",", white space trimmed, empty entries dropped.
  static std::vector<std::string> addresses(std::string_view list);
  // The most addresses a direct viewer dials. A host lists its LAN addresses and one public
  // address, so eight leaves room for a machine with several interfaces; each dead address can cost
  // a whole connection budget before the next is tried, so a longer list only delays the fallback.
  static constexpr std::size_t maxDialCandidates = 8;

  // What a direct viewer dials, in order: each inside address, then the public address, each once.
  // Only IPv4 literals other than 0.0.0.0 are dialed (a host name would be looked up), and at most
  // `maxDialCandidates` of them; the rest is dropped.
  std::vector<std::string> dialCandidates() const;

  bool operator==(const SessionEndpoint&) const = default;
};

}  // namespace velmora
