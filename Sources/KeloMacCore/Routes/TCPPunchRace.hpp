#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

class JSONValue;
enum class JSONError;
class TCPPunchMappingPool;
class TCPPunchNominationGate;
class TCPPunchHandshake;

// What one race did, for diagnostics. Written as a JSON object keyed by the field names; the
// three optional fields only when present.
struct TCPPunchRaceSnapshot {
  enum class ErrorDomain { posix, dns, tls, other };
  enum class Outcome { succeeded, timeout, cancelled, notConnected, nomination, other };

  std::int64_t attempts = 0;           // dials started
  std::int64_t helloStarted = 0;       // handshakes started on connected sockets
  std::int64_t peakActive = 0;         // most attempts open at once
  std::int64_t nominationCount = 0;    // 1 once a contender claimed the gate
  std::int64_t waitingEvents = 0;
  std::int64_t failedDials = 0;
  std::int64_t cancelledDials = 0;
  std::int64_t dialExpirations = 0;
  std::int64_t factoryRejections = 0;  // sockets the mapping pool refused
  std::int64_t handshakeFailures = 0;
  std::optional<ErrorDomain> lastNetworkErrorDomain;
  std::optional<std::int32_t> lastNetworkErrorCode;
  std::optional<Outcome> outcome;

  // Keeps the domain and code of a network error (other errors: domain other, no code).
  void record(std::error_code error);

  JSONValue toJSON() const;
  // typeMismatch for a missing counter, a value of the wrong type or an unknown raw text.
  static std::expected<TCPPunchRaceSnapshot, JSONError> fromJSON(const JSONValue& value);

  static std::string_view rawValue(ErrorDomain domain) noexcept;
  static std::string_view rawValue(Outcome outcome) noexcept;

  bool operator==(const TCPPunchRaceSnapshot&) const = default;
};

// Dials the peer's candidates from every local mapping on a shared 10 ms schedule (TCP
// simultaneous open) and runs the hello and nomination handshake on every socket that connects;
// the first nominated stream ends the race. Runs on its own serial queue; the completion is called
// exactly once, there. Releasing the race stops it without calling the completion.
class TCPPunchRace : public std::enable_shared_from_this<TCPPunchRace> {
 public:
  using Result = std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>;
  using Completion = std::function<void(Result)>;
  using Authorization = std::function<bool()>;

  static constexpr std::int64_t minimumDelayMilliseconds = 1;
  static constexpr std::int64_t maximumDelayMilliseconds = 5000;
  static constexpr double minimumDuration = 0.05;
  static constexpr double maximumDuration = 12.0;
  static constexpr double defaultDuration = 12.0;
  static constexpr std::chrono::milliseconds tickPeriod{10};
  static constexpr std::size_t maximumOpenAttempts = 8;
  static constexpr std::chrono::milliseconds dialWindow{400};
  static constexpr std::chrono::milliseconds handshakeTimeout{2500};

  // invalidConfiguration for a delay outside 1...5000 ms, a duration (seconds) not finite or
  // outside 0.05...12, a pool without mappings, or peers that are not 1...64 valid candidates
  // (repeats are dropped, first occurrence kept).
  static std::expected<std::shared_ptr<TCPPunchRace>, TCPPunchError> make(
      std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session, const std::vector<TCPPunchCandidate>& peers,
      std::int64_t delayMilliseconds, double duration, Authorization authorization);
  static std::expected<std::shared_ptr<TCPPunchRace>, TCPPunchError> make(
      std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session, const std::vector<TCPPunchCandidate>& peers,
      std::int64_t delayMilliseconds, Authorization authorization);

  ~TCPPunchRace();
  TCPPunchRace(const TCPPunchRace&) = delete;
  TCPPunchRace& operator=(const TCPPunchRace&) = delete;

  // Only the first call runs the race; a later call's completion is never called.
  void start(Completion completion);
  // From any queue. Before start: closes the pool, and start then completes with cancelled.
  void cancel();
  // Hands a copy of the statistics to the callback on the race's queue.
  void snapshot(std::function<void(TCPPunchRaceSnapshot)> callback);

  // The normalized peer list; fixed at construction.
  const std::vector<TCPPunchCandidate>& peers() const { return peers_; }
  const DispatchQueue& queue() const { return queue_; }

 private:
  struct Private {};
  struct Attempt;

 public:
  TCPPunchRace(Private, std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session,
               std::vector<TCPPunchCandidate> peers, std::chrono::nanoseconds delay, std::chrono::nanoseconds duration,
               Authorization authorization);

 private:
  using Clock = std::chrono::steady_clock;

  void run(Completion completion);
  void scheduleTick(Clock::time_point at);
  void tick();
  void dialState(const UUID& id, NetworkConnectionState state, std::error_code error);
  void claimed(const UUID& winner);
  void handshakeResult(const UUID& id, Result result);
  void drop(Attempt& attempt);
  void finish(Result result);
  void shutDown();

  const DispatchQueue queue_;
  const std::shared_ptr<TCPPunchMappingPool> pool_;
  const TCPPunchSession session_;
  const std::vector<TCPPunchCandidate> peers_;
  const std::chrono::nanoseconds delay_;
  const std::chrono::nanoseconds duration_;
  const Authorization authorization_;
  // Touched only on queue_ (and by the destructor, once nothing else can).
  std::shared_ptr<TCPPunchNominationGate> gate_;
  std::unordered_map<UUID, std::shared_ptr<Attempt>> attempts_;
  std::unordered_map<std::int64_t, std::size_t> cursors_;
  std::size_t nextMapping_ = 0;
  std::unique_ptr<DispatchTimer> timer_;
  Clock::time_point nextTick_{};
  Completion completion_;
  bool started_ = false;
  bool finished_ = false;
  bool cancelledBeforeStart_ = false;
  Clock::time_point deadline_{};
  TCPPunchRaceSnapshot stats_;
};

}  // namespace velmora
