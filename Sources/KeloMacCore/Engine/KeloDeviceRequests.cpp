/*
 * Stands between the engine and two helpers, one for alias look-ups and changes, one for wake
 * requests. A command goes straight to its helper, which holds a readiness callback into this
 * object; that callback takes a fresh Situation and checks for pending work, so alias and wake
 * requests keep each other out. Gateway replies enter through receive() and are routed by event
 * name.
 */
#include "KeloMacCore/Engine/KeloDeviceRequests.hpp"

#include "KeloMacCore/Devices/GatewayAliasRequests.hpp"
#include "KeloMacCore/Devices/GatewayWake.hpp"
#include "KeloMacCore/Platform/SecretText.hpp"

namespace velmora {

std::shared_ptr<KeloDeviceRequests> KeloDeviceRequests::make(Configuration configuration) {
  // Copied out first, because `configuration` is moved into the constructor below while both
  // helpers still need these.
  auto queue = configuration.queue;
  auto send = configuration.send;
  const auto wakeTiming = GatewayWakeRequests::Timing{
      .timeout = configuration.wakeReply, .cooldown = configuration.wakeCooldown, .clock = configuration.clock};
  GatewayAliasRequests::Settings settings;
  settings.hardwareID = configuration.hardwareID;
  settings.passwordPrefix = configuration.passwordPrefix;
  settings.lookupTimeout = configuration.aliasReply;
  settings.changeTimeout = configuration.aliasReply;
  settings.clock = configuration.clock;

  // The object has to exist before its helpers, whose callbacks refer to it. Until both are
  // assigned below, wake_ and aliases_ are null and no command may be called.
  auto owner = std::make_shared<KeloDeviceRequests>(Key{}, std::move(configuration));
  // The object owns the helpers and they own these callbacks; a strong pointer here would form a
  // cycle and nothing would be freed.
  const std::weak_ptr<KeloDeviceRequests> weak = owner;
  auto ownCode = [weak]() -> std::string {
    auto self = weak.lock();
    return self ? self->situation_().ownCode : std::string();
  };
  owner->wake_ = GatewayWakeRequests::make(
      queue,
      [weak](const std::string& target) -> std::optional<GatewayWakeError> {
        auto self = weak.lock();
        return self ? self->wakeReadiness(target) : std::optional(GatewayWakeError::unavailable);
      },
      ownCode, send, wakeTiming);
  // A failed look-up abandons the wake request as well.
  settings.lookupFailed = [weak] {
    // Has to be set before `settings` is moved into the alias helper.
    if (auto self = weak.lock()) self->wake_->abandon();
  };
  owner->aliases_ = GatewayAliasRequests::make(
      queue,
      [weak](GatewayAliasRequests::Operation operation) -> std::optional<GatewayAliasError> {
        auto self = weak.lock();
        return self ? self->aliasReadiness(operation == GatewayAliasRequests::Operation::change)
                    : std::optional(GatewayAliasError::unavailable);
      },
      ownCode, std::move(send), std::move(settings));
  return owner;
}

KeloDeviceRequests::KeloDeviceRequests(Key, Configuration configuration)
    : situation_(std::move(configuration.situation)) {}

KeloDeviceRequests::~KeloDeviceRequests() = default;

// The first failing check names the error: an unregistered engine asked for a change while
// streaming reports unavailable, not busy. A look-up may go out while streaming and over an
// unverified connection; a change may not.
std::optional<GatewayAliasError> KeloDeviceRequests::aliasReadiness(bool change) const {
  // One copy serves all the checks, so they judge the same moment.
  const Situation now = situation_();
  if (!now.registered || now.managedUnavailable) return GatewayAliasError::unavailable;
  if (change && !now.trusted) return GatewayAliasError::unprotectedConnection;
  if (now.viewerHeld || aliasPending() || wakePending() || (change && now.streaming) || now.hostsBusy)
    return GatewayAliasError::busy;
  return std::nullopt;
}

std::optional<GatewayWakeError> KeloDeviceRequests::wakeReadiness(const std::string& target) const {
  const Situation now = situation_();
  if (!now.registered || now.managedUnavailable) return GatewayWakeError::unavailable;
  // Tested before trust, so this device's own code gives invalidTarget even over an unverified
  // connection.
  if (target == now.ownCode) return GatewayWakeError::invalidTarget;
  if (!now.trusted) return GatewayWakeError::unprotectedConnection;
  if (now.viewerHeld || aliasPending() || now.streaming || now.hostsBusy) return GatewayWakeError::busy;
  return std::nullopt;
}

void KeloDeviceRequests::resolveAlias(std::string alias, UUID requestID, AliasCompletion completion) {
  aliases_->resolve(std::move(alias), requestID, std::move(completion));
}

void KeloDeviceRequests::cancelAliasLookup(UUID requestID) { aliases_->cancelLookup(requestID); }

void KeloDeviceRequests::changeAlias(std::string alias, std::string password, GatewayAliasMutation operation,
                                     UUID requestID, AliasCompletion completion) {
  // The password is passed without a move, so this string still holds the characters to be wiped
  // below.
  aliases_->change(alias, password, operation, requestID, std::move(completion));
  // Hashed by now: the clear text goes.
  wipeSecret(password);
}

void KeloDeviceRequests::cancelAliasMutation(UUID requestID) { aliases_->cancelChange(requestID); }

void KeloDeviceRequests::requestWake(std::string target, UUID requestID, WakeCompletion completion) {
  wake_->request(std::move(target), requestID, std::move(completion));
}

void KeloDeviceRequests::cancelWake(UUID requestID) { wake_->cancel(requestID); }

// The result depends on the event name alone: a matching reply counts as taken whatever the helper
// does with it.
bool KeloDeviceRequests::receive(const GatewayEvent& event) {
  if (event.event == GatewayWakeRules::eventName) {
    wake_->receive(event);
    return true;
  }
  if (event.event == "alias.set" || event.event == "alias.delete" || event.event == "alias.resolve") {
    aliases_->receive(event);
    return true;
  }
  return false;
}

void KeloDeviceRequests::failAliases(GatewayAliasError error) { aliases_->fail(error); }

// Touches only the wake side; pending alias work is ended separately, through failAliases().
void KeloDeviceRequests::gatewayRestarted() { wake_->reset(); }

// Look-ups and changes count alike, so a pending look-up also holds back a change or a wake
// request.
bool KeloDeviceRequests::aliasPending() const { return aliases_->lookupPending() || aliases_->changePending(); }

bool KeloDeviceRequests::wakePending() const { return wake_->pending(); }

}  // namespace velmora
