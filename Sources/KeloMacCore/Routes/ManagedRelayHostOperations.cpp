/*
 * Moves each host-side step onto the gateway client's queue with withManagedScope, where the
 * managed control is looked up afresh and may be absent. Results travel back through
 * throughOwnerGate, so a completion never runs directly from the queued step. Approving and
 * looking up a resume request only consult the control, while acknowledging and closing also send
 * an event to the viewer. An acknowledgement is checked against its session both before the send
 * and after the write.
 */
#include "KeloMacCore/Routes/ManagedRelayHostOperations.hpp"

#include <cstdint>
#include <string>

#include "KeloMacCore/Gateway/ManagedRelayControlling.hpp"
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"
#include "KeloMacCore/Routes/ManagedRelayRecords.hpp"

namespace velmora {

void ManagedRelayHostOperations::approve(UUID promptID, bool inputRequested, SendCompletion completion) {
  // Calling an empty std::function throws, so a caller that wants no result gets a callback that
  // does nothing.
  if (!completion) completion = [](std::error_code) {};
  client_.withManagedScope([promptID, inputRequested, completion = std::move(completion)](ManagedGatewayScope& scope) {
    // Stays notReady when the scope has no control; otherwise it becomes the control's own error,
    // or an empty code on success.
    std::error_code result = ManagedRelayControlError::notReady;
    if (auto* control = scope.managedControl()) {
      auto approved = control->approve(promptID, inputRequested);
      result = approved ? std::error_code() : make_error_code(approved.error());
    }
    scope.throughOwnerGate([&] { completion(result); });
  });
}

void ManagedRelayHostOperations::acknowledge(ManagedRelayHostSession session, SendCompletion completion) {
  if (!completion) completion = [](std::error_code) {};
  client_.withManagedScope([session = std::move(session), completion = std::move(completion)](ManagedGatewayScope& scope) {
    using E = ManagedRelayControlError;
    const auto done = [&scope, &completion](std::error_code error) { scope.throughOwnerGate([&] { completion(error); }); };
    auto* control = scope.managedControl();
    if (!scope.localCode() || !scope.connected() || !control) return done(E::wrongScope);
    auto ack = control->hostAcknowledgement(session);
    if (!ack) return done(ack.error());
    // Must run before the send, which moves the event away. An error here is reported and nothing
    // is sent.
    if (auto answered = scope.addAnswer(ack->event.data, ack->hostCode)) return done(answered);
    scope.sendManaged(std::move(ack->event), std::move(ack->holds),
                      [session, completion](ManagedGatewayScope& now, std::error_code error, bool sameScope) {
                        auto* current = now.managedControl();
                        // The write's own result counts only if the scope is unchanged and the
                        // control still has a lease for this session. Otherwise even a successful
                        // write is reported as wrongScope.
                        const bool held = sameScope && current && current->hostAcknowledgementLease(session);
                        now.throughOwnerGate([&] { completion(held ? error : std::error_code(E::wrongScope)); });
                      });
  });
}

void ManagedRelayHostOperations::close(UUID promptID, std::optional<KeloIncomingFailure> failure) {
  client_.withManagedScope([promptID, failure](ManagedGatewayScope& scope) {
    auto* control = scope.managedControl();
    if (!control) return;
    auto prompt = control->currentHostPrompt(promptID);
    auto registration = control->currentRegistrationLease();
    if (!prompt || !registration) return;
    // While offline the viewer is not told, but the prompt is still ended below.
    if (scope.connected()) {
      GatewayEvent close{"relay", JSONValue::Object{
                                      {"kind", failure ? "session.init.nack" : "session.end"},
                                      {"srcUniqueId", static_cast<std::int64_t>(prompt->hostCode)},
                                      {"destUniqueId", static_cast<std::int64_t>(prompt->viewerCode)},
                                      {"sessionId", static_cast<std::int64_t>(prompt->sessionID)},
                                      {"reason", failure ? std::string(rawValue(*failure)) : "host_session_closed"}}};
      // The predicate asks the registration captured here, not whichever one is current when it is
      // called.
      scope.sendManaged(std::move(close), [registration] { return registration->holds(); },
                        [](ManagedGatewayScope&, std::error_code, bool) {});
    }
    // Comes last because the message takes its codes from the control's current prompt. It does
    // not wait for the write to complete.
    control->end(promptID);
  });
}

void ManagedRelayHostOperations::continuation(UUID promptID,
                                              std::function<void(std::optional<AppleHostResumeRequest>)> completion) {
  if (!completion) return;
  client_.withManagedScope([promptID, completion = std::move(completion)](ManagedGatewayScope& scope) {
    auto* control = scope.managedControl();
    // No control and no stored request look the same to the caller: both give nullopt.
    auto request = control ? control->hostContinuationRequest(promptID) : std::nullopt;
    scope.throughOwnerGate([&] { completion(std::move(request)); });
  });
}

void ManagedRelayHostOperations::end(UUID promptID) {
  client_.withManagedScope([promptID](ManagedGatewayScope& scope) {
    if (auto* control = scope.managedControl()) control->end(promptID);
  });
}

}  // namespace velmora
