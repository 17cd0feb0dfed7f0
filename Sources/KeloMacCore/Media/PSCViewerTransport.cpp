#include "KeloMacCore/Media/PSCViewerTransport.hpp"

#include <algorithm>
#include <cmath>

#include "KeloMacCore/Clipboard/PSCClipboardFileWire.hpp"
#include "KeloMacCore/Files/PSCFileWire.hpp"
#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCVideoWire.hpp"
#include "KeloMacCore/Media/PSCViewerFraming.hpp"
#include "KeloMacCore/Media/PSCViewerHandshake.hpp"
#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Media/PSCViewerRoute.hpp"
#include "KeloMacCore/Platform/NetworkConnection.hpp"
#include "KeloMacCore/Platform/TLSClientContext.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

namespace {

using Ticket = OutboundQueueBudget::Ticket;
using Kind = PSCViewerTransportState::Kind;
// A failed step: the reason the attempt ends with.
using Outcome = std::expected<void, std::string>;

std::string protocolReason(std::string_view description) { return "protocol: " + std::string(description); }

std::error_code code(PSCViewerTransportError error) { return make_error_code(error); }

}  // namespace

// A class ticket and how the wire result becomes its result.
struct ClassSend {
  std::shared_ptr<Ticket> ticket;
  std::function<std::error_code(std::error_code)> result;

  void complete(std::error_code error) const {
    if (ticket) ticket->complete(error);
  }
  void finish(std::error_code wireResult) const {
    if (ticket) ticket->complete(result ? result(wireResult) : wireResult);
  }
};

struct PSCViewerTransport::State {
  Callbacks callbacks;
  Timing timing;
  std::function<std::expected<Bytes, PSCDataError>(const PSCClipboardWire::Content&)> clipboardEncoder =
      PSCClipboardWire::encode;
  bool clipboardSendBusy = false;

  std::shared_ptr<PSCViewerRoute> route;
  std::shared_ptr<PSCViewerLink> link;  // once the route established it
  std::uint64_t generation = 0;
  PSCViewerFraming framing;
  std::optional<PSCTCPWire::Welcome> welcome;
  std::uint8_t codec = 0;
  std::optional<PSCStreamInfo> streamInfo;
  std::optional<PSCViewerOptions> streamOptions;
  std::int64_t pendingSends = 0;
  std::unique_ptr<DispatchTimer> timer;
  std::uint64_t deadline = 0;
  std::uint64_t lastPing = 0;
  std::uint64_t lastKeyframe = 0;
  std::uint32_t permissions = 0;
  std::optional<std::uint32_t> permissionRevision;
  std::optional<PSCViewerHandshake::Credentials> credentials;  // until the handshake takes them
  std::shared_ptr<PSCViewerHandshake> handshake;
  std::shared_ptr<UnifiedRelayViewerAdmission> admission;  // a managed relay's

  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timing.clock->now().time_since_epoch()).count());
  }
  static std::uint64_t after(std::uint64_t time, std::uint64_t duration) {
    return time > UINT64_MAX - duration ? UINT64_MAX : time + duration;
  }
  void report(const PSCViewerTransportState& state) const {
    if (callbacks.onState) callbacks.onState(state);
  }
};

// Everything below runs on the transport's queue.
class PSCViewerTransportSteps {
 public:
  PSCViewerTransportSteps(PSCViewerTransport& owner, PSCViewerTransport::State& state, const DispatchQueue& queue,
                          const PSCViewerTransport::Budgets& budgets)
      : owner_(owner), s_(state), queue_(queue), budgets_(budgets) {}

  bool scopeValid() const {
    if (s_.callbacks.authorization && !s_.callbacks.authorization()) return false;
    if (s_.admission) {
      if (!s_.admission->active()) return false;
      return s_.admission->authorized();
    }
    return true;
  }

  void clear() {
    s_.streamInfo.reset();
    s_.streamOptions.reset();
    for (const auto& budget : {budgets_.input, budgets_.wire, budgets_.file, budgets_.clipboard, budgets_.fileClipboard,
                               budgets_.control, budgets_.keyframe}) {
      budget->renewScope();
    }
    if (auto admission = std::exchange(s_.admission, nullptr)) admission->deactivate();
    ++s_.generation;
    if (s_.timer) s_.timer->cancel();
    s_.timer.reset();
    if (auto route = std::exchange(s_.route, nullptr)) route->cancel();
    if (auto handshake = std::exchange(s_.handshake, nullptr)) handshake->cancel();
    if (auto link = std::exchange(s_.link, nullptr)) link->close();
    s_.framing.close();
    s_.framing = PSCViewerFraming();
    s_.welcome.reset();
    s_.pendingSends = 0;
    s_.permissionRevision.reset();
    s_.lastKeyframe = 0;
    s_.permissions = 0;
    s_.clipboardSendBusy = false;
    s_.credentials.reset();
  }

  void fail(const std::string& reason, std::uint64_t generation) {
    if (generation != s_.generation) return;
    clear();
    s_.report(PSCViewerTransportState::failed(reason));
  }

  std::weak_ptr<PSCViewerTransport> weak() { return owner_.weak_from_this(); }

  // Starts the attempt's tick and its startup deadline.
  void arm(std::uint64_t generation, std::uint64_t startupBudget) {
    s_.deadline = PSCViewerTransport::State::after(s_.now(), startupBudget);
    s_.timer = std::make_unique<DispatchTimer>(queue_);
    scheduleTick(generation);
  }

  // The route of this attempt, reporting here while the attempt lasts.
  std::shared_ptr<PSCViewerRoute> makeRoute(std::uint64_t generation) {
    PSCViewerRoute::Callbacks callbacks;
    callbacks.onProgress = [weak = weak(), generation](Kind kind) {
      if (auto self = weak.lock()) {
        withSteps(*self, [&](PSCViewerTransportSteps& steps) {
          if (generation == steps.s_.generation) steps.s_.report(PSCViewerTransportState::simple(kind));
        });
      }
    };
    callbacks.onEstablished = [weak = weak(), generation](PSCViewerRoute::Established established) {
      if (auto self = weak.lock()) {
        withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.established(generation, std::move(established)); });
      }
    };
    callbacks.onFailed = [weak = weak(), generation](const std::string& reason) {
      if (auto self = weak.lock()) withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.fail(reason, generation); });
    };
    callbacks.inScope = inScope();
    s_.route = PSCViewerRoute::make(queue_, std::move(callbacks), s_.timing);
    return s_.route;
  }

  std::function<bool()> inScope() {
    return [weak = weak()] {
      auto self = weak.lock();
      if (!self) return false;
      bool valid = false;
      withSteps(*self, [&](PSCViewerTransportSteps& steps) { valid = steps.scopeValid(); });
      return valid;
    };
  }

  // The route's stream goes to this attempt's handshake.
  void established(std::uint64_t generation, PSCViewerRoute::Established established) {
    if (generation != s_.generation || !s_.credentials) return;
    s_.link = established.link;
    PSCViewerHandshake::Callbacks callbacks;
    callbacks.onProgress = [weak = weak(), generation](Kind kind) {
      if (auto self = weak.lock()) {
        withSteps(*self, [&](PSCViewerTransportSteps& steps) {
          if (generation == steps.s_.generation) steps.s_.report(PSCViewerTransportState::simple(kind));
        });
      }
    };
    callbacks.onWelcomed = [weak = weak(), generation](PSCViewerHandshake::Welcomed welcomed) {
      if (auto self = weak.lock()) {
        withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.welcomed(generation, std::move(welcomed)); });
      }
    };
    callbacks.onFailed = [weak = weak(), generation](const std::string& reason) {
      if (auto self = weak.lock()) withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.fail(reason, generation); });
    };
    callbacks.inScope = inScope();
    // Held here: a failure inside begin() clears the attempt's own reference.
    auto handshake =
        PSCViewerHandshake::make(*std::exchange(s_.credentials, std::nullopt), std::move(callbacks), budgets_.wire);
    s_.handshake = handshake;
    handshake->begin(std::move(established.link), std::move(established.remainder));
  }

  // The session begins on the welcome, with the frames that came in behind it.
  void welcomed(std::uint64_t generation, PSCViewerHandshake::Welcomed welcomed) {
    if (generation != s_.generation) return;
    s_.framing = std::move(welcomed.framing);
    receive(generation);
    if (generation != s_.generation) return;
    Outcome outcome = handleWelcome(welcomed.welcome, generation);
    if (outcome && generation == s_.generation) outcome = consume(std::move(welcomed.following), generation);
    if (!outcome) fail(outcome.error(), generation);
  }

  void scheduleTick(std::uint64_t generation) {
    s_.timer->schedule(s_.timing.tick, [weak = weak(), generation] {
      if (auto self = weak.lock()) withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.tick(generation); });
    });
  }

  void tick(std::uint64_t generation) {
    if (generation != s_.generation) return;
    if (!scopeValid()) return fail("relay_scope_revoked", generation);
    const std::uint64_t now = s_.now();
    if (now > s_.deadline) return fail("media_timeout", generation);
    if (s_.welcome &&
        now - s_.lastPing >= static_cast<std::uint64_t>(PSCViewerTransport::Timing::pingInterval.count())) {
      send(PSCMessageType::probe, PSCChannel::control, PSCViewerWire::ping(now / 1000), generation, {});
      if (generation != s_.generation) return;
      s_.lastPing = now;
    }
    scheduleTick(generation);
  }

  // ---- receive path

  void receive(std::uint64_t generation) {
    if (!scopeValid()) return fail("relay_scope_revoked", generation);
    PSCViewerLink::Reader reader;
    reader.onBytes = [weak = weak(), generation](ByteView bytes) {
      if (auto self = weak.lock()) withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.received(generation, bytes); });
    };
    reader.onEnd = [weak = weak(), generation](const std::string& reason) {
      if (auto self = weak.lock()) withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.ended(generation, reason); });
    };
    s_.link->read(std::move(reader));
  }

  void received(std::uint64_t generation, ByteView content) {
    if (generation != s_.generation) return;
    if (!scopeValid()) return fail("relay_scope_revoked", generation);
    if (s_.welcome)
      s_.deadline = PSCViewerTransport::State::after(s_.now(), PSCViewerTransport::Timing::idleTimeout.count());
    auto frames = s_.framing.open(content);
    if (!frames) return fail(frames.error(), generation);
    if (Outcome outcome = consume(std::move(*frames), generation); !outcome) fail(outcome.error(), generation);
  }

  void ended(std::uint64_t generation, const std::string& reason) {
    if (generation != s_.generation) return;
    if (!scopeValid()) return fail("relay_scope_revoked", generation);
    fail(reason, generation);
  }

  Outcome consume(std::vector<PSCTCPMessage> frames, std::uint64_t generation) {
    for (auto& message : frames) {
      if (!scopeValid()) {
        fail("relay_scope_revoked", generation);
        return {};
      }
      auto whole = s_.framing.reassemble(std::move(message));
      if (!whole) return std::unexpected(std::move(whole.error()));
      if (!*whole) continue;
      if (auto handled = handle(**whole, generation); !handled) return handled;
      if (generation != s_.generation) return {};
    }
    return {};
  }

  Outcome handle(const PSCTCPMessage& message, std::uint64_t generation) {
    const auto invalidMessage = std::unexpected(protocolReason(toString(PSCViewerWireError::invalidMessage)));
    const auto malformed = std::unexpected(protocolReason(describe(PSCDataError::malformed)));
    const auto& cb = s_.callbacks;
    switch (message.type) {
      case PSCMessageType::video: {
        auto unit = PSCVideoWire::parse(message, s_.codec);
        if (!unit) return std::unexpected(protocolReason(toString(unit.error())));
        if (cb.onVideo) cb.onVideo(std::move(*unit));
        return {};
      }
      case PSCMessageType::audio:
        if (message.channel != PSCChannel::audio) return invalidMessage;
        if ((s_.permissions & PSCViewerWire::audioPermission) && cb.onMessage) cb.onMessage(message);
        return {};
      case PSCMessageType::stream: {
        if (message.channel != PSCChannel::control) return invalidMessage;
        auto info = PSCViewerWire::streamInfo(message.body);
        if (!info) return std::unexpected(protocolReason(toString(info.error())));
        s_.codec = info->codec;
        s_.streamInfo = *info;
        if (cb.onInfo) cb.onInfo(*info);
        return {};
      }
      case PSCMessageType::probe:
        if (message.channel != PSCChannel::control || message.body.size() != PSCViewerWire::pingSize) {
          return invalidMessage;
        }
        send(PSCMessageType::probeAnswer, PSCChannel::control, message.body, generation, {});
        return {};
      case PSCMessageType::probeAnswer:
        if (message.channel != PSCChannel::control || message.body.size() != PSCViewerWire::pingSize) {
          return invalidMessage;
        }
        return {};
      case PSCMessageType::file:
        if (message.channel != PSCChannel::control) return malformed;
        if ((s_.permissions & PSCViewerWire::filesPermission) && cb.onMessage) cb.onMessage(message);
        return {};
      case PSCMessageType::clipboard:
        if (message.channel != PSCChannel::control) return malformed;
        if (s_.permissions & PSCViewerWire::clipboardPermission) {
          if (cb.onFileClipboardMessage) cb.onFileClipboardMessage(message);
          if (generation == s_.generation && cb.onMessage) cb.onMessage(message);
        }
        return {};
      case PSCMessageType::fileClipboardIntent:
      case PSCMessageType::fileClipboardTarget: {
        if (message.channel != PSCChannel::control) return malformed;
        constexpr std::uint32_t both = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
        if ((s_.permissions & both) != both) return {};
        if (cb.onFileClipboardMessage) {
          cb.onFileClipboardMessage(message);
        } else if (cb.onMessage) {
          cb.onMessage(message);
        }
        return {};
      }
      case PSCMessageType::permissions:
        if (message.channel != PSCChannel::control) return invalidMessage;
        return permissionUpdate(message);
      case PSCMessageType::disconnect:
      case PSCMessageType::error:
        fail("peer_ended_session", generation);
        return {};
      default:
        if (cb.onMessage) cb.onMessage(message);
        return {};
    }
  }

  Outcome handleWelcome(const PSCTCPWire::Welcome& welcome, std::uint64_t generation) {
    s_.welcome = welcome;
    s_.codec = static_cast<std::uint8_t>(welcome.codec);
    const std::uint64_t now = s_.now();
    s_.deadline = PSCViewerTransport::State::after(now, PSCViewerTransport::Timing::idleTimeout.count());
    auto ready = PSCViewerWire::ready(welcome.sessionID);
    if (ready) send(PSCMessageType::ready, PSCChannel::control, std::move(*ready), generation, {});
    if (generation != s_.generation) return {};
    send(PSCMessageType::keyframeRequest, PSCChannel::control, PSCViewerWire::keyframeRequest(), generation, {});
    if (generation != s_.generation) return {};
    s_.lastKeyframe = now;
    s_.report(PSCViewerTransportState::streaming(welcome));
    return {};
  }

  Outcome permissionUpdate(const PSCTCPMessage& message) {
    auto update = PSCViewerWire::permission(message.body, s_.welcome->sessionID);
    if (!update) return std::unexpected(protocolReason(toString(update.error())));
    if (s_.permissionRevision && update->revision <= *s_.permissionRevision) return {};
    const std::uint32_t old = s_.permissions;
    const std::uint32_t mask = update->mask;
    const auto withdrawn = [&](std::uint32_t bit) { return (old & bit) && !(mask & bit); };
    if (withdrawn(PSCViewerWire::inputPermission)) budgets_.input->renewScope();
    if (withdrawn(PSCViewerWire::clipboardPermission)) budgets_.clipboard->renewScope();
    if (withdrawn(PSCViewerWire::filesPermission)) budgets_.file->renewScope();
    constexpr std::uint32_t fileClipboardBits = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
    if ((old ^ mask) & fileClipboardBits) budgets_.fileClipboard->renewScope();
    s_.permissions = mask;
    s_.permissionRevision = update->revision;
    if (s_.callbacks.onPermission) s_.callbacks.onPermission(mask);
    return {};
  }

  // ---- frame send

  void send(std::uint8_t type, std::uint8_t channel, Bytes body, std::uint64_t generation, const ClassSend& classSend) {
    if (generation != s_.generation || !s_.link) return classSend.complete(code(PSCViewerTransportError::notStreaming));
    if (!scopeValid()) {
      classSend.complete(code(PSCViewerTransportError::notStreaming));
      return fail("relay_scope_revoked", generation);
    }
    if (s_.pendingSends >= PSCViewerTransport::Limits::maxPendingSends) {
      classSend.complete(code(PSCViewerTransportError::queueLimit));
      return fail("send_queue_limit", generation);
    }
    if (body.size() > PSCTCPWire::maxBodySize)
      return classSend.complete(pscErrorCode(PSCTCPWireError::payloadTooLarge));
    auto wire = budgets_.wire->reserve(static_cast<std::int64_t>(body.size() + PSCTCPWire::headerSize),
                                       code(PSCViewerTransportError::notStreaming),
                                       [classSend](std::error_code result) { classSend.finish(result); });
    if (!wire) {
      classSend.complete(code(PSCViewerTransportError::queueLimit));
      // One large ticketed send that does not fit the bytes left fails alone; running out of
      // frames, or an internal frame that does not fit, ends the attempt.
      const bool byteOverflowOnly = budgets_.wire->usage().count < budgets_.wire->countLimit();
      if (classSend.ticket && byteOverflowOnly) return;
      return fail("send_queue_limit", generation);
    }
    auto frame = s_.framing.frame(type, channel, std::move(body));
    if (!frame) {
      wire->complete(frame.error().code);
      return fail(frame.error().reason, generation);
    }
    Bytes bytes = std::move(*frame);
    ++s_.pendingSends;
    s_.link->write(std::move(bytes), [weak = weak(), wire, generation](std::error_code error) {
      auto self = weak.lock();
      if (!self) return wire->complete(code(PSCViewerTransportError::notStreaming));
      withSteps(*self, [&](PSCViewerTransportSteps& steps) { steps.written(wire, generation, error); });
    });
  }

  void written(const std::shared_ptr<Ticket>& wire, std::uint64_t generation, std::error_code error) {
    if (!wire->current() || generation != s_.generation)
      return wire->complete(code(PSCViewerTransportError::notStreaming));
    if (!scopeValid()) {
      wire->complete(code(PSCViewerTransportError::notStreaming));
      return fail("relay_scope_revoked", generation);
    }
    --s_.pendingSends;
    wire->complete(error);
    if (error) fail("send: " + error.message(), generation);
  }

  template <typename Work>
  static void withSteps(PSCViewerTransport& transport, Work&& work) {
    PSCViewerTransportSteps steps(transport, *transport.state_, transport.queue_, transport.budgets_);
    work(steps);
  }

  PSCViewerTransport& owner_;
  PSCViewerTransport::State& s_;
  const DispatchQueue& queue_;
  const PSCViewerTransport::Budgets& budgets_;
};

namespace {

using Steps = PSCViewerTransportSteps;

std::shared_ptr<OutboundQueueBudget> budget(std::int64_t count, std::int64_t bytes) {
  return OutboundQueueBudget::make(count, bytes);
}

std::expected<void, PSCViewerTransportStartError> validateTicket(
    const std::shared_ptr<PSCViewerAuthentication>& authentication, std::uint32_t client,
    std::optional<std::uint32_t> peer, std::uint32_t attempt) {
  if (!authentication) return {};
  if (auto valid = authentication->validate(client, peer, attempt); !valid) return std::unexpected(valid.error());
  return {};
}

std::error_code notStreaming() { return make_error_code(PSCViewerTransportError::notStreaming); }
std::error_code stale() { return pscErrorCode(PSCDataError::stale); }

}  // namespace

PSCViewerTransport::PSCViewerTransport(Key, Callbacks callbacks, Timing timing)
    : queue_("velmora.apple.media.network"),
      clipboardQueue_("velmora.apple.clipboard.send-validation"),
      budgets_{budget(128, 262'144), budget(128, 8'388'608), budget(64, 2'097'152), budget(8, 8'388'608),
               budget(4, 4'096),     budget(64, 262'144),    budget(1, 4)},
      state_(std::make_unique<State>()) {
  state_->callbacks = std::move(callbacks);
  state_->timing = std::move(timing);
}

std::shared_ptr<PSCViewerTransport> PSCViewerTransport::make(Callbacks callbacks, Timing timing) {
  return std::make_shared<PSCViewerTransport>(Key{}, std::move(callbacks), std::move(timing));
}

PSCViewerTransport::~PSCViewerTransport() {
  // Pending blocks hold the transport weakly, so nothing else runs on `state_` now.
  if (state_->timer) state_->timer->cancel();
  if (state_->admission) state_->admission->deactivate();
  // The stages' own completions may be running on the queue: they end there.
  queue_.async([route = std::move(state_->route), handshake = std::move(state_->handshake),
                link = std::move(state_->link)] {
    if (route) route->cancel();
    if (handshake) handshake->cancel();
    if (link) link->close();
  });
  state_->framing.close();
}

void PSCViewerTransport::setClipboardEncoder(
    std::function<std::expected<Bytes, PSCDataError>(const PSCClipboardWire::Content&)> encoder) {
  if (!encoder) return;
  queue_.async([weak = weak_from_this(), encoder = std::move(encoder)]() mutable {
    if (auto self = weak.lock()) self->state_->clipboardEncoder = std::move(encoder);
  });
}

std::expected<void, PSCViewerTransportStartError> PSCViewerTransport::start(
    std::string host, std::uint16_t port, std::uint32_t client, std::uint32_t attempt, const PSCViewerOptions& options,
    int width, int height, std::optional<RelayConnection> relay, std::optional<std::uint32_t> peer,
    std::shared_ptr<PSCViewerAuthentication> authentication, std::optional<SecretBytes> e2eRoot,
    double startupTimeout) {
  const auto invalidEndpoint = std::unexpected(PSCViewerTransportError::invalidEndpoint);
  if (!std::isfinite(startupTimeout) || startupTimeout < Limits::minStartupTimeout ||
      startupTimeout > Limits::maxStartupTimeout) {
    return invalidEndpoint;
  }
  if (auto valid = validateTicket(authentication, client, peer, attempt); !valid) return valid;
  if (host.empty() || port == 0) return invalidEndpoint;
  if (relay) {
    if (relay->host != host || relay->port != port) return invalidEndpoint;
    if (relay->admission) {
      std::lock_guard guard(relay->admission->lock);
      if (auto checked = relay->admission->check(client, attempt, peer); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  auto hello = PSCViewerWire::hello(client, attempt, options, width, height);
  if (!hello) return std::unexpected(hello.error());
  // The shortened allowance is kept only once every check above passed.
  const auto budget = static_cast<std::uint64_t>(startupTimeout * 1e9);
  onQueue([host = std::move(host), port, client, attempt, options, relay = std::move(relay), peer,
           authentication = std::move(authentication), e2eRoot = std::move(e2eRoot), hello = std::move(*hello),
           budget](Steps& steps, State& s) mutable {
    steps.clear();
    const std::uint64_t generation = s.generation;
    if (relay) s.admission = relay->admission;
    s.codec = options.codec();
    s.streamOptions = options;
    s.credentials = PSCViewerHandshake::Credentials{std::move(authentication), std::move(e2eRoot), std::move(hello)};
    steps.arm(generation, budget);
    steps.makeRoute(generation)->dial({std::move(host), port, std::move(relay), client, attempt, peer});
  });
  return {};
}

std::expected<void, PSCViewerTransportStartError> PSCViewerTransport::start(
    NominatedPunchConnection& adopting, std::uint32_t client, std::uint32_t peer, std::uint32_t attempt,
    const PSCViewerOptions& options, int width, int height, std::shared_ptr<PSCViewerAuthentication> authentication,
    std::optional<SecretBytes> e2eRoot) {
  if (auto valid = validateTicket(authentication, client, peer, attempt); !valid) return valid;
  auto hello = PSCViewerWire::hello(client, attempt, options, width, height);
  if (!hello) return std::unexpected(hello.error());
  auto stream = adopting.takeForViewer(client, peer, attempt);
  if (!stream) return std::unexpected(stream.error());
  queue_.async([weak = weak_from_this(), stream = std::move(*stream), options,
                authentication = std::move(authentication), e2eRoot = std::move(e2eRoot),
                hello = std::move(*hello)]() mutable {
    auto self = weak.lock();
    if (!self) {
      stream->cancel();
      return;
    }
    Steps::withSteps(*self, [&](Steps& steps) {
      State& s = *self->state_;
      steps.clear();
      const std::uint64_t generation = s.generation;
      s.codec = options.codec();
      s.streamOptions = options;
      s.credentials = PSCViewerHandshake::Credentials{std::move(authentication), std::move(e2eRoot), std::move(hello)};
      steps.arm(generation, Timing::defaultStartupBudget.count());
      steps.makeRoute(generation)->adopt(std::move(stream));
    });
  });
  return {};
}

void PSCViewerTransport::stop() {
  queue_.async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    Steps::withSteps(*self, [&](Steps& steps) { steps.clear(); });
    self->state_->report(PSCViewerTransportState::simple(Kind::stopped));
  });
}

// Runs work on the queue while the transport lives.
template <typename Work>
void PSCViewerTransport::onQueue(Work work) {
  queue_.async([weak = weak_from_this(), work = std::move(work)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    Steps::withSteps(*self, [&](Steps& steps) { work(steps, *self->state_); });
  });
}

// ---- public sends

void PSCViewerTransport::sendInput(Bytes message, SendCompletion completion) {
  if (!PSCViewerWire::isSendableInput(message)) {
    if (completion) completion(make_error_code(PSCViewerTransportError::invalidInput));
    return;
  }
  auto ticket = budgets_.input->reserve(static_cast<std::int64_t>(message.size()), notStreaming(), completion);
  if (!ticket) {
    if (completion) completion(make_error_code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, message = std::move(message)](Steps& steps, State& s) mutable {
    if (!ticket->current() || !s.welcome) return ticket->complete(notStreaming());
    if (!(s.permissions & PSCViewerWire::inputPermission)) {
      return ticket->complete(make_error_code(PSCViewerTransportError::inputDenied));
    }
    ClassSend send{ticket, [ticket](std::error_code result) { return ticket->current() ? result : notStreaming(); }};
    steps.send(PSCMessageType::input, PSCChannel::input, std::move(message), s.generation, send);
  });
}

void PSCViewerTransport::requestHostAction(std::uint32_t action, std::uint32_t request, SendCompletion completion) {
  if (request == 0) {
    if (completion) completion(make_error_code(PSCViewerTransportError::invalidInput));
    return;
  }
  auto ticket = budgets_.control->reserve(PSCViewerWire::hostActionRequestSize, stale(), completion);
  if (!ticket) {
    if (completion) completion(make_error_code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, action, request](Steps& steps, State& s) mutable {
    if (!ticket->current() || !s.welcome) return ticket->complete(stale());
    if (!(s.permissions & PSCViewerWire::inputPermission)) {
      return ticket->complete(make_error_code(PSCViewerTransportError::inputDenied));
    }
    auto body = PSCViewerWire::hostActionRequest(s.welcome->sessionID, request, action);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    steps.send(PSCMessageType::hostActionRequest, PSCChannel::control, std::move(*body), s.generation, {ticket, {}});
  });
}

void PSCViewerTransport::requestKeyframe() {
  auto ticket = budgets_.keyframe->reserve(4, stale(), {});
  if (!ticket) return;
  onQueue([ticket](Steps& steps, State& s) mutable {
    const std::uint64_t now = s.now();
    const auto spacing = static_cast<std::uint64_t>(Timing::keyframeSpacing.count());
    if (!ticket->current() || !s.welcome || (s.lastKeyframe != 0 && now - s.lastKeyframe < spacing)) {
      return ticket->complete(stale());
    }
    s.lastKeyframe = now;
    steps.send(PSCMessageType::keyframeRequest, PSCChannel::control, PSCViewerWire::keyframeRequest(), s.generation,
               {ticket, {}});
  });
}

void PSCViewerTransport::selectDisplay(int index, SendCompletion completion) {
  auto ticket = budgets_.control->reserve(PSCViewerWire::streamSize, stale(), completion);
  if (!ticket) {
    if (completion) completion(make_error_code(PSCViewerTransportError::queueLimit));
    return;
  }
  onQueue([ticket, index](Steps& steps, State& s) mutable {
    if (!ticket->current() || !s.welcome || !s.streamInfo || !s.streamOptions) return ticket->complete(notStreaming());
    auto body = PSCViewerWire::display(index, s.streamInfo->displayCount, *s.streamOptions, s.streamInfo->width,
                                       s.streamInfo->height);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    steps.send(PSCMessageType::stream, PSCChannel::control, std::move(*body), s.generation, {ticket, {}});
  });
}

std::expected<void, std::error_code> PSCViewerTransport::updateStream(const PSCViewerOptions& options, int width,
                                                                      int height) {
  auto body = PSCViewerWire::stream(options, width, height);
  if (!body) return std::unexpected(pscErrorCode(body.error()));
  auto ticket = budgets_.control->reserve(static_cast<std::int64_t>(body->size()), stale(), {});
  if (!ticket) return std::unexpected(make_error_code(PSCViewerTransportError::queueLimit));
  onQueue([ticket, options, body = std::move(*body)](Steps& steps, State& s) mutable {
    if (!ticket->current() || !s.welcome) return ticket->complete(stale());
    s.streamOptions = options;
    steps.send(PSCMessageType::stream, PSCChannel::control, std::move(body), s.generation, {ticket, {}});
  });
  return {};
}

void PSCViewerTransport::sendClipboard(PSCClipboardWire::Content content, SendCompletion completion) {
  auto bound = PSCClipboardWire::queuedByteBound(content);
  if (!bound) {
    if (completion) completion(pscErrorCode(bound.error()));
    return;
  }
  auto ticket = budgets_.clipboard->reserve(static_cast<std::int64_t>(*bound), stale(), completion);
  if (!ticket) {
    if (completion) completion(pscErrorCode(PSCDataError::limit));
    return;
  }
  const auto denied = [] { return pscErrorCode(PSCDataError::denied); };
  queue_.async([weak = weak_from_this(), ticket, content = std::move(content), denied]() mutable {
    auto self = weak.lock();
    if (!self) return;
    State& s = *self->state_;
    if (!ticket->current()) return ticket->complete(stale());
    if (!s.welcome || !(s.permissions & PSCViewerWire::clipboardPermission)) return ticket->complete(denied());
    if (s.clipboardSendBusy) return ticket->complete(pscErrorCode(PSCDataError::busy));
    s.clipboardSendBusy = true;
    const std::uint64_t generation = s.generation;
    self->clipboardQueue_.async([weak, ticket, content = std::move(content), encoder = s.clipboardEncoder, generation,
                                 queue = self->queue_, denied] {
      std::expected<Bytes, PSCDataError> result = std::unexpected(PSCDataError::stale);
      if (ticket->current()) result = encoder(content);
      queue.async([weak, ticket, generation, result = std::move(result), denied]() mutable {
        auto self = weak.lock();
        if (!self) return;
        Steps::withSteps(*self, [&](Steps& steps) {
          State& s = *self->state_;
          if (generation != s.generation) return ticket->complete(stale());
          s.clipboardSendBusy = false;
          if (!ticket->current()) return ticket->complete(stale());
          if (!s.welcome || !(s.permissions & PSCViewerWire::clipboardPermission)) return ticket->complete(denied());
          if (!result) return ticket->complete(pscErrorCode(result.error()));
          ClassSend send{ticket, [ticket](std::error_code r) { return ticket->current() ? r : stale(); }};
          steps.send(PSCMessageType::clipboard, PSCChannel::control, std::move(*result), generation, send);
        });
      });
    });
  });
}

void PSCViewerTransport::sendFile(Bytes message, SendCompletion completion) {
  if (message.size() < Limits::minFileMessage || message.size() > Limits::maxFileMessage) {
    if (completion) completion(pscErrorCode(PSCDataError::malformed));
    return;
  }
  auto ticket = budgets_.file->reserve(static_cast<std::int64_t>(message.size()), stale(), completion);
  if (!ticket) {
    if (completion) completion(pscErrorCode(PSCDataError::limit));
    return;
  }
  onQueue([ticket, message = std::move(message)](Steps& steps, State& s) mutable {
    if (!ticket->current()) return ticket->complete(stale());
    if (!s.welcome || !(s.permissions & PSCViewerWire::filesPermission)) {
      return ticket->complete(pscErrorCode(PSCDataError::denied));
    }
    if (auto parsed = PSCFileWire::parse(message); !parsed) return ticket->complete(pscErrorCode(parsed.error()));
    ClassSend send{ticket, [ticket](std::error_code r) { return ticket->current() ? r : stale(); }};
    steps.send(PSCMessageType::file, PSCChannel::control, std::move(message), s.generation, send);
  });
}

bool PSCViewerTransport::sendFileClipboardQuery(FileClipboardQuery query, SendCompletion completion) {
  auto ticket = budgets_.fileClipboard->reserve(8, stale(), std::move(completion));
  if (!ticket) return false;
  onQueue([ticket, query = std::move(query)](Steps& steps, State& s) mutable {
    constexpr std::uint32_t both = PSCViewerWire::clipboardPermission | PSCViewerWire::filesPermission;
    const bool leaseValid = !query.leaseValid || query.leaseValid();
    if (!ticket->current() || !leaseValid || !s.welcome || query.sessionID != s.welcome->sessionID ||
        (s.permissions & both) != both) {
      return ticket->complete(pscErrorCode(PSCDataError::denied));
    }
    auto body = PSCClipboardFileWire::query(query.id);
    if (!body) return ticket->complete(pscErrorCode(body.error()));
    auto lease = query.leaseValid;
    ClassSend send{
        ticket, [ticket, lease](std::error_code r) { return ticket->current() && (!lease || lease()) ? r : stale(); }};
    steps.send(PSCMessageType::fileClipboardQuery, PSCChannel::control, std::move(*body), s.generation, send);
  });
  return true;
}

}  // namespace velmora
