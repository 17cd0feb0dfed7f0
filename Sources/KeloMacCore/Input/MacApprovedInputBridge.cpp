/*
 * Carries viewer messages from the transport's queue to an input controller on the bridge's own
 * queue, and shuts that path for good once it may no longer be used. configure() installs a
 * controller for a stream revision; receive() reserves room in the ingress, then queues the
 * message, which is handled only if its revision matches the installed one. The gate is the state
 * shared across threads: disable() closes it at once and leaves the teardown to the queue.
 * system() assembles the X11 parts around make(), with one gate shared by bridge and sink.
 */
#include "KeloMacCore/Input/MacApprovedInputBridge.hpp"

#include <algorithm>
#include <optional>

#include "KeloMacCore/Input/MacSystemInputSink.hpp"
#include "KeloMacCore/Platform/X11InputPoster.hpp"

namespace velmora {

struct MacApprovedInputBridge::State {
  DispatchQueue queue{"velmora.apple.host.input"};
  std::shared_ptr<MacInputGate> gate;
  std::uint32_t epoch = 0;
  std::function<bool()> consent;
  std::function<bool()> trusted;
  Geometry geometry;
  MacHostInputSubmit submit;
  DisabledHandler onDisabled;
  Options options;
  // Reserved on the caller's thread and released on the queue; it carries its own lock.
  HostInputIngress ingress;
  // Touched on the queue only.
  std::optional<MacHostInputController> controller;
  // configure() accepts only a larger revision, so a context with revision 0 is never installed.
  std::uint64_t revision = 0;
  // Empty until a first message is accepted. A new controller does not reset it, so sequence
  // numbers must keep rising across revisions.
  std::optional<std::uint32_t> lastSequence;
  DispatchTimer timer{queue};

  double now() const {
    const Clock& clock = options.clock ? *options.clock : SystemClock::shared();
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  }
  bool open() const { return gate->isActive(); }
};

// The friend through which the file-local watch() reaches the private state_.
struct MacApprovedInputBridgeAccess {
  static MacApprovedInputBridge::State& of(MacApprovedInputBridge& bridge) { return *bridge.state_; }
};

namespace {

using State = MacApprovedInputBridge::State;

// Each tick arms the next one itself, so the chain ends as soon as the gate is closed or consent
// or trust is lost. The weak pointer keeps a pending tick from holding the bridge alive.
void watch(const std::weak_ptr<MacApprovedInputBridge>& weak, State& s) {
  s.timer.schedule(s.options.watchdog, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedInputBridgeAccess::of(*self);
    if (!state.open()) return;
    if (!state.consent() || !state.trusted()) return self->disable();
    if (state.options.housekeeping) state.options.housekeeping(false);
    watch(weak, state);
  });
}

}  // namespace

std::expected<std::shared_ptr<MacApprovedInputBridge>, KeloIncomingFailure> MacApprovedInputBridge::make(
    std::uint32_t epoch, std::shared_ptr<MacInputGate> gate, std::function<bool()> consent,
    std::function<bool()> trusted, Geometry geometry, MacHostInputSubmit submit, DisabledHandler onDisabled,
    bool startTimer, Options options) {
  auto state = std::make_unique<State>();
  state->gate = gate ? std::move(gate) : std::make_shared<MacInputGate>();
  state->epoch = epoch;
  state->consent = std::move(consent);
  state->trusted = std::move(trusted);
  state->geometry = std::move(geometry);
  state->submit = std::move(submit);
  state->onDisabled = std::move(onDisabled);
  state->options = std::move(options);
  // Tests each function for emptiness before calling it; an epoch of 0 is refused as well.
  if (epoch == 0 || !state->consent || !state->consent() || !state->trusted || !state->trusted())
    return std::unexpected(KeloIncomingFailure::permissionDenied);
  auto bridge = std::shared_ptr<MacApprovedInputBridge>(new MacApprovedInputBridge(std::move(state)));
  if (startTimer) {
    std::weak_ptr<MacApprovedInputBridge> weak = bridge;
    // The timer is armed from the queue because it is otherwise used there.
    bridge->state_->queue.async([weak] {
      auto self = weak.lock();
      if (!self) return;
      auto& s = MacApprovedInputBridgeAccess::of(*self);
      if (s.open()) watch(weak, s);
    });
  }
  return bridge;
}

MacApprovedInputBridge::MacApprovedInputBridge(std::unique_ptr<State> state) : state_(std::move(state)) {}

MacApprovedInputBridge::~MacApprovedInputBridge() {
  // After disable() the controller is already gone, so only the housekeeping runs a second time
  // and must tolerate that.
  state_->timer.cancel();
  // Released without having closed: let go of whatever is still held.
  if (state_->controller) (void)state_->controller->stop();
  if (state_->options.housekeeping) state_->options.housekeeping(true);
}

const DispatchQueue& MacApprovedInputBridge::queue() const { return state_->queue; }
const HostInputIngress& MacApprovedInputBridge::ingress() const { return state_->ingress; }

bool MacApprovedInputBridge::inputAuthorized() const { return state_->open() && state_->consent(); }

void MacApprovedInputBridge::receive(const PSCTCPMessage& message, const MacInputStreamContext& context) {
  auto& s = *state_;
  if (!s.open() || !s.consent()) return;
  const std::size_t length = message.body.size();
  // Caps the charge one above the limit, so the cast cannot overflow and reserve() still refuses.
  // A body of 8195 bytes is charged 8323 and fits; 8196 or more becomes 8324 and closes the
  // bridge.
  const int size = static_cast<int>(std::min<std::size_t>(length + messageOverhead, HostInputIngress::maxBytes + 1));
  int cost = 1;
  if (length > 0 && message.body[0] == committedTextKind)
    cost = static_cast<int>(std::clamp<std::size_t>(2 * length, 1, HostInputIngress::maxCost));
  if (!s.ingress.reserve(size, cost, s.now())) return disable();

  std::weak_ptr<MacApprovedInputBridge> weak = weak_from_this();
  s.queue.async([weak, message, context, size] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedInputBridgeAccess::of(*self);
    // Checked again because the gate, consent or revision may have changed while the message
    // waited. A message for another revision, or one not newer than the last, is skipped without
    // closing the bridge.
    if (state.open() && state.consent() && context.revision == state.revision && state.controller &&
        (!state.lastSequence || pscSequenceIsNewer(message.sequence, *state.lastSequence))) {
      if (!state.controller->receive(message, state.epoch, state.now())) {
        self->disable();
      } else {
        // Recorded only after success, so a skipped message does not move the sequence on.
        state.lastSequence = message.sequence;
        if (state.open() && (!state.consent() || !state.trusted())) self->disable();
      }
    }
    // Must give back the same size that was reserved, on skipped and failed messages too, or the
    // outstanding limits would fill up.
    state.ingress.release(size);
  });
}

void MacApprovedInputBridge::configure(const MacInputStreamContext& context) {
  auto& s = *state_;
  if (!s.open() || !s.consent()) return;
  if (!s.ingress.reserve(messageOverhead, 1, s.now())) return disable();
  std::weak_ptr<MacApprovedInputBridge> weak = weak_from_this();
  s.queue.async([weak, context] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedInputBridgeAccess::of(*self);
    const auto done = [&] { state.ingress.release(messageOverhead); };
    // A late or repeated context leaves the running controller in place.
    if (!state.open() || !state.consent() || context.revision <= state.revision) return done();
    // The old controller is stopped before it is replaced, while it can still let go of what the
    // viewer holds.
    if (state.controller && !state.controller->stop()) {
      self->disable();
      return done();
    }
    std::weak_ptr<MacApprovedInputBridge> weakBridge = self;
    // An error in the geometry or the mapper is passed down this chain, so the single check on the
    // controller catches all three steps.
    auto geometry = state.geometry(context);
    auto mapper = geometry ? MacHostInputMapper::make(*geometry, false, doubleClickInterval)
                           : std::unexpected(geometry.error());
    // The controller lives inside the bridge's state, so its permission check holds the bridge
    // weakly; a strong pointer would form a cycle and neither would be freed.
    auto controller = mapper ? MacHostInputController::make(
                                   std::move(*mapper), state.epoch,
                                   [weakBridge] {
                                     auto bridge = weakBridge.lock();
                                     if (!bridge) return false;
                                     auto& b = MacApprovedInputBridgeAccess::of(*bridge);
                                     return b.open() && b.consent() && b.trusted();
                                   },
                                   state.submit)
                             : std::unexpected(mapper.error());
    if (!controller) {
      self->disable();
      return done();
    }
    state.controller = std::move(*controller);
    state.revision = context.revision;
    done();
  });
}

void MacApprovedInputBridge::disable() {
  auto& s = *state_;
  {
    // Testing and clearing the flag under one lock lets a single caller go on to the teardown.
    std::lock_guard lock(s.gate->mutex);
    if (!s.gate->active) return;
    s.gate->active = false;
  }
  // Held strongly: the teardown and onDisabled run even when the owner lets go right now.
  s.queue.async([self = shared_from_this()] {
    auto& state = MacApprovedInputBridgeAccess::of(*self);
    state.timer.cancel();
    bool incomplete = false;
    if (state.controller) {
      (void)state.controller->stop();
      // Read after stop() and before reset(), since the answer goes to onDisabled once the
      // controller is gone.
      incomplete = state.controller->cleanupIncomplete();
      state.controller.reset();
    }
    if (state.options.housekeeping) state.options.housekeeping(true);
    if (state.onDisabled) state.onDisabled(incomplete);
  });
}

std::expected<std::shared_ptr<MacApprovedInputBridge>, MacApprovedInputBridge::Error> MacApprovedInputBridge::system(
    const MacHostPermit& permit, DisabledHandler onDisabled, const std::string& display, Options options) {
  if (!permit.isValid() || !permit.inputRequested)
    return std::unexpected(KeloIncomingFailure::permissionDenied);
  auto connection = X11Connection::open(display);
  if (!connection) return std::unexpected(KeloIncomingFailure::permissionDenied);
  auto created = X11InputPoster::create(*connection);
  if (!created) return std::unexpected(KeloIncomingFailure::permissionDenied);
  std::shared_ptr<X11InputPoster> poster = std::move(*created);
  if (!poster->trusted()) return std::unexpected(KeloIncomingFailure::permissionDenied);

  auto gate = std::make_shared<MacInputGate>();
  auto consent = [permit] { return permit.inputConsent(); };
  auto trusted = [poster] { return poster->trusted(); };
  auto sink = std::make_shared<MacSystemInputSink>(
      [gate, consent] { return gate->isActive() && consent(); }, trusted,
      [poster](const X11InputAction& action) { return poster->post(action); },
      [permit, gate](const std::function<bool()>& body) {
        // Holding the gate's lock while body runs means disable() waits for it to finish and no
        // later body gets through. The mutex is not recursive, so body must not call isActive() on
        // this gate.
        return permit.performWithConsent([&] {
          std::lock_guard lock(gate->mutex);
          return gate->active && body();
        });
      });
  std::shared_ptr<X11Connection> geometryConnection = *connection;
  Geometry geometry = [geometryConnection](const MacInputStreamContext& context)
      -> std::expected<MacHostInputGeometry, PSCHostInputError> {
    // Monitors are read anew for each configured context. A display that is not found is an error,
    // which makes configure() close the bridge.
    auto monitors = geometryConnection->monitors();
    if (!monitors) return std::unexpected(PSCHostInputError::malformed);
    for (const auto& monitor : *monitors)
      if (monitor.id == context.displayID)
        return MacHostInputGeometry::make(context.width, context.height,
                                          {static_cast<double>(monitor.bounds.x), static_cast<double>(monitor.bounds.y),
                                           static_cast<double>(monitor.bounds.width),
                                           static_cast<double>(monitor.bounds.height)});
    return std::unexpected(PSCHostInputError::malformed);
  };
  auto housekeeping = std::move(options.housekeeping);
  // Wraps the caller's hook, which was moved out first, so the poster restores its keymap before
  // the hook runs. A forced call waits for no idle time; a watchdog tick asks for 200 ms.
  options.housekeeping = [poster, housekeeping](bool force) {
    (void)poster->restoreKeymapAfter(force ? std::chrono::steady_clock::duration::zero()
                                           : std::chrono::steady_clock::duration(textKeymapHold));
    if (housekeeping) housekeeping(force);
  };
  auto bridge = make(permit.sessionID, gate, consent, trusted, std::move(geometry),
                     [sink](const MacHostInputEvent& event, bool cleanup) { return sink->submit(event, cleanup); },
                     std::move(onDisabled), true, std::move(options));
  // Unwrapped and returned again because make() and system() have different error types.
  if (!bridge) return std::unexpected(bridge.error());
  return *bridge;
}

}  // namespace velmora
