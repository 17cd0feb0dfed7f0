#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Routes/TCPPunchSession.hpp"
#include "KeloMacCore/Wire/TCPPunchCandidate.hpp"
#include "KeloMacCore/Wire/TCPPunchError.hpp"

namespace velmora {

// What one relayed event means to a waiting viewer.
struct TCPPunchExchangeResult {
  enum class Kind { startAfter, ignored, timedOut };

  Kind kind = Kind::ignored;
  std::uint64_t delayMs = 0;  // startAfter only

  static TCPPunchExchangeResult startAfter(std::uint64_t delayMs) { return {Kind::startAfter, delayMs}; }
  static TCPPunchExchangeResult ignored() { return {Kind::ignored, 0}; }
  static TCPPunchExchangeResult timedOut() { return {Kind::timedOut, 0}; }

  bool operator==(const TCPPunchExchangeResult&) const = default;
};

// The viewer's half of the candidate exchange through the gateway: publishes its candidates as
// "session.tcp_candidates" and recognises the host's "session.tcp_candidates_ack". Times are
// monotonic milliseconds. No locking: the owner keeps it on one queue.
class TCPPunchCandidateExchange {
 public:
  static constexpr std::uint64_t expiryMs = 8000;
  static constexpr std::uint64_t maxRaceStartDelayMs = 5000;
  // What the host asks for in its acknowledgement.
  static constexpr std::uint32_t hostRaceStartDelayMs = 300;
  // A relayed body sent as JSON text instead of an object.
  static constexpr std::size_t maxTextBytes = 1'048'576;

  // sessionMismatch unless the session is the viewer's.
  static std::expected<TCPPunchCandidateExchange, TCPPunchError> make(TCPPunchSession session);

  // The event to send. invalidConfiguration when already published or finished, when `nowMs` leaves
  // no room for the expiry, or for 0 or more than 64 candidates; the parser's error for a bad one.
  std::expected<GatewayEvent, TCPPunchError> publish(const std::vector<TCPPunchCandidate>& candidates,
                                                     std::uint64_t nowMs);
  // invalidConfiguration for this session's acknowledgement without a delay of 1 ... 5000 ms; the
  // exchange then stays open.
  std::expected<TCPPunchExchangeResult, TCPPunchError> receive(const GatewayEvent& event, std::uint64_t nowMs);
  // True once, when the published exchange has run out.
  bool expire(std::uint64_t nowMs);
  void cancel() { finished_ = true; }

  const TCPPunchSession& session() const { return session_; }
  std::optional<std::uint64_t> publishedAt() const { return publishedAt_; }
  bool finished() const { return finished_; }

  // The host's answer to the viewer's candidates, from the host's session: its code as source, the
  // viewer's as destination.
  static GatewayEvent acknowledgement(const TCPPunchSession& hostSession,
                                      std::uint32_t raceStartDelayMs = hostRaceStartDelayMs);

  // A candidate list as the array of their JSON objects, the form both sides write and read.
  static JSONValue candidatesJSON(const std::vector<TCPPunchCandidate>& candidates);

 private:
  explicit TCPPunchCandidateExchange(TCPPunchSession session) : session_(std::move(session)) {}
  bool expired(std::uint64_t nowMs) const;

  TCPPunchSession session_;
  std::optional<std::uint64_t> publishedAt_;
  bool finished_ = false;
};

}  // namespace velmora
