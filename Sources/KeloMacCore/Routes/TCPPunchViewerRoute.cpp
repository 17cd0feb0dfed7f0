/*
 * Runs one viewer punch attempt as a chain of steps on a serial path through the queue: gather
 * mappings, publish them, wait for the host's answer, race the peers, finish. Each step hands its
 * result to the next through a member of Impl and returns at once if the route has already
 * finished. Every outcome that reaches the caller goes through finish, which stops whatever step
 * is running before it delivers. The public methods only post work to the queue, except that
 * release first sets a flag under the delivery lock.
 */
#include "KeloMacCore/Routes/TCPPunchViewerRoute.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Routes/NominatedPunchConnection.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"

namespace velmora {
namespace {

// A steady clock keeps changes of the wall clock from shortening or stretching the wait for the
// host. The values are only comparable with each other.
std::uint64_t nowMilliseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Keeps fractions: the default gather timeout of 2500 ms becomes 2.5, not 2.
double seconds(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 1000.0; }

}  // namespace

// Holds the state behind the route. Callbacks of the gatherer, race, timer and send refer to it
// weakly, so pending work does not keep it alive.
struct TCPPunchViewerRoute::Impl : std::enable_shared_from_this<Impl> {
  Impl(TCPPunchSession session, TCPPunchObservationEndpoint observer, std::vector<TCPPunchCandidate> peers, Send send,
       Timing timing)
      : queue("velmora.apple.tcp-punch.viewer-route"),
        session(std::move(session)),
        observer(std::move(observer)),
        peers(std::move(peers)),
        send(std::move(send)),
        timing(timing) {}

  ~Impl() { shutDown(); }

  const DispatchQueue queue;
  const TCPPunchSession session;
  const TCPPunchObservationEndpoint observer;
  const std::vector<TCPPunchCandidate> peers;
  const Send send;
  const Timing timing;

  // Queue only.
  std::shared_ptr<TCPPunchGatherer> gatherer;
  std::shared_ptr<TCPPunchMappingPool> pool;
  std::shared_ptr<TCPPunchRace> race;
  std::optional<TCPPunchCandidateExchange> exchange;
  std::unique_ptr<DispatchTimer> timer;
  Completion completion;
  bool started = false;
  bool finished = false;
  // Remembers a cancel that reached the queue before start, so that the later start still gets a
  // completion, with cancelled.
  bool cancelledBeforeStart = false;

  // Any thread. Held while a completion runs, so that a release from elsewhere waits for it and
  // one from within it does not.
  std::recursive_mutex delivery;
  bool released = false;  // guarded by delivery

  bool isReleased() {
    std::lock_guard lock(delivery);
    return released;
  }

  template <class Body>
  auto onQueue(Body body) {
    return hopTo(weak_from_this(), queue, std::move(body));
  }

  // The completion is stored before the cancelled check because finish takes it from the member;
  // in the other order an early cancel would be swallowed silently.
  void begin(Completion done) {
    if (started || isReleased()) return;
    started = true;
    completion = std::move(done);
    if (cancelledBeforeStart) return finish(std::unexpected(TCPPunchError::cancelled));
    auto made = TCPPunchGatherer::make(observer, mappingCount, seconds(timing.gatherTimeout), [] { return true; });
    if (!made) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    gatherer = *made;
    gatherer->start(onQueue([](Impl& self, TCPPunchGatherer::Result result) { self.gathered(std::move(result)); }));
  }

  void gathered(TCPPunchGatherer::Result result) {
    // A gather result can already be on its way when a cancel ends the route, so it is dropped
    // here instead of starting an exchange.
    if (finished) return;
    gatherer.reset();
    if (!result) return finish(std::unexpected(result.error()));
    pool = *result;
    auto made = TCPPunchCandidateExchange::make(session);
    if (!made) return finish(std::unexpected(made.error()));
    exchange = std::move(*made);
    std::vector<TCPPunchCandidate> own;
    // What the host needs is the address the outside sees for each mapping, so the observed side
    // is sent.
    for (const auto& mapping : pool->mappings()) own.push_back(mapping.observed);
    auto event = exchange->publish(own, nowMilliseconds());
    if (!event) return finish(std::unexpected(event.error()));

    // Armed before the send, so that a send whose completion never comes still ends in a timeout,
    // after 8000 ms by default.
    timer = std::make_unique<DispatchTimer>(queue);
    // Impl owns the timer, so a strong capture here would form a cycle and keep both alive.
    timer->schedule(timing.acknowledgementTimeout, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(std::unexpected(TCPPunchError::timeout));
    });
    send(std::move(*event), onQueue([](Impl& self, std::error_code error) {
           // A send that failed after the host answered no longer matters.
           if (error && !self.finished && self.exchange && !self.exchange->finished())
             self.finish(std::unexpected(TCPPunchError::network));
         }));
  }

  void acknowledged(const GatewayEvent& event) {
    // An event that arrives before this side has published its candidates cannot be the answer to
    // them, so it is dropped without touching the exchange.
    if (finished || !exchange || !exchange->publishedAt()) return;
    auto result = exchange->receive(event, nowMilliseconds());
    if (!result) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    switch (result->kind) {
      case TCPPunchExchangeResult::Kind::ignored:
        // The timer keeps running here, so unrelated events do not extend the wait for the host.
        return;
      case TCPPunchExchangeResult::Kind::timedOut:
        return finish(std::unexpected(TCPPunchError::timeout));
      case TCPPunchExchangeResult::Kind::startAfter:
        break;
    }
    // From here on the race has its own duration; a timer left armed could end a running race with
    // a timeout.
    clearTimer();
    if (!pool) return finish(std::unexpected(TCPPunchError::notConnected));
    auto made = TCPPunchRace::make(pool, session, peers, static_cast<std::int64_t>(result->delayMs),
                                   seconds(timing.raceDuration), [] { return true; });
    if (!made) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    race = *made;
    // If the pool were still held here, shutDown would close it separately from cancelling the
    // race.
    pool.reset();  // the race owns the mappings now
    race->start(onQueue([](Impl& self, TCPPunchRace::Result raced) { self.finish(std::move(raced)); }));
  }

  void clearTimer() {
    if (!timer) return;
    timer->cancel();
    timer.reset();
  }

  // Safe to repeat: each member is emptied before its cancel or close is called, so a nested or
  // second call finds null and skips it. Runs from finish, from release and from the destructor.
  void shutDown() {
    clearTimer();
    if (exchange) exchange->cancel();
    if (auto running = std::exchange(gatherer, nullptr)) running->cancel();
    if (auto held = std::exchange(pool, nullptr)) held->close();
    if (auto running = std::exchange(race, nullptr)) running->cancel();
  }

  // The first outcome wins. The finished flag is set before shutDown, so a callback triggered by
  // the cancelling cannot report a second result.
  void finish(Result result) {
    if (finished) return;
    finished = true;
    shutDown();
    // Moving the completion out of the member makes it run at most once and frees what it captured
    // when this call returns.
    auto done = std::exchange(completion, nullptr);
    if (!done) return;
    // The released flag is read and the completion run under the same lock; otherwise a release
    // could return between the two and the completion would still start.
    std::lock_guard lock(delivery);
    if (!released) done(std::move(result));
  }
};

std::expected<std::shared_ptr<TCPPunchViewerRoute>, TCPPunchError> TCPPunchViewerRoute::make(
    TCPPunchSession session, TCPPunchObservationEndpoint observer, const std::vector<TCPPunchCandidate>& peers,
    Send send, Timing timing) {
  if (session.role != TCPPunchRole::viewer) return std::unexpected(TCPPunchError::sessionMismatch);
  if (!send) return std::unexpected(TCPPunchError::invalidConfiguration);
  // A round trip through the wire format puts the peers under the same parser limits as candidates
  // received from outside, and the race then uses the parsed list.
  auto parsed = TCPPunchCandidate::parseArray(TCPPunchCandidateExchange::candidatesJSON(peers));
  if (!parsed) return std::unexpected(parsed.error());
  auto impl = std::make_shared<Impl>(std::move(session), std::move(observer), std::move(*parsed), std::move(send), timing);
  return std::shared_ptr<TCPPunchViewerRoute>(new TCPPunchViewerRoute(std::move(impl)));
}

std::expected<std::shared_ptr<TCPPunchViewerRoute>, TCPPunchError> TCPPunchViewerRoute::make(
    TCPPunchSession session, TCPPunchObservationEndpoint observer, const std::vector<TCPPunchCandidate>& peers,
    Send send) {
  return make(std::move(session), std::move(observer), peers, std::move(send), Timing{});
}

TCPPunchViewerRoute::TCPPunchViewerRoute(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TCPPunchViewerRoute::~TCPPunchViewerRoute() { release(); }

// The flag is set synchronously, which is what lets the caller rely on it after the return; the
// teardown follows later on the queue, with the captured pointer keeping Impl alive until then.
void TCPPunchViewerRoute::release() {
  {
    std::lock_guard lock(impl_->delivery);
    if (impl_->released) return;
    impl_->released = true;
  }
  // The work on the route's queue stops there; the flag already keeps its completion from running.
  impl_->queue.async([impl = impl_] {
    impl->completion = nullptr;
    impl->finished = true;
    impl->shutDown();
  });
}

void TCPPunchViewerRoute::start(Completion completion) {
  impl_->queue.async([impl = impl_, completion = std::move(completion)]() mutable { impl->begin(std::move(completion)); });
}

void TCPPunchViewerRoute::receive(GatewayEvent event) {
  impl_->queue.async([impl = impl_, event = std::move(event)] { impl->acknowledged(event); });
}

void TCPPunchViewerRoute::cancel() {
  impl_->queue.async([impl = impl_] {
    // After the route has finished this does nothing, because finish ignores a second outcome.
    if (impl->started) return impl->finish(std::unexpected(TCPPunchError::cancelled));
    impl->cancelledBeforeStart = true;
  });
}

}  // namespace velmora
