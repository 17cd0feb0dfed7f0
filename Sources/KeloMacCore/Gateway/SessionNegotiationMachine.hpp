#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/SessionEndpoint.hpp"
#include "KeloMacCore/Gateway/SessionInitRequest.hpp"
#include "KeloMacCore/Gateway/SessionNegotiationError.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"

namespace velmora {

class Clock;
class SessionE2EStore;

// What one relayed message meant for a pending request.
struct SessionNegotiationResult {
  enum class Case { accepted, rejected, ended, ignored };

  Case kind = Case::ignored;
  std::optional<SessionEndpoint> endpoint;  // accepted
  std::string reason;                       // rejected, ended

  static SessionNegotiationResult accepted(SessionEndpoint endpoint) {
    return {Case::accepted, std::move(endpoint), {}};
  }
  static SessionNegotiationResult rejected(std::string reason) { return {Case::rejected, {}, std::move(reason)}; }
  static SessionNegotiationResult ended(std::string reason) { return {Case::ended, {}, std::move(reason)}; }
  static SessionNegotiationResult ignored() { return {}; }

  bool operator==(const SessionNegotiationResult&) const = default;
};

// Reads the host's answers to one viewer request. Anything that is not an answer to this request
// is ignored; only a broken acknowledgement is an error. Never resets: a new request gets a new
// machine. A plain value used on its owner's queue.
class SessionNegotiationMachine {
 public:
  // Bodies sent as JSON text are read up to this size.
  static constexpr std::size_t maxTextBody = 1'048'576;

  // The store (default: the shared one) checks the host's "e2e" answer; the clock (default: the
  // system's) times the socket-authentication ticket. Both must outlive the machine.
  explicit SessionNegotiationMachine(SessionInitRequest request, SessionE2EStore* e2e = nullptr,
                                     const Clock* clock = nullptr);

  const SessionInitRequest& request() const { return request_; }
  bool active() const { return active_; }
  bool finished() const { return finished_; }

  std::expected<SessionNegotiationResult, SessionNegotiationError> receive(const GatewayEvent& event);

  // The key-value body of a relayed message: an object, or JSON text holding one.
  static std::optional<JSONValue::Object> object(const JSONValue& data);
  // A relayed integer field read strictly: a JSON integer, or a string of ASCII digits only
  // (at most 18, so it always fits). Signs, blanks and anything else are refused.
  static std::optional<std::int64_t> strictInteger(const JSONValue& value);

 private:
  std::expected<SessionNegotiationResult, SessionNegotiationError> acknowledge(const JSONValue::Object& fields);

  SessionInitRequest request_;
  SessionE2EStore* e2e_;
  const Clock* clock_;
  bool active_ = false;
  bool finished_ = false;
};

}  // namespace velmora
