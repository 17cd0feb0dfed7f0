#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/InstallationSettings.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"

namespace velmora {

enum class RelayJoinProtocol { quellan, keloAll, unifiedKeloTLS };

std::string_view rawValue(RelayJoinProtocol wire) noexcept;
std::optional<RelayJoinProtocol> relayJoinProtocol(std::string_view rawValue) noexcept;

enum class RelayPairingError { invalidConfiguration, malformedReply, rejected, lineLimit };

std::string_view toString(RelayPairingError error) noexcept;

// The relay endpoint a viewer joins on route R. Equal when host, port, room and protocol are equal
// and both hold the same admission object (or none).
struct RelayConnection {
  static constexpr std::size_t maxHostBytes = 253;

  // Relay data of an acknowledgement. Refuses the unified protocol and the unified nodes' own host
  // names (those are joined only through an admission), a host of 0 or over 253 bytes or with a
  // control, space, non-ASCII, "/", "\" or "|" byte, port 0, and a room that is not a relay room
  // name. Without a protocol, a host naming "quellan" (any case) speaks the quellan line.
  static std::expected<RelayConnection, RelayPairingError> make(std::string host, std::uint16_t port, std::string room,
                                                                std::optional<RelayJoinProtocol> wire = std::nullopt,
                                                                const InstallationSettings& settings = {});
  static RelayConnection fromAdmission(std::shared_ptr<UnifiedRelayViewerAdmission> admission,
                                       const InstallationSettings& settings = {});

  bool requiresTLS() const { return wire == RelayJoinProtocol::unifiedKeloTLS; }
  // The first bytes on the relay connection. With an admission its single-use join line (its error
  // passes through); otherwise the protocol's fixed line, arguments unused.
  std::expected<Bytes, UnifiedRelayAdmissionError> registration(std::uint32_t client, std::uint32_t attempt,
                                                               std::optional<std::uint32_t> peer) const;
  // The room id the relay's join reply must name.
  std::string expectedRoomID() const;

  bool operator==(const RelayConnection& other) const {
    return host == other.host && port == other.port && room == other.room && wire == other.wire &&
           admission == other.admission;
  }

  std::string host;
  std::uint16_t port = 0;
  std::string room;
  RelayJoinProtocol wire = RelayJoinProtocol::keloAll;
  std::shared_ptr<UnifiedRelayViewerAdmission> admission;
};

// The viewer's confirmation line, sent after the relay accepted the join.
inline constexpr std::string_view relayViewerConfirmation = "QVMUX1|viewer\n";
// The host's line that completes the pairing.
inline constexpr std::string_view relayHostLine = "QVMUX1|host";

// Reads the relay's replies while the viewer waits to be paired.
class RelayPairingDecoder {
 public:
  enum class Phase { joined, peer, complete };

  struct SendViewerConfirmation {
    bool operator==(const SendViewerConfirmation&) const = default;
  };
  // Pairing is complete; `remainder` is the first media bytes behind the host's line.
  struct Paired {
    Bytes remainder;
    bool operator==(const Paired&) const = default;
  };
  using Action = std::variant<SendViewerConfirmation, Paired>;

  static constexpr std::size_t maxChunk = 65'536;
  static constexpr std::size_t joinedLineLimit = 1024;
  static constexpr std::size_t peerLineLimit = 64;

  explicit RelayPairingDecoder(RelayConnection configuration);

  std::expected<std::vector<Action>, RelayPairingError> append(ByteView chunk);
  Phase phase() const { return phase_; }

 private:
  std::optional<RelayPairingError> acceptJoinReply(std::string_view line) const;
  std::size_t limit() const { return phase_ == Phase::joined ? joinedLineLimit : peerLineLimit; }

  RelayConnection configuration_;
  Phase phase_;
  Bytes pending_;
};

}  // namespace velmora
