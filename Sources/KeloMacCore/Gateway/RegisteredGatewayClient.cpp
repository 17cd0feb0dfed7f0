/*
 * Keeps one registered gateway connection and turns its reports into owner callbacks. Public calls
 * post their work to one queue, where connection state is read and changed; events and later
 * results reach the owner through a gate that closes when the client is destroyed. A start clears
 * what came before, dials, registers once the transport is ready, and goes online when the
 * registration machine accepts a reply. Two counters tell which connection and which managed
 * control a late callback belongs to, so stale ones are dropped. In production mode a managed
 * relay control runs over the connection and can hold back the online state.
 */
#include "KeloMacCore/Gateway/RegisteredGatewayClient.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "KeloMacCore/Admission/AppleIncomingContinuation.hpp"
#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Gateway/GatewayRetirement.hpp"
#include "KeloMacCore/Gateway/GatewayTransport.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/KeloGatewayEndpoint.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Gateway/OutgoingRelayBody.hpp"
#include "KeloMacCore/Platform/OwnerGate.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"

namespace velmora {

namespace {

using Phase = KeloControlDiagnostic::Phase;
using Reason = KeloControlDiagnostic::Reason;
using State = RegisteredGatewayClientState;

// Monotonic time, untouched by changes to the wall clock. Receive times, heartbeat checks and the
// managed deadline all use it, so their values can be compared with one another.
std::uint64_t uptimeNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

DispatchDuration seconds(double value) {
  return std::chrono::duration_cast<DispatchDuration>(std::chrono::duration<double>(value));
}

DispatchDuration nanos(std::uint64_t value) {
  return std::chrono::duration_cast<DispatchDuration>(std::chrono::nanoseconds(value));
}

// Holds each enumerator as its value plus one, because an error_code of zero means success;
// message() takes the one off again.
class SessionE2EErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "session_e2e"; }
  std::string message(int value) const override {
    return std::string(toString(static_cast<SessionE2EError>(value - 1)));
  }
};

// Error categories are compared by address, so codes must be made and recognised with this one
// instance.
const SessionE2EErrorCategory& sessionE2ECategory() {
  static const SessionE2EErrorCategory category;
  return category;
}

// The first `limit` characters of UTF-8 text, never splitting one.
std::string firstCharacters(const std::string& text, std::size_t limit) {
  // Counts bytes that begin a character; UTF-8 continuation bytes have 10 as their top two bits
  // and are skipped. With limit 2 and the bytes 61 C3 A9 62, 61 and C3 are counted, A9 is passed
  // over, and 62 finds the limit reached, so the first three bytes are returned.
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == limit) return text.substr(0, i);
      ++characters;
    }
  }
  return text;
}

// Accepts an empty pointer, so clearing paths need not know whether the timer was ever made. The
// pointer is empty afterwards, which tells a tick still running not to arm it again.
void disarm(std::unique_ptr<DispatchTimer>& timer) {
  if (!timer) return;
  timer->cancel();
  timer.reset();
}

}  // namespace

// The enumerator with value 0 becomes code 1 and so cannot read as success; sessionE2EError()
// turns 1 back into 0.
std::error_code sessionE2EErrorCode(SessionE2EError error) noexcept {
  return {static_cast<int>(error) + 1, sessionE2ECategory()};
}

// Codes of other categories, and the success value, give nullopt, so a caller can pass whatever a
// send completed with.
std::optional<SessionE2EError> sessionE2EError(std::error_code code) noexcept {
  if (code.category() != sessionE2ECategory() || code.value() < 1) return std::nullopt;
  return static_cast<SessionE2EError>(code.value() - 1);
}

// Held by shared_ptr while queued work and transport hooks keep weak references, so pending work
// does not prolong a dropped client. Apart from the constant members, the budget and the gate, its
// fields belong to the queue.
struct RegisteredGatewayClient::Impl : std::enable_shared_from_this<Impl>, ManagedGatewayScope {
  enum class ManagedMode { disabled, production };

  Impl(LegacyDeviceRegistration registration, Callbacks callbacks, Options options)
      : queue("velmora.apple.gateway.registration"),
        sends(options.sends ? options.sends : OutboundQueueBudget::make(sendCountLimit, sendByteLimit)),
        registration(std::move(registration)),
        callbacks(std::move(callbacks)),
        managedMode(options.enableManagedRelay ? ManagedMode::production : ManagedMode::disabled),
        managedFactory(std::move(options.managedRelayControl)),
        managedHostPolicy(std::move(options.managedHostPolicy)),
        timing(options.timing),
        e2e(options.e2e ? options.e2e : &SessionE2EStore::shared()),
        errorLog(std::string(UnifiedLog::engineSubsystem), "gateway") {}

  void init() {
    GatewayRetirement::Limits limits;
    limits.retireTimeout = timing.retireTimeout;
    limits.maxRetiring = maxRetiringTransports;
    limits.maxWaits = maxQuiescenceWaits;
    limits.poll = timing.quiescencePoll;
    limits.retryDelay = timing.retireRetryDelay;
    // The probe captures the budget and not this object, so the retirement object owned here does
    // not refer back to its owner. It answers true while any send ticket is outstanding.
    retirement = GatewayRetirement::make(queue, limits, [budget = sends] { return budget->usage().count > 0; });
  }

  const DispatchQueue queue;
  const std::shared_ptr<OutboundQueueBudget> sends;
  const LegacyDeviceRegistration registration;
  const Callbacks callbacks;
  const ManagedMode managedMode;
  const ManagedRelayControlFactory managedFactory;
  const std::shared_ptr<const KeloIncomingPolicy> managedHostPolicy;
  const Timing timing;
  SessionE2EStore* const e2e;
  const UnifiedLog errorLog;

  TimedEvent timedEvent;
  GatewayRegistrationMachine machine;
  std::unique_ptr<DispatchTimer> heartbeatTimer;
  std::unique_ptr<DispatchTimer> registrationTimer;
  std::shared_ptr<GatewayTransport> transport;
  // Raised by clear(). Work that captured an earlier value is dropped when it reaches the queue,
  // which is how reports from a replaced connection are kept away from the next one.
  std::uint64_t generation = 0;
  // The last state given to publish(); it survives clear(), so repeats are recognised across
  // connections.
  std::optional<State> publishedState;
  // True when production mode dials the ordinary gateway port with system TLS. The online state is
  // then published without waiting for the managed control's epoch, and a late epoch does not fail
  // the client.
  bool optionalManaged = false;
  std::shared_ptr<GatewayConnectionEvidence> activeEvidence;
  std::unique_ptr<ManagedRelayControlling> managed;
  std::unique_ptr<DispatchTimer> managedTimer;
  // Set at the control's first failed write; sendManaged() then drops whatever the control still
  // sends. Clearing the connection, or replacing the control after a code change, resets it.
  bool managedSendFailed = false;
  // The access code number the current control was made for, compared in goOnline() to notice a
  // changed code.
  std::optional<std::uint32_t> managedLocalCode;
  // Identifies one managed control within a connection. It is separate from generation because a
  // control can be dropped or replaced while the connection stays up.
  std::uint64_t managedGeneration = 0;
  std::optional<GatewayHeartbeat> heartbeatWatch;
  std::optional<std::string> expectedAccessCode;
  std::shared_ptr<GatewayRetirement> retirement;

  // Owner callbacks: never once the client has been released, and one under way on the queue
  // finishes before the owner's objects go away.
  OwnerGate ownerGate;

  template <typename Fn>
  void toOwner(Fn&& fn) {
    ownerGate.pass(fn);
  }

  // The state is stored before the callback runs, and an equal one is not reported twice in a row.
  // That lets goOnline() and stopOnQueue() publish again without checking first.
  void publish(const State& state) {
    if (publishedState == state) return;
    publishedState = state;
    toOwner([&] {
      if (callbacks.onState) callbacks.onState(state);
    });
  }
  void diagnose(const KeloControlDiagnostic& record) {
    toOwner([&] {
      if (callbacks.onDiagnostic) callbacks.onDiagnostic(record);
    });
  }
  void connection(std::shared_ptr<GatewayConnectionEvidence> evidence) {
    toOwner([&] {
      if (callbacks.onConnection) callbacks.onConnection(std::move(evidence));
    });
  }
  void managedUpdate(const ManagedRelayUpdate& update) {
    toOwner([&] {
      if (callbacks.onManaged) callbacks.onManaged(update);
    });
  }
  // A timed handler takes the place of onEvent; an event is not given to both.
  void deliver(const GatewayEvent& event, std::uint64_t receivedAt) {
    toOwner([&] {
      if (timedEvent) {
        timedEvent(event, receivedAt);
      } else if (callbacks.onEvent) {
        callbacks.onEvent(event);
      }
    });
  }

  // Empty until the registration machine is online, so callers comparing it with a viewer number
  // also refuse work before registration.
  std::optional<std::uint32_t> localCode() const override {
    if (const auto* online = machine.state().online()) return accessCodeNumber(online->accessCode);
    return std::nullopt;
  }

  // Runs `work` on the queue while this client exists and `made` is still the generation.
  template <typename Work>
  auto guarded(std::uint64_t made, Work work) {
    // This checks but does not hop, so it suits timer handlers, which already run on the queue.
    return [weak = weak_from_this(), made, work = std::move(work)]() mutable {
      auto self = weak.lock();
      if (self && self->generation == made) work(*self);
    };
  }

  // ---- start ----

  void startOnQueue(const GatewayDialPlan& plan, std::optional<std::string> expectedCode) {
    // Order matters here: clear() hands any earlier transport to retirement and raises the
    // generation. It must come before the limit check, which then takes that transport into
    // account, and before `made` is read, or the new transport's own hooks would count as stale.
    retirement->supersede();
    clear();
    optionalManaged = managedMode == ManagedMode::production &&
                      plan.protection == GatewayConnectionProtection::systemTLS &&
                      plan.port == KeloGatewayEndpoint::port;
    if (retirement->overLimit()) {
      publish(State::failed("gateway_quiescence_limit"));
      return;
    }
    // Stored after clear(), which would otherwise erase it.
    expectedAccessCode = std::move(expectedCode);
    const std::uint64_t made = generation;
    auto weak = weak_from_this();
    GatewayTransport::Callbacks hooks;
    hooks.onState = [queue = queue, weak, made](GatewayTransportState state) {
      hop(queue, weak, made, [state](Impl& self) { self.handleTransport(state); });
    };
    hooks.onEvent = [queue = queue, weak, made](GatewayEvent event) {
      // Taken on the reporting thread, before the hop, so time spent waiting for the queue does
      // not make a pong look later than it was.
      std::uint64_t receivedAt = uptimeNanos();
      hop(queue, weak, made, [event = std::move(event), receivedAt](Impl& self) { self.handleEvent(event, receivedAt); });
    };
    hooks.onDiagnostic = [queue = queue, weak, made](const KeloControlDiagnostic& record) {
      hop(queue, weak, made, [record](Impl& self) { self.diagnose(record); });
    };
    hooks.onConnection = [queue = queue, weak, made](std::shared_ptr<GatewayConnectionEvidence> evidence) {
      hop(queue, weak, made, [evidence = std::move(evidence)](Impl& self) { self.handleConnection(evidence); });
    };
    transport = std::make_shared<GatewayTransport>(std::move(hooks));
    // Armed before dialling, so the timeout covers connecting as well as the registration
    // exchange. goOnline() disarms it; if start() refuses the plan, fail() does.
    registrationTimer = std::make_unique<DispatchTimer>(queue);
    registrationTimer->schedule(seconds(timing.registrationTimeout),
                                guarded(made, [](Impl& self) { self.fail("registration_timeout"); }));
    if (!transport->start(plan)) fail("invalid_endpoint");
  }

  // A retired transport may report after this object is gone, so nothing here touches it
  // before the weak reference has been locked on the queue.
  template <typename Work>
  static void hop(const DispatchQueue& queue, const std::weak_ptr<Impl>& weak, std::uint64_t made, Work work) {
    queue.async([weak, made, work = std::move(work)]() mutable {
      auto self = weak.lock();
      // Both tests run when the work is executed, not when it is posted, so a report already
      // waiting in the queue when clear() runs is dropped too.
      if (self && self->generation == made) work(*self);
    });
  }

  // ---- transport reports ----

  void handleTransport(GatewayTransportState state) {
    // A ready transport means only that registration can begin; the online state comes later, from
    // handleEvent(). A stop reported by the transport ends as stopped rather than failed.
    switch (state) {
      case GatewayTransportState::connecting: publish(State::connecting()); break;
      case GatewayTransportState::ready: sendRegistration(); break;
      case GatewayTransportState::stopped:
        clear();
        publish(State::stopped());
        break;
      case GatewayTransportState::failed: fail("transport_failed"); break;
    }
  }

  void sendRegistration() {
    machine.begin();
    publish(State::registering());
    auto message = registration.event();
    if (!message) return fail("registration_invalid");
    if (managedMode == ManagedMode::production) {
      JSONValue::Object* body = message->data.asObject();
      // Production registration needs verified TLS evidence, so the transport's connection report
      // has to be handled before its ready state. Without it nothing is sent and the client fails.
      if (!activeEvidence || !activeEvidence->certificateVerifiedTLS() || body == nullptr) {
        return fail("registration_invalid");
      }
      (*body)["managedRelayProtocol"] = std::string(managedRelayProtocol);
      (*body)["managedRelayCatalog"] = std::string(managedRelayCatalog);
    }
    diagnose(KeloControlDiagnostic(Phase::registrationSent));
    if (!transport) return;
    const std::uint64_t made = generation;
    auto weak = weak_from_this();
    // A successful write changes nothing: the client stays in registering until an event brings
    // the machine online or the registration timer fires.
    transport->send(std::move(*message), [queue = queue, weak, made](std::error_code error) {
      if (!error) return;
      hop(queue, weak, made, [](Impl& self) { self.fail("registration_send_failed"); });
    });
  }

  void handleConnection(std::shared_ptr<GatewayConnectionEvidence> evidence) {
    // Lost evidence ends the managed control before the owner hears of it, since the control was
    // built on that evidence.
    if (!evidence) dropManaged(true);
    activeEvidence = evidence;
    connection(std::move(evidence));
  }

  // The control is stopped before the counter moves, so a last message it sends from stop() still
  // carries the current scope. The counter is raised even when there is no control, which makes
  // callbacks of any earlier one stale.
  void dropManaged(bool notifyServer) {
    if (managed) {
      managed->stop(notifyServer);
      managed.reset();
    }
    ++managedGeneration;
    disarm(managedTimer);
  }

  // ---- failing and clearing ----

  void fail(const std::string& reason) {
    // The diagnostic goes out first, then the connection is cleared, and the failed state is
    // published last. By the time the owner sees the failure, the generation has moved on and the
    // transport is with retirement. Callers must stop using connection state after this returns.
    KeloControlDiagnostic record(Phase::registrationFailed);
    record.reason = KeloControlDiagnostic::reasonOrOther(reason);
    diagnose(record);
    clear();
    publish(State::failed(reason));
  }

  // Returns the client to an unconnected condition without publishing anything; callers publish
  // the state that fits. It is also run when nothing is connected, so each step tolerates empty
  // members.
  void clear() {
    expectedAccessCode.reset();
    // Sends still waiting in the queue become stale here and complete with notReady when
    // sendOnQueue() reaches them, so they do not slip onto the next connection.
    sends->renewScope();
    // Comes before the evidence, generation, transport and machine are reset, because
    // sendManaged() tests them all. Any later and the control's farewell to the server would be
    // dropped.
    dropManaged(true);
    activeEvidence.reset();
    managedSendFailed = false;
    managedLocalCode.reset();
    ++generation;
    connection(nullptr);
    stopHeartbeat();
    disarm(registrationTimer);
    if (transport) {
      // The closure owns the old transport and not this object, so the transport can finish
      // quiescing after a new connection has started or the client has gone.
      retirement->retire([retired = transport](double timeout, GatewayRetirement::Completion done) {
        retired->stopAndQuiesce(timeout, std::move(done));
      });
      transport.reset();
    }
    machine.reset();
  }

  // ---- heartbeat ----

  void startHeartbeat() {
    // goOnline() may come here again while online; keeping the running timer preserves the
    // heartbeat's rhythm and its record of pongs.
    if (heartbeatTimer) return;
    heartbeatWatch.emplace(timing.heartbeat, uptimeNanos());
    heartbeatTimer = std::make_unique<DispatchTimer>(queue);
    armHeartbeat();
  }

  void armHeartbeat() {
    // The timer may tick more often than the ping interval, and the watch decides what each tick
    // does. With an interval of 30 s and a cap of 10 s it ticks every 10 s.
    DispatchDuration period = std::min(nanos(timing.heartbeat.interval), timing.maxHeartbeatPeriod);
    heartbeatTimer->schedule(period, guarded(generation, [](Impl& self) {
                               self.heartbeatTick();
                               // The tick may have failed the client, and clear() then removes
                               // this timer, so it is tested before it is armed again.
                               if (self.heartbeatTimer) self.armHeartbeat();
                             }));
  }

  void stopHeartbeat() {
    disarm(heartbeatTimer);
    heartbeatWatch.reset();
  }

  void heartbeatTick() {
    if (!heartbeatWatch) return;
    std::uint64_t now = uptimeNanos();
    // Read before tick(), so the diagnostic shows the figures as they stood when the decision was
    // made.
    auto timingNow = heartbeatWatch->timing(now);
    auto action = heartbeatWatch->tick(now);
    std::optional<Reason> reason;
    if (action == GatewayHeartbeat::Action::expire) {
      reason = Reason::heartbeat_timeout;
    } else if (static_cast<std::uint64_t>(timingNow.tickGapMillis) * 1'000'000 > 2 * timing.heartbeat.interval) {
      reason = Reason::local_scheduler_gap;
    }
    if (reason) {
      KeloControlDiagnostic record(Phase::gatewayHeartbeatTiming);
      record.reason = reason;
      record.heartbeatTickGapMillis = timingNow.tickGapMillis;
      record.heartbeatReferenceAgeMillis = timingNow.referenceAgeMillis;
      record.heartbeatOutstanding = timingNow.outstanding;
      record.heartbeatHasAcceptedPong = timingNow.hasAcceptedPong;
      diagnose(record);
    }
    // Follows the diagnostic because fail() clears the watch. The return also keeps an expired
    // connection from sending another ping.
    if (action == GatewayHeartbeat::Action::expire) return fail("heartbeat_timeout");
    if (action == GatewayHeartbeat::Action::sendPing && transport) {
      const std::uint64_t made = generation;
      auto weak = weak_from_this();
      transport->send(GatewayEvent{"ping", JSONValue::Object{}}, [queue = queue, weak, made](std::error_code error) {
        if (!error) return;
        hop(queue, weak, made, [](Impl& self) { self.fail("heartbeat_send_failed"); });
      });
    }
  }

  // ---- dispatch ----

  void handleEvent(const GatewayEvent& event, std::uint64_t receivedAt) {
    const std::string& name = event.event;
    // Logging does not end the handling: an error event still passes through the routing below.
    // The text is cut so that a large body cannot flood the log.
    if (name == "error") {
      std::string text;
      if (const std::string* body = event.data.asString()) {
        text = *body;
      } else {
        text = event.data.serialize().value_or("<unprintable>");
      }
      errorLog.error("Velmora gateway error event: " + firstCharacters(text, maxErrorLogCharacters));
    }
    // With an expected code, the server's answer counts only over verified TLS whose evidence is
    // still valid, and its text must match exactly. The check precedes the machine, so a wrong
    // code never brings the client online.
    if (name == "uniqueId" && expectedAccessCode) {
      bool trusted = activeEvidence && activeEvidence->certificateVerifiedTLS() && activeEvidence->valid();
      const std::string* code = event.data.asString();
      if (!trusted || code == nullptr || *code != *expectedAccessCode) return fail("registration_rejected");
    }
    // Pongs stop here and do not reach the registration machine. A malformed one is dropped
    // without a word to the owner; a well-formed one is delivered even if the watch did not accept
    // it.
    if (name == "pong") {
      if (!GatewayHeartbeat::validPong(event.data)) return;
      if (heartbeatWatch) {
        bool accepted = heartbeatWatch->pong(receivedAt, uptimeNanos());
        if (accepted && machine.state().online()) {
          KeloControlDiagnostic record(Phase::gatewayHeartbeatAccepted);
          record.localCode = localCode();
          record.heartbeatResponseUptimeMillis = receivedAt / 1'000'000;
          diagnose(record);
        }
      }
      return deliver(event, receivedAt);
    }
    // A relay message carrying managed fields while no control exists is reported as a rejection,
    // so the owner does not take it for an ordinary relay message.
    if (managedMode == ManagedMode::production && name == "relay" && !managed && event.data.isObject() &&
        (event.data.find("managedRelayContext") || event.data.find("managedRelayProtocol"))) {
      return managedUpdate(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{ManagedRelayControlError::notReady}});
    }
    // The control sees events first; those it returns true for are consumed and go neither to the
    // machine nor to the owner's event handler.
    if (managed && managed->receiveSession(event, receivedAt)) return;
    if (name.starts_with("managedRelay.")) {
      if (!managed) {
        return managedUpdate(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{ManagedRelayControlError::notReady}});
      }
      // receive() can call back into this client. If the generation has changed when it returns,
      // the control belonged to a connection that has ended and must not be judged.
      const std::uint64_t made = generation;
      managed->receive(event, receivedAt);
      if (generation != made) return;
      // The server has answered the registration, yet the control holds no epoch, so it was not
      // accepted. This fails the whole client, even where the managed relay is optional.
      if (name == "managedRelay.registered" && managed && !managed->epoch()) fail("managed_registration_rejected");
      return;
    }
    auto state = machine.receive(event);
    if (!state) return fail("registration_rejected");
    if (const auto* failed = state->failed()) return fail(failed->reason);
    if (const auto* online = state->online()) {
      // Runs before delivery, so where the online state can be published at once the owner learns
      // of it ahead of the event that caused it.
      if (!goOnline(event, *online)) return;
    }
    deliver(event, receivedAt);
  }

  // False when the client failed on the way.
  bool goOnline(const GatewayEvent& event, const GatewayRegistrationState::Online& online) {
    // May run again for later events while the machine stays online, so its steps must bear
    // repetition: disarming is harmless, the heartbeat starts once, and publish() ignores an equal
    // state.
    auto code = accessCodeNumber(online.accessCode);
    if (event.event == "uniqueId") {
      KeloControlDiagnostic record(Phase::registrationAccepted);
      record.localCode = code;
      diagnose(record);
    }
    disarm(registrationTimer);
    startHeartbeat();
    // The control is tied to the code it was created with. If the gateway assigned another, it is
    // stopped without notifying the server and a new one is made below.
    if (managed && managedLocalCode != code) {
      managed->stop(false);
      managed.reset();
      managedSendFailed = false;
      disarm(managedTimer);
    }
    if (managedMode == ManagedMode::production) {
      if (!managed && code && activeEvidence) {
        if (!createManaged(*code)) {
          fail("registration_rejected");
          return false;
        }
      }
      // The managed relay is required but not yet confirmed, so the online state is held back
      // until the control's Ready update publishes it. True is still returned: nothing failed, and
      // the event should be delivered.
      if (!optionalManaged && (!managed || !managed->epoch())) return true;
    }
    publish(State::online(online.accessCode, online.publicIP));
    return true;
  }

  // ---- managed relay control ----

  bool createManaged(std::uint32_t code) {
    // Raised before the factory runs, so callbacks made even during construction carry the new
    // scope and those of an earlier control are already stale.
    const std::uint64_t scope = ++managedGeneration;
    const std::uint64_t made = generation;
    if (!managedFactory) return false;
    auto weak = weak_from_this();
    ManagedRelayControlContext context;
    context.code = code;
    context.evidence = activeEvidence;
    context.hostPolicy = managedHostPolicy;
    context.e2e = e2e;
    // May be called on or off the queue; sendManaged() sorts that out and checks both counters
    // there.
    context.send = [weak, made, scope](GatewayEvent event) {
      if (auto self = weak.lock()) self->sendManaged(std::move(event), made, scope);
    };
    // Unlike send, this does not hop. It reads the counters and the machine directly, so the
    // control has to call it on the queue.
    context.update = [weak, made, scope](ManagedRelayUpdate update) {
      auto self = weak.lock();
      if (!self || self->generation != made || self->managedGeneration != scope) return;
      // Publishes the online state that goOnline() held back, before the owner gets the update
      // itself. If it was already published, publish() drops the repeat.
      if (std::holds_alternative<ManagedRelayUpdate::Ready>(update.value)) {
        if (const auto* online = self->machine.state().online()) {
          self->publish(State::online(online->accessCode, online->publicIP));
        }
      }
      self->managedUpdate(update);
    };
    auto control = managedFactory(std::move(context));
    // Rejects both an error from the factory and a success that holds a null control.
    if (!control || !*control) return false;
    managed = std::move(*control);
    managedLocalCode = code;
    const std::uint64_t deadline = uptimeNanos() + static_cast<std::uint64_t>(timing.managedReadyTimeout * 1e9);
    managedTimer = std::make_unique<DispatchTimer>(queue);
    armManagedTimer(made, scope, deadline);
    return true;
  }

  void armManagedTimer(std::uint64_t made, std::uint64_t scope, std::uint64_t deadline) {
    // Half the timeout puts a tick near the deadline, and the cap keeps ticks frequent when the
    // timeout is long. With a timeout of 8 s and a cap of 5 s, ticks come every 4 s: the first
    // finds the deadline ahead, the second fails the client if there is still no epoch.
    DispatchDuration period = std::min(seconds(timing.managedReadyTimeout / 2), timing.maxManagedTickPeriod);
    managedTimer->schedule(period, guarded(made, [scope, deadline, made](Impl& self) {
                             if (self.managedGeneration != scope) return;
                             bool confirmed = self.managed && self.managed->epoch();
                             // The timer keeps going after confirmation because it also drives the
                             // control's tick(). Only a required control without an epoch past its
                             // deadline reaches fail().
                             if (self.optionalManaged || confirmed || uptimeNanos() < deadline) {
                               if (self.managed) self.managed->tick();
                               // tick() can call back and end this control or the connection, so
                               // everything is tested again before arming.
                               if (self.generation == made && self.managedGeneration == scope && self.managedTimer) {
                                 self.armManagedTimer(made, scope, deadline);
                               }
                               return;
                             }
                             self.fail("managed_registration_timeout");
                           }));
  }

  // Control commands go straight to the current connection and are dropped once it changed.
  void sendManaged(GatewayEvent event, std::uint64_t made, std::uint64_t scope) {
    // Conditions are tested when the message is about to be written, not when the control asked
    // for it. One that no longer fits is dropped silently, with no report to the control.
    auto go = [event = std::move(event), made, scope](Impl& self) mutable {
      if (self.generation != made || self.managedGeneration != scope || self.managedSendFailed || !self.transport ||
          !self.activeEvidence || !self.activeEvidence->valid() || !self.localCode()) {
        return;
      }
      auto weak = self.weak_from_this();
      // Remembered so that a failed write from an earlier epoch does not end a control that has
      // since been registered anew.
      const std::optional<std::uint64_t> epoch = self.managed ? self.managed->epoch() : std::nullopt;
      self.transport->send(std::move(event), [weak, made, scope, epoch, queue = self.queue](std::error_code error) {
        if (!error) return;
        queue.async([weak, made, scope, epoch] {
          auto owner = weak.lock();
          if (!owner || owner->generation != made || owner->managedGeneration != scope || owner->managedSendFailed)
            return;
          if (!owner->managed || owner->managed->epoch() != epoch) return;
          // The first failed write of this control ends it, once.
          owner->managedSendFailed = true;
          // The flag is already set, so anything stop() tries to send is dropped by sendManaged()
          // and not written to the connection that just failed. The control object stays in place
          // until it is dropped or replaced.
          owner->managed->stop(true);
          owner->managedUpdate(ManagedRelayUpdate{ManagedRelayUpdate::Rejected{ManagedRelayControlError::notReady}});
        });
      });
    };
    // On the queue it must run inline: a message sent from the control's stop() would, if posted,
    // arrive after dropManaged() had raised the counter and be dropped.
    if (queue.isCurrent()) {
      go(*this);
    } else {
      queue.async([weak = weak_from_this(), go = std::move(go)]() mutable {
        if (auto self = weak.lock()) go(*self);
      });
    }
  }

  // ---- authorized send ----

  void sendOnQueue(GatewayEvent event, Authorization authorization, bool replyConsumes,
                   std::shared_ptr<OutboundQueueBudget::Ticket> ticket) {
    // Each refusal below completes the ticket, which returns its share of the budget and tells the
    // sender. The ticket is tested first because clear() may have run while this send was waiting.
    const auto* online = machine.state().online();
    if (!ticket->current() || !authorization() || online == nullptr || !transport) {
      return ticket->complete(GatewayTransportError::notReady);
    }
    if (event.event == "relay") {
      auto code = accessCodeNumber(online->accessCode);
      if (!code) return ticket->complete(sessionE2EErrorCode(SessionE2EError::binding));
      // The store is the owner's and outlives only the client object: it is read under the
      // owner's gate, never once the client is gone.
      std::expected<void, SessionE2EError> rewritten;
      if (!ownerGate.pass([&] { rewritten = OutgoingRelayBody::rewrite(event.data, *e2e, *code); })) {
        return ticket->complete(GatewayTransportError::notReady);
      }
      if (!rewritten) return ticket->complete(sessionE2EErrorCode(rewritten.error()));
    }
    // Ordinary sends need a managed registration lease only where the managed relay is required;
    // otherwise the lease stays null and the later checks skip it.
    const bool plain = managedMode == ManagedMode::disabled || optionalManaged;
    std::shared_ptr<ManagedRegistrationLease> lease;
    if (!plain) {
      lease = managed ? managed->currentRegistrationLease() : nullptr;
      if (!lease) return ticket->complete(ManagedRelayControlError::notReady);
    }
    // Given to the transport so the same conditions can be asked again after this function
    // returns; authorization or lease may lapse while the event waits.
    auto holds = [ticket, authorization, lease] {
      return ticket->current() && authorization() && (!lease || lease->holds());
    };
    const std::uint64_t made = generation;
    transport->send(std::move(event), holds, replyConsumes,
                    [weak = weak_from_this(), queue = queue, ticket, made, lease](std::error_code error) {
                      queue.async([weak, ticket, made, lease, error] {
                        auto self = weak.lock();
                        // If the connection, ticket or lease lapsed before the result came back,
                        // the sender gets notReady whatever the write reported. That answer
                        // therefore does not prove the event stayed unsent.
                        bool valid = self && ticket->current() && self->generation == made && (!lease || lease->holds());
                        ticket->complete(valid ? error : std::error_code(GatewayTransportError::notReady));
                      });
                    });
  }

  // ---- managed relay operations ----

  // Runs `work` on the queue while the client exists; the completion passes the owner's gate.
  template <typename Work>
  void onQueue(Work work) {
    queue.async([weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }
  // Once the client is gone the completion is not called at all, so callers cannot rely on it to
  // free something after destroying the client.
  SendCompletion gatedCompletion(SendCompletion completion) {
    if (!completion) completion = [](std::error_code) {};
    return [weak = weak_from_this(), completion = std::move(completion)](std::error_code error) {
      if (auto self = weak.lock()) self->toOwner([&] { completion(error); });
    };
  }
  // A transport completion that hops back; a client gone by then reports notReady where it is.
  template <typename Work>
  std::function<void(std::error_code)> hopBack(SendCompletion done, Work work) {
    // `work` is moved into the queued block on the first call, so the returned function is good
    // for a single completion.
    return [weak = weak_from_this(), queue = queue, done, work = std::move(work)](std::error_code error) mutable {
      if (!weak.lock()) return done(GatewayTransportError::notReady);
      queue.async([weak, done, work = std::move(work), error]() mutable {
        if (auto self = weak.lock()) work(*self, error);
      });
    };
  }

  // Makes two writes in sequence: the session request as a relay event, then managedRelay.begin
  // once the first has succeeded. Everything that can be refused locally is checked before the
  // first write, and `done` reports the outcome of the step that ended the sequence.
  void requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> prepared,
                            Authorization authorization, SendCompletion done) {
    using E = ManagedRelayControlError;
    // An empty authorization is refused here, whereas send() replaces it with one that always
    // agrees.
    if (!authorization || !authorization() || request.mode() != SessionRouteMode::relay ||
        localCode() != request.viewerNumber() || !managed || !transport)
      return done(E::notReady);
    auto registration = managed->currentRegistrationLease();
    if (!registration) return done(E::notReady);
    GatewayEvent own = request.event();
    GatewayEvent event = prepared ? std::move(*prepared) : own;
    if (!event.data.isObject()) return done(E::wrongScope);
    if (prepared) {
      // A prepared event may differ from the request's own event only by "approval_resume". The
      // field is removed from a copy, so the event that is sent keeps it.
      JSONValue stripped = event.data;
      stripped.asObject()->erase("approval_resume");
      if (event.event != "relay" || stripped != own.data) return done(E::wrongScope);
    }
    std::expected<void, SessionE2EError> offered;
    // Comes after the comparison, since added end-to-end fields would make the two events differ,
    // and before begin(), so a refusal here leaves no session open in the control.
    if (!ownerGate.pass([&] { offered = OutgoingRelayBody::rewrite(event.data, *e2e, request.viewerNumber()); }))
      return done(GatewayTransportError::notReady);
    if (!offered) return done(sessionE2EErrorCode(offered.error()));
    const std::uint32_t host = request.hostNumber();
    const std::uint32_t sid = request.sessionID();
    if (auto begun = managed->begin(host, sid, false); !begun) return done(begun.error());
    auto lease = managed->viewerRequestLease(sid, host);
    if (!lease) return done(E::wrongScope);
    (*event.data.asObject())["managedRelayProtocol"] = std::string(managedRelayProtocol);
    const std::uint64_t made = generation;
    const std::uint64_t scope = managedGeneration;
    // Both writes carry this test, so losing the registration, the session lease or the
    // authorization between them can still hold back the second.
    auto holds = [registration, lease, authorization] {
      return registration->holds() && lease->holds() && authorization();
    };
    // Applied to the second write only. The first passes false because the authorization is needed
    // again before managedRelay.begin can go out.
    const bool consumes = prepared.has_value();
    auto current = [made, scope, registration, lease](Impl& self) {
      return self.generation == made && self.managedGeneration == scope && registration->holds() && lease->holds();
    };
    transport->send(
        std::move(event), holds, false,
        hopBack(done, [=](Impl& self, std::error_code error) {
          // Tested before the error, so a lapsed scope reports wrongScope even if the write also
          // failed. The session is not ended here, because the control now in place may not be the
          // one that opened it.
          if (!current(self) || !authorization()) return done(E::wrongScope);
          if (error) {
            // Undoes begin(), so a request that never went out does not leave a viewer session
            // open.
            if (self.managed) self.managed->endViewerRequest(sid);
            return done(error);
          }
          GatewayEvent begin{"managedRelay.begin", JSONValue::Object{{"hostCode", static_cast<std::int64_t>(host)},
                                                                      {"sessionId", static_cast<std::int64_t>(sid)}}};
          self.transport->send(std::move(begin), holds, consumes,
                               self.hopBack(done, [=](Impl& owner, std::error_code sent) {
                                 // Authorization is not asked for again: both messages have been
                                 // handed over, and what counts now is whether the result still
                                 // belongs to this control and session.
                                 if (!current(owner)) return done(E::wrongScope);
                                 if (sent && owner.managed) owner.managed->endViewerRequest(sid);
                                 done(sent);
                               }));
        }));
  }

  void closeManagedViewer(const SessionInitRequest& request, bool notifyPeer) {
    const std::uint32_t sid = request.sessionID();
    // A close is ignored unless the control has a lease for this session and host and this device
    // is still the viewer named in the request.
    if (!managed || !managed->viewerRequestLease(sid, request.hostNumber()) || localCode() != request.viewerNumber())
      return;
    auto registration = managed->currentRegistrationLease();
    // Telling the peer is best effort: it needs a live registration, and its result is ignored.
    // The local session ends below either way.
    if (notifyPeer && registration && transport) {
      GatewayEvent end{"relay", JSONValue::Object{{"kind", "session.end"},
                                                  {"srcUniqueId", static_cast<std::int64_t>(request.viewerNumber())},
                                                  {"destUniqueId", static_cast<std::int64_t>(request.hostNumber())},
                                                  {"sessionId", static_cast<std::int64_t>(sid)},
                                                  {"reason", "viewer_closed"}}};
      transport->send(std::move(end), [registration] { return registration->holds(); }, false, [](std::error_code) {});
    }
    managed->endViewerRequest(sid);
  }

  // ---- the managed relay's host operations ----

  ManagedRelayControlling* managedControl() override { return managed.get(); }
  // True as soon as a transport exists, even while it is still dialling or registering.
  bool connected() const override { return transport != nullptr; }
  std::error_code addAnswer(JSONValue& data, std::uint32_t hostCode) override {
    std::expected<void, SessionE2EError> answered;
    if (!ownerGate.pass([&] { answered = OutgoingRelayBody::rewrite(data, *e2e, hostCode); }))
      return GatewayTransportError::notReady;
    return answered ? std::error_code() : sessionE2EErrorCode(answered.error());
  }
  // Without a transport the completion is not called. Otherwise it is called even when the
  // connection or control has changed meanwhile, and its last argument says whether both are still
  // the same.
  void sendManaged(GatewayEvent event, std::function<bool()> holds,
                   std::function<void(ManagedGatewayScope&, std::error_code, bool)> completion) override {
    if (!transport) return;
    const std::uint64_t made = generation;
    const std::uint64_t scope = managedGeneration;
    transport->send(std::move(event), std::move(holds), false,
                    hopBack([](std::error_code) {}, [made, scope, completion = std::move(completion)](
                                                        Impl& self, std::error_code error) {
                      completion(self, error, self.generation == made && self.managedGeneration == scope);
                    }));
  }
  void throughOwnerGate(const std::function<void()>& work) override { ownerGate.pass(work); }

  // ---- stopping ----

  void stopOnQueue() {
    // Stopping twice is harmless: the second clear() finds nothing to retire, and publish() drops
    // the equal state.
    clear();
    publish(State::stopped());
  }

  void release() {
    // Runs after the owner's gate has closed, so nothing here reaches a callback. The control
    // stops before the transport, while its last message can still be written.
    disarm(managedTimer);
    if (managed) {
      managed->stop(true);
      managed.reset();
    }
    stopHeartbeat();
    disarm(registrationTimer);
    if (transport) transport->stop();
  }
};

RegisteredGatewayClient::RegisteredGatewayClient(LegacyDeviceRegistration registration, Callbacks callbacks)
    : RegisteredGatewayClient(std::move(registration), std::move(callbacks), Options()) {}

RegisteredGatewayClient::RegisteredGatewayClient(LegacyDeviceRegistration registration, Callbacks callbacks,
                                                 Options options)
    : impl_(std::make_shared<Impl>(std::move(registration), std::move(callbacks), std::move(options))) {
  impl_->init();
}

RegisteredGatewayClient::~RegisteredGatewayClient() {
  // Waits for a callback running on the queue; from inside a callback the gate is already ours.
  impl_->ownerGate.release();
  // The strong reference keeps the state alive until release() has run on the queue; with a weak
  // one it would vanish along with the client and the transport would not be stopped here.
  impl_->queue.async([impl = impl_] { impl->release(); });
}

// Takes effect in queue order, so events handled before this block runs still go to onEvent. Call
// it before start() to receive them all with their times.
void RegisteredGatewayClient::useTimedEventDelivery(TimedEvent timedEvent) {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), timedEvent = std::move(timedEvent)]() mutable {
    if (auto self = weak.lock()) self->timedEvent = std::move(timedEvent);
  });
}

std::expected<void, GatewayRegistrationError> RegisteredGatewayClient::validateExpectedAccessCode(
    std::string_view code) {
  if (!isValidAccessCode(code)) return std::unexpected(GatewayRegistrationError::invalidAccessCode());
  return {};
}

// Success means the start was queued, not that it worked. Later failures, such as a refused plan
// or a registration timeout, arrive as a failed state.
std::expected<void, std::error_code> RegisteredGatewayClient::start(const GatewayDialPlan& plan,
                                                                    std::optional<std::string> expectedCode) {
  if (impl_->managedMode == Impl::ManagedMode::production &&
      plan.protection != GatewayConnectionProtection::systemTLS) {
    return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  }
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), plan, expectedCode = std::move(expectedCode)]() mutable {
    if (auto self = weak.lock()) self->startOnQueue(plan, std::move(expectedCode));
  });
  return {};
}

// Stricter than start(): it needs a well-formed code, production mode, system TLS and the
// protected port. The code is then kept and compared with the one the gateway assigns.
std::expected<void, std::error_code> RegisteredGatewayClient::startProtected(const GatewayDialPlan& plan,
                                                                             std::string_view expectedAccessCode) {
  if (!validateExpectedAccessCode(expectedAccessCode)) {
    return std::unexpected(make_error_code(GatewayRegistrationError::Kind::invalidAccessCode));
  }
  if (impl_->managedMode != Impl::ManagedMode::production ||
      plan.protection != GatewayConnectionProtection::systemTLS || plan.port != KeloGatewayEndpoint::protectedPort) {
    return std::unexpected(make_error_code(ManagedRelayControlError::untrustedChannel));
  }
  return start(plan, std::string(expectedAccessCode));
}

std::expected<void, std::error_code> RegisteredGatewayClient::start(std::string_view host, int port) {
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  return start(*plan);
}

// The code is checked before the plan is built, so when both are bad the caller hears about the
// code.
std::expected<void, std::error_code> RegisteredGatewayClient::start(std::string_view host, int port,
                                                                    std::string_view expectedAccessCode) {
  if (!validateExpectedAccessCode(expectedAccessCode)) {
    return std::unexpected(make_error_code(GatewayRegistrationError::Kind::invalidAccessCode));
  }
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(make_error_code(plan.error()));
  return startProtected(*plan, expectedAccessCode);
}

void RegisteredGatewayClient::send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
                                   SendCompletion completion) {
  if (!completion) completion = [](std::error_code) {};
  if (!authorization) authorization = [] { return true; };
  // Past this call the completion reaches the owner through the gate the other callbacks take:
  // never once the client is gone.
  auto gated = [weak = std::weak_ptr<Impl>(impl_), completion](std::error_code error) {
    if (auto self = weak.lock()) self->toOwner([&] { completion(error); });
  };
  // Managed control events may come only from the control itself. This refusal and the two below
  // call the completion directly on the caller's thread, before send() returns.
  if (event.event.starts_with("managedRelay.")) return completion(ManagedRelayControlError::wrongScope);
  auto size = GatewayWire::queuedByteBound(event);
  if (!size) return completion(size.error());
  auto ticket = impl_->sends->reserve(static_cast<std::int64_t>(*size), GatewayTransportError::notReady, gated);
  // A refused reservation never calls its completion, so the sender has to be told here.
  if (!ticket) return completion(GatewayTransportError::queueLimit);
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), event = std::move(event),
                      authorization = std::move(authorization), replyConsumesAuthorization,
                      ticket = std::move(ticket)]() mutable {
    // A client that is gone drops the ticket, which completes it with notReady.
    if (auto self = weak.lock()) {
      self->sendOnQueue(std::move(event), std::move(authorization), replyConsumesAuthorization, std::move(ticket));
    }
  });
}

void RegisteredGatewayClient::requestManagedViewer(SessionInitRequest request, std::optional<GatewayEvent> preparedEvent,
                                                   Authorization authorization, SendCompletion completion) {
  auto done = impl_->gatedCompletion(std::move(completion));
  impl_->onQueue([request = std::move(request), preparedEvent = std::move(preparedEvent),
                  authorization = std::move(authorization), done](Impl& self) mutable {
    self.requestManagedViewer(std::move(request), std::move(preparedEvent), std::move(authorization), done);
  });
}

void RegisteredGatewayClient::closeManagedViewer(SessionInitRequest request, bool notifyPeer) {
  impl_->onQueue([request = std::move(request), notifyPeer](Impl& self) { self.closeManagedViewer(request, notifyPeer); });
}

void RegisteredGatewayClient::beginManagedRelay(std::uint32_t hostCode, std::uint32_t sessionID,
                                                SendCompletion completion) {
  auto done = impl_->gatedCompletion(std::move(completion));
  impl_->onQueue([hostCode, sessionID, done](Impl& self) {
    // The answer follows the control's own decision to begin; it does not wait for a reply from
    // the gateway.
    if (!self.managed) return done(ManagedRelayControlError::notReady);
    auto begun = self.managed->begin(hostCode, sessionID, true);
    done(begun ? std::error_code() : make_error_code(begun.error()));
  });
}

// The scope is the client's internal state and is valid only during the call, so `work` must not
// keep the reference. It runs on the queue outside the owner's gate; throughOwnerGate() is there
// for parts that need it.
void RegisteredGatewayClient::withManagedScope(std::function<void(ManagedGatewayScope&)> work) {
  impl_->onQueue([work = std::move(work)](Impl& self) { work(self); });
}

void RegisteredGatewayClient::stop() {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->stopOnQueue();
  });
}

void RegisteredGatewayClient::stopAndQuiesce(double timeoutSeconds,
                                             std::function<void(GatewayQuiescenceResult)> completion) {
  if (!completion) completion = [](GatewayQuiescenceResult) {};
  // Taken before the hop, so time spent in the queue counts against the timeout. With a timeout of
  // 2 s and a wait of 0.5 s, 1.5 s remain for quiescing.
  auto start = std::chrono::steady_clock::now();
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), start, timeoutSeconds,
                      completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return completion(GatewayQuiescenceResult::superseded);
    // NaN would pass both range comparisons, so it is ruled out first. A bad timeout returns
    // before anything is stopped and leaves the connection running.
    if (!std::isfinite(timeoutSeconds) || timeoutSeconds < minQuiescenceTimeout ||
        timeoutSeconds > maxQuiescenceTimeout) {
      return completion(GatewayQuiescenceResult::invalidTimeout);
    }
    auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeoutSeconds));
    // Stopping hands the transport to retirement, so the wait that follows includes it. A later
    // start supersedes the wait.
    self->stopOnQueue();
    self->retirement->wait(deadline, timeoutSeconds, std::move(completion));
  });
}

const DispatchQueue& RegisteredGatewayClient::queue() const { return impl_->queue; }

}  // namespace velmora
