#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "KeloMacCore/Devices/GatewayAlias.hpp"
#include "KeloMacCore/Devices/GatewayAliasMutation.hpp"
#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/Clock.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/UUID.hpp"
#include "KeloMacCore/Ports/GatewayWakeError.hpp"

namespace velmora {

class GatewayAliasRequests;
class GatewayWakeRequests;

// The engine's alias look-ups, alias changes and wake-on-LAN requests: takes the gateway's
// replies to them and decides, from what the rest of the engine is doing, whether one may go out.
// Lives on the engine's queue; the commands may be called from any thread.
class KeloDeviceRequests : public std::enable_shared_from_this<KeloDeviceRequests> {
 public:
  // What the rest of the engine is doing, read on the queue each time a request asks to go out.
  struct Situation {
    bool registered = false;          // a gateway client that reported its access code
    std::string ownCode;              // "" when not registered
    bool managedUnavailable = false;  // the managed relay is required and not ready, or needs a reconnection
    bool trusted = false;             // the gateway connection's certificate was verified
    bool viewerHeld = false;          // a viewer request negotiates or a recovery waits for its answer
    bool streaming = false;
    bool hostsBusy = false;  // an incoming host holds a request or ticket
  };

  using AliasCompletion = std::function<void(std::expected<std::string, GatewayAliasError>)>;
  using WakeCompletion = std::function<void(GatewayWakeResult)>;
  // Through the current gateway client; notReady without one.
  using Send = std::function<void(GatewayEvent event, std::function<void(std::error_code)> written)>;

  struct Configuration {
    DispatchQueue queue;
    std::function<Situation()> situation;
    Send send;
    std::string hardwareID;      // sent with "alias.set"
    std::string passwordPrefix;  // the alias management password prefix
    DispatchDuration aliasReply = std::chrono::seconds(8);
    DispatchDuration wakeReply = std::chrono::seconds(8);
    DispatchDuration wakeCooldown = std::chrono::seconds(5);
    const Clock* clock = &SystemClock::shared();  // must outlive the object
  };

  static std::shared_ptr<KeloDeviceRequests> make(Configuration configuration);
  ~KeloDeviceRequests();
  KeloDeviceRequests(const KeloDeviceRequests&) = delete;
  KeloDeviceRequests& operator=(const KeloDeviceRequests&) = delete;

  // --- any thread; completions on the queue unless refused at once
  void resolveAlias(std::string alias, UUID requestID, AliasCompletion completion);
  void cancelAliasLookup(UUID requestID);
  void changeAlias(std::string alias, std::string password, GatewayAliasMutation operation, UUID requestID,
                   AliasCompletion completion);
  void cancelAliasMutation(UUID requestID);
  void requestWake(std::string target, UUID requestID, WakeCompletion completion);
  void cancelWake(UUID requestID);

  // --- queue only
  // Takes the gateway's alias and wake replies; false for every other event.
  bool receive(const GatewayEvent& event);
  // Fails a pending look-up with `error` and a pending change with it as uncertain.
  void failAliases(GatewayAliasError error);
  // A new gateway connection: a pending wake request fails and the per-connection count restarts.
  void gatewayRestarted();
  bool aliasPending() const;
  bool wakePending() const;

  struct Key {};
  KeloDeviceRequests(Key, Configuration configuration);

 private:
  std::optional<GatewayAliasError> aliasReadiness(bool change) const;
  std::optional<GatewayWakeError> wakeReadiness(const std::string& target) const;

  const std::function<Situation()> situation_;
  std::shared_ptr<GatewayAliasRequests> aliases_;
  std::shared_ptr<GatewayWakeRequests> wake_;
};

}  // namespace velmora
