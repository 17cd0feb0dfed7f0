/*
 * Opens sockets from the pool's mappings to the peers on a repeating timer, hands each connected
 * one to a handshake, and ends with one nominated connection or an error. Stream, gate and
 * handshake callbacks hop onto the race's queue and carry an id, so a late one for an erased
 * attempt does nothing. run() sets up the gate and timer, tick() dials, dialState() and
 * handshakeResult() advance or remove attempts, and finish() is the one place that reports the
 * result. The same statistics can be written to JSON and read back.
 */
#include "KeloMacCore/Routes/TCPPunchRace.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>

#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/TCPPunchHandshake.hpp"
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"

namespace velmora {
namespace {

using Counter = std::int64_t TCPPunchRaceSnapshot::*;
// Pairs each JSON key with its member. toJSON() and fromJSON() both walk this table, so a counter
// left out of it is neither written nor read.
constexpr std::array<std::pair<std::string_view, Counter>, 10> kCounters{{
    {"attempts", &TCPPunchRaceSnapshot::attempts},
    {"helloStarted", &TCPPunchRaceSnapshot::helloStarted},
    {"peakActive", &TCPPunchRaceSnapshot::peakActive},
    {"nominationCount", &TCPPunchRaceSnapshot::nominationCount},
    {"waitingEvents", &TCPPunchRaceSnapshot::waitingEvents},
    {"failedDials", &TCPPunchRaceSnapshot::failedDials},
    {"cancelledDials", &TCPPunchRaceSnapshot::cancelledDials},
    {"dialExpirations", &TCPPunchRaceSnapshot::dialExpirations},
    {"factoryRejections", &TCPPunchRaceSnapshot::factoryRejections},
    {"handshakeFailures", &TCPPunchRaceSnapshot::handshakeFailures},
}};

// fromRaw() knows only the cases listed here and in kOutcomes; an enumerator left out would be
// written but refused when read back.
constexpr std::array kDomains{TCPPunchRaceSnapshot::ErrorDomain::posix, TCPPunchRaceSnapshot::ErrorDomain::dns,
                              TCPPunchRaceSnapshot::ErrorDomain::tls, TCPPunchRaceSnapshot::ErrorDomain::other};
constexpr std::array kOutcomes{TCPPunchRaceSnapshot::Outcome::succeeded,    TCPPunchRaceSnapshot::Outcome::timeout,
                               TCPPunchRaceSnapshot::Outcome::cancelled,    TCPPunchRaceSnapshot::Outcome::notConnected,
                               TCPPunchRaceSnapshot::Outcome::nomination,   TCPPunchRaceSnapshot::Outcome::other};

// Inverts rawValue() by comparing with its output, so the texts are spelled in one place.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view text) {
  for (Enum value : cases)
    if (TCPPunchRaceSnapshot::rawValue(value) == text) return value;
  return std::nullopt;
}

}  // namespace

void TCPPunchRaceSnapshot::record(std::error_code error) {
  const auto& category = error.category();
  if (category == std::system_category() || category == std::generic_category()) {
    lastNetworkErrorDomain = ErrorDomain::posix;
    lastNetworkErrorCode = error.value();
  } else if (category == asio::error::get_netdb_category() || category == asio::error::get_addrinfo_category()) {
    lastNetworkErrorDomain = ErrorDomain::dns;
    lastNetworkErrorCode = error.value();
  } else if (category == asio::error::get_ssl_category() || category == asio::ssl::error::get_stream_category()) {
    lastNetworkErrorDomain = ErrorDomain::tls;
    lastNetworkErrorCode = error.value();
  } else {
    lastNetworkErrorDomain = ErrorDomain::other;
    // Clears the code of an earlier error, which would otherwise appear beside a domain it does
    // not belong to.
    lastNetworkErrorCode.reset();
  }
}

std::string_view TCPPunchRaceSnapshot::rawValue(ErrorDomain domain) noexcept {
  switch (domain) {
    case ErrorDomain::posix: return "posix";
    case ErrorDomain::dns: return "dns";
    case ErrorDomain::tls: return "tls";
    case ErrorDomain::other: break;
  }
  return "other";
}

std::string_view TCPPunchRaceSnapshot::rawValue(Outcome outcome) noexcept {
  switch (outcome) {
    case Outcome::succeeded: return "succeeded";
    case Outcome::timeout: return "timeout";
    case Outcome::cancelled: return "cancelled";
    case Outcome::notConnected: return "notConnected";
    case Outcome::nomination: return "nomination";
    case Outcome::other: break;
  }
  return "other";
}

JSONValue TCPPunchRaceSnapshot::toJSON() const {
  JSONValue::Object object;
  for (const auto& [key, counter] : kCounters) object.emplace(key, this->*counter);
  if (lastNetworkErrorDomain) object.emplace("lastNetworkErrorDomain", rawValue(*lastNetworkErrorDomain));
  if (lastNetworkErrorCode) object.emplace("lastNetworkErrorCode", *lastNetworkErrorCode);
  if (outcome) object.emplace("outcome", rawValue(*outcome));
  return object;
}

std::expected<TCPPunchRaceSnapshot, JSONError> TCPPunchRaceSnapshot::fromJSON(const JSONValue& value) {
  if (!value.isObject()) return std::unexpected(JSONError::typeMismatch);
  TCPPunchRaceSnapshot snapshot;
  for (const auto& [key, counter] : kCounters) {
    auto number = value.findInteger(key);
    if (!number) return std::unexpected(JSONError::typeMismatch);
    snapshot.*counter = *number;
  }
  if (const JSONValue* domain = value.find("lastNetworkErrorDomain")) {
    const std::string* text = domain->asString();
    // The assignment inside the condition stores the match; an unknown text yields an empty
    // optional and is refused.
    if (!text || !(snapshot.lastNetworkErrorDomain = fromRaw(kDomains, *text))) return std::unexpected(JSONError::typeMismatch);
  }
  if (const JSONValue* code = value.find("lastNetworkErrorCode")) {
    auto number = code->asInteger();
    // Checked before the narrowing cast, so 2147483648 is refused instead of turning into a
    // negative code.
    if (!number || *number < std::numeric_limits<std::int32_t>::min() || *number > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(JSONError::typeMismatch);
    snapshot.lastNetworkErrorCode = static_cast<std::int32_t>(*number);
  }
  if (const JSONValue* outcome = value.find("outcome")) {
    const std::string* text = outcome->asString();
    if (!text || !(snapshot.outcome = fromRaw(kOutcomes, *text))) return std::unexpected(JSONError::typeMismatch);
  }
  return snapshot;
}

// One socket, first dialling and then shaking hands. While handshake is null, dialDeadline limits
// it and dialState() follows it; once handshake is set, its end comes through handshakeResult().
struct TCPPunchRace::Attempt {
  UUID id;
  std::int64_t mapping = 0;
  std::shared_ptr<AppleTCPStream> connection;
  Clock::time_point dialDeadline;
  std::shared_ptr<TCPPunchHandshake> handshake;
};

std::expected<std::shared_ptr<TCPPunchRace>, TCPPunchError> TCPPunchRace::make(
    std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session, const std::vector<TCPPunchCandidate>& peers,
    std::int64_t delayMilliseconds, double duration, Authorization authorization) {
  // NaN compares false with both bounds and would slip through them, hence the isfinite test. The
  // null test on the pool must come before its mappings are read.
  if (delayMilliseconds < minimumDelayMilliseconds || delayMilliseconds > maximumDelayMilliseconds ||
      !std::isfinite(duration) || duration < minimumDuration || duration > maximumDuration || !pool ||
      pool->mappings().empty())
    return std::unexpected(TCPPunchError::invalidConfiguration);
  // The peers go through JSON so that parseArray() applies its candidate rules to them. tick()
  // divides by the size of the resulting list, so it must not be empty.
  JSONValue::Array list;
  list.reserve(peers.size());
  for (const auto& peer : peers) list.push_back(peer.json());
  auto normalized = TCPPunchCandidate::parseArray(JSONValue(std::move(list)));
  if (!normalized) return std::unexpected(normalized.error());
  // The range check above keeps this cast from overflowing: 0.05 s becomes 50,000,000 ns and 12 s
  // becomes 12,000,000,000 ns.
  const auto durationNanoseconds = std::chrono::nanoseconds(static_cast<std::int64_t>(duration * 1e9));
  return std::make_shared<TCPPunchRace>(Private{}, std::move(pool), session, std::move(*normalized),
                                        std::chrono::milliseconds(delayMilliseconds), durationNanoseconds,
                                        std::move(authorization));
}

std::expected<std::shared_ptr<TCPPunchRace>, TCPPunchError> TCPPunchRace::make(
    std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session, const std::vector<TCPPunchCandidate>& peers,
    std::int64_t delayMilliseconds, Authorization authorization) {
  return make(std::move(pool), session, peers, delayMilliseconds, defaultDuration, std::move(authorization));
}

// An empty authorization is replaced by one that grants, so the later checks can call it without
// testing it.
TCPPunchRace::TCPPunchRace(Private, std::shared_ptr<TCPPunchMappingPool> pool, TCPPunchSession session,
                           std::vector<TCPPunchCandidate> peers, std::chrono::nanoseconds delay,
                           std::chrono::nanoseconds duration, Authorization authorization)
    : queue_("velmora.apple.tcp-punch.race"),
      pool_(std::move(pool)),
      session_(session),
      peers_(std::move(peers)),
      delay_(delay),
      duration_(duration),
      authorization_(authorization ? std::move(authorization) : Authorization([] { return true; })) {}

TCPPunchRace::~TCPPunchRace() {
  // When finished_ is set, shutDown() has already run.
  if (!finished_) shutDown();
}

void TCPPunchRace::start(Completion completion) {
  // The weak reference does not keep the race alive: if the caller releases it before this block
  // runs, the race never starts.
  queue_.async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
    if (auto self = weak.lock()) self->run(std::move(completion));
  });
}

void TCPPunchRace::cancel() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (self->started_) return self->finish(std::unexpected(TCPPunchError::cancelled));
    // There is no completion to call yet, so the request is remembered for run(), while the
    // sockets are closed now.
    self->cancelledBeforeStart_ = true;
    self->pool_->close();
  });
}

void TCPPunchRace::snapshot(std::function<void(TCPPunchRaceSnapshot)> callback) {
  // The strong reference keeps the race alive until the callback has received its copy.
  queue_.async([self = shared_from_this(), callback = std::move(callback)] { callback(self->stats_); });
}

void TCPPunchRace::run(Completion completion) {
  if (started_) return;
  started_ = true;
  completion_ = std::move(completion);
  // completion_ is stored before this check because finish() takes it from there.
  if (cancelledBeforeStart_ || !authorization_()) return finish(std::unexpected(TCPPunchError::cancelled));
  // The gate's callback is queued rather than run in place, so claimed() touches attempts_ only on
  // the race's queue.
  gate_ = std::make_shared<TCPPunchNominationGate>(
      session_, [weak = weak_from_this(), queue = queue_](const UUID& winner) {
        queue.async([weak, winner] {
          if (auto self = weak.lock()) self->claimed(winner);
        });
      });
  // The duration counts from the first tick, not from start(): with a delay of 500 ms and a
  // duration of 12 s, the deadline lies 12.5 s from here.
  const auto firstTick = Clock::now() + delay_;
  deadline_ = firstTick + duration_;
  timer_ = std::make_unique<DispatchTimer>(queue_);
  scheduleTick(firstTick);
}

void TCPPunchRace::scheduleTick(Clock::time_point at) {
  nextTick_ = at;
  // A time already past becomes a zero wait. Each call arms the next tick, and tick() arms the one
  // after.
  timer_->schedule(std::max<DispatchDuration>(at - Clock::now(), DispatchDuration::zero()),
                   [weak = weak_from_this()] {
                     if (auto self = weak.lock()) self->tick();
                   });
}

void TCPPunchRace::tick() {
  if (finished_) return;
  const auto now = Clock::now();
  // Ticks keep to their schedule; a late one does not pull the next ones along.
  auto next = nextTick_ + tickPeriod;
  while (next <= now) next += tickPeriod;
  // Missed ticks are skipped, not made up: one planned for 100 ms that runs at 125 ms passes over
  // 110 and 120 and schedules 130. A finish() further down cancels the timer again.
  scheduleTick(next);

  if (!authorization_()) return finish(std::unexpected(TCPPunchError::cancelled));
  // The deadline covers handshakes too, including that of a stream already selected.
  if (now >= deadline_) return finish(std::unexpected(TCPPunchError::timeout));

  // Only dials expire here; an attempt with a handshake is left to the timeout given to that
  // handshake.
  std::erase_if(attempts_, [&](auto& entry) {
    Attempt& attempt = *entry.second;
    if (attempt.handshake || attempt.dialDeadline > now) return false;
    ++stats_.dialExpirations;
    drop(attempt);
    return true;
  });

  // No new dials once a nomination is under way.
  if (gate_->selected()) return;

  // Read afresh because mappings can drop out between ticks. Losing the last one ends the race
  // even if handshakes are still running.
  const auto mappings = pool_->mappings();
  if (mappings.empty()) return finish(std::unexpected(TCPPunchError::notConnected));
  const auto dialDeadline = now + dialWindow;
  const std::size_t peerCount = peers_.size();
  // Visits each mapping at most once per tick and resumes where the last tick stopped, so the cap
  // on open attempts does not favour the front of the list. With ten mappings and every socket
  // opening, the first tick dials positions 0 to 7 and the search next resumes at 8.
  for (std::size_t pass = 0; pass < mappings.size(); ++pass) {
    if (attempts_.size() >= maximumOpenAttempts) break;
    const std::size_t position = nextMapping_ % mappings.size();
    ++nextMapping_;
    const TCPPunchMapping& mapping = mappings[position];
    // A mapping carries one attempt at a time. It is matched by index because its position shifts
    // when an earlier mapping drops out.
    const bool busy = std::ranges::any_of(attempts_, [&](const auto& entry) { return entry.second->mapping == mapping.index; });
    if (busy) continue;
    std::size_t& cursor = cursors_[mapping.index];
    const std::size_t step = cursor;
    // The cursor moves on even if the dial below is rejected, so the next try goes to another
    // peer. With four entries on each side and step 1, the viewer's position 2 dials (2 + 1) % 4 =
    // 3, and the host's position 3 dials (4 + 3 - 1) % 4 = 2; adding peerCount keeps the unsigned
    // subtraction from wrapping.
    cursor = (step + 1) % peerCount;
    // With both sides listing mappings and candidates in the same order, at step c the viewer's
    // mapping p and the host's mapping p + c dial each other.
    const std::size_t peerIndex = session_.role == TCPPunchRole::viewer
                                      ? (position % peerCount + step % peerCount) % peerCount
                                      : (peerCount + position % peerCount - step % peerCount) % peerCount;
    // Asked again before each socket, since authorization can be withdrawn during the loop.
    if (!authorization_()) return finish(std::unexpected(TCPPunchError::cancelled));
    auto socket = pool_->makePeer(mapping.index, peers_[peerIndex]);
    auto id = UUID::random();
    if (!socket || !id) {
      // A contender needs an id; without random bytes the socket cannot take part.
      if (socket) (*socket)->cancel();
      ++stats_.factoryRejections;
      continue;
    }
    auto attempt = std::make_shared<Attempt>(Attempt{*id, mapping.index, *socket, dialDeadline, nullptr});
    attempts_.emplace(*id, attempt);
    ++stats_.attempts;
    stats_.peakActive = std::max(stats_.peakActive, static_cast<std::int64_t>(attempts_.size()));
    // Set before start() so that no early state change is missed. It captures the id, not the
    // attempt, so the stream's handler does not keep its own owner alive.
    attempt->connection->setStateHandler(
        [weak = weak_from_this(), queue = queue_, id = *id](NetworkConnectionState state, std::error_code error) {
          queue.async([weak, id, state, error] {
            if (auto self = weak.lock()) self->dialState(id, state, error);
          });
        });
    attempt->connection->start(queue_);
  }
}

void TCPPunchRace::dialState(const UUID& id, NetworkConnectionState state, std::error_code error) {
  if (finished_) return;
  auto found = attempts_.find(id);
  // Once the handshake has begun, its result decides the attempt and further stream states are
  // ignored.
  if (found == attempts_.end() || found->second->handshake) return;
  Attempt& attempt = *found->second;
  switch (state) {
    // Waiting is not an end: the socket may still connect, and otherwise tick() expires it.
    case NetworkConnectionState::waiting:
      ++stats_.waitingEvents;
      if (error) stats_.record(error);
      return;
    case NetworkConnectionState::failed:
      ++stats_.failedDials;
      if (error) stats_.record(error);
      // drop() comes before the erase, which can free the attempt that the reference points to.
      drop(attempt);
      attempts_.erase(found);
      return;
    case NetworkConnectionState::cancelled:
      ++stats_.cancelledDials;
      drop(attempt);
      attempts_.erase(found);
      return;
    case NetworkConnectionState::ready: {
      if (!authorization_()) return finish(std::unexpected(TCPPunchError::cancelled));
      // Setting handshake also exempts the attempt from the dial expiry in tick().
      attempt.handshake = TCPPunchHandshake::make(attempt.connection, session_, handshakeTimeout, gate_, attempt.id,
                                                  authorization_);
      ++stats_.helloStarted;
      attempt.handshake->start([weak = weak_from_this(), queue = queue_, id](TCPPunchHandshake::Result result) {
        queue.async([weak, id, result = std::move(result)]() mutable {
          if (auto self = weak.lock()) self->handshakeResult(id, std::move(result));
        });
      });
      return;
    }
    case NetworkConnectionState::setup:
    case NetworkConnectionState::preparing:
      return;
  }
}

void TCPPunchRace::claimed(const UUID& winner) {
  if (finished_) return;
  stats_.nominationCount = 1;
  // Ends the losers only. The race itself goes on until the winner's handshake reports through
  // handshakeResult().
  std::erase_if(attempts_, [&](auto& entry) {
    if (entry.first == winner) return false;
    if (entry.second->handshake) entry.second->handshake->cancel();
    drop(*entry.second);
    return true;
  });
}

void TCPPunchRace::handshakeResult(const UUID& id, Result result) {
  if (finished_) return;
  auto found = attempts_.find(id);
  if (found == attempts_.end()) return;
  // Taken out of the map first, so that the shutdown inside finish() does not cancel the winning
  // stream along with the rest.
  auto attempt = std::move(found->second);
  attempts_.erase(found);
  const bool selected = gate_->selected() == id;
  if (!result) {
    ++stats_.handshakeFailures;
    drop(*attempt);
    // A failed loser costs only its own attempt. A failed winner ends the race, because no dials
    // are made after a selection.
    if (selected) finish(std::unexpected(result.error()));
    return;
  }
  if (selected) {
    // claimed() is queued separately and may not have run yet; assigning 1 gives the same count in
    // either order.
    stats_.nominationCount = 1;
    return finish(std::move(result));
  }
  // A success for a stream the gate did not select cannot be used, so the stream is closed and the
  // race ends with an error.
  drop(*attempt);
  finish(std::unexpected(TCPPunchError::nomination));
}

void TCPPunchRace::drop(Attempt& attempt) {
  // The handler is removed before the cancel, so that a cancellation made here is not counted as
  // one of the dial's own. Removing the attempt from attempts_ is left to the caller.
  attempt.connection->setStateHandler(nullptr);
  attempt.connection->cancel();
}

void TCPPunchRace::finish(Result result) {
  if (finished_) return;
  // Set before anything is torn down, so a callback or second finish() that follows changes
  // nothing.
  finished_ = true;
  using Outcome = TCPPunchRaceSnapshot::Outcome;
  if (result) {
    stats_.outcome = Outcome::succeeded;
  } else {
    // Errors without a case of their own, such as invalidConfiguration, are recorded as other.
    switch (result.error()) {
      case TCPPunchError::notConnected: stats_.outcome = Outcome::notConnected; break;
      case TCPPunchError::nomination: stats_.outcome = Outcome::nomination; break;
      case TCPPunchError::timeout: stats_.outcome = Outcome::timeout; break;
      case TCPPunchError::cancelled: stats_.outcome = Outcome::cancelled; break;
      default: stats_.outcome = Outcome::other; break;
    }
  }
  shutDown();
  // Emptied before the call, so it cannot be called twice and its captures are released
  // afterwards. The timer, the other attempts and the pool are already stopped when it runs.
  auto completion = std::exchange(completion_, nullptr);
  if (completion) completion(std::move(result));
}

void TCPPunchRace::shutDown() {
  // The gate closes first, before the contenders are cancelled. It and the timer are null when the
  // race ends before run() has created them.
  if (gate_) gate_->close();
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  for (auto& [id, attempt] : attempts_) {
    if (attempt->handshake) attempt->handshake->cancel();
    drop(*attempt);
  }
  attempts_.clear();
  pool_->close();
}

}  // namespace velmora
