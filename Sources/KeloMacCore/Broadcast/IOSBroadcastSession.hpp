#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "KeloMacCore/Platform/Bytes.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The bounded frame exchange of one phone screen broadcast: one arming at a time, the producer's
// start only inside the arming window, one approved peer at a time, and committed frames handed to
// that peer's sender through a small queue with frame, byte and sequence limits. Withdrawing an
// approval retires every frame of it at once. Callers hold the run, owner and ticket tokens it
// hands out; every refusal is a plain result. Any thread; the clock and the gates are called
// without the lock.
class IOSBroadcastSession {
 public:
  enum class Failure { invalidLimits, invalidOwner };
  enum class Phase { idle, armed, awaitingPeerApproval, sharing, paused, finished };
  // How a ticket's slot ended: its approval was still in force, was withdrawn meanwhile, or there
  // was no slot for it in the work phase the call needs.
  enum class Completion { current, retired, unknown };

  // The approved peer of one approval attempt.
  class Owner {
   public:
    // `invalidOwner` unless the peer is a nine-digit access code and the session id and gateway
    // epoch are not 0.
    static std::expected<Owner, Failure> make(UUID id, std::uint32_t peer, std::uint32_t sessionID,
                                              std::uint64_t gatewayEpoch);
    const UUID& id() const { return id_; }
    std::uint32_t peer() const { return peer_; }
    std::uint32_t sessionID() const { return sessionID_; }
    std::uint64_t gatewayEpoch() const { return gatewayEpoch_; }
    bool operator==(const Owner&) const = default;
    std::string description() const { return "IOSBroadcastOwner(<redacted>)"; }

   private:
    Owner(UUID id, std::uint32_t peer, std::uint32_t sessionID, std::uint64_t gatewayEpoch)
        : id_(id), peer_(peer), sessionID_(sessionID), gatewayEpoch_(gatewayEpoch) {}
    UUID id_;
    std::uint32_t peer_;
    std::uint32_t sessionID_;
    std::uint64_t gatewayEpoch_;
  };

  // One arming of one session object.
  struct Run {
    UUID instance;
    UUID nonce;
    bool operator==(const Run&) const = default;
    std::string description() const { return "IOSBroadcastRun(<opaque>)"; }
  };
  // One frame slot of one session object.
  struct Ticket {
    UUID instance;
    UUID nonce;
    bool operator==(const Ticket&) const = default;
    std::string description() const { return "IOSBroadcastWork(<opaque>)"; }
  };
  struct Delivery {
    Ticket ticket;
    Bytes bytes;
    std::uint64_t sequence = 0;
  };
  struct Snapshot {
    Phase phase = Phase::idle;
    int frames = 0;  // slots in any work phase, retired ones included
    std::int64_t bytes = 0;
    int reserved = 0;
    int queued = 0;
    int inFlight = 0;
    int retired = 0;
    std::uint64_t dropped = 0;
    std::uint64_t rejected = 0;
    bool operator==(const Snapshot&) const = default;
  };

  using Clock = std::function<std::uint64_t()>;  // monotonic nanoseconds
  using Gate = std::function<bool(const Owner&)>;

  static constexpr int maximumFrames = 16;
  static constexpr std::int64_t maximumFrameBytes = 8 * 1024 * 1024;
  static constexpr std::int64_t maximumBytes = 16 * 1024 * 1024;
  static constexpr int maximumOwners = 256;
  static constexpr std::uint64_t maximumArmLifetime = 30'000'000'000;

  // `invalidLimits` unless 1 <= maxFrames <= 16, 1 <= maxFrameBytes <= 8 MiB,
  // maxFrameBytes <= maxBytes <= 16 MiB, 1 <= maxOwners <= 256 and the window is 1 ns ... 30 s.
  // Fails as well when the secure random source does.
  static std::expected<std::shared_ptr<IOSBroadcastSession>, Failure> make(int maxFrames, std::int64_t maxFrameBytes,
                                                                          std::int64_t maxBytes, int maxOwners,
                                                                          std::uint64_t armLifetimeNanoseconds,
                                                                          Clock now);

  std::optional<Run> arm(bool foreground);
  bool broadcastStarted(const Run& run);
  // The gate is asked once now, and again at every frame operation of this approval.
  bool approvePeer(const Owner& owner, const Run& run, bool foreground, Gate gate);
  bool pause(const Run& run);
  bool resume(const Run& run);
  bool stop(const Run& run);
  bool revokePeer(const Owner& owner, const Run& run);

  // Producer.
  std::optional<Ticket> reserveFrame(std::int64_t bytes, std::uint64_t sequence, const Run& run, const Owner& owner);
  // Takes the buffer without copying it.
  bool commitOwnedBytes(Bytes bytes, const Ticket& ticket, const Run& run, const Owner& owner);
  Completion cancelReservation(const Ticket& ticket);
  // Consumer: at most one frame is in flight.
  std::optional<Delivery> nextFrame(const Run& run, const Owner& owner);
  Completion complete(const Ticket& ticket);
  bool isCurrent(const Ticket& ticket, const Run& run, const Owner& owner);

  Snapshot snapshot() const;
  // "IOSBroadcastSession(phase=<phase>,payload=<redacted>)".
  std::string description() const;

  IOSBroadcastSession(const IOSBroadcastSession&) = delete;
  IOSBroadcastSession& operator=(const IOSBroadcastSession&) = delete;

 private:
  enum class WorkPhase { reserved, queued, inFlight };
  struct Entry {
    std::uint64_t context = 0;
    std::int64_t byteCount = 0;
    std::uint64_t sequence = 0;
    WorkPhase phase = WorkPhase::reserved;
    bool retired = false;
    std::optional<Bytes> payload;
  };
  struct Context;

  IOSBroadcastSession(UUID instance, int maxFrames, std::int64_t maxFrameBytes, std::int64_t maxBytes, int maxOwners,
                      std::uint64_t armLifetime, Clock now);

  bool runMatchesLocked(const Run& run) const { return run_ && *run_ == run; }
  bool approvableLocked(const Owner& owner, const Run& run, bool foreground) const;
  bool matchesLocked(const std::shared_ptr<Context>& context, const Run& run, const Owner& owner) const;
  void retireLocked();
  void removeLocked(std::unordered_map<UUID, Entry>::iterator entry);
  void rejectFinishedCopyLocked(const Ticket& ticket);
  Completion finishSlot(const Ticket& ticket, WorkPhase phase, bool drop);
  // The approval in force after its gate answered yes; none (and the approval withdrawn when the
  // gate said no) otherwise.
  std::shared_ptr<Context> verified(const Run& run, const Owner& owner);

  const UUID instance_;
  const int maxFrames_;
  const std::int64_t maxFrameBytes_;
  const std::int64_t maxBytes_;
  const int maxOwners_;
  const std::uint64_t armLifetime_;
  const Clock now_;

  mutable std::mutex lock_;
  Phase phase_ = Phase::idle;
  std::optional<Run> run_;
  std::shared_ptr<Context> context_;
  std::set<UUID> usedOwners_;
  // Changes at every retirement, so an answer computed before one is never applied after it.
  std::uint64_t decisionEpoch_ = 0;
  std::uint64_t nextContext_ = 0;
  std::uint64_t armedAt_ = 0;
  std::uint64_t armDeadline_ = 0;
  std::unordered_map<UUID, Entry> entries_;
  std::deque<UUID> queued_;
  std::uint64_t dropped_ = 0;
  std::uint64_t rejected_ = 0;
};

std::string_view rawValue(IOSBroadcastSession::Phase phase) noexcept;
std::optional<IOSBroadcastSession::Phase> iosBroadcastPhase(std::string_view raw) noexcept;

}  // namespace velmora
