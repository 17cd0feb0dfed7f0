/*
 * Describes the relay a viewer joins and carries the text handshake up to pairing. An endpoint
 * comes either from checked acknowledgement data or from an admission, and its protocol decides
 * both the first bytes sent and the replies expected. The decoder then collects incoming chunks
 * into lines, checks the join reply where the protocol has one, waits for the host's line and
 * hands over the bytes behind it. Its caller carries out the returned actions in order.
 */
#include "KeloMacCore/Routes/RelayConnection.hpp"

#include <algorithm>
#include <cctype>

#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

namespace {

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool isForbiddenHostByte(unsigned char byte) {
  return byte <= 0x20 || byte >= 0x7F || byte == '/' || byte == '\\' || byte == '|';
}

}  // namespace

std::string_view rawValue(RelayJoinProtocol wire) noexcept {
  switch (wire) {
    case RelayJoinProtocol::quellan: return "quellan";
    case RelayJoinProtocol::keloAll: return "keloAll";
    case RelayJoinProtocol::unifiedKeloTLS: return "unifiedKeloTLS";
  }
  // Reached only by a value outside the enumeration.
  return "keloAll";
}

// Matches exactly, including case, against the names rawValue gives, so the two functions
// round-trip.
std::optional<RelayJoinProtocol> relayJoinProtocol(std::string_view text) noexcept {
  for (auto wire : {RelayJoinProtocol::quellan, RelayJoinProtocol::keloAll, RelayJoinProtocol::unifiedKeloTLS}) {
    if (rawValue(wire) == text) return wire;
  }
  return std::nullopt;
}

std::string_view toString(RelayPairingError error) noexcept {
  switch (error) {
    case RelayPairingError::invalidConfiguration: return "invalidConfiguration";
    case RelayPairingError::malformedReply: return "malformedReply";
    case RelayPairingError::rejected: return "rejected";
    case RelayPairingError::lineLimit: return "lineLimit";
  }
  return "rejected";
}

std::expected<RelayConnection, RelayPairingError> RelayConnection::make(std::string host, std::uint16_t port,
                                                                        std::string room,
                                                                        std::optional<RelayJoinProtocol> wire,
                                                                        const InstallationSettings& settings) {
  const auto invalid = std::unexpected(RelayPairingError::invalidConfiguration);
  if (wire == RelayJoinProtocol::unifiedKeloTLS) return invalid;
  // Both sides of the node comparison are lowercased, so a different spelling of a unified node's
  // name is refused as well.
  const std::string lower = lowercased(host);
  for (auto node : allUnifiedKeloRelayNodes) {
    if (lower == lowercased(unifiedKeloRelayHost(node, settings))) return invalid;
  }
  if (host.empty() || host.size() > maxHostBytes || port == 0) return invalid;
  if (std::any_of(host.begin(), host.end(), [](char c) { return isForbiddenHostByte(static_cast<unsigned char>(c)); })) {
    return invalid;
  }
  if (!isRelayRoomName(room)) return invalid;
  RelayConnection connection;
  // An explicit protocol wins over the host name. The lowered copy is searched, so a host
  // containing "Quellan" with no protocol given gets quellan, and other hosts get keloAll.
  connection.wire = wire.value_or(lower.find("quellan") != std::string::npos ? RelayJoinProtocol::quellan
                                                                             : RelayJoinProtocol::keloAll);
  connection.host = std::move(host);
  connection.port = port;
  connection.room = std::move(room);
  return connection;
}

// The admission must not be null. Node and room are read from it before the pointer is moved into
// the connection.
RelayConnection RelayConnection::fromAdmission(std::shared_ptr<UnifiedRelayViewerAdmission> admission,
                                               const InstallationSettings& settings) {
  RelayConnection connection;
  connection.host = unifiedKeloRelayHost(admission->node(), settings);
  connection.port = unifiedKeloRelayPort;
  connection.room = admission->room();
  connection.wire = RelayJoinProtocol::unifiedKeloTLS;
  connection.admission = std::move(admission);
  return connection;
}

std::expected<Bytes, UnifiedRelayAdmissionError> RelayConnection::registration(std::uint32_t client,
                                                                               std::uint32_t attempt,
                                                                               std::optional<std::uint32_t> peer) const {
  // The admission comes first, whatever the protocol field says; only this path uses the
  // arguments.
  if (admission) return admission->takeRegistration(client, attempt, peer);
  std::string line;
  switch (wire) {
    case RelayJoinProtocol::quellan:
      line = "Q2023N|QV_" + room + "|0|0|F|C";
      break;
    case RelayJoinProtocol::keloAll:
    case RelayJoinProtocol::unifiedKeloTLS:
      // An unadmitted unified endpoint cannot be made; it would speak the JSON line like keloAll.
      line = R"({"type":"join","roomId":"QV_)" + room + R"(","role":"viewer","token":"","channel":0})" + "\n";
      break;
  }
  return Bytes(line.begin(), line.end());
}

// Mirrors the prefix that registration puts on the room: for room "abc" a keloAll relay must
// answer "QV_abc", a unified one plain "abc".
std::string RelayConnection::expectedRoomID() const {
  return wire == RelayJoinProtocol::unifiedKeloTLS ? room : "QV_" + room;
}

// A quellan relay sends no join reply, so decoding starts at the host's line and no viewer
// confirmation is requested. The phase reads the stored member, since the parameter has already
// been moved from.
RelayPairingDecoder::RelayPairingDecoder(RelayConnection configuration)
    : configuration_(std::move(configuration)),
      phase_(configuration_.wire == RelayJoinProtocol::quellan ? Phase::peer : Phase::joined) {}

// Returns nullopt when the reply is acceptable. With keloAll, {"type":"joined","ok":true} is
// enough; a unified relay sending the same is rejected because roomId, role and channel are
// missing.
std::optional<RelayPairingError> RelayPairingDecoder::acceptJoinReply(std::string_view line) const {
  auto parsed = JSONValue::parse(line);
  if (!parsed || !parsed->asObject()) return RelayPairingError::malformedReply;
  const JSONValue& reply = *parsed;
  const bool unified = configuration_.wire == RelayJoinProtocol::unifiedKeloTLS;
  const auto stringIs = [&](std::string_view key, std::string_view expected) {
    const std::string* value = reply.findString(key);
    return value && *value == expected;
  };
  // Present keys must hold their values; the unified relay must send all of them.
  const auto optionalKeyHolds = [&](std::string_view key, bool holds) {
    // A key that is present with the wrong type counts as a wrong value, so it is rejected under
    // either protocol.
    return reply.find(key) ? holds : !unified;
  };
  if (!stringIs("type", "joined") || reply.findBool("ok") != std::optional<bool>(true)) {
    return RelayPairingError::rejected;
  }
  if (!optionalKeyHolds("roomId", stringIs("roomId", configuration_.expectedRoomID())) ||
      !optionalKeyHolds("role", stringIs("role", "viewer")) ||
      !optionalKeyHolds("channel", reply.findInteger("channel") == std::optional<std::int64_t>(0))) {
    return RelayPairingError::rejected;
  }
  return std::nullopt;
}

// One chunk may finish several lines: a good join reply, the host's line and then "abc" give
// SendViewerConfirmation followed by Paired with "abc". On an error the actions gathered in that
// call are lost, so a failed decoder should not be fed again.
std::expected<std::vector<RelayPairingDecoder::Action>, RelayPairingError> RelayPairingDecoder::append(ByteView chunk) {
  std::vector<Action> actions;
  // After pairing, chunks pass through whole as Paired, with no line parsing or size limit.
  if (phase_ == Phase::complete) {
    actions.push_back(Paired{Bytes(chunk.begin(), chunk.end())});
    return actions;
  }
  if (chunk.size() > maxChunk) return std::unexpected(RelayPairingError::lineLimit);
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  for (;;) {
    auto newline = std::find(pending_.begin(), pending_.end(), std::uint8_t{'\n'});
    if (newline == pending_.end()) break;
    const std::size_t length = static_cast<std::size_t>(newline - pending_.begin());
    // The newline is not counted: a join reply of 1024 bytes passes and one of 1025 fails. For the
    // host's line the bounds are 64 and 65.
    if (length > limit()) return std::unexpected(RelayPairingError::lineLimit);
    std::string line(pending_.begin(), newline);
    pending_.erase(pending_.begin(), newline + 1);
    if (phase_ == Phase::joined) {
      if (auto refused = acceptJoinReply(line)) return std::unexpected(*refused);
      // The phase changes before the next turn, so bytes already buffered behind the join reply
      // are held to the shorter limit.
      phase_ = Phase::peer;
      actions.push_back(SendViewerConfirmation{});
      continue;
    }
    // The match is exact; a carriage return before the newline would be enough to reject the line.
    if (line != relayHostLine) return std::unexpected(RelayPairingError::rejected);
    phase_ = Phase::complete;
    actions.push_back(Paired{std::move(pending_)});
    pending_.clear();
    return actions;
  }
  // An unfinished line is limited too, so a peer that never sends a newline cannot make the buffer
  // grow from call to call.
  if (pending_.size() > limit()) return std::unexpected(RelayPairingError::lineLimit);
  return actions;
}

}  // namespace velmora
