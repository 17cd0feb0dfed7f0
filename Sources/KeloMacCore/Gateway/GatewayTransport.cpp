/*
 * Runs one gateway connection at a time on a private serial queue, and reports state, events,
 * evidence and diagnostics to the owner. The public methods check their arguments on the caller's
 * thread, then post the work to Impl. begin() dials, connectionChanged() follows the connection,
 * received() decodes its bytes, and finish() ends the attempt. A generation number ties late
 * callbacks to the attempt that made them. Sends reserve room in a shared budget before they are
 * queued, and quiescence waits end once the old connections and the sends are gone.
 */
#include "KeloMacCore/Gateway/GatewayRelayDiagnostic.hpp"
#include "KeloMacCore/Gateway/GatewayTransport.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <map>
#include <set>
#include <vector>

#include "KeloMacCore/Gateway/GatewayLineDecoder.hpp"
#include "KeloMacCore/Gateway/GatewayWire.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

using Phase = KeloControlDiagnostic::Phase;
using SteadyClock = std::chrono::steady_clock;

std::string_view rawValue(GatewayTransportState state) noexcept {
  switch (state) {
    case GatewayTransportState::connecting: return "connecting";
    case GatewayTransportState::ready: return "ready";
    case GatewayTransportState::stopped: return "stopped";
    case GatewayTransportState::failed: return "failed";
  }
  // Reached only by a value outside the enumerators.
  return "connecting";
}

namespace {

// Longest connect timeout a plan may ask for; anything beyond is a broken plan, not a choice.
constexpr double maxConnectTimeout = 86'400.0;

// Fractions are kept down to the clock's tick, so 0.25 gives 250 ms. Callers check the range
// first, since converting a value too large for the clock is undefined.
SteadyClock::duration seconds(double value) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Held by shared_ptr so that queued work and pending waits can outlive the GatewayTransport that
// made it. Handlers stored in timers and connections hold it weakly, except the timer of a wait.
struct GatewayTransport::Impl : std::enable_shared_from_this<Impl> {
  // A snapshot of what one stopAndQuiesce() call waits for: the start revision and the connections
  // still open then. Connections made later are not added to it.
  struct QuiescenceWait {
    std::uint64_t revision;
    std::set<std::uint64_t> connections;
    SteadyClock::time_point deadline;
    std::unique_ptr<DispatchTimer> timer;
    QuiescenceCompletion completion;
  };

  explicit Impl(Callbacks callbacks) : callbacks(std::move(callbacks)) {}

  DispatchQueue queue{"velmora.kelo.mac.gateway"};
  // Reserved from the caller's thread in send() and read on the queue.
  const std::shared_ptr<OutboundQueueBudget> sends = OutboundQueueBudget::make(sendCountLimit, sendByteLimit);
  Callbacks callbacks;

  // Everything below is touched only on the queue.
  std::shared_ptr<NetworkConnection> connection;
  GatewayConnectionProtection protection = GatewayConnectionProtection::legacyTCP;
  // Moves when an attempt begins and again when it ends. If an attempt runs as 1 and finish()
  // moves this to 2, a later callback carrying 1 no longer matches and cannot end the next
  // attempt.
  std::uint64_t generation = 0;
  bool ready = false;
  DispatchTimer connectTimer{queue};
  std::shared_ptr<GatewayConnectionEvidence> evidence;
  GatewayLineDecoder decoder{static_cast<std::int64_t>(GatewayWire::lineLimit)};
  const UnifiedLog log{std::string(UnifiedLog::engineSubsystem), "gateway"};
  // Holds each connection from its creation, not from its cancel, until it reports cancelled. The
  // live connection is therefore in here too.
  std::map<std::uint64_t, std::shared_ptr<NetworkConnection>> cancelling;
  std::uint64_t nextConnectionKey = 0;
  // Moved by begin() alone. Generation could not serve here, because finish() moves it and a stop
  // would then supersede its own wait.
  std::uint64_t startRevision = 0;
  std::map<std::uint64_t, QuiescenceWait> waits;
  std::uint64_t nextWaitKey = 0;
  bool ownerGone = false;  // queue side of the release

  // The owner's side of the release: once it is set no callback starts, and the owner's
  // destructor waits for one already running (unless that is where it is called from).
  std::mutex gateLock;
  std::condition_variable gateChanged;
  bool released = false;
  bool inCallback = false;

  // The lock covers the flags but not the call, so a callback may destroy the transport without
  // deadlocking on gateLock.
  template <typename F>
  void withCallbacks(F use) {
    {
      std::lock_guard guard(gateLock);
      if (released) return;
      inCallback = true;
    }
    use(callbacks);
    {
      std::lock_guard guard(gateLock);
      inCallback = false;
    }
    gateChanged.notify_all();
  }

  void closeGate() {
    std::unique_lock guard(gateLock);
    released = true;
    // On the queue, the running callback is further up this same stack, so waiting for it would
    // never end.
    if (!queue.isCurrent()) gateChanged.wait(guard, [&] { return !inCallback; });
  }

  void diagnose(Phase phase, std::optional<std::int32_t> errorCode = std::nullopt,
                std::optional<KeloControlDiagnostic::Reason> reason = std::nullopt) {
    KeloControlDiagnostic record(phase);
    record.errorCode = errorCode;
    record.reason = reason;
    report(record);
  }
  void report(const KeloControlDiagnostic& record) {
    withCallbacks([&](Callbacks& c) {
      if (c.onDiagnostic) c.onDiagnostic(record);
    });
  }
  void publish(GatewayTransportState state) {
    withCallbacks([&](Callbacks& c) {
      if (c.onState) c.onState(state);
    });
  }
  void announce(std::shared_ptr<GatewayConnectionEvidence> current) {
    withCallbacks([&](Callbacks& c) {
      if (c.onConnection) c.onConnection(std::move(current));
    });
  }
  // Deactivated before the owner hears of it, so a copy of the pointer kept elsewhere is already
  // inactive. Null is announced even when there was no evidence.
  void withdrawEvidence() {
    if (evidence) evidence->deactivate();
    evidence.reset();
    announce(nullptr);
  }

  // Replaces whatever attempt is current. The old one is cleared completely before the new
  // connection exists, and its handlers stop matching as soon as generation moves.
  void begin(const GatewayDialPlan& plan, NetworkParameters parameters) {
    ++startRevision;
    checkWaits();  // every pending wait is superseded now
    sends->renewScope();
    ++generation;
    if (connection) connection->cancel();
    connection.reset();
    connectTimer.cancel();
    withdrawEvidence();
    decoder.reset();
    ready = false;

    // Too many connections have yet to report cancelled, so none is added. The old connection is
    // already let go, which leaves the transport failed with nothing to close.
    if (cancelling.size() > maxCancelling) {
      publish(GatewayTransportState::failed);
      return;
    }

    auto opened = NetworkConnection::make(plan.host, plan.port, std::move(parameters));
    std::uint64_t key = ++nextConnectionKey;
    // Filed before start() so that a cancelled report finds its entry however early it comes.
    cancelling.emplace(key, opened);
    connection = opened;
    protection = plan.protection;
    publish(GatewayTransportState::connecting);
    diagnose(Phase::gatewayConnecting);

    // Read after the increment above, so the timer and the state handler carry the number of this
    // attempt.
    std::uint64_t current = generation;
    std::weak_ptr<Impl> weak = shared_from_this();
    connectTimer.schedule(seconds(plan.connectTimeout), [weak, current] {
      auto self = weak.lock();
      // A timer that fires after the connection became ready, or after another attempt replaced
      // it, does nothing.
      if (!self || self->generation != current || self->ready) return;
      self->diagnose(Phase::gatewayFailed);
      self->finish(current, GatewayTransportState::failed);
    });

    // Weak, since the connection stores this handler and a strong reference would keep it alive
    // through itself.
    std::weak_ptr<NetworkConnection> weakConnection = opened;
    opened->setStateHandler([weak, weakConnection, key, current](NetworkConnectionState state, std::error_code error) {
      auto self = weak.lock();
      auto which = weakConnection.lock();
      if (!self || !which) return;
      self->connectionChanged(which, key, current, state, error);
    });
    opened->start(queue);
  }

  void connectionChanged(const std::shared_ptr<NetworkConnection>& which, std::uint64_t key, std::uint64_t made,
                         NetworkConnectionState state, std::error_code error) {
    // Handled before the generation test: a connection from an old attempt must still leave the
    // map, or waits would run to their deadline and the count would block new starts.
    if (state == NetworkConnectionState::cancelled) {
      if (auto found = cancelling.find(key); found != cancelling.end() && found->second == which) {
        cancelling.erase(found);
      }
      checkWaits();
      // True only when the connection was cancelled without begin(), finish() or tearDown(), since
      // each of those moves generation first.
      if (made == generation) {
        diagnose(Phase::gatewayClosed);
        finish(made, GatewayTransportState::stopped);
      }
      return;
    }
    if (made != generation) return;
    if (state == NetworkConnectionState::failed) {
      diagnose(Phase::gatewayFailed, networkErrorCode(error));
      finish(made, GatewayTransportState::failed);
    } else if (state == NetworkConnectionState::ready) {
      // The order is what the owner relies on: evidence is announced before the ready state, and
      // the flag is set before the owner hears it. Reading starts last, so no event precedes
      // ready.
      connectTimer.cancel();
      evidence = std::make_shared<GatewayConnectionEvidence>(protection);
      announce(evidence);
      diagnose(Phase::gatewayReady);
      ready = true;
      publish(GatewayTransportState::ready);
      receiveNext(made);
    } else if (state == NetworkConnectionState::waiting) {
      // A server that refuses, or a name that does not resolve, is said at once rather than as a
      // timeout; any other wait (no route yet) is left to the connect timer.
      switch (networkWaitCause(error)) {
        case NetworkWaitCause::refused:
          diagnose(Phase::gatewayFailed, networkErrorCode(error), KeloControlDiagnostic::Reason::connection_refused);
          finish(made, GatewayTransportState::failed);
          break;
        case NetworkWaitCause::unresolved:
          diagnose(Phase::gatewayFailed, networkErrorCode(error), KeloControlDiagnostic::Reason::name_not_resolved);
          finish(made, GatewayTransportState::failed);
          break;
        case NetworkWaitCause::other: break;
      }
    }
    // preparing: the connect timer decides.
  }

  // The single way an attempt ends while the transport is owned. A stale number is ignored, so
  // when two causes race the first decides the published state.
  void finish(std::uint64_t made, GatewayTransportState state) {
    if (made != generation) return;
    sends->renewScope();
    // Moved before the cancel below, so the cancelled report that follows only clears the map and
    // publishes no second stop.
    ++generation;
    ready = false;
    connectTimer.cancel();
    withdrawEvidence();
    if (connection) connection->cancel();
    connection.reset();
    decoder.reset();
    // Published last, when the connection, decoder and evidence are already cleared.
    publish(state);
  }

  // One read is outstanding at a time; the next is requested after the last chunk is handled,
  // which keeps the bytes in order for the decoder.
  void receiveNext(std::uint64_t made) {
    std::weak_ptr<Impl> weak = shared_from_this();
    connection->receive(1, readChunk, [weak, made](std::optional<Bytes> data, bool isComplete, std::error_code error) {
      auto self = weak.lock();
      if (!self || self->generation != made) return;
      self->received(made, data, isComplete, error);
    });
  }

  void received(std::uint64_t made, const std::optional<Bytes>& data, bool isComplete, std::error_code error) {
    // Data is handled before the close or error that came with it, so messages in the last chunk
    // still reach the owner.
    if (data && !data->empty()) {
      // The decoder keeps a running total; the difference belongs to this chunk. A total going
      // from 3 to 5 logs 2.
      const std::size_t droppedBefore = decoder.dropped();
      auto events = decoder.append(*data);
      if (!events) {
        diagnose(Phase::gatewayDecodeFailed);
        finish(made, GatewayTransportState::failed);
        return;
      }
      if (decoder.dropped() != droppedBefore) {
        log.notice("Velmora gateway: dropped " + std::to_string(decoder.dropped() - droppedBefore) +
                   " message(s) whose body repeats a key");
      }
      for (auto& event : *events) {
        // Built before the event is moved to the owner below.
        if (auto record = relayDiagnostic(event, Phase::relayReceived)) report(*record);
        withCallbacks([&](Callbacks& c) {
          if (c.onEvent) c.onEvent(std::move(event));
        });
      }
      // Rechecked after the callbacks, so an attempt that is no longer current neither reads on
      // nor finishes.
      if (generation != made) return;
    }
    if (!error && isComplete) {
      diagnose(Phase::gatewayClosed);
      finish(made, GatewayTransportState::stopped);
    } else if (!error) {
      receiveNext(made);
    } else {
      diagnose(Phase::gatewayFailed, networkErrorCode(error));
      finish(made, GatewayTransportState::failed);
    }
  }

  // Runs on the queue, possibly long after send() returned, so everything is checked again here.
  // Each path hands its result to the ticket.
  void write(const std::shared_ptr<OutboundQueueBudget::Ticket>& ticket, const GatewayEvent& event,
             Authorization authorization, bool replyConsumesAuthorization) {
    // Authorization is asked last, and only when the message could really be sent.
    if (!ticket->current() || !ready || !connection || !authorization()) {
      ticket->complete(GatewayTransportError::notReady);
      return;
    }
    auto line = GatewayWire::encode(event, GatewayWire::lineLimit);
    if (!line) {
      ticket->complete(line.error());
      return;
    }
    // The budget was charged for the bound taken in send(). With 200 bytes reserved, a line of 210
    // is refused, which keeps the byte count honest.
    if (static_cast<std::int64_t>(line->size()) > ticket->size()) {
      ticket->complete(GatewayWireError::oversizedFrame);
      return;
    }
    if (auto record = relayDiagnostic(event, Phase::relayQueued)) report(*record);

    std::weak_ptr<Impl> weak = shared_from_this();
    std::uint64_t made = generation;
    // Kept as an identity to compare, never dereferenced, so it may outlive the connection.
    const NetworkConnection* target = connection.get();
    connection->send(std::move(*line), [weak, ticket, made, target, authorization = std::move(authorization),
                                        replyConsumesAuthorization](std::error_code error) {
      auto self = weak.lock();
      if (!self) return ticket->complete(GatewayTransportError::notReady);
      bool stillValid = ticket->current() && self->generation == made && self->connection.get() == target &&
                        self->ready && (replyConsumesAuthorization || authorization());
      // A stale send reports notReady whatever the connection said, and no diagnostic is made for
      // it.
      if (!stillValid) return ticket->complete(GatewayTransportError::notReady);
      if (error) self->diagnose(Phase::gatewaySendFailed, networkErrorCode(error));
      ticket->complete(error);
    });
  }

  void quiesce(SteadyClock::time_point calledAt, double timeout, QuiescenceCompletion completion) {
    // Refused before anything is stopped, so a bad timeout leaves the connection running. The
    // finite test also catches NaN, which would pass both comparisons.
    if (!std::isfinite(timeout) || timeout < minQuiescenceTimeout || timeout > maxQuiescenceTimeout) {
      completion(GatewayQuiescenceResult::invalidTimeout);
      return;
    }
    // Counted from the call, not from here: with a timeout of 2 s and 0.5 s spent in the queue,
    // 1.5 s remain.
    auto deadline = calledAt + seconds(timeout);
    // The stop happens even if the wait is then refused with queueLimit.
    finish(generation, GatewayTransportState::stopped);
    if (waits.size() >= maxQuiescenceWaits) {
      completion(GatewayQuiescenceResult::queueLimit);
      return;
    }
    QuiescenceWait wait{startRevision, {}, deadline, std::make_unique<DispatchTimer>(queue), std::move(completion)};
    // Includes the connection just cancelled, unless its cancelled report has already come.
    for (const auto& [key, ignored] : cancelling) wait.connections.insert(key);
    std::uint64_t key = ++nextWaitKey;
    waits.emplace(key, std::move(wait));
    armWaitTimer(key);
    // Settles at once when nothing is open or queued.
    checkWaits();
  }

  // The wait's timer holds the transport: a pending wait keeps it alive until it finishes.
  void armWaitTimer(std::uint64_t key) {
    auto found = waits.find(key);
    // Ends the polling: once checkWaits() has erased the wait, the timer is not armed again and
    // its hold on the transport goes.
    if (found == waits.end()) return;
    found->second.timer->schedule(quiescencePoll, [self = shared_from_this(), key] {
      self->checkWaits();
      self->armWaitTimer(key);
    });
  }

  // Called when a start, a cancelled report or a poll may have changed the answer. Supersession
  // comes before the deadline, and the deadline before quiet, so a wait found quiet only at its
  // deadline is still timedOut.
  void checkWaits() {
    auto now = SteadyClock::now();
    std::vector<std::pair<QuiescenceCompletion, GatewayQuiescenceResult>> finished;
    for (auto it = waits.begin(); it != waits.end();) {
      auto& wait = it->second;
      std::optional<GatewayQuiescenceResult> result;
      if (wait.revision != startRevision) {
        result = GatewayQuiescenceResult::superseded;
      } else if (now >= wait.deadline) {
        result = GatewayQuiescenceResult::timedOut;
      } else {
        bool connectionsClosed = true;
        for (auto key : wait.connections) connectionsClosed = connectionsClosed && !cancelling.contains(key);
        // Send completions trigger no check of their own; the poll notices when the count reaches
        // zero.
        if (connectionsClosed && sends->usage().count == 0) result = GatewayQuiescenceResult::quiesced;
      }
      if (!result) {
        ++it;
        continue;
      }
      wait.timer->cancel();
      finished.emplace_back(std::move(wait.completion), *result);
      it = waits.erase(it);
    }
    // Run after the loop, so no completion is called while the map is being walked.
    for (auto& [completion, result] : finished) {
      if (completion) completion(result);
    }
    // The last wait of a released transport performs the teardown that ownerReleased() put off.
    if (ownerGone && waits.empty()) tearDown();
  }

  void ownerReleased() {
    ownerGone = true;
    // The gate is closed by now and a callback that released the owner has returned, so what the
    // callbacks captured can be freed.
    callbacks = {};
    if (waits.empty()) tearDown();
  }

  // Like finish() but silent, since there is no owner to tell. It also cancels the connections of
  // earlier attempts.
  void tearDown() {
    ++generation;
    ready = false;
    connectTimer.cancel();
    if (evidence) evidence->deactivate();
    evidence.reset();
    if (connection) connection->cancel();
    connection.reset();
    for (auto& [key, opened] : cancelling) opened->cancel();
  }
};

GatewayTransport::GatewayTransport(Callbacks callbacks) : impl_(std::make_shared<Impl>(std::move(callbacks))) {}

GatewayTransport::~GatewayTransport() {
  impl_->closeGate();
  // Holds Impl strongly so that the cleanup runs on the queue even though impl_ is about to go.
  impl_->queue.async([impl = impl_] { impl->ownerReleased(); });
}

const DispatchQueue& GatewayTransport::queue() const { return impl_->queue; }

std::expected<void, GatewayTransportError> GatewayTransport::start(std::string_view host, int port) {
  auto plan = GatewayDialPlan::production(host, port);
  if (!plan) return std::unexpected(plan.error());
  return start(*plan);
}

// Success means only that the start was queued; whether the gateway was reached comes through
// onState. A timeout of 86400 s is accepted, a longer one, zero or NaN is not.
std::expected<void, GatewayTransportError> GatewayTransport::start(const GatewayDialPlan& plan) {
  if (plan.port == 0 || !std::isfinite(plan.connectTimeout) || plan.connectTimeout <= 0 ||
      plan.connectTimeout > maxConnectTimeout) {
    return std::unexpected(GatewayTransportError::invalidEndpoint);
  }
  auto parameters = plan.parameters();
  if (!parameters) return std::unexpected(parameters.error());
  std::weak_ptr<Impl> weak = impl_;
  impl_->queue.async([weak, plan, parameters = std::move(*parameters)]() mutable {
    if (auto self = weak.lock()) self->begin(plan, std::move(parameters));
  });
  return {};
}

void GatewayTransport::send(GatewayEvent event, SendCompletion completion) {
  // Permission that always holds, so the second question at completion changes nothing.
  send(std::move(event), [] { return true; }, false, std::move(completion));
}

// Refusals found here call the completion on the caller's thread before this returns.
void GatewayTransport::send(GatewayEvent event, Authorization authorization, bool replyConsumesAuthorization,
                            SendCompletion completion) {
  if (!completion) completion = [](std::error_code) {};
  // Nothing to ask is no permission: refused here rather than failing on the queue.
  if (!authorization) return completion(GatewayTransportError::notReady);
  // Bounds the size without encoding, so the budget can be charged before the event waits in the
  // queue.
  auto bound = GatewayWire::queuedByteBound(event);
  if (!bound) {
    completion(bound.error());
    return;
  }
  auto ticket = impl_->sends->reserve(static_cast<std::int64_t>(*bound), GatewayTransportError::notReady, completion);
  if (!ticket) {
    completion(GatewayTransportError::queueLimit);
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  // A transport gone before this runs drops the ticket, which completes it with notReady.
  impl_->queue.async([weak, ticket = std::move(ticket), event = std::move(event),
                      authorization = std::move(authorization), replyConsumesAuthorization]() mutable {
    if (auto self = weak.lock()) self->write(ticket, event, std::move(authorization), replyConsumesAuthorization);
  });
}

void GatewayTransport::stop() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->queue.async([weak] {
    // Generation is read on the queue, so this stops the attempt current when it runs, including
    // one from a start() queued just before.
    if (auto self = weak.lock()) self->finish(self->generation, GatewayTransportState::stopped);
  });
}

void GatewayTransport::stopAndQuiesce(double timeoutSeconds, QuiescenceCompletion completion) {
  auto calledAt = SteadyClock::now();
  if (!completion) completion = [](GatewayQuiescenceResult) {};
  // Held strongly, unlike in stop(), so the completion is still answered if the transport is
  // destroyed right after this call.
  impl_->queue.async([impl = impl_, calledAt, timeoutSeconds, completion = std::move(completion)]() mutable {
    impl->quiesce(calledAt, timeoutSeconds, std::move(completion));
  });
}

}  // namespace velmora
