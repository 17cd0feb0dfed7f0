#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"

namespace velmora {

class ManagedRelayHostRequest;

// The managed relay state of one registered gateway connection: the registration epoch, one entry
// per brokered session, the viewer's announced sessions, the host's pending relayed requests, the
// leases every later send is tied to, and the bookkeeping that keeps session ids single-use within
// an epoch. Lives on the gateway client's queue and has no lock of its own; the leases, grants and
// admissions it hands out carry theirs.
class ManagedRelayControl final : public ManagedRelayControlling {
 public:
  static constexpr std::uint64_t second = managed_relay::second;
  static constexpr std::uint64_t hostEntryLifetime = 30 * second;
  static constexpr std::uint64_t finalLifetime = 120 * second;
  static constexpr std::uint64_t expectedLifetime = 30 * second;
  static constexpr std::uint64_t retiredLifetime = 120 * second;
  static constexpr std::size_t maxOpen = 127;  // begun requests plus entries, refused above
  static constexpr std::size_t maxHostRequests = 128;
  static constexpr std::size_t maxSessionIDs = 4096;
  static constexpr std::size_t maxRetired = 256;
  static constexpr std::size_t maxEpochs = 64;

  using NodeHost = std::function<std::string(UnifiedKeloRelayNode)>;

  // untrustedChannel unless the evidence is active over TLS verified against the system trust
  // store. The clock must outlive the control and every admission taken from it.
  static std::expected<std::unique_ptr<ManagedRelayControl>, ManagedRelayControlError> make(
      ManagedRelayControlContext context, NodeHost nodeHost, const Clock& clock = SystemClock::shared());
  // The factory the gateway client uses: node host names from the installation settings.
  static ManagedRelayControlFactory factory(const InstallationSettings& settings,
                                            const Clock& clock = SystemClock::shared());

  ~ManagedRelayControl() override;
  ManagedRelayControl(const ManagedRelayControl&) = delete;
  ManagedRelayControl& operator=(const ManagedRelayControl&) = delete;

  // ManagedRelayControlling
  std::optional<std::uint64_t> epoch() const override { return epoch_; }
  void receive(const GatewayEvent& event, std::uint64_t receivedAt) override;
  bool receiveSession(const GatewayEvent& event, std::uint64_t receivedAt) override;
  void tick() override;
  void stop(bool notifyServer) override;
  std::shared_ptr<ManagedRegistrationLease> currentRegistrationLease() const override;
  std::expected<void, ManagedRelayControlError> begin(std::uint32_t host, std::uint32_t sessionID,
                                                      bool sendCommand) override;
  std::expected<void, ManagedRelayControlError> approve(const UUID& promptID, bool inputRequested) override;
  void end(const UUID& promptID) override;
  void endViewerRequest(std::uint32_t sessionID) override;
  std::shared_ptr<ManagedRegistrationLease> viewerRequestLease(std::uint32_t sessionID,
                                                               std::optional<std::uint32_t> host) const override;
  std::shared_ptr<const ManagedRelayPrompt> currentHostPrompt(const UUID& promptID) const override;
  std::optional<AppleHostResumeRequest> hostContinuationRequest(const UUID& promptID) const override;
  std::shared_ptr<ManagedRegistrationLease> hostAcknowledgementLease(
      const ManagedRelayHostSession& session) const override;
  std::expected<ManagedHostAcknowledgement, ManagedRelayControlError> hostAcknowledgement(
      const ManagedRelayHostSession& session) const override;

  // The binding by value: a caller may pass the entry's own key, which the retirement frees.
  void retire(std::string binding, std::optional<ManagedRelayControlError> reason, bool notifyServer);
  void retireAll(std::optional<ManagedRelayControlError> reason);
  void endPendingViewers(std::optional<ManagedRelayControlError> reason);
  bool identifierAvailable(std::uint32_t sessionID) const;
  void retireHostRequest(const std::string& key);

  // What tests look at.
  std::size_t entryCount() const { return entries_.size(); }
  std::size_t expectedCount() const { return expected_.size(); }
  std::size_t hostRequestCount() const { return hostRequests_.size(); }
  std::size_t retiredCount() const { return retired_.size(); }
  bool stopped() const { return stopped_; }

 private:
  struct Entry {
    std::shared_ptr<const ManagedRelayPrompt> prompt;
    std::uint64_t finalDeadline = 0;
    std::shared_ptr<ManagedRelayLease> lease;
    std::uint64_t deadline = 0;
    bool authorized = false;
    std::shared_ptr<ManagedRelayGrant> grant;
    std::shared_ptr<const ManagedRelayHostRequest> request;
    bool inputRequested = false;
    std::shared_ptr<ManagedRegistrationLease> viewerRequestLease;
  };
  struct Expected {
    std::uint32_t host = 0;
    std::uint64_t deadline = 0;
    std::shared_ptr<ManagedRegistrationLease> lease;
  };

  ManagedRelayControl(ManagedRelayControlContext context, NodeHost nodeHost, const Clock& clock);

  std::uint64_t now() const;
  bool current() const;
  bool authority() const;
  bool ready() const { return !stopped_ && current() && epoch_.has_value(); }
  void publish(ManagedRelayUpdate update);
  void send(std::string name, JSONValue::Object data);
  void sendEnd(const ManagedRelayPrompt& prompt);
  const Entry* entryByPrompt(const UUID& id) const;
  void retireSessionID(std::uint32_t sessionID);
  void endExpected(std::map<std::uint32_t, Expected>::iterator it, std::optional<ManagedRelayControlError> reason);
  static void trim(std::map<std::string, std::uint64_t>& map);

  std::expected<void, ManagedRelayControlError> registered(const JSONValue& data);
  std::expected<void, ManagedRelayControlError> prepare(const JSONValue& data);
  std::expected<void, ManagedRelayControlError> grant(const JSONValue& data, std::uint64_t receivedAt);
  std::expected<void, ManagedRelayControlError> ended(const JSONValue& data);
  std::expected<void, ManagedRelayControlError> gatewayError(const JSONValue& data);
  std::expected<void, ManagedRelayControlError> notifyHost(const std::string& binding);
  std::expected<void, ManagedRelayControlError> rejectViewerCollision(std::uint32_t sessionID, std::uint32_t peer);
  std::expected<void, ManagedRelayControlError> hostRequest(const GatewayEvent& event, std::uint64_t receivedAt);

  const std::uint32_t code_;
  const std::shared_ptr<GatewayConnectionEvidence> evidence_;
  const std::shared_ptr<const KeloIncomingPolicy> hostPolicy_;
  SessionE2EStore* const e2e_;
  const NodeHost nodeHost_;
  const Clock* clock_;
  const std::function<void(GatewayEvent)> send_;
  const std::function<void(ManagedRelayUpdate)> update_;

  std::optional<std::uint64_t> epoch_;
  std::map<std::string, Entry> entries_;  // by binding, ascending
  std::shared_ptr<ManagedRegistrationLease> registrationLease_;
  std::map<std::uint32_t, Expected> expected_;
  std::map<std::string, std::uint64_t> retired_;
  bool stopped_ = false;
  std::set<std::uint32_t> retiredSessionIDs_;
  std::map<std::uint32_t, std::uint32_t> ambiguousViewerEnds_;
  std::set<std::uint64_t> seenEpochs_;
  bool viewerQuarantined_ = false;
  std::map<std::string, std::shared_ptr<const ManagedRelayHostRequest>> hostRequests_;
  std::map<std::string, std::uint64_t> retiredHostRequests_;
};

}  // namespace velmora
