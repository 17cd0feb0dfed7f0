/*
 * Runs the host's side of a punch from gathering to a nominated connection. prepare gathers
 * mappings and gives their public addresses to the owner; receive takes the viewer's candidates,
 * sends the acknowledgement and starts the race. The public methods hop to one queue, and the
 * results of the gatherer and the race hop there too, so the state advances in one place. A
 * failure goes to the ready callback while that is still pending, and to the nominated callback
 * afterwards. Cancellation is also a locked flag, so running steps notice it before the queued
 * work arrives.
 */
#include "KeloMacCore/Routes/TCPPunchHostRoute.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "KeloMacCore/Gateway/GatewayEvent.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/OwnerGate.hpp"
#include "KeloMacCore/Routes/TCPPunchCandidateExchange.hpp"
#include "KeloMacCore/Routes/TCPPunchGatherer.hpp"
#include "KeloMacCore/Routes/TCPPunchMappingPool.hpp"
#include "KeloMacCore/Routes/TCPPunchRace.hpp"

namespace velmora {

struct TCPPunchHostRoute::Impl : std::enable_shared_from_this<Impl> {
  using Weak = std::weak_ptr<Impl>;
  using Outcome = std::expected<std::shared_ptr<NominatedPunchConnection>, TCPPunchError>;

  Impl(TCPPunchSession session, TCPPunchObservationEndpoint observer, std::function<bool()> authorization,
       Nominated nominated, Timing timing)
      : queue(std::string(queueLabel)),
        session(session),
        observer(std::move(observer)),
        authorization(std::move(authorization)),
        nominated(std::move(nominated)),
        timer(queue),
        timing(timing) {}

  ~Impl() { shutDown(); }

  // Owner callbacks: never once the route has been released, and one already under way finishes
  // before release returns.
  template <class Callback, class Value>
  void toOwner(Callback& callback, Value value) {
    ownerGate.pass([&] {
      if (callback) callback(std::move(value));
    });
  }

  // Each member is emptied before its object is stopped, so repeated calls from finish, release
  // and the destructor do nothing more. Once a race exists the pool pointer is already null, and
  // only the race is cancelled.
  void shutDown() {
    timer.cancel();
    if (auto g = std::exchange(gatherer, nullptr)) g->cancel();
    if (auto p = std::exchange(pool, nullptr)) p->close();
    if (auto r = std::exchange(race, nullptr)) r->cancel();
  }

  // What the gatherer, the race and the route itself ask; a released route answers false.
  static bool authorized(const Weak& weak) {
    // The gatherer and the race keep this check while the route owns them; a strong reference
    // would form a cycle.
    auto self = weak.lock();
    return self && self->authorizedNow();
  }

  bool authorizedNow() const {
    {
      // The lock covers only the flag. The owner's authorization runs outside it, so it may call
      // cancel(), which takes the same lock.
      std::lock_guard guard(cancellationLock);
      if (cancellationRequested) return false;
    }
    return authorization && authorization();
  }

  std::function<bool()> weakAuthorization() {
    return [weak = weak_from_this()] { return authorized(weak); };
  }

  void prepare(Ready callback) {
    if (started) return;
    started = true;
    ready = std::move(callback);
    // A route cancelled beforehand still answers: ready is stored by now, so finish passes
    // cancelled to it.
    if (cancelledBeforeStart || !authorizedNow()) return finish(std::unexpected(TCPPunchError::cancelled));
    auto made = TCPPunchGatherer::make(observer, gatherCount, timing.gather.count(), weakAuthorization());
    if (!made) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    gatherer = std::move(*made);
    gatherer->start([weak = weak_from_this(), q = queue](TCPPunchGatherer::Result result) mutable {
      q.async([weak, result = std::move(result)]() mutable {
        auto self = weak.lock();
        if (!self) {
          // With the route gone, nobody else would take the pool, so its mappings are closed here.
          if (result) (*result)->close();
          return;
        }
        self->gathered(std::move(result));
      });
    });
  }

  void gathered(TCPPunchGatherer::Result result) {
    // finish may have run while this result was waiting on the queue; a pool that arrives late is
    // closed rather than stored.
    if (finished) {
      if (result) (*result)->close();
      return;
    }
    // The run is over, so the gatherer is dropped here and a later shutDown has nothing left to
    // cancel.
    gatherer.reset();
    if (!authorizedNow()) {
      if (result) (*result)->close();
      return finish(std::unexpected(TCPPunchError::cancelled));
    }
    if (!result) return finish(std::unexpected(result.error()));
    std::vector<TCPPunchCandidate> candidates;
    for (const auto& mapping : (*result)->mappings()) candidates.push_back(mapping.observed);
    if (candidates.empty()) {
      (*result)->close();
      return finish(std::unexpected(TCPPunchError::notConnected));
    }
    pool = std::move(*result);
    // Limits how long the mappings are held open while the viewer's candidates are awaited;
    // receive cancels it once a race is made.
    timer.schedule(std::chrono::duration_cast<DispatchDuration>(timing.candidateWait), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(std::unexpected(TCPPunchError::timeout));
    });
    // ready is cleared before the owner hears the candidates. That opens receive, which refuses to
    // work while ready is set, and sends later outcomes to the nominated callback.
    if (auto answer = std::exchange(ready, nullptr)) toOwner(answer, std::move(candidates));
  }

  void receive(const std::vector<TCPPunchCandidate>& candidates, Send send) {
    // Too early, twice or after the end: ignored, and the route keeps waiting.
    if (finished || accepted || ready || !pool) return;
    if (!authorizedNow()) return finish(std::unexpected(TCPPunchError::cancelled));
    // Writing the list to JSON and parsing it again puts candidates passed in directly through the
    // parser's own checks.
    auto peers = TCPPunchCandidate::parseArray(TCPPunchCandidateExchange::candidatesJSON(candidates));
    if (!peers) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    // The race and the acknowledgement are given the same delay, so the viewer is told the value
    // this side uses.
    auto made = TCPPunchRace::make(pool, session, *peers, raceStartDelayMilliseconds, timing.race.count(),
                                   weakAuthorization());
    if (!made) return finish(std::unexpected(TCPPunchError::invalidConfiguration));
    accepted = true;
    pool.reset();  // the race owns the mappings now
    // Stored before the next authorization check, so a refusal there cancels the race through
    // finish.
    race = std::move(*made);
    timer.cancel();
    if (!authorizedNow()) return finish(std::unexpected(TCPPunchError::cancelled));
    auto event = TCPPunchCandidateExchange::acknowledgement(session, raceStartDelayMilliseconds);
    if (send) {
      // Only a failed send matters, and it ends the route even if the race is already running. The
      // callback touches no state itself; it hops to the queue first.
      send(event, [weak = weak_from_this(), q = queue](bool failed) mutable {
        if (!failed) return;
        q.async([weak] {
          auto self = weak.lock();
          if (self && !self->finished) self->finish(std::unexpected(TCPPunchError::network));
        });
      });
    }
    // Started after the acknowledgement is handed over. An empty send skips the acknowledgement
    // but not the race.
    race->start([weak = weak_from_this(), q = queue](TCPPunchRace::Result outcome) mutable {
      q.async([weak, outcome = std::move(outcome)]() mutable {
        auto self = weak.lock();
        if (!self || self->finished) return;
        // Asked again after the hop, so a connection nominated just as the owner cancels is
        // reported as cancelled instead of delivered.
        if (!self->authorizedNow()) return self->finish(std::unexpected(TCPPunchError::cancelled));
        self->finish(std::move(outcome));
      });
    });
  }

  void cancelOnQueue() {
    if (started) {
      finish(std::unexpected(TCPPunchError::cancelled));
    } else {
      // No callback is known before prepare, so the cancellation is only noted and prepare reports
      // it.
      cancelledBeforeStart = true;
    }
  }

  void finish(Outcome outcome) {
    if (finished) return;
    // Set before shutDown, so results triggered by the cancellations find the route finished and
    // cannot replace this outcome.
    finished = true;
    shutDown();
    if (auto answer = std::exchange(ready, nullptr)) {
      // Before the candidates went out, only a failure can end the route; it goes to `ready`.
      return toOwner(answer, std::unexpected(outcome ? TCPPunchError::cancelled : outcome.error()));
    }
    // A nominated connection nobody takes is cancelled as it goes.
    toOwner(nominated, std::move(outcome));
  }

  // The owner let go: no callback from now on, and the route's connections close.
  void release() {
    // Marking the route finished makes results still on their way close their pool or be dropped.
    finished = true;
    ready = nullptr;
    shutDown();
  }

  DispatchQueue queue;
  const TCPPunchSession session;
  const TCPPunchObservationEndpoint observer;
  const std::function<bool()> authorization;
  const Nominated nominated;
  // At most one of these three is set at a time: the gatherer gives way to the pool, and the pool
  // to the race.
  std::shared_ptr<TCPPunchGatherer> gatherer;
  std::shared_ptr<TCPPunchMappingPool> pool;
  std::shared_ptr<TCPPunchRace> race;
  DispatchTimer timer;
  Ready ready;
  bool started = false;
  bool finished = false;
  bool cancelledBeforeStart = false;
  bool accepted = false;
  // Needed because cancel() and the route's destructor write the flag on the caller's thread,
  // while authorization checks read it from elsewhere.
  mutable std::mutex cancellationLock;
  bool cancellationRequested = false;
  OwnerGate ownerGate;
  const Timing timing;
};

std::expected<std::unique_ptr<TCPPunchHostRoute>, TCPPunchError> TCPPunchHostRoute::make(
    TCPPunchSession session, TCPPunchObservationEndpoint observer, std::function<bool()> authorization,
    Nominated onNominated) {
  return make(session, std::move(observer), std::move(authorization), std::move(onNominated), Timing{});
}

std::expected<std::unique_ptr<TCPPunchHostRoute>, TCPPunchError> TCPPunchHostRoute::make(
    TCPPunchSession session, TCPPunchObservationEndpoint observer, std::function<bool()> authorization,
    Nominated onNominated, Timing timing) {
  // The authorization is mandatory here, whereas the gatherer treats an empty one as always true.
  if (!authorization) return std::unexpected(TCPPunchError::invalidConfiguration);
  auto impl = std::make_shared<Impl>(session, std::move(observer), std::move(authorization), std::move(onNominated),
                                     timing);
  return std::unique_ptr<TCPPunchHostRoute>(new TCPPunchHostRoute(std::move(impl)));
}

TCPPunchHostRoute::TCPPunchHostRoute(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

TCPPunchHostRoute::~TCPPunchHostRoute() {
  {
    // The flag comes first, so authorization checks already answer false while the gate is being
    // released.
    std::lock_guard guard(impl_->cancellationLock);
    impl_->cancellationRequested = true;
  }
  impl_->ownerGate.release();
  // This capture is strong, unlike the weak ones in the other methods: the state must outlive the
  // route object until release has run on the queue.
  impl_->queue.async([impl = impl_] { impl->release(); });
}

void TCPPunchHostRoute::prepare(Ready ready) {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), ready = std::move(ready)]() mutable {
    if (auto impl = weak.lock()) impl->prepare(std::move(ready));
  });
}

void TCPPunchHostRoute::receive(std::vector<TCPPunchCandidate> candidates, Send send) {
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_), candidates = std::move(candidates),
                      send = std::move(send)]() mutable {
    if (auto impl = weak.lock()) impl->receive(candidates, std::move(send));
  });
}

void TCPPunchHostRoute::cancel() {
  {
    // Takes effect at once for work in progress; the queued part then ends the route and informs
    // the owner.
    std::lock_guard guard(impl_->cancellationLock);
    impl_->cancellationRequested = true;
  }
  impl_->queue.async([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->cancelOnQueue();
  });
}

std::string TCPPunchHostRoute::description() const { return "TCPPunchHostRoute(role: host, proof: <redacted>)"; }

}  // namespace velmora
