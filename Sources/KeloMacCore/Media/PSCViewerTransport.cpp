/*
 * Drives one viewer media connection through its stages. A start is checked on the caller's
 * thread, then a block on the queue opens the route, whose stream goes to the handshake, whose
 * welcome and framing go to the framed session. Stage callbacks hold the transport weakly, and the
 * outcomes of route and handshake carry the number of the attempt they were made for, so a late
 * one is dropped. The stages share one State, which after make() belongs to the queue until the
 * destructor takes it apart. Sends skip these steps and go straight to the session, which make()
 * has to attach first.
 */
#include "KeloMacCore/Media/PSCViewerTransport.hpp"

#include <cmath>

#include "KeloMacCore/Gateway/OutboundQueueBudget.hpp"
#include "KeloMacCore/Media/PSCViewerFramedSession.hpp"
#include "KeloMacCore/Media/PSCViewerHandshake.hpp"
#include "KeloMacCore/Media/PSCViewerLink.hpp"
#include "KeloMacCore/Media/PSCViewerRoute.hpp"
#include "KeloMacCore/Routes/AppleTCPStream.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"

namespace velmora {

namespace {

using Kind = PSCViewerTransportState::Kind;

// Null authentication means there is no ticket to check, so it passes. Otherwise the ticket has to
// fit this client, peer and attempt, and its error becomes the start's own refusal.
std::expected<void, PSCViewerTransportStartError> validateTicket(
    const std::shared_ptr<PSCViewerAuthentication>& authentication, std::uint32_t client,
    std::optional<std::uint32_t> peer, std::uint32_t attempt) {
  if (!authentication) return {};
  if (auto valid = authentication->validate(client, peer, attempt); !valid) return std::unexpected(valid.error());
  return {};
}

}  // namespace

// The attempt: its stages, its tick and its startup deadline. Lives on the queue.
struct PSCViewerTransport::State {
  Callbacks callbacks;
  Timing timing;
  // Number of the current attempt. clear() raises it, while route and handshake callbacks keep the
  // value they were made with. On a new transport the first begin() moves it from 0 to 1; a stop()
  // then makes it 2, so a failure still carrying 1 no longer matches and is ignored.
  std::uint64_t generation = 0;
  std::shared_ptr<UnifiedRelayViewerAdmission> admission;  // a managed relay's
  std::unique_ptr<DispatchTimer> timer;
  std::uint64_t deadline = 0;  // until the welcome; the session keeps its own after it
  std::shared_ptr<PSCViewerRoute> route;
  std::shared_ptr<PSCViewerLink> link;  // once the route established it
  std::optional<PSCViewerHandshake::Credentials> credentials;  // until the handshake takes them
  std::shared_ptr<PSCViewerHandshake> handshake;
  std::optional<PSCViewerOptions> options;

  void report(const PSCViewerTransportState& state) const {
    if (callbacks.onState) callbacks.onState(state);
  }
};

// Starts each stage on the last one's outcome and ends them all together. Runs on the queue.
class PSCViewerTransportSteps {
 public:
  explicit PSCViewerTransportSteps(PSCViewerTransport& owner) : owner_(owner), s_(*owner.state_) {}

  // Runs the work only if the transport is still alive, and holds it until the work returns, so
  // the references inside the steps object stay valid throughout.
  template <typename Work>
  static void with(const std::weak_ptr<PSCViewerTransport>& weak, Work&& work) {
    if (auto self = weak.lock()) {
      PSCViewerTransportSteps steps(*self);
      work(steps);
    }
  }

  // The transport's one session. It reports through the transport while that lives, never after.
  static void attachSession(PSCViewerTransport& transport) {
    using Callbacks = PSCViewerTransport::Callbacks;
    // weak_from_this() needs an owning shared_ptr, which is why make() calls this after
    // construction instead of the constructor doing it.
    PSCViewerTransportSteps steps(transport);
    const auto weak = transport.weak_from_this();
    const Callbacks& user = transport.state_->callbacks;
    PSCViewerFramedSession::Callbacks callbacks;
    callbacks.onStreaming = [weak](const PSCTCPWire::Welcome& welcome) {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.s_.report(PSCViewerTransportState::streaming(welcome)); });
    };
    // The one session serves successive attempts, so this callback can't carry a fixed number: a
    // failure is charged to whichever attempt is current when it arrives.
    callbacks.onFailed = [weak](const std::string& reason) {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.fail(reason, steps.s_.generation); });
    };
    callbacks.inScope = steps.inScope();
    // Set only where the owner's is: the session reads an absent file-clipboard owner.
    if (user.onVideo) callbacks.onVideo = forward(weak, &Callbacks::onVideo);
    if (user.onInfo) callbacks.onInfo = forward(weak, &Callbacks::onInfo);
    if (user.onMessage) callbacks.onMessage = forward(weak, &Callbacks::onMessage);
    if (user.onPermission) callbacks.onPermission = forward(weak, &Callbacks::onPermission);
    if (user.onFileClipboardMessage) {
      callbacks.onFileClipboardMessage = forward(weak, &Callbacks::onFileClipboardMessage);
    }
    transport.session_ =
        PSCViewerFramedSession::make(transport.queue_, std::move(callbacks), transport.state_->timing);
  }

  // A new attempt: its tick and startup deadline, then its route, which the caller starts.
  std::shared_ptr<PSCViewerRoute> begin(const std::optional<RelayConnection>& relay,
                                        PSCViewerHandshake::Credentials credentials, const PSCViewerOptions& options,
                                        std::uint64_t startupBudget) {
    // Ends an attempt that is still running, without reporting `stopped` for it. This has to come
    // before the number is read, because clear() raises it and callbacks made with the old value
    // would be ignored.
    clear();
    const std::uint64_t generation = s_.generation;
    // Kept so that scopeValid() can ask it again during the attempt and clear() can deactivate it.
    if (relay) s_.admission = relay->admission;
    s_.credentials = std::move(credentials);
    s_.options = options;
    s_.deadline = PSCViewerTransportTiming::after(s_.timing.now(), startupBudget);
    s_.timer = std::make_unique<DispatchTimer>(owner_.queue_);
    scheduleTick(generation);
    s_.route = PSCViewerRoute::make(owner_.queue_, routeCallbacks(generation), s_.timing);
    return s_.route;
  }

  // Reports `stopped` even when no attempt was running, since clear() copes with empty stages.
  void stop() {
    clear();
    s_.report(PSCViewerTransportState::simple(Kind::stopped));
  }

 private:
  // Looks up the owner's callback when called, through the member pointer, with a local strong
  // reference keeping the transport alive meanwhile. Calling an empty std::function throws, so
  // attachSession() forwards only the callbacks that are set.
  template <typename Signature>
  static std::function<Signature> forward(std::weak_ptr<PSCViewerTransport> weak,
                                          std::function<Signature> PSCViewerTransport::Callbacks::*member) {
    return [weak = std::move(weak), member](auto&&... arguments) {
      if (auto self = weak.lock()) (self->state_->callbacks.*member)(std::forward<decltype(arguments)>(arguments)...);
    };
  }

  std::weak_ptr<PSCViewerTransport> weak() { return owner_.weak_from_this(); }

  // Asks the owner's authorization first, then the managed relay's admission, which has to be both
  // active and authorized. If either is absent it sets no limit.
  bool scopeValid() const {
    if (s_.callbacks.authorization && !s_.callbacks.authorization()) return false;
    if (s_.admission) {
      if (!s_.admission->active()) return false;
      return s_.admission->authorized();
    }
    return true;
  }

  // The number goes up before route, handshake and link are ended, so anything the first two
  // report while being cancelled is already stale. Each pointer is emptied before its object is
  // called, so a nested clear() finds nothing to end twice.
  void clear() {
    owner_.session_->end();
    if (auto admission = std::exchange(s_.admission, nullptr)) admission->deactivate();
    ++s_.generation;
    if (s_.timer) s_.timer->cancel();
    s_.timer.reset();
    if (auto route = std::exchange(s_.route, nullptr)) route->cancel();
    if (auto handshake = std::exchange(s_.handshake, nullptr)) handshake->cancel();
    if (auto link = std::exchange(s_.link, nullptr)) link->close();
    s_.credentials.reset();
    s_.options.reset();
  }

  // The first failure of an attempt wins: clear() raises the number, so a second one carrying the
  // old value returns here. The report comes last, when the stages have already been ended.
  void fail(const std::string& reason, std::uint64_t generation) {
    if (generation != s_.generation) return;
    clear();
    s_.report(PSCViewerTransportState::failed(reason));
  }

  // What every stage is told: whether the attempt may still run, its progress, its end.
  std::function<bool()> inScope() {
    // Starts out false, so a stage that asks after the transport is gone is told to end.
    return [weak = weak()] {
      bool valid = false;
      with(weak, [&](PSCViewerTransportSteps& steps) { valid = steps.scopeValid(); });
      return valid;
    };
  }

  std::function<void(Kind)> progress(std::uint64_t generation) {
    return [weak = weak(), generation](Kind kind) {
      with(weak, [&](PSCViewerTransportSteps& steps) {
        if (generation == steps.s_.generation) steps.s_.report(PSCViewerTransportState::simple(kind));
      });
    };
  }

  std::function<void(const std::string&)> failure(std::uint64_t generation) {
    return [weak = weak(), generation](const std::string& reason) {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.fail(reason, generation); });
    };
  }

  PSCViewerRoute::Callbacks routeCallbacks(std::uint64_t generation) {
    PSCViewerRoute::Callbacks callbacks;
    callbacks.onProgress = progress(generation);
    callbacks.onFailed = failure(generation);
    callbacks.inScope = inScope();
    callbacks.onEstablished = [weak = weak(), generation](PSCViewerRoute::Established established) {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.established(generation, std::move(established)); });
    };
    return callbacks;
  }

  void established(std::uint64_t generation, PSCViewerRoute::Established established) {
    // The credentials also serve as a once-only mark: the handshake takes them, so a second stream
    // for the same attempt stops here.
    if (generation != s_.generation || !s_.credentials) return;
    // Copied before the original moves into the handshake, because welcomed() passes the link to
    // the session and clear() closes it.
    s_.link = established.link;
    PSCViewerHandshake::Callbacks callbacks;
    callbacks.onProgress = progress(generation);
    callbacks.onFailed = failure(generation);
    callbacks.inScope = inScope();
    callbacks.onWelcomed = [weak = weak(), generation](PSCViewerHandshake::Welcomed welcomed) {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.welcomed(generation, std::move(welcomed)); });
    };
    // Held here: a failure inside begin() clears the attempt's own reference.
    auto handshake = PSCViewerHandshake::make(*std::exchange(s_.credentials, std::nullopt), std::move(callbacks),
                                              owner_.session_->budgets().wire);
    s_.handshake = handshake;
    handshake->begin(std::move(established.link), std::move(established.remainder));
  }

  void welcomed(std::uint64_t generation, PSCViewerHandshake::Welcomed welcomed) {
    // clear() drops link and options together with the number, and the session can't begin without
    // either.
    if (generation != s_.generation || !s_.link || !s_.options) return;
    owner_.session_->begin(s_.link, welcomed.welcome, std::move(welcomed.framing), std::move(welcomed.following),
                           *s_.options);
  }

  void scheduleTick(std::uint64_t generation) {
    // Arms the next tick only. tick() asks for the one after it, so the chain ends once a tick
    // returns early.
    s_.timer->schedule(s_.timing.tick, [weak = weak(), generation] {
      with(weak, [&](PSCViewerTransportSteps& steps) { steps.tick(generation); });
    });
  }

  // Reads the clock once: the startup deadline until the welcome, then the session's own.
  void tick(std::uint64_t generation) {
    if (generation != s_.generation) return;
    // Scope is checked before the clock, so an attempt that is both revoked and late ends with
    // this reason. It is also the reason given when the owner's authorization says no, with or
    // without a relay.
    if (!scopeValid()) return fail("relay_scope_revoked", generation);
    const std::uint64_t now = s_.timing.now();
    // The deadline itself is still in time: with a deadline of 5000, a tick at 5000 carries on and
    // one at 5001 fails. Only ticks look at it, so a timeout is noticed at the first tick after
    // it.
    if (owner_.session_->streaming()) {
      owner_.session_->tick(now);
    } else if (now > s_.deadline) {
      return fail("media_timeout", generation);
    }
    // The session's tick may have failed the attempt, and clear() then leaves no timer to schedule
    // on. The changed number shows that.
    if (generation == s_.generation) scheduleTick(generation);
  }

  PSCViewerTransport& owner_;
  PSCViewerTransport::State& s_;
};

using Steps = PSCViewerTransportSteps;

// Leaves session_ empty; make() fills it in before handing the transport out.
PSCViewerTransport::PSCViewerTransport(Key, Callbacks callbacks, Timing timing)
    : queue_("velmora.apple.media.network"), state_(std::make_unique<State>()) {
  state_->callbacks = std::move(callbacks);
  state_->timing = std::move(timing);
}

std::shared_ptr<PSCViewerTransport> PSCViewerTransport::make(Callbacks callbacks, Timing timing) {
  auto transport = std::make_shared<PSCViewerTransport>(Key{}, std::move(callbacks), std::move(timing));
  Steps::attachSession(*transport);
  return transport;
}

PSCViewerTransport::~PSCViewerTransport() {
  // The transport's blocks hold it weakly, so none of them runs on `state_` now. The stages' own
  // completions may still be running on the queue: the stages end there.
  if (state_->timer) state_->timer->cancel();
  if (state_->admission) state_->admission->deactivate();
  // The stages move into the block because state_ is destroyed once the destructor finishes. The
  // block can't hold the transport itself, whose last owner is already gone. The link is closed
  // after the stages that use it.
  queue_.async([route = std::move(state_->route), handshake = std::move(state_->handshake),
                link = std::move(state_->link), session = session_] {
    if (route) route->cancel();
    if (handshake) handshake->cancel();
    session->end();
    if (link) link->close();
  });
}

// Checks what can be refused at once on the caller's thread. An empty result only means the
// attempt was queued; later failures arrive through onState. The ticket comes before host and
// port, so its error wins when both are wrong.
std::expected<void, PSCViewerTransportStartError> PSCViewerTransport::start(
    std::string host, std::uint16_t port, std::uint32_t client, std::uint32_t attempt, const PSCViewerOptions& options,
    int width, int height, std::optional<RelayConnection> relay, std::optional<std::uint32_t> peer,
    std::shared_ptr<PSCViewerAuthentication> authentication, std::optional<SecretBytes> e2eRoot,
    double startupTimeout) {
  const auto invalidEndpoint = std::unexpected(PSCViewerTransportError::invalidEndpoint);
  // NaN compares false against both limits and would slip past them, hence isfinite. Seconds
  // become nanoseconds further down: 2.5 would give a budget of 2,500,000,000.
  if (!std::isfinite(startupTimeout) || startupTimeout < Limits::minStartupTimeout ||
      startupTimeout > Limits::maxStartupTimeout) {
    return invalidEndpoint;
  }
  if (auto valid = validateTicket(authentication, client, peer, attempt); !valid) return valid;
  if (host.empty() || port == 0) return invalidEndpoint;
  if (relay) {
    if (relay->host != host || relay->port != port) return invalidEndpoint;
    if (relay->admission) {
      // The admission's lock covers just this check and is released before anything is queued.
      std::lock_guard guard(relay->admission->lock);
      if (auto checked = relay->admission->check(client, attempt, peer); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  // Built before queueing, so options or dimensions that hello() refuses come back to the caller
  // as a result.
  auto hello = PSCViewerWire::hello(client, attempt, options, width, height);
  if (!hello) return std::unexpected(hello.error());
  // The shortened allowance is kept only once every check above passed.
  const auto budget = static_cast<std::uint64_t>(startupTimeout * 1e9);
  PSCViewerHandshake::Credentials credentials{std::move(authentication), std::move(e2eRoot), std::move(*hello)};
  // Held weakly, so a queued start doesn't keep a dropped transport alive. The block is mutable so
  // that it can move the credentials on.
  queue_.async([weak = weak_from_this(), host = std::move(host), port, client, attempt, options,
                relay = std::move(relay), peer, credentials = std::move(credentials), budget]() mutable {
    // begin() reads the relay's admission before dial()'s arguments move the relay away: since
    // C++17 the object expression of a call is evaluated before its arguments.
    Steps::with(weak, [&](Steps& steps) {
      steps.begin(relay, std::move(credentials), options, budget)
          ->dial({std::move(host), port, std::move(relay), client, attempt, peer});
    });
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
  // Taken last, so a refused ticket or hello leaves the punched connection still holding its
  // stream.
  auto stream = adopting.takeForViewer(client, peer, attempt);
  if (!stream) return std::unexpected(stream.error());
  PSCViewerHandshake::Credentials credentials{std::move(authentication), std::move(e2eRoot), std::move(*hello)};
  queue_.async([weak = weak_from_this(), stream = std::move(*stream), options,
                credentials = std::move(credentials)]() mutable {
    // The stream has already left the punched connection, so with the transport gone it is
    // cancelled here.
    if (weak.expired()) return stream->cancel();
    // An adopted stream has no relay, so only the owner's authorization limits its scope. The
    // caller gives no timeout on this route, and the default budget applies.
    Steps::with(weak, [&](Steps& steps) {
      steps.begin(std::nullopt, std::move(credentials), options, Timing::defaultStartupBudget.count())
          ->adopt(std::move(stream));
    });
  });
  return {};
}

void PSCViewerTransport::stop() {
  // Only queued here, so the attempt may still be running when this returns.
  queue_.async([weak = weak_from_this()] { Steps::with(weak, [](Steps& steps) { steps.stop(); }); });
}

// ---- sends: the session's classes

void PSCViewerTransport::sendInput(Bytes message, SendCompletion completion) {
  // Like the other sends, this calls the session directly from the caller's thread. session_ is
  // set once, in make(), and not replaced afterwards, so reading the pointer needs no hop to the
  // queue.
  session_->sendInput(std::move(message), std::move(completion));
}

void PSCViewerTransport::requestHostAction(std::uint32_t action, std::uint32_t request, SendCompletion completion) {
  session_->requestHostAction(action, request, std::move(completion));
}

void PSCViewerTransport::requestKeyframe() { session_->requestKeyframe(); }

void PSCViewerTransport::selectDisplay(int index, SendCompletion completion) {
  session_->selectDisplay(index, std::move(completion));
}

std::expected<void, std::error_code> PSCViewerTransport::updateStream(const PSCViewerOptions& options, int width,
                                                                      int height) {
  return session_->updateStream(options, width, height);
}

void PSCViewerTransport::sendClipboard(PSCClipboardWire::Content content, SendCompletion completion) {
  session_->sendClipboard(std::move(content), std::move(completion));
}

void PSCViewerTransport::sendFile(Bytes message, SendCompletion completion) {
  session_->sendFile(std::move(message), std::move(completion));
}

bool PSCViewerTransport::sendFileClipboardQuery(FileClipboardQuery query, SendCompletion completion) {
  return session_->sendFileClipboardQuery(std::move(query), std::move(completion));
}

void PSCViewerTransport::setClipboardEncoder(
    std::function<std::expected<Bytes, PSCDataError>(const PSCClipboardWire::Content&)> encoder) {
  session_->setClipboardEncoder(std::move(encoder));
}

// Borrowed from the session, which the transport holds, so don't keep the reference longer than
// the transport.
const PSCViewerTransport::Budgets& PSCViewerTransport::budgets() const { return session_->budgets(); }

}  // namespace velmora
