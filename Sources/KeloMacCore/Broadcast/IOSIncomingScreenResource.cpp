/*
 * Turns one approved relay session and a running screen broadcast into an encoded, view-only video
 * stream. prepareManaged checks the session and binds to the capture source, then prepare creates
 * the transport on the resource's queue and starts its relay. The transport's streaming callback
 * leads to configure, which builds or updates the pipeline; until then receive refuses frames.
 * From there a frame passes from receive through the pipeline to encoded and on to sendVideo. Both
 * sides share State, whose changing fields sit under one mutex, and finish tears everything down
 * on a failure or a stop.
 */
#include "KeloMacCore/Broadcast/IOSIncomingScreenResource.hpp"

#include <time.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {
namespace {

using Failure = KeloIncomingFailure;

std::uint64_t systemUptime() {
  // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2'000'000'005. The clock
  // is monotonic, so setting the wall clock does not disturb frame spacing.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

bool cadenceRate(std::uint8_t fps) { return fps == 30 || fps == 45 || fps == 60; }

std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> realTransport(
    const IOSIncomingScreenResourceOptions::TransportSetup& setup, KeloHostMediaTransportCallbacks callbacks) {
  PSCApprovedHostTransport::Configuration configuration;
  configuration.permit = setup.permit->transportPermit();
  // The transport claims the room's admission and owns the relay connection: its end revokes the
  // session's authorization.
  configuration.unifiedRelay = PSCApprovedHostTransport::UnifiedRelay{
      setup.admission, {setup.relayNode, UnifiedRelayHostChannel::standardPort, nullptr}};
  configuration.address = setup.address;
  // Takes the first display without a check, so the catalog must hold at least one; prepare builds
  // it with exactly one.
  const auto& display = setup.displays->displays().front();
  configuration.sourceWidth = display.width;
  configuration.sourceHeight = display.height;
  configuration.scalePercent = display.scalePercent;
  configuration.displays = *setup.displays;
  configuration.lease = setup.lease;
  configuration.handshake = setup.handshake;
  auto made = PSCApprovedHostTransport::make(std::move(configuration), std::move(callbacks));
  if (!made) {
    // The transport's error can hold several types. Only a KeloIncomingFailure is passed on as it
    // is; anything else becomes transportFailed.
    if (const auto* failure = std::get_if<Failure>(&made.error())) return std::unexpected(*failure);
    return std::unexpected(Failure::transportFailed);
  }
  return std::shared_ptr<KeloHostMediaTransport>(std::move(*made));
}

}  // namespace

// The resource owns this state, and the callbacks given to the transport and the pipeline reach it
// through a weak reference to the resource. The const members are read without the lock.
struct IOSIncomingScreenResource::State {
  struct Cadence {
    // Time of the last frame let through, in nanoseconds. Empty means the next frame passes
    // whatever its time.
    std::optional<std::uint64_t> last;
    std::uint8_t fps = defaultFrameRate;
  };

  State(std::shared_ptr<KeloIncomingAuthorization> permit, std::shared_ptr<UnifiedRelayHostAdmission> admission,
        std::string relayNode, std::weak_ptr<IOSBroadcastCaptureOwner> source, Geometry geometry, Options options)
      : queue(std::string(queueLabel)),
        permit(std::move(permit)),
        admission(std::move(admission)),
        relayNode(std::move(relayNode)),
        geometry(geometry),
        source(std::move(source)),
        options(std::move(options)) {
    // An empty clock option is filled in here, so receive can call it unchecked. The this-> is
    // needed because the parameter of the same name has already been moved from.
    if (!this->options.uptime) this->options.uptime = systemUptime;
  }

  DispatchQueue queue;
  const std::shared_ptr<KeloIncomingAuthorization> permit;
  const std::shared_ptr<UnifiedRelayHostAdmission> admission;
  const std::string relayNode;
  const Geometry geometry;
  const std::weak_ptr<IOSBroadcastCaptureOwner> source;
  Options options;
  // Weak because the resource owns this state; a strong pointer would keep both alive forever.
  std::weak_ptr<IOSIncomingScreenResource> self;

  // Guards the fields below. It is not recursive and current() takes it, so current(), publish and
  // finish must be called without it.
  std::mutex lock;
  std::shared_ptr<KeloHostMediaTransport> transport;
  std::shared_ptr<AppleHostVideoPipeline> pipeline;
  // The revision of the plan last configured, 0 before the first. It goes out with each sent unit
  // and filters the transport's sent reports.
  std::uint64_t revision = 0;
  Cadence cadence;
  bool stopped = false;
  std::optional<KeloIncomingActivity> activity;
  // A failure that came while no end handler was set, kept for setOnEnd.
  std::optional<Failure> pendingEnd;
  ActivityHandler activityCallback;
  EndHandler endCallback;

  std::shared_ptr<AppleHostVideoPipeline> currentPipeline() {
    std::lock_guard guard(lock);
    return pipeline;
  }
  std::shared_ptr<KeloHostMediaTransport> currentTransport() {
    std::lock_guard guard(lock);
    return transport;
  }

  // Not stopped, the authorization valid and the broadcast still running. Asked without the lock.
  bool current() {
    {
      std::lock_guard guard(lock);
      if (stopped) return false;
    }
    const auto owner = source.lock();
    return permit->valid() && owner && owner->isCurrent();
  }

  void publish(const KeloIncomingActivity& value) {
    // The end may come between this check and the lock below, so stopped is read again before the
    // activity is stored. The handler is copied out and called unlocked, which lets it call back
    // into the resource.
    if (!current() || !value.valid()) return;
    ActivityHandler handler;
    {
      std::lock_guard guard(lock);
      if (stopped) return;
      activity = value;
      handler = activityCallback;
    }
    if (handler) handler(value);
  }

  // Under the lock: the viewer's rate, when it is one the cadence knows, lets the next frame through.
  void applyFrameRateLocked(const AppleHostVideoPlan& plan) {
    const std::uint8_t fps = plan.options.fps();
    if (!cadenceRate(fps)) return;
    if (fps != cadence.fps) cadence.last.reset();
    cadence.fps = fps;
  }

  void finish(std::optional<Failure> failure) {
    // Unbinding may drop the source's reference: this state stays alive until the end.
    const auto held = self.lock();
    // Comes before the stopped check, so current() turns false for other threads while the
    // teardown is still under way.
    permit->revoke(false);
    std::shared_ptr<KeloHostMediaTransport> oldTransport;
    std::shared_ptr<AppleHostVideoPipeline> oldPipeline;
    EndHandler handler;
    {
      std::lock_guard guard(lock);
      // The first end wins. A later one, such as an onEnd raised while the transport is being
      // stopped, returns here and reaches no handler.
      if (stopped) return;
      stopped = true;
      // Moved out under the lock but stopped after it is released, because their callbacks take
      // the same mutex.
      oldTransport = std::move(transport);
      oldPipeline = std::move(pipeline);
      transport.reset();
      pipeline.reset();
      activity.reset();
      activityCallback = nullptr;
      handler = endCallback;
      if (!handler) pendingEnd = failure;
    }
    if (oldPipeline) oldPipeline->stop();
    if (auto owner = source.lock(); owner && held) owner->unbind(held.get());
    if (oldTransport) oldTransport->stop([] {});
    // An end without a failure, as from stop(), calls no handler.
    if (failure && handler) handler(*failure);
  }

  // Runs on the resource's queue for each streaming context. The first context creates the
  // pipeline and later ones update it in place. The plan's source size must equal the bound
  // geometry: a 1080x1920 plan for an 1170x2532 broadcast ends the session.
  void configure(const AppleHostStreamContext& context) {
    if (!current() || context.plan.sourceWidth != geometry.width || context.plan.sourceHeight != geometry.height) {
      finish(Failure::permissionDenied);
      return;
    }
    std::shared_ptr<AppleHostVideoPipeline> existing;
    {
      std::lock_guard guard(lock);
      existing = pipeline;
      if (existing) {
        // The plan and its revision change under one lock, the one encoded holds while it compares
        // generations and reads the revision. Apart, a unit could be sent with the revision of
        // another plan.
        existing->update(context.plan);
        revision = context.revision;
        applyFrameRateLocked(context.plan);
      }
    }
    if (existing) {
      existing->requestKeyframe();
      return;
    }
    // Built without the lock, so finish may run meanwhile. It would find no pipeline to stop,
    // which is why the new one is stopped below when stopped is set.
    auto made = makePipeline(context.plan);
    std::lock_guard guard(lock);
    if (stopped) {
      made->stop();
      return;
    }
    pipeline = made;
    revision = context.revision;
    applyFrameRateLocked(context.plan);
  }

  std::shared_ptr<AppleHostVideoPipeline> makePipeline(const AppleHostVideoPlan& plan) {
    // The state owns the pipeline, so the pipeline's callbacks hold the resource weakly; a strong
    // capture would form a cycle.
    const std::weak_ptr<IOSIncomingScreenResource> weak = self;
    AppleHostVideoPipelineOptions pipelineOptions;
    pipelineOptions.encoder = options.encoder;
    // A frame waits for the link instead of queueing behind units not yet written.
    pipelineOptions.sinkBacklog = [weak] {
      auto r = weak.lock();
      auto t = r ? r->state_->currentTransport() : nullptr;
      return t ? t->videoBacklog() : std::size_t{0};
    };
    return AppleHostVideoPipeline::create(
        plan,
        [weak] {
          auto r = weak.lock();
          return r && r->state_->current();
        },
        [weak](PSCVideoAccessUnit unit, std::uint64_t generation) {
          if (auto r = weak.lock()) r->state_->encoded(std::move(unit), generation);
        },
        [weak](AppleVideoEncoderError) {
          if (auto r = weak.lock()) r->state_->finish(Failure::transportFailed);
        },
        std::move(pipelineOptions));
  }

  void encoded(PSCVideoAccessUnit unit, std::uint64_t generation) {
    if (!current()) return;
    std::shared_ptr<KeloHostMediaTransport> t;
    std::uint64_t sendRevision = 0;
    {
      std::lock_guard guard(lock);
      // The generation is compared under the lock and the send happens after it, so a slow
      // transport does not hold up receive or finish.
      if (stopped || !pipeline || generation != pipeline->currentGeneration()) return;
      t = transport;
      sendRevision = revision;
    }
    // Units of a superseded plan are dropped above.
    if (t) t->sendVideo(std::move(unit), sendRevision);
  }

  bool receive(const IOSBroadcastSampleBuffer& sample) {
    if (!current()) return false;
    std::shared_ptr<AppleHostVideoPipeline> target;
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(lock);
      // There is no pipeline until the first streaming context is configured, so earlier frames
      // are refused without ending the session.
      if (!pipeline || stopped) return false;
      target = pipeline;
      generation = pipeline->currentGeneration();
      // Frames above the viewer's rate cost one lock and one clock read.
      const std::uint64_t now = options.uptime();
      // Nanoseconds per frame, rounded up: 30 gives 33'333'334, 45 gives 22'222'223 and 60 gives
      // 16'666'667. The divisor is never zero, since fps starts at 30 and changes only to a rate
      // cadenceRate accepts.
      const std::uint64_t interval = (cadence.fps + 999'999'999ull) / cadence.fps;
      // Spacing counts from the last frame let through. At 30 per second, a frame 20 ms after it
      // is refused and one 34 ms after it passes. A clock reading earlier than the last one is
      // refused too.
      if (cadence.last && (now < *cadence.last || now - *cadence.last < interval)) return false;
      // Set before the pipeline is asked, so a frame it declines still uses up its interval.
      cadence.last = now;
    }
    // Seconds to microseconds, so 1.5 becomes 1'500'000. The capture time below is brought to the
    // same unit from nanoseconds.
    const auto presentation = static_cast<std::int64_t>(std::llround(sample.presentationTime * 1e6));
    const std::uint64_t captured = options.uptime() / 1000;
    auto taken = target->submitCopying(sample.image, presentation, captured, generation);
    // An error ends the session, while a false value only means that this frame was not taken.
    if (!taken) {
      finish(Failure::transportFailed);
      return false;
    }
    return *taken;
  }

  KeloHostMediaTransportCallbacks callbacks() {
    KeloHostMediaTransportCallbacks made;
    const std::weak_ptr<IOSIncomingScreenResource> weak = self;
    made.onStreaming = [weak](const AppleHostStreamContext& context) {
      auto r = weak.lock();
      if (!r) return;
      // Moves the work from the transport's callback to the resource's queue. The queued job holds
      // the resource weakly as well, so waiting there does not prolong its life.
      r->state_->queue.async([weak, context] {
        if (auto held = weak.lock()) held->state_->configure(context);
      });
    };
    made.onAuthenticated = [weak] {
      if (auto r = weak.lock(); r && r->state_->current()) r->state_->publish(KeloIncomingActivity::authenticated());
    };
    made.onVideoSent = [weak](const AppleHostStreamContext& context) {
      auto r = weak.lock();
      if (!r) return;
      {
        std::lock_guard guard(r->state_->lock);
        // A frame sent for an older plan is not reported: if revision 4 is configured, a late
        // report for revision 3 is dropped and its size never reaches the viewer of the activity.
        if (r->state_->stopped || context.revision != r->state_->revision) return;
      }
      KeloIncomingActivity::Sending sending;
      sending.width = context.plan.width;
      sending.height = context.plan.height;
      sending.display = 0;
      sending.displays = 1;
      sending.inputEnabled = false;
      sending.cleanupIncomplete = false;
      r->state_->publish(KeloIncomingActivity::sending(sending));
    };
    made.onKeyframe = [weak] {
      if (auto r = weak.lock(); auto p = r ? r->state_->currentPipeline() : nullptr) p->requestKeyframe();
    };
    made.onVideoDrained = [weak] {
      if (auto r = weak.lock(); auto p = r ? r->state_->currentPipeline() : nullptr) p->resume();
    };
    // View only: input is never authorized and nothing handles it.
    made.inputAuthorized = [] { return false; };
    made.onInputRevoked = [] {};
    made.onEnd = [weak](Failure failure) {
      if (auto r = weak.lock()) r->state_->finish(failure);
    };
    return made;
  }

  // The asynchronous part of the preparation, on the resource's queue.
  void prepare(const std::shared_ptr<IOSIncomingScreenResource>& resource, std::function<void(Result)> completion) {
    if (!current()) {
      finish(Failure::transportFailed);
      return completion(std::unexpected(Failure::transportFailed));
    }
    AppleHostDisplay display;
    display.id = 1;
    display.width = geometry.width;
    display.height = geometry.height;
    display.scalePercent = 100;
    auto catalog = AppleHostDisplayCatalog::make({display});
    // Starts as a failure so that a refused catalog takes the same path as a failed transport.
    std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> made = std::unexpected(Failure::transportFailed);
    if (catalog) {
      // Carries a pointer to the local catalog, valid only while the factory runs. A factory that
      // needs the displays later must copy them, as realTransport does.
      const Options::TransportSetup setup{permit,    admission, relayNode, "127.0.0.1", &*catalog,
                                          std::chrono::seconds(30), std::chrono::seconds(5)};
      made = options.makeTransport ? options.makeTransport(setup, callbacks()) : realTransport(setup, callbacks());
    }
    if (!made) {
      finish(Failure::transportFailed);
      return completion(std::unexpected(Failure::transportFailed));
    }
    const std::shared_ptr<KeloHostMediaTransport> created = *made;
    bool stored = false;
    {
      std::lock_guard guard(lock);
      // finish may have run while the transport was being made and found nothing to stop, so an
      // unstored transport is stopped here.
      if (!stopped) {
        transport = created;
        stored = true;
      }
    }
    if (!stored) {
      created->stop([] {});
      return completion(std::unexpected(Failure::permissionDenied));
    }
    // The strong capture keeps the resource alive until the relay start reports, even if nobody
    // else holds it yet.
    created->startRelay([resource, completion = std::move(completion)](std::expected<void, Failure> started) {
      auto& s = *resource->state_;
      // Checked before the start result, so a session that ended meanwhile completes with
      // permissionDenied even when the start itself failed.
      if (!s.current()) {
        s.finish(std::nullopt);
        return completion(std::unexpected(Failure::permissionDenied));
      }
      if (!started) {
        s.finish(started.error());
        return completion(std::unexpected(started.error()));
      }
      completion(resource);
    });
  }
};

void IOSIncomingScreenResource::prepareManaged(const ManagedRelayHostSession& session,
                                               const std::shared_ptr<IOSBroadcastCaptureOwner>& source,
                                               std::function<void(Result)> completion, Options options) {
  // Captures the completion by reference, so it may be used only before this function returns.
  const auto denied = [&] { completion(std::unexpected(Failure::permissionDenied)); };
  const auto geometry = source ? source->geometry() : std::nullopt;
  const auto& permit = session.authorization;
  if (!geometry || !source->isCurrent() || !permit || !permit->valid()) return denied();
  // The admission must be this session's: the same codes and session, still active.
  const auto& prompt = permit->prompt();
  const auto& admission = session.admission;
  if (!admission || !admission->active() || admission->host() != prompt.hostCode ||
      admission->viewer() != prompt.viewerCode || admission->sessionID() != prompt.sessionID)
    return denied();
  // Only relay sessions without input, file or clipboard grants are served, as the transport is
  // set up for viewing alone.
  if (permit->route() != SessionRouteMode::relay || permit->inputRequested() || permit->fileGrant() ||
      permit->clipboardGrant())
    return denied();

  auto state = std::make_unique<State>(permit, admission, session.nodeHost, source, *geometry, std::move(options));
  // Ownership moves into the resource on the next line; this pointer still reaches the state
  // afterwards.
  State* raw = state.get();
  auto resource = std::shared_ptr<IOSIncomingScreenResource>(new IOSIncomingScreenResource(std::move(state)));
  // Must be set before bind and prepare, since finish, makePipeline and callbacks all start from
  // this reference.
  raw->self = resource;
  if (!source->bind(resource, *geometry)) {
    // Never bound: it ends quietly and must not stay behind as an authorization's holder.
    raw->stopped = true;
    return completion(std::unexpected(Failure::busy));
  }
  // The job owns the resource until prepare has run. It is mutable so that the completion can be
  // moved out of the capture.
  raw->queue.async([resource, completion = std::move(completion)]() mutable {
    resource->state_->prepare(resource, std::move(completion));
  });
}

IOSIncomingScreenResource::IOSIncomingScreenResource(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Takes no lock, because the weak references in the callbacks can no longer be locked at this
// point. After finish both pointers are already null. No end handler is called from here.
IOSIncomingScreenResource::~IOSIncomingScreenResource() {
  state_->permit->revoke(false);
  if (state_->pipeline) state_->pipeline->stop();
  if (state_->transport) state_->transport->stop([] {});
}

void IOSIncomingScreenResource::setOnActivity(ActivityHandler handler) {
  std::optional<KeloIncomingActivity> replay;
  {
    std::lock_guard guard(state_->lock);
    state_->activityCallback = handler;
    // The activity stays stored, so each handler set before the end receives the latest one,
    // unlike a pending end, which is handed over once.
    if (!state_->stopped && handler) replay = state_->activity;
  }
  if (replay) handler(*replay);
}

void IOSIncomingScreenResource::setOnEnd(EndHandler handler) {
  std::optional<Failure> replay;
  {
    std::lock_guard guard(state_->lock);
    state_->endCallback = handler;
    if (handler && state_->pendingEnd) {
      // If transportFailed came with no handler set, the first handler set afterwards receives it
      // and a second one gets nothing.
      replay = state_->pendingEnd;
      state_->pendingEnd.reset();
    }
  }
  if (replay) handler(*replay);
}

void IOSIncomingScreenResource::stop() { state_->finish(std::nullopt); }

bool IOSIncomingScreenResource::receive(const IOSBroadcastSampleBuffer& sample) { return state_->receive(sample); }

void IOSIncomingScreenResource::finish(std::optional<KeloIncomingFailure> failure) { state_->finish(failure); }

}  // namespace velmora
