/*
 * Turns a peer's address list and the observation service's reply into endpoints, and writes an
 * endpoint back as JSON. Both parsers check shape and port range themselves, then hand address and
 * port to make, which alone decides what address is acceptable. Nothing partial comes out: the
 * first failure ends the call with an error.
 */
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "KeloMacCore/Platform/JSONValue.hpp"

#include "KeloMacCore/Platform/IPv4Text.hpp"

namespace velmora {

std::string_view rawValue(TCPPunchError error) noexcept {
  switch (error) {
    case TCPPunchError::invalidConfiguration: return "invalidConfiguration";
    case TCPPunchError::notConnected: return "notConnected";
    case TCPPunchError::wrongPeer: return "wrongPeer";
    case TCPPunchError::unsupportedCapability: return "unsupportedCapability";
    case TCPPunchError::nomination: return "nomination";
    case TCPPunchError::timeout: return "timeout";
    case TCPPunchError::cancelled: return "cancelled";
    case TCPPunchError::network: return "network";
    case TCPPunchError::alreadyConsumed: return "alreadyConsumed";
    case TCPPunchError::sessionMismatch: return "sessionMismatch";
  }
  return "network";
}

std::expected<TCPPunchCandidate, TCPPunchError> TCPPunchCandidate::make(std::string_view ip, int port) {
  auto invalid = std::unexpected(TCPPunchError::invalidConfiguration);
  if (port < 1 || port > 65535) return invalid;
  auto numbers = parseCanonicalIPv4(ip);
  if (!numbers || (*numbers)[0] < 1 || (*numbers)[0] > 223) return invalid;
  in_addr parsed{};
  if (inet_pton(AF_INET, std::string(ip).c_str(), &parsed) != 1) return invalid;
  return TCPPunchCandidate{std::string(ip), static_cast<std::uint16_t>(port)};
}

std::expected<std::vector<TCPPunchCandidate>, TCPPunchError> TCPPunchCandidate::parseArray(const JSONValue& value) {
  auto invalid = std::unexpected(TCPPunchError::invalidConfiguration);
  const JSONValue::Array* array = value.asArray();
  // The limit counts elements before repeats are dropped: 65 copies of one endpoint are refused,
  // not reduced to one.
  if (!array || array->empty() || array->size() > maxPeerCandidates) return invalid;
  std::vector<TCPPunchCandidate> candidates;
  for (const JSONValue& element : *array) {
    const std::string* ip = element.findString("ip");
    const auto port = element.findInteger("port");
    // The range is checked before the cast to int, so an oversized number is refused instead of
    // being narrowed into a valid-looking port.
    if (!ip || !port || *port < 1 || *port > 65535) return invalid;
    auto candidate = make(*ip, static_cast<int>(*port));
    if (!candidate) return std::unexpected(candidate.error());
    // A repeat needs both address and port equal; the same address with two ports gives two
    // candidates.
    if (std::find(candidates.begin(), candidates.end(), *candidate) == candidates.end())
      candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

std::expected<TCPPunchCandidate, TCPPunchError> TCPPunchCandidate::observerReply(ByteView line) {
  auto invalid = std::unexpected(TCPPunchError::invalidConfiguration);
  // The emptiness test has to come first, because back() on an empty view is undefined.
  if (line.empty() || line.size() > maxObserverReply || line.back() != '\n') return invalid;
  auto value = JSONValue::parse(asText(line));
  if (!value || !value->isObject()) return invalid;
  const std::string* ip = value->findString("publicIp");
  const auto port = value->findInteger("publicPort");
  if (!ip || !port || *port < 1 || *port > 65535) return invalid;
  return make(*ip, static_cast<int>(*port));
}

JSONValue TCPPunchCandidate::json() const {
  return JSONValue(JSONValue::Object{{"ip", JSONValue(ip)}, {"port", JSONValue(port)}});
}

}  // namespace velmora
