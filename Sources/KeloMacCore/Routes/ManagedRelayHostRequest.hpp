#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"

namespace velmora {

class KeloIncomingPolicy;

// The host's checked reading of a viewer's relayed "session.init" inside the managed relay scope:
// what the control needs to pair it with the gateway's prepare, to recognise a repeat and to
// continue an approved session without a new prompt.
class ManagedRelayHostRequest {
 public:
  static constexpr std::uint64_t lifetime = 120 * managed_relay::second;
  static constexpr std::size_t lineLimit = 16384;
  static constexpr std::size_t keyLimit = 64;

  // wrongScope for any structural mismatch, rejected for proof trouble, expired when the deadline
  // overflows. The proof is checked against `policy` when given; a host without a policy accepts
  // only requests without a proof. A viewer's gateway client blanks the clear proof fields and
  // proves the password end to end instead: `verifiedProof` is the password that proof matched,
  // and it then stands for the clear fields, which may only be blank or agree with it.
  static std::expected<std::shared_ptr<const ManagedRelayHostRequest>, ManagedRelayControlError> read(
      const GatewayEvent& event, std::uint32_t local, std::uint64_t epoch, std::uint64_t receivedAt,
      const KeloIncomingPolicy* policy, const std::string* verifiedProof = nullptr);

  std::uint32_t host() const { return host_; }
  std::uint32_t viewer() const { return viewer_; }
  std::uint32_t sessionID() const { return sessionID_; }
  std::uint64_t hostEpoch() const { return hostEpoch_; }
  std::uint64_t viewerEpoch() const { return viewerEpoch_; }
  std::uint64_t deadline() const { return deadline_; }
  const std::optional<JSONValue>& resumeProof() const { return resumeProof_; }
  bool hasProof() const { return !proof_.empty(); }

  std::string key() const;
  // Equal codes, session, epochs, proof (constant time) and resume proof; the deadline not compared.
  bool same(const ManagedRelayHostRequest& other) const;
  bool matches(const ManagedRelayPrompt& prompt) const;
  std::optional<AppleHostResumeRequest> continuation(const ManagedRelayPrompt& prompt) const;

  std::string description() const;
  ~ManagedRelayHostRequest();

 private:
  ManagedRelayHostRequest() = default;

  std::uint32_t host_ = 0;
  std::uint32_t viewer_ = 0;
  std::uint32_t sessionID_ = 0;
  std::uint64_t hostEpoch_ = 0;
  std::uint64_t viewerEpoch_ = 0;
  std::uint64_t deadline_ = 0;
  std::string proof_;
  std::optional<JSONValue> resumeProof_;
};

}  // namespace velmora
