#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/RelayConnection.hpp"

namespace velmora {

class TLSClientContext;
class UnifiedRelayHostAdmission;

enum class UnifiedRelayHostChannelError {
  invalidScope,
  invalidEndpoint,
  timeout,
  network,
  pairing,
  notPaired,
  queueLimit,
  stopped,
};

std::string_view rawValue(UnifiedRelayHostChannelError error) noexcept;
std::optional<UnifiedRelayHostChannelError> unifiedRelayHostChannelError(std::string_view rawValue) noexcept;

// Reads the node's lines on the host's relay connection until the viewer is paired: the node's
// "joined" reply for this room, then the viewer's confirmation line.
class UnifiedRelayHostPairing {
 public:
  enum class Phase { joined, viewer, complete };

  struct Joined {
    bool operator==(const Joined&) const = default;
  };
  struct ConfirmHost {
    bool operator==(const ConfirmHost&) const = default;
  };
  // The media bytes that followed the viewer's confirmation.
  struct Paired {
    Bytes bytes;
    bool operator==(const Paired&) const = default;
  };
  using Action = std::variant<Joined, ConfirmHost, Paired>;

  static constexpr std::size_t maxChunk = 65'536;
  static constexpr std::size_t joinedLineLimit = 1024;
  static constexpr std::size_t viewerLineLimit = 64;

  explicit UnifiedRelayHostPairing(std::string room) : room_(std::move(room)) {}

  std::expected<std::vector<Action>, RelayPairingError> append(ByteView chunk);
  Phase phase() const { return phase_; }

 private:
  std::size_t limit() const { return phase_ == Phase::joined ? joinedLineLimit : viewerLineLimit; }
  std::optional<RelayPairingError> acceptJoined(std::string_view line) const;

  Phase phase_ = Phase::joined;
  Bytes pending_;
  std::string room_;
};

// The one delivery the channel's consumer still holds.
struct HostChannelReadGate {
  std::optional<std::uint64_t> token;
  bool ended = false;

  // True once for the held token; false when ended or for any other token.
  bool consume(std::uint64_t held);
};

// The writes a channel has queued: at most 128 and 2 MiB. Reserved on the caller's thread.
class HostChannelWriteBudget {
 public:
  static constexpr std::size_t maxWrites = 128;
  static constexpr std::size_t maxBytes = 2 * 1024 * 1024;

  bool reserve(std::size_t bytes);
  void release(std::size_t bytes);

 private:
  std::mutex lock_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

// The host's end of a managed relay session: one verified TLS connection to a unified relay node
// on which the host joins the admission's room, waits for the node's confirmation and the
// viewer's line, confirms the pairing and then carries the session's byte stream. It keeps one
// delivery outstanding (a slow consumer stops the reads), bounds queued writes, and ends at once
// when the admission stops being active or authorized; ending revokes the admission. Runs on its
// own queue; every entry point may be called from any thread.
class UnifiedRelayHostChannel {
 public:
  using Error = UnifiedRelayHostChannelError;

  static constexpr std::uint16_t standardPort = 43443;
  static constexpr std::size_t maxRead = 65'536;
  static constexpr std::string_view queueLabel = "velmora.apple.relay.host";

  // Where the node is reached. The node's own port cannot be bound in a test; `tls` replaces
  // the system trust store for the node's name (tests trust their own authority).
  struct Endpoint {
    std::string host;
    std::uint16_t port = standardPort;
    std::function<std::shared_ptr<const TLSClientContext>(const std::string& serverName)> tls;
  };

  struct Timing {
    Clock::Duration tick = std::chrono::milliseconds(50);
    Clock::Duration joinWait = std::chrono::seconds(8);  // to be joined, then to be paired
    Clock::Duration silence = std::chrono::seconds(20);  // once paired, between received chunks
  };

  struct Events {
    std::function<void()> onJoined;
    std::function<void()> onPaired;
    // Deliveries with backpressure: the next read waits until `resume` was called (any thread).
    std::function<void(Bytes bytes, std::function<void()> resume)> onBytesConsumed;
    // Exactly once, with no error after stop(); never when the channel is released unended.
    std::function<void(std::optional<Error>)> onEnd;
  };

  using SendCompletion = std::function<void(std::optional<Error>)>;

  // Checks the admission for exactly this session (`invalidScope`) and the endpoint (a TLS setup
  // that cannot be made: `invalidEndpoint`). Starts nothing. The clock must outlive the channel.
  static std::expected<std::shared_ptr<UnifiedRelayHostChannel>, Error> make(
      std::shared_ptr<UnifiedRelayHostAdmission> admission, std::uint32_t hostCode, std::uint32_t viewerCode,
      std::uint32_t sessionID, Endpoint endpoint, Events events, Timing timing, const Clock& clock);

  ~UnifiedRelayHostChannel();
  UnifiedRelayHostChannel(const UnifiedRelayHostChannel&) = delete;
  UnifiedRelayHostChannel& operator=(const UnifiedRelayHostChannel&) = delete;

  void start();
  // Ends the channel; onEnd hears no error.
  void stop();
  // Empty bytes or a refused reservation complete at once with `queueLimit`; before the pairing
  // `notPaired`; after the end `stopped`.
  void send(Bytes bytes, SendCompletion completion);

  // "UnifiedRelayHostChannel(role: host, credential: <redacted>)".
  std::string description() const;

  struct State;

 private:
  explicit UnifiedRelayHostChannel(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velmora
