/*
 * Runs the host's side of one relay connection as a state machine confined to a private queue. The
 * public methods post work to that queue, and the shared State does the rest: it connects, writes
 * the admission's join line once TLS is ready, feeds received bytes to the pairing decoder, and
 * after pairing hands them to the consumer one delivery at a time. Outgoing bytes are charged to a
 * budget on the caller's thread before they are queued. A timer watches both the deadline of the
 * current stage and the admission. Failures of the connection, pairing or scope lead to finish(),
 * which acts once and revokes the admission.
 */
#include "KeloMacCore/Routes/UnifiedRelayHostChannel.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Routes/UnifiedRelayAdmission.hpp"

namespace velmora {

namespace {

using Error = UnifiedRelayHostChannelError;

// Both name lookups scan this one table, so a new error needs a row here; without it rawValue()
// returns an empty view.
constexpr std::array<std::pair<Error, std::string_view>, 8> errorNames{{
    {Error::invalidScope, "invalidScope"},
    {Error::invalidEndpoint, "invalidEndpoint"},
    {Error::timeout, "timeout"},
    {Error::network, "network"},
    {Error::pairing, "pairing"},
    {Error::notPaired, "notPaired"},
    {Error::queueLimit, "queueLimit"},
    {Error::stopped, "stopped"},
}};

// Has no line feed because the decoder compares it after cutting the line at one; the host's line
// below is sent as it stands and so carries its own.
constexpr std::string_view viewerLine = "QVMUX1|viewer";
constexpr std::string_view hostLine = "QVMUX1|host\n";

}  // namespace

std::string_view rawValue(UnifiedRelayHostChannelError error) noexcept {
  for (const auto& [value, name] : errorNames)
    if (value == error) return name;
  return {};
}

std::optional<UnifiedRelayHostChannelError> unifiedRelayHostChannelError(std::string_view rawValue) noexcept {
  for (const auto& [value, name] : errorNames)
    if (name == rawValue) return value;
  return std::nullopt;
}

// ---- pairing lines

std::optional<RelayPairingError> UnifiedRelayHostPairing::acceptJoined(std::string_view line) const {
  // Text that is not a JSON object is malformedReply; a readable object with a missing or
  // different field is rejected. Extra fields are ignored.
  auto parsed = JSONValue::parse(line);
  if (!parsed || !parsed->asObject()) return RelayPairingError::malformedReply;
  const auto stringIs = [&](std::string_view key, std::string_view expected) {
    const std::string* value = parsed->findString(key);
    return value && *value == expected;
  };
  if (!stringIs("type", "joined") || parsed->findBool("ok") != std::optional<bool>(true) ||
      !stringIs("roomId", room_) || !stringIs("role", "host") ||
      parsed->findInteger("channel") != std::optional<std::int64_t>(0)) {
    return RelayPairingError::rejected;
  }
  return std::nullopt;
}

std::expected<std::vector<UnifiedRelayHostPairing::Action>, RelayPairingError> UnifiedRelayHostPairing::append(
    ByteView chunk) {
  // The channel reads at most maxRead bytes, the same 65,536, so one of its reads fits.
  if (chunk.size() > maxChunk) return std::unexpected(RelayPairingError::lineLimit);
  std::vector<Action> actions;
  if (phase_ == Phase::complete) {
    actions.push_back(Paired{Bytes(chunk.begin(), chunk.end())});
    return actions;
  }
  // Lines may arrive split or joined, so bytes collect here until a line feed shows up. One chunk
  // holding the joined reply, the viewer line and "abc" yields Joined, ConfirmHost and Paired with
  // "abc", in that order.
  pending_.insert(pending_.end(), chunk.begin(), chunk.end());
  for (;;) {
    auto newline = std::find(pending_.begin(), pending_.end(), std::uint8_t{'\n'});
    if (newline == pending_.end()) break;
    const auto length = static_cast<std::size_t>(newline - pending_.begin());
    // The limit follows the phase and leaves out the line feed: 1024 bytes for the joined reply,
    // then 64 for the viewer's line. It is read anew on each pass because the phase can change
    // within one chunk.
    if (length > limit()) return std::unexpected(RelayPairingError::lineLimit);
    const std::string line(pending_.begin(), newline);
    pending_.erase(pending_.begin(), newline + 1);
    if (phase_ == Phase::joined) {
      if (auto refused = acceptJoined(line)) return std::unexpected(*refused);
      // The phase moves on only after the reply was accepted. If the viewer's line in the same
      // chunk then fails, the error replaces the whole action list and Joined is not reported.
      phase_ = Phase::viewer;
      actions.push_back(Joined{});
      continue;
    }
    if (line != viewerLine) return std::unexpected(RelayPairingError::rejected);
    phase_ = Phase::complete;
    actions.push_back(ConfirmHost{});
    // What is left is media, not lines. It is handed over untouched and the loop stops, since a
    // media byte may equal a line feed.
    actions.push_back(Paired{std::exchange(pending_, Bytes())});
    return actions;
  }
  // Bounds an unfinished line too: 1024 bytes without a line feed still wait in the first phase,
  // 1025 fail.
  if (pending_.size() > limit()) return std::unexpected(RelayPairingError::lineLimit);
  return actions;
}

// ---- gate and budget

bool HostChannelReadGate::consume(std::uint64_t held) {
  // An empty token equals no number, so a second resume for the same delivery gets false here.
  if (ended || token != held) return false;
  token.reset();
  return true;
}

bool HostChannelWriteBudget::reserve(std::size_t bytes) {
  std::lock_guard guard(lock_);
  // Testing bytes against maxBytes first keeps the sum from wrapping, as bytes_ never exceeds that
  // limit. With 2,000,000 bytes held, 97,152 more just fit and 97,153 are refused.
  if (bytes < 1 || bytes > maxBytes || count_ >= maxWrites || bytes_ + bytes > maxBytes) return false;
  ++count_;
  bytes_ += bytes;
  return true;
}

void HostChannelWriteBudget::release(std::size_t bytes) {
  std::lock_guard guard(lock_);
  if (count_ > 0) --count_;
  // Clamped so that releasing more than is held stops at zero instead of wrapping the unsigned
  // count.
  bytes_ -= std::min(bytes_, bytes);
}

// ---- the channel

struct UnifiedRelayHostChannel::State : std::enable_shared_from_this<State> {
  using Weak = std::weak_ptr<State>;
  using WeakSocket = std::weak_ptr<NetworkConnection>;

  // The decoder reads the room through `this->admission`, because the parameter of the same name
  // has already been moved from. This relies on `admission` being declared before `decoder`.
  State(std::shared_ptr<UnifiedRelayHostAdmission> admission, std::uint32_t hostCode, std::uint32_t viewerCode,
        std::uint32_t sessionID, Endpoint endpoint, std::shared_ptr<const TLSClientContext> tls, Events events,
        Timing timing, const Clock& clock)
      : queue(std::string(queueLabel)),
        admission(std::move(admission)),
        hostCode(hostCode),
        viewerCode(viewerCode),
        sessionID(sessionID),
        endpoint(std::move(endpoint)),
        tls(std::move(tls)),
        events(std::move(events)),
        timing(timing),
        clock(clock),
        decoder(this->admission->room()) {}

  DispatchQueue queue;
  const std::shared_ptr<UnifiedRelayHostAdmission> admission;
  const std::uint32_t hostCode;
  const std::uint32_t viewerCode;
  const std::uint32_t sessionID;
  const Endpoint endpoint;
  const std::shared_ptr<const TLSClientContext> tls;
  Events events;
  const Timing timing;
  const Clock& clock;
  HostChannelReadGate readGate;
  std::shared_ptr<NetworkConnection> socket;
  std::unique_ptr<DispatchTimer> timer;
  UnifiedRelayHostPairing decoder;
  bool started = false;
  bool ended = false;
  bool paired = false;
  // The end of the current stage: connecting, waiting for the joined reply, waiting for the
  // viewer, or silence once paired. Each stage sets it afresh.
  Clock::TimePoint deadline{};
  // Numbers the deliveries and is never reset, so a late resume for delivery 7 cannot release
  // delivery 8.
  std::uint64_t tokens = 0;
  HostChannelWriteBudget ingress;  // the only part touched off the queue

  bool inScope() const { return admission->active() && admission->authorized(); }
  // Socket callbacks can arrive after the teardown. They carry a weak reference to their socket
  // and are ignored unless it is still the one in use.
  bool currentSocket(const WeakSocket& weak) const {
    auto held = weak.lock();
    return !ended && held && held == socket;
  }

  void begin() {
    if (started || ended) return;
    started = true;
    if (!inScope()) return finish(Error::invalidScope);
    {
      std::lock_guard guard(admission->lock);
      if (!admission->check(hostCode, viewerCode, sessionID)) return finish(Error::invalidScope);
    }
    NetworkParameters parameters;
    parameters.noDelay = true;
    parameters.keepAlive = true;
    parameters.tls = tls;
    socket = NetworkConnection::make(endpoint.host, endpoint.port, std::move(parameters));
    // Connecting has its own joinWait. With the default 8 s, the connection, the joined reply and
    // the viewer's line can each take up to 8 s.
    deadline = clock.now() + timing.joinWait;
    timer = std::make_unique<DispatchTimer>(queue);
    scheduleTick();
    // The state owns the socket and the socket keeps this handler, so strong captures would form a
    // cycle and neither would be freed.
    socket->setStateHandler([weak = weak_from_this(), weakSocket = WeakSocket(socket)](
                                NetworkConnectionState state, std::error_code) {
      auto self = weak.lock();
      if (self) self->stateChanged(weakSocket, state);
    });
    socket->start(queue);
  }

  // Rearms itself after each passing check. The timer is what notices a lost authorization while
  // no data flows; a deadline is noticed up to about one tick late, 50 ms by default.
  void scheduleTick() {
    if (!timer) return;
    timer->schedule(timing.tick, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->ended) return;
      if (!self->inScope()) return self->finish(Error::invalidScope);
      if (self->clock.now() >= self->deadline) return self->finish(Error::timeout);
      self->scheduleTick();
    });
  }

  void stateChanged(const WeakSocket& weakSocket, NetworkConnectionState state) {
    if (!currentSocket(weakSocket)) return;
    if (state == NetworkConnectionState::failed || state == NetworkConnectionState::cancelled)
      return finish(Error::network);
    if (state != NetworkConnectionState::ready) return;
    // From now on the reads and writes notice a failing connection.
    socket->setStateHandler({});
    // Spends the admission: the join line can be taken once, so this channel makes no second
    // connection attempt.
    auto line = admission->takeRegistration(hostCode, viewerCode, sessionID);
    if (!line) return finish(Error::invalidScope);
    deadline = clock.now() + timing.joinWait;
    // The admission can be revoked from another thread at any moment, so the scope is tested again
    // right before the token leaves.
    if (ended || !socket || !inScope()) return finish(Error::invalidScope);
    // Reading starts once the join line has been sent. A failed send needs no handling here, since
    // write() ends the channel itself.
    write(std::move(*line), [weak = weak_from_this()](std::optional<Error> error) {
      auto self = weak.lock();
      if (self && !error) self->read();
    });
  }

  // Calls `done` once the send finishes: `stopped` if the channel, socket or scope is gone by
  // then, `network` on a send error. On a send error `done` runs before finish(), so the sender
  // hears of it before onEnd. The socket must be set when this is called.
  void write(Bytes bytes, std::function<void(std::optional<Error>)> done) {
    socket->send(std::move(bytes), [weak = weak_from_this(), weakSocket = WeakSocket(socket),
                                    done = std::move(done)](std::error_code error) {
      auto self = weak.lock();
      if (!self || !self->currentSocket(weakSocket) || !self->inScope()) return done(Error::stopped);
      if (error) {
        done(Error::network);
        return self->finish(Error::network);
      }
      done(std::nullopt);
    });
  }

  void read() {
    if (ended || !socket) return;
    if (!inScope()) return finish(Error::invalidScope);
    if (readGate.token) return;
    socket->receive(1, maxRead, [weak = weak_from_this(), weakSocket = WeakSocket(socket)](
                                    std::optional<Bytes> data, bool complete, std::error_code error) {
      auto self = weak.lock();
      // The end of the stream and an error become one flag, so that bytes arriving with either are
      // still processed before the channel ends.
      if (self && self->currentSocket(weakSocket)) self->received(std::move(data), complete || bool(error));
    });
  }

  // Turns one read into at most one delivery. Before pairing the bytes run through the decoder,
  // and only media behind the viewer's line is delivered; after pairing they pass through whole.
  void received(std::optional<Bytes> data, bool streamEnded) {
    if (!inScope()) return finish(Error::invalidScope);
    std::optional<Bytes> delivery;
    if (data && !data->empty()) {
      if (paired) {
        // Only received bytes extend this deadline, sent ones do not. Reads stop while the
        // consumer holds a delivery, so holding one longer than `silence` also ends in a timeout.
        deadline = clock.now() + timing.silence;
        delivery = std::move(*data);
      } else {
        auto actions = decoder.append(*data);
        if (!actions) return finish(Error::pairing);
        for (auto& action : *actions) {
          // Handlers and the authorization callback run between actions, so the end is tested
          // before each one.
          if (ended) return;
          if (std::holds_alternative<UnifiedRelayHostPairing::ConfirmHost>(action)) {
            if (!socket || !inScope()) return finish(Error::invalidScope);
            write(Bytes(hostLine.begin(), hostLine.end()), [](std::optional<Error>) {});
          } else if (std::holds_alternative<UnifiedRelayHostPairing::Joined>(action)) {
            // The admission records the join before onJoined is called, so the handler already
            // finds it marked.
            if (!admission->markNodeJoined()) return finish(Error::pairing);
            deadline = clock.now() + timing.joinWait;
            if (events.onJoined) events.onJoined();
            if (!inScope()) return finish(Error::invalidScope);
          } else {
            // ConfirmHost comes before Paired in the list, so the host's line is handed to the
            // socket before `paired` lets any media through sendOnQueue().
            paired = true;
            deadline = clock.now() + timing.silence;
            if (events.onPaired) events.onPaired();
            if (!inScope()) return finish(Error::invalidScope);
            auto& bytes = std::get<UnifiedRelayHostPairing::Paired>(action).bytes;
            if (!bytes.empty()) delivery = std::move(bytes);
          }
        }
      }
    }
    if (ended) return;
    // Without a consumer the bytes are dropped and reading goes on.
    if (delivery && events.onBytesConsumed) return deliver(std::move(*delivery), streamEnded);
    if (!inScope()) return finish(Error::invalidScope);
    if (streamEnded) return finish(Error::network);
    read();
  }

  // Reading pauses until the consumer took the bytes.
  void deliver(Bytes bytes, bool streamEnded) {
    if (readGate.ended || readGate.token) return finish(Error::network);
    const std::uint64_t token = ++tokens;
    // Set before the consumer is called, because it may resume from within its handler.
    readGate.token = token;
    // Holds a copy of the queue and only weak references, so the consumer may keep it and call it
    // late, from any thread, without keeping the channel alive.
    auto resume = [weak = weak_from_this(), weakSocket = WeakSocket(socket), queue = queue, token, streamEnded] {
      queue.async([weak, weakSocket, token, streamEnded] {
        auto self = weak.lock();
        if (!self || !self->currentSocket(weakSocket) || !self->readGate.consume(token)) return;
        if (!self->inScope()) return self->finish(Error::invalidScope);
        // The consumer has taken the last bytes by now, so the end of the stream is reported after
        // them.
        if (streamEnded) return self->finish(Error::network);
        self->read();
      });
    };
    events.onBytesConsumed(std::move(bytes), std::move(resume));
  }

  // Each path gives the reservation back before calling the completion, so a completion that sends
  // again finds the room already free.
  void sendOnQueue(Bytes bytes, SendCompletion completion) {
    const std::size_t size = bytes.size();
    if (ended) {
      ingress.release(size);
      return completion(Error::stopped);
    }
    if (!paired || !inScope()) {
      ingress.release(size);
      return completion(Error::notPaired);
    }
    if (!socket || !inScope()) {
      ingress.release(size);
      completion(Error::invalidScope);
      return finish(Error::invalidScope);
    }
    write(std::move(bytes), [weak = weak_from_this(), size, completion = std::move(completion)](
                                std::optional<Error> result) {
      if (auto self = weak.lock()) self->ingress.release(size);
      completion(result);
    });
  }

  // Tears everything down; `report` is false when the channel is released unended.
  void finish(std::optional<Error> reason, bool report = true) {
    // Later calls do nothing, so the first reason is the one reported. The flag is set before the
    // steps below because they can call back into the channel.
    if (ended) return;
    ended = true;
    readGate.ended = true;
    readGate.token.reset();
    admission->revoke();
    timer.reset();
    // The socket is detached and its handler cleared before the cancel, so the cancellation is not
    // taken for a network failure.
    if (auto held = std::exchange(socket, nullptr)) {
      held->setStateHandler({});
      held->cancel();
    }
    // Comes last, when everything is torn down. Taking the handler out of `events` also frees what
    // it captured.
    if (report && events.onEnd) std::exchange(events.onEnd, nullptr)(reason);
  }
};

std::expected<std::shared_ptr<UnifiedRelayHostChannel>, UnifiedRelayHostChannelError> UnifiedRelayHostChannel::make(
    std::shared_ptr<UnifiedRelayHostAdmission> admission, std::uint32_t hostCode, std::uint32_t viewerCode,
    std::uint32_t sessionID, Endpoint endpoint, Events events, Timing timing, const Clock& clock) {
  if (!admission) return std::unexpected(Error::invalidScope);
  {
    std::lock_guard guard(admission->lock);
    if (!admission->check(hostCode, viewerCode, sessionID)) return std::unexpected(Error::invalidScope);
  }
  if (endpoint.host.empty() || endpoint.port == 0) return std::unexpected(Error::invalidEndpoint);
  std::shared_ptr<const TLSClientContext> tls;
  if (endpoint.tls) {
    // A supplied factory replaces the system context entirely: if it returns null there is no
    // fallback, and make() fails.
    tls = endpoint.tls(endpoint.host);
  } else if (auto system = TLSClientContext::system(endpoint.host)) {
    tls = std::move(*system);
  }
  if (!tls) return std::unexpected(Error::invalidEndpoint);
  auto state = std::make_shared<State>(std::move(admission), hostCode, viewerCode, sessionID, std::move(endpoint),
                                       std::move(tls), std::move(events), timing, clock);
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<UnifiedRelayHostChannel>(new UnifiedRelayHostChannel(std::move(state)));
}

UnifiedRelayHostChannel::UnifiedRelayHostChannel(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The posted task holds the state, so it outlives this object until the teardown has run on its
// queue.
UnifiedRelayHostChannel::~UnifiedRelayHostChannel() {
  // Released unended: the connection and the room's admission go, nobody is told.
  state_->queue.async([state = state_] { state->finish(std::nullopt, false); });
}

void UnifiedRelayHostChannel::start() {
  state_->queue.async([state = state_] { state->begin(); });
}

void UnifiedRelayHostChannel::stop() {
  state_->queue.async([state = state_] { state->finish(std::nullopt); });
}

void UnifiedRelayHostChannel::send(Bytes bytes, SendCompletion completion) {
  // Reserving before the hop to the queue bounds the backlog even when the queue is busy. This
  // refusal completes on the caller's thread; the completions below run on the queue.
  if (bytes.empty() || !state_->ingress.reserve(bytes.size())) return completion(Error::queueLimit);
  state_->queue.async([weak = std::weak_ptr<State>(state_), bytes = std::move(bytes),
                       completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    // The budget is part of the state and went with it, so there is nothing to release.
    if (!self) return completion(Error::stopped);
    self->sendOnQueue(std::move(bytes), std::move(completion));
  });
}

std::string UnifiedRelayHostChannel::description() const {
  return "UnifiedRelayHostChannel(role: host, credential: <redacted>)";
}

}  // namespace velmora
