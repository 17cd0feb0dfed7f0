#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"

namespace velmora {

// The alias look-up and the alias changes of one engine: at most one of each at a time, each
// bounded by a reply deadline. A change whose outcome cannot be known (no reply, a malformed one,
// a cancel, a lost send) makes every later change of this object fail with `uncertain`, and the
// same change (operation and alias in any letter case) is sent at most once: the application never
// reports as done a change that may or may not have happened. The engine makes a new object for
// each registration. Lives on the engine's queue; resolve() and change() may be called from any
// thread.
class GatewayAliasRequests final : public std::enable_shared_from_this<GatewayAliasRequests> {
 public:
  using Result = std::expected<std::string, GatewayAliasError>;
  using Completion = std::function<void(Result)>;

  static constexpr std::size_t changeLimit = 16;  // distinct changes per object
  static constexpr std::int64_t changeBudgetBytes = 4096;

  enum class Operation { lookup, change };
  // The engine's verdict, on its queue: unavailable (no gateway, no code, managed relay not
  // ready), unprotectedConnection (changes only), busy (a session, recovery, wake request or
  // incoming request in the way), or none when the operation may go out.
  using Ready = std::function<std::optional<GatewayAliasError>(Operation operation)>;
  using OwnCode = std::function<std::string()>;
  // As GatewayWakeRequests::Send.
  using Send = std::function<void(GatewayEvent event, std::function<void(std::error_code)> written)>;

  struct Settings {
    // This device's id, sent as "hardwareId" of "alias.set".
    std::string hardwareID;
    // InstallationSettings::aliasPasswordPrefix.
    std::string passwordPrefix;
    DispatchDuration lookupTimeout = GatewayAliasRules::lookupTimeout;
    DispatchDuration changeTimeout = GatewayAliasMutationRules::changeTimeout;
    // Must outlive the object.
    const Clock* clock = &SystemClock::shared();
    // Runs on the queue when a look-up ends in failure: the engine abandons its wake request.
    std::function<void()> lookupFailed;
  };

  static std::shared_ptr<GatewayAliasRequests> make(DispatchQueue queue, Ready ready, OwnCode ownCode, Send send,
                                                    Settings settings);
  ~GatewayAliasRequests();

  // The engine's resolveAlias: the access code of the alias. Work and completion on the queue.
  void resolve(std::string alias, UUID id, Completion completion);
  void cancelLookup(UUID id);
  // The engine's changeAlias: the alias as sent (set) or "" (delete). The password is checked and
  // hashed on the caller's thread and never kept; those refusals and `busy` complete there at once.
  void change(std::string_view alias, std::string_view password, GatewayAliasMutation operation, UUID id,
              Completion completion);
  void cancelChange(UUID id);
  // Every "alias.resolve", "alias.set" and "alias.delete" event of the gateway (queue only).
  void receive(const GatewayEvent& event);
  // The engine's finishAlias with a failure (gateway lost or restarted, engine stopped): fails the
  // look-up with it and the change with it as uncertain (queue only).
  void fail(GatewayAliasError error);

  bool lookupPending() const { return lookup_.has_value(); }
  bool changePending() const { return change_.has_value(); }
  // Set once a change ended uncertain; never cleared.
  bool uncertain() const { return uncertain_; }

  struct Key {};
  GatewayAliasRequests(Key, DispatchQueue queue, Ready ready, OwnCode ownCode, Send send, Settings settings);

 private:
  struct Lookup {
    UUID id;
    std::uint64_t token = 0;
    std::string wireID;
    std::string alias;
    Clock::TimePoint deadline;
    Completion completion;
  };
  struct Change {
    UUID id;
    std::uint64_t token = 0;
    std::string wireID;
    std::string alias;
    std::string ownCode;
    GatewayAliasMutation operation = GatewayAliasMutation::set;
    Clock::TimePoint deadline;
    Completion completion;
  };

  void startLookup(const std::string& text, UUID id, Completion completion);
  void startChange(std::shared_ptr<OutboundQueueBudget::Ticket> ticket, GatewayEvent event, std::string alias,
                   GatewayAliasMutation operation, UUID id, Completion finish);
  void finishLookup(Result result);
  void finishChange(Result result, bool uncertain);
  // Sends and reports a failed write on the queue while the token is still current.
  void send(GatewayEvent event, std::uint64_t token, bool change);
  bool expired(Clock::TimePoint deadline) const { return settings_.clock->now() >= deadline; }

  const DispatchQueue queue_;
  const Ready ready_;
  const OwnCode ownCode_;
  const Send send_;
  const Settings settings_;
  const std::shared_ptr<OutboundQueueBudget> changes_;
  DispatchTimer lookupTimer_;
  DispatchTimer changeTimer_;
  std::optional<Lookup> lookup_;
  std::optional<Change> change_;
  std::set<std::string> sent_;
  bool uncertain_ = false;
  std::uint64_t nextToken_ = 0;
};

}  // namespace velmora
