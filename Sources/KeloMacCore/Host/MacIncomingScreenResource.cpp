/*
 * Builds and runs the screen session of an approved viewer. The prepare functions check the permit
 * and its route, ask the display for permissions and its screens on the display's thread, and then
 * let construct() assemble the transport on the resource's own queue. Once the viewer streams,
 * frames run from the screen source through the video pipeline to the transport, and input runs
 * back from the transport to the input bridge. Revision and generation numbers, kept under one
 * lock, tell frames of the current stream from stale ones. finish() ends all of it once, on the
 * queue.
 */
#include "KeloMacCore/Host/MacIncomingScreenResource.hpp"

#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <utility>

#include "KeloMacCore/Admission/KeloIncomingAuthorization.hpp"
#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"
#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Host/HostListenAddress.hpp"
#include "KeloMacCore/Host/KeloHostLog.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Host/PSCClipboardHostAccess.hpp"
#include "KeloMacCore/Host/PSCFileHostAccess.hpp"
#include "KeloMacCore/Host/PSCFileHostTransportAccess.hpp"
#include "KeloMacCore/Media/AppleHostDisplayCatalog.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/X11Connection.hpp"
#include "KeloMacCore/Platform/X11HostDisplay.hpp"
#include "KeloMacCore/Platform/X11Permissions.hpp"
#include "KeloMacCore/Routes/ManagedRelayGrant.hpp"
#include "KeloMacCore/Wire/PSCVideoAccessUnit.hpp"

namespace velmora {

namespace {

using Failure = KeloIncomingFailure;
using Resource = MacIncomingScreenResource;
using Prepared = std::expected<std::shared_ptr<Resource>, Failure>;

// Used both when a stream starts and for each input message, so the bridge sees revision and
// display geometry in the same form.
MacInputStreamContext inputContext(const AppleHostStreamContext& context) {
  return MacInputStreamContext{context.revision, context.display.id, context.display.width, context.display.height};
}

// Builds the transport used when the options name none of their own, by copying the setup field by
// field. Errors come back as a Failure, for construct() to report.
std::expected<std::shared_ptr<KeloHostMediaTransport>, Failure> realTransport(
    const MacIncomingScreenResourceOptions& options, const MacIncomingScreenResourceOptions::TransportSetup& setup,
    KeloHostMediaTransportCallbacks callbacks) {
  PSCApprovedHostTransport::Configuration configuration;
  configuration.permit = setup.permit->transportPermit();
  configuration.address = setup.address;
  // The first display gives the initial source size and scale, so the catalogue must hold at least
  // one.
  const auto& main = setup.displays->displays().front();
  configuration.sourceWidth = main.width;
  configuration.sourceHeight = main.height;
  configuration.scalePercent = main.scalePercent;
  configuration.displays = *setup.displays;
  configuration.punchObserver = setup.punchObserver;
  configuration.legacyRelay = setup.legacyRelay;
  // Only a managed room fills the unified relay: its host comes from the room, its port from the
  // options.
  if (setup.managedRoom)
    configuration.unifiedRelay =
        PSCApprovedHostTransport::UnifiedRelay{setup.managedRoom->admission,
                                               {setup.managedRoom->nodeHost, options.relayNodePort, {}}};
  configuration.clipboardAccess = setup.clipboardAccess;
  configuration.fileAccess = setup.fileAccess;
  configuration.lease = setup.lease;
  configuration.handshake = setup.handshake;
  PSCApprovedHostTransport::Timing timing;
  timing.tick = options.transportTick;
  const Clock& clock = options.clock ? *options.clock : SystemClock::shared();
  auto made = PSCApprovedHostTransport::make(std::move(configuration), std::move(callbacks), timing, clock);
  if (!made) {
    // The error is a variant: a Failure is passed on as it is, and anything else becomes
    // listenerFailed.
    if (const auto* failure = std::get_if<Failure>(&made.error())) return std::unexpected(*failure);
    return std::unexpected(Failure::listenerFailed);  // options or geometry refused
  }
  return std::shared_ptr<KeloHostMediaTransport>(std::move(*made));
}

// The session's clipboard service as the transport drives it.
class ClipboardService final : public HostTransportClipboardService {
 public:
  // Forwards each call to the shared service, which open() has already activated.
  explicit ClipboardService(std::shared_ptr<PSCClipboardHostService> service) : service_(std::move(service)) {}
  bool active() override { return service_->active(); }
  bool sending() override { return service_->sendCurrent(); }
  // The transport expects no result, so one that could not be used is dropped here.
  void receive(Bytes message) override { (void)service_->receive(message); }
  void revoke() override { service_->revoke(); }

 private:
  std::shared_ptr<PSCClipboardHostService> service_;
};

// The clipboard grant of one authorization as the transport claims, checks and opens it.
class ClipboardAccess final : public HostTransportClipboardAccess {
 public:
  // Keeps the permit next to the access, because claiming, checking and opening are each done
  // against this one authorization.
  ClipboardAccess(std::shared_ptr<KeloIncomingAuthorization> permit, std::shared_ptr<PSCClipboardHostAccess> access)
      : permit_(std::move(permit)), access_(std::move(access)) {}
  bool claim() override { return access_->claimGrant(*permit_); }
  bool claimed() override { return access_->claimed(); }
  bool valid() override { return access_->usable(*permit_); }
  void revokeGrant() override { access_->revokeGrant(); }
  std::expected<Opened, PSCDataError> open(HostServiceSender sender) override {
    // Opening takes two steps, making the service and activating it. A service whose activation
    // fails is revoked before the error is returned, so no half-open one is left behind.
    auto service = access_->service(*permit_, std::move(sender));
    if (!service) return std::unexpected(service.error());
    auto session = access_->activate(*permit_, *service);
    if (!session) {
      (*service)->revoke();
      return std::unexpected(session.error());
    }
    return Opened{std::make_shared<ClipboardService>(*service), *session};
  }

 private:
  std::shared_ptr<KeloIncomingAuthorization> permit_;
  std::shared_ptr<PSCClipboardHostAccess> access_;
};

}  // namespace

// Everything a session owns, split by who may touch it: fields fixed at construction are read from
// any thread, shared ones only under `lock`, and the rest only on `queue`. Callbacks from the
// transport, the encoder and the source reach it through the weak `self` and mostly hop to the
// queue.
struct MacIncomingScreenResource::State {
  State(std::shared_ptr<KeloIncomingAuthorization> authorization, AppleHostDisplayCatalog catalog, Options opts)
      : permit(std::move(authorization)), displays(std::move(catalog)), options(std::move(opts)) {}

  mutable std::mutex lock;
  DispatchQueue queue{std::string(queueLabel)};
  const std::shared_ptr<KeloIncomingAuthorization> permit;
  const AppleHostDisplayCatalog displays;
  const Options options;
  // Weak because the resource owns this state; a strong pointer would keep both alive forever. It
  // is set right after the resource is created, before any callback is made from it.
  std::weak_ptr<Resource> self;

  // Guarded by `lock`.
  std::optional<KeloIncomingEndpoint> endpointValue;
  // Written by the route's report and cleared by finish(), so it cannot be read from an ended
  // session.
  std::optional<JSONValue> authValue;
  std::vector<TCPPunchCandidate> punchValue;
  EndHandler callback;
  // Set only when the session fails before setOnEnd() has given a handler, which then receives it.
  std::optional<Failure> pendingFailure;
  ActivityHandler activityCallback;
  // The latest activity: it suppresses repeats and is replayed to a handler that is set late.
  std::optional<KeloIncomingActivity> activityValue;
  // The lock-guarded twin of `ended`, for readers on other threads.
  bool unavailable = false;
  std::shared_ptr<KeloHostMediaTransport> transport;
  std::shared_ptr<AppleHostVideoPipeline> pipeline;
  // Revision of the stream last configured. Encoded units are sent with it, and reports of sent
  // video with another revision are ignored.
  std::uint64_t videoRevision = 0;
  // Number of the current source. It rises with every restart and once more at the end, so
  // callbacks of an older source no longer match.
  std::uint64_t sourceRevision = 0;
  std::uint64_t feedGeneration = 0;  // the pipeline generation the current source feeds

  // The resource's queue only.
  bool ended = false;
  std::shared_ptr<MacApprovedScreenSource> source;
  std::uint8_t activeFPS = 0;
  std::optional<std::uint32_t> activeDisplay;
  // The stream whose video was last seen to leave. Until there is one, no sending activity is
  // published.
  std::optional<AppleHostStreamContext> sentContext;
  // Stays true once set, so every later sending activity keeps reporting it.
  bool inputCleanupIncomplete = false;
  UnifiedLog videoLog{"ai.zentiq.velmora.apple.capture", "cadence"};

  // Set before the transport exists and never replaced: the transport's queue reads it freely.
  std::shared_ptr<MacApprovedInputBridge> input;

  // Runs `work` on the resource's queue while the resource lives.
  template <typename Work>
  void hop(Work work) const {
    // Captures only the weak pointer, so queued work does not prolong the session and is dropped
    // when the resource has gone.
    queue.async([weak = self, work = std::move(work)]() mutable {
      if (auto resource = weak.lock()) work(*resource->state_);
    });
  }

  bool permitHolds() const { return permit->valid(); }

  // --- Preparation -------------------------------------------------------------------------

  using RouteCompletion = std::function<void(Prepared)>;

  using InputMade = std::expected<std::shared_ptr<MacApprovedInputBridge>, MacApprovedInputBridge::Error>;

  // Opens the session's own XTest connection; on the display's thread, before construction.
  std::optional<InputMade> makeInput() const {
    // Empty means that the permit asks for no input; an error inside means that it was asked for
    // and could not be opened. construct() goes on without a bridge in the first case and gives up
    // in the second.
    if (!permit->inputRequested()) return std::nullopt;
    return MacApprovedInputBridge::system(
        permit->hostPermit(),
        [weak = self](bool incomplete) {
          // The bridge may report this from another thread, so the reaction is moved to the queue.
          if (auto r = weak.lock()) r->state_->hop([incomplete](State& s) { s.inputDisabled(incomplete); });
        },
        options.display, options.input);
  }

  // Runs on the resource's queue and calls `completion` once. Order matters: the input bridge, the
  // file access and the clipboard access must exist before the transport, which gets them or reads
  // them through its callbacks. Every failure path finishes the session first, so parts already
  // built are stopped, and only then reports.
  void construct(std::shared_ptr<Resource> resource, std::string address,
                 std::optional<TCPPunchObservationEndpoint> observer,
                 std::optional<MacIncomingScreenResourceOptions::ManagedRoom> room, std::optional<InputMade> bridge,
                 RouteCompletion completion) {
    if (bridge) {
      if (!*bridge) {
        finish(std::nullopt);
        const auto* failure = std::get_if<Failure>(&bridge->error());
        return completion(std::unexpected(failure ? *failure : Failure::listenerFailed));
      }
      // Set before callbacks() is called below, which looks at `input` to decide whether the
      // transport gets an input handler at all.
      input = std::move(**bridge);
    }
    std::shared_ptr<HostTransportFileAccess> folder;
    // Access is built only for what the permit grants; without a grant the transport receives a
    // null pointer.
    if (permit->fileGrant()) {
      auto access = PSCFileHostAccess::make(permit);
      if (!access) {
        finish(std::nullopt);
        return completion(std::unexpected(Failure::listenerFailed));
      }
      folder = std::make_shared<PSCFileHostTransportAccess>(permit, std::move(*access), options.fileActivity);
    }
    std::shared_ptr<HostTransportClipboardAccess> clipboard;
    if (permit->clipboardGrant()) {
      auto access = PSCClipboardHostAccess::make(permit);
      if (!access) {
        finish(std::nullopt);
        return completion(std::unexpected(Failure::listenerFailed));
      }
      clipboard = std::make_shared<ClipboardAccess>(permit, std::move(*access));
    }

    // The setup points at this state's own catalogue instead of copying it, so the pointer is good
    // only while the state lives.
    MacIncomingScreenResourceOptions::TransportSetup setup{permit,  std::move(address), &displays, observer,
                                                           options.legacyRelay, std::move(clipboard), std::move(folder)};
    const bool managed = room.has_value();
    setup.managedRoom = std::move(room);
    // An option can supply its own transport; it gets the same setup and callbacks as the real
    // one.
    auto made = options.makeTransport ? options.makeTransport(setup, callbacks())
                                      : realTransport(options, setup, callbacks());
    if (!made) {
      finish(std::nullopt);
      return completion(std::unexpected(made.error()));
    }
    std::shared_ptr<KeloHostMediaTransport> created = std::move(*made);
    {
      // Published under the lock, because the encoder's backlog check and the punch resource read
      // it from other threads.
      std::lock_guard guard(lock);
      transport = created;
    }

    // The completions hold the resource until the route reports.
    auto reported = [resource, completion](auto result, auto store) mutable {
      auto& s = *resource->state_;
      s.queue.async([resource, completion = std::move(completion), result = std::move(result),
                     store = std::move(store)]() mutable {
        auto& state = *resource->state_;
        // The permit can lapse, or the session end, while the route is being opened. A route that
        // did open is then still refused; finish() does nothing if it already ran.
        if (!state.permitHolds() || state.ended) {
          state.finish(std::nullopt);
          return completion(std::unexpected(Failure::rejected));
        }
        if (!result) {
          state.finish(std::nullopt);
          return completion(std::unexpected(result.error()));
        }
        {
          std::lock_guard guard(state.lock);
          store(state, *result);
        }
        // Called after the lock is released, because the caller may at once ask the resource for
        // its endpoint, which takes the same lock.
        completion(resource);
      });
    };
    // An observer selects hole punching, which yields candidates and no endpoint. Otherwise a
    // managed room wins over the permit's route, and only then does the route choose between the
    // legacy relay and a plain listener.
    if (observer) {
      created->preparePunch([reported](std::expected<KeloHostMediaTransport::PunchReady, Failure> result) mutable {
        reported(std::move(result), [](State& s, KeloHostMediaTransport::PunchReady& ready) {
          s.punchValue = std::move(ready.candidates);
          s.authValue = std::move(ready.socketAuthentication);
        });
      });
    } else {
      auto storeReady = [](State& s, KeloHostMediaTransport::Ready& ready) {
        s.endpointValue = std::move(ready.endpoint);
        s.authValue = std::move(ready.socketAuthentication);
      };
      auto onReady = [reported, storeReady](std::expected<KeloHostMediaTransport::Ready, Failure> result) mutable {
        reported(std::move(result), storeReady);
      };
      if (managed) {
        // Joined the room: nothing to store, the acknowledgement is built from the grant.
        created->startRelay([reported](std::expected<void, Failure> joined) mutable {
          using Joined = std::expected<bool, Failure>;
          // `reported` dereferences its result to pass it to `store`, which an expected<void> has
          // no value for, so success is turned into a bool that nobody reads.
          reported(joined ? Joined(true) : Joined(std::unexpected(joined.error())), [](State&, bool&) {});
        });
      } else if (permit->route() == SessionRouteMode::relay)
        created->startLegacyRelay(std::move(onReady));
      else
        created->start(std::move(onReady));
    }
  }

  // Connects the transport to this state. Each callback holds the resource weakly, since the
  // resource owns the transport. Stream changes, activity and the end hop to the queue; input and
  // the pipeline's resume act directly on the calling thread, so they use only `input` or
  // lock-guarded fields.
  KeloHostMediaTransportCallbacks callbacks() {
    KeloHostMediaTransportCallbacks made;
    const std::weak_ptr<Resource> weak = self;
    made.onStreaming = [weak](const AppleHostStreamContext& context) {
      auto resource = weak.lock();
      if (!resource) return;
      auto& s = *resource->state_;
      // The input path acts on the bridge from the transport's queue.
      if (s.input) s.input->configure(inputContext(context));
      s.hop([context](State& state) { state.configure(context); });
    };
    made.onAuthenticated = [weak] {
      if (auto r = weak.lock())
        r->state_->hop([](State& s) { s.notifyActivity(KeloIncomingActivity::authenticated()); });
    };
    made.onVideoSent = [weak](const AppleHostStreamContext& context) {
      if (auto r = weak.lock()) r->state_->hop([context](State& s) { s.videoSent(context); });
    };
    made.onKeyframe = [weak] {
      if (auto r = weak.lock())
        r->state_->hop([](State& s) {
          // There is no pipeline before the first stream and after the end, and the request is
          // then dropped.
          if (auto p = s.currentPipeline()) p->requestKeyframe();
          // A still screen forwards a frame only now and then; the keyframe should not wait.
          if (s.source) s.source->refresh();
        });
    };
    // The transport has caught up, so the pipeline may go on with a frame that it held back.
    made.onVideoDrained = [weak] {
      if (auto r = weak.lock())
        if (auto p = r->state_->currentPipeline()) p->resume();
    };
    // False when the resource is gone or has no bridge, so a view-only session reports no input.
    made.inputAuthorized = [weak] {
      auto resource = weak.lock();
      return resource && resource->state_->input && resource->state_->input->inputAuthorized();
    };
    if (input) {
      // Set only when a bridge exists; in a view-only session the transport has no input handler
      // to call.
      made.onInput = [weak](const PSCTCPMessage& message, const AppleHostStreamContext& context) {
        if (auto r = weak.lock(); r && r->state_->input) r->state_->input->receive(message, inputContext(context));
      };
    }
    made.onInputRevoked = [weak] {
      if (auto r = weak.lock(); r && r->state_->input) r->state_->input->disable();
    };
    made.onEnd = [weak](Failure failure) {
      if (auto r = weak.lock()) r->state_->hop([failure](State& s) { s.finish(failure); });
    };
    return made;
  }

  // --- Streaming ---------------------------------------------------------------------------

  std::shared_ptr<AppleHostVideoPipeline> currentPipeline() const {
    // Returns a shared_ptr copied under the lock, so the caller can use the pipeline without it
    // even if finish() lets go of it meanwhile.
    std::lock_guard guard(lock);
    return pipeline;
  }

  void configure(const AppleHostStreamContext& context) {
    // Starts a stream or changes the running one. The pipeline is made once and then updated,
    // while the source is replaced only when frame rate or display change. The numbers that tie
    // frames to the stream are all changed in one locked step.
    if (ended) return;
    // Permission is checked anew for each stream, since it can have been revoked between two of
    // them.
    if (!permitHolds()) return finish(Failure::permissionDenied);
    notifyActivity(KeloIncomingActivity::captureStarting());

    const std::uint8_t fps = context.plan.options.fps();
    // For example, going from 30 to 60 frames per second, or to another display, needs a new
    // source; a change to the rest of the plan keeps the running one.
    const bool restart = !source || activeFPS != fps || activeDisplay != context.display.id;
    // Made outside the lock. Only this queue sets or clears `pipeline`, so the answer still holds
    // when the lock is taken below.
    auto created = currentPipeline() ? nullptr : makePipeline(context.plan);
    std::shared_ptr<AppleHostVideoPipeline> current;
    std::uint64_t generation = 0;
    {
      // One step for the capture side: a frame the old source still hands on either belongs to a
      // retired source or carries the pipeline generation it was captured for, and is dropped.
      std::lock_guard guard(lock);
      if (created)
        pipeline = created;
      else
        pipeline->update(context.plan);
      current = pipeline;
      videoRevision = context.revision;
      feedGeneration = current->currentGeneration();
      // Frames carry the number of their source. If source 1 is running, this makes it 2, and
      // pipelineFor(1) gives no pipeline from then on.
      if (restart) generation = ++sourceRevision;
    }
    // Every new stream starts with a keyframe.
    current->requestKeyframe();
    if (!restart) {
      // The source keeps running, but on a still screen it could be a while before it delivers a
      // frame for the new stream.
      source->refresh();
      return;
    }

    // Stopped only after its number was retired above, so a frame it delivers while stopping is
    // already ignored.
    if (source) source->stop();
    activeFPS = fps;
    activeDisplay = context.display.id;
    source = makeSource(generation);
    source->start(context.display.id, fps,
                  [weak = self, generation](std::expected<MacScreenSourceInfo, Failure> result) {
                    // Success needs no action, as the frames themselves show it. A failed start
                    // ends the session only if that source is still the current one.
                    if (result) return;
                    if (auto r = weak.lock())
                      r->state_->hop([generation, failure = result.error()](State& s) {
                        if (s.currentSource(generation) && !s.ended) s.finish(failure);
                      });
                  });
  }

  // False for each source started before the latest, and for all of them after finish() has raised
  // the number.
  bool currentSource(std::uint64_t generation) const {
    std::lock_guard guard(lock);
    return generation == sourceRevision;
  }

  // The pipeline calls back from its own threads. Each callback goes through the weak pointer, so
  // the pipeline does not keep the resource that owns it alive.
  std::shared_ptr<AppleHostVideoPipeline> makePipeline(const AppleHostVideoPlan& plan) {
    const std::weak_ptr<Resource> weak = self;
    AppleHostVideoPipelineOptions pipelineOptions;
    pipelineOptions.encoder = options.encoder;
    // A frame waits for the link instead of queueing behind units not yet written.
    pipelineOptions.sinkBacklog = [weak] {
      auto r = weak.lock();
      auto t = r ? r->state_->currentTransport() : nullptr;
      // Reports no backlog once the transport is gone, so a frame does not wait for a link that no
      // longer exists.
      return t ? t->videoBacklog() : std::size_t{0};
    };
    return AppleHostVideoPipeline::create(
        plan,
        [weak] {
          auto r = weak.lock();
          // Asked by the pipeline while it runs: a revoked permit or a released resource both
          // answer no.
          return r && r->state_->permitHolds();
        },
        [weak](PSCVideoAccessUnit unit, std::uint64_t generation) {
          if (auto r = weak.lock()) r->state_->encoded(std::move(unit), generation);
        },
        [weak](AppleVideoEncoderError) {
          // The encoder cannot go on, and for the viewer that is the same as a lost stream.
          if (auto r = weak.lock()) r->state_->hop([](State& s) { s.finish(Failure::transportFailed); });
        },
        std::move(pipelineOptions));
  }

  // Every callback captures the source's number by value. That is how a frame, a log line or a
  // failure from a replaced source is told apart from the current one's.
  std::shared_ptr<MacApprovedScreenSource> makeSource(std::uint64_t generation) {
    const std::weak_ptr<Resource> weak = self;
    MacApprovedScreenSource::Options sourceOptions;
    sourceOptions.display = options.display;
    sourceOptions.permissionInterval = options.capturePermissionInterval;
    sourceOptions.preflight = options.screenAccess;
    return MacApprovedScreenSource::make(
        permit->hostPermit(),
        [weak, generation](std::shared_ptr<const ScreenImage> frame, std::chrono::microseconds time,
                           std::uint64_t timestamp) {
          auto r = weak.lock();
          if (!r) return;
          // Pipeline and generation are read under one lock, so they belong together. The
          // generation travels with the frame, and encoded() compares it again after encoding.
          auto [p, capturedFor] = r->state_->pipelineFor(generation);
          // Frames of a retired source, or before a pipeline exists, go nowhere.
          if (p) p->submit(MacHostDisplays::pixelBuffer(std::move(frame)), time.count(), timestamp, capturedFor);
        },
        [weak, generation](const MacScreenCadenceSnapshot& snapshot) {
          if (auto r = weak.lock()) r->state_->logCadence(generation, snapshot);
        },
        [weak, generation](Failure failure) {
          if (auto r = weak.lock())
            r->state_->hop([generation, failure](State& s) {
              // A replaced source may fail while it shuts down, and that must not end the session
              // its successor is serving.
              if (s.currentSource(generation)) s.finish(failure);
            });
        },
        std::move(sourceOptions));
  }

  // The pipeline a source's frame goes to, and the pipeline generation it is captured for.
  std::pair<std::shared_ptr<AppleHostVideoPipeline>, std::uint64_t> pipelineFor(std::uint64_t generation) const {
    std::lock_guard guard(lock);
    // Covers the time after finish() as well, because that raises sourceRevision past every source
    // ever started.
    if (generation != sourceRevision) return {nullptr, 0};
    return {pipeline, feedGeneration};
  }

  // On the encode side.
  void encoded(PSCVideoAccessUnit unit, std::uint64_t generation) {
    // Checked for every unit, so a permit revoked while a frame was being encoded still stops it
    // from being sent.
    if (!permitHolds()) return;
    std::shared_ptr<KeloHostMediaTransport> target;
    std::uint64_t revision = 0;
    {
      std::lock_guard guard(lock);
      // A unit encoded under an earlier plan would not match the stream the viewer was told of.
      if (unavailable || !pipeline || pipeline->currentGeneration() != generation) return;
      // Taken in the same locked step as the generation check, so unit and revision describe the
      // same stream.
      target = transport;
      revision = videoRevision;
    }
    // Sent after the lock is released: the mutex is not recursive, and the transport's callbacks
    // take it too.
    if (target) target->sendVideo(std::move(unit), revision);
  }

  void videoSent(const AppleHostStreamContext& context) {
    {
      std::lock_guard guard(lock);
      // Video of an earlier stream can be reported after a new one was configured; it says nothing
      // about the current stream.
      if (context.revision != videoRevision) return;
    }
    sentContext = context;
    publishSending();
  }

  void logCadence(std::uint64_t generation, const MacScreenCadenceSnapshot& c) {
    auto p = pipelineFor(generation).first;
    // A retired source logs nothing, since its counts would be printed beside those of a pipeline
    // it no longer feeds.
    if (!p) return;
    const auto v = p->snapshot();
    char line[512];
    // snprintf writes at most 511 characters and the terminating zero, so a longer line is cut
    // rather than overrunning the buffer.
    std::snprintf(line, sizeof line,
                  "capture complete=%" PRIu64 " idle=%" PRIu64 " replay=%" PRIu64 " invalid=%" PRIu64
                  " missing=%" PRIu64 " nonmonotonic=%" PRIu64 " cleared=%" PRIu64 " revoked=%" PRIu64
                  " forwarded=%" PRIu64 " cached=%ld closed=%s submit=%" PRIu64 " replaced=%" PRIu64
                  " encoded=%" PRIu64 " failed=%" PRIu64 " pending=%d",
                  c.complete, c.idle, c.replayed, c.invalid, c.missing, c.nonMonotonic, c.cleared, c.revoked,
                  c.forwarded, c.cached, c.closed ? "true" : "false", v.submitted, v.replaced, v.encoded, v.failed,
                  v.pending);
    videoLog.info(line);
  }

  // --- Activity ----------------------------------------------------------------------------

  void notifyActivity(const KeloIncomingActivity& activity) {
    // Runs on the queue. Nothing is reported once the session has ended or lost its permit.
    if (ended || !permitHolds() || !activity.valid()) return;
    ActivityHandler handler;
    {
      std::lock_guard guard(lock);
      // A repeat of the last activity is dropped, so the handler hears only changes.
      if (unavailable || activityValue == activity) return;
      // Kept even when there is no handler yet; setOnActivity() delivers it later.
      activityValue = activity;
      handler = activityCallback;
    }
    // Called outside the lock, so the handler may call back into the resource without a deadlock.
    if (handler) handler(activity);
  }

  // Reports the stream the viewer is receiving. It runs when video has been sent and again when
  // input is switched off, so the input flag is refreshed without waiting for another frame.
  void publishSending() {
    if (!sentContext) return;
    {
      std::lock_guard guard(lock);
      // A newer stream has been configured but its first video has not been sent; the old size and
      // display must not be reported as current.
      if (sentContext->revision != videoRevision) return;
    }
    KeloIncomingActivity::Sending sending;
    sending.width = sentContext->plan.width;
    sending.height = sentContext->plan.height;
    sending.display = sentContext->displayIndex;
    sending.displays = sentContext->displayCount;
    // Asked anew each time, because input can be withdrawn while the video goes on.
    sending.inputEnabled = input && input->inputAuthorized();
    sending.cleanupIncomplete = inputCleanupIncomplete;
    notifyActivity(KeloIncomingActivity::sending(sending));
  }

  void inputDisabled(bool incomplete) {
    // Comes before the check for the end: finish() itself disables input, and a cleanup that fails
    // then is still logged.
    if (incomplete) {
      inputCleanupIncomplete = true;
      static const UnifiedLog plain{std::string(UnifiedLog::engineSubsystem), std::string(KeloHostLog::category)};
      plain.error(cleanupIncompleteLine);
    }
    if (ended) return;
    // The transport learns it first, then the activity tells the host's side. Video is not
    // affected.
    if (auto t = currentTransport()) t->disableInput();
    publishSending();
  }

  std::shared_ptr<KeloHostMediaTransport> currentTransport() const {
    std::lock_guard guard(lock);
    return transport;
  }

  // --- End ---------------------------------------------------------------------------------

  void finish(std::optional<Failure> failure) {
    // Ends the session exactly once, on the queue. An empty failure is an ordinary stop, which is
    // not reported to the handler. The shared fields are emptied in one locked step, and only then
    // are the parts stopped and the handler called.
    if (ended) return;
    ended = true;
    // A plain stop, a lost connection and a closed authorization leave the continuation in place.
    // Other failures end it: permissionDenied, for instance, makes preserve false and calls
    // endContinuation if there is one.
    const bool preserve =
        !failure || *failure == Failure::connectionLost || *failure == Failure::authorizationClosed;
    if (!preserve) {
      if (auto end = permit->transportPermit().endContinuation) end();
    }
    // Only the punch route revokes its permit here. A lost connection, for example, gives
    // revoke(true), while a failed encoder gives revoke(false).
    if (permit->route() == SessionRouteMode::tcpPunch) permit->revoke(preserve);

    std::shared_ptr<AppleHostVideoPipeline> stoppedPipeline;
    std::shared_ptr<KeloHostMediaTransport> stoppedTransport;
    EndHandler handler;
    {
      std::lock_guard guard(lock);
      unavailable = true;
      // Retires the current source in the same step, so its last frames and failures find no
      // match.
      ++sourceRevision;
      stoppedPipeline = std::exchange(pipeline, nullptr);
      stoppedTransport = std::exchange(transport, nullptr);
      authValue.reset();
      activityValue.reset();
      activityCallback = nullptr;
      handler = std::exchange(callback, nullptr);
      // Nobody is listening yet, so the failure is kept for setOnEnd(). An ordinary stop leaves
      // nothing to deliver.
      if (!handler && failure) pendingFailure = failure;
    }
    // Outside the lock, because the callbacks of the parts being stopped take it themselves.
    teardown(stoppedPipeline, std::exchange(source, nullptr), stoppedTransport);
    sentContext.reset();
    if (failure && handler) handler(*failure);
    returnFreedMemorySoon();
  }

  // Shared by finish() and the destructor. Each part may be null if the session never got that
  // far. The order follows the video from the encoder outwards, and the transport is still there
  // while pipeline and source shut down.
  void teardown(const std::shared_ptr<AppleHostVideoPipeline>& p, const std::shared_ptr<MacApprovedScreenSource>& s,
                const std::shared_ptr<KeloHostMediaTransport>& t) const {
    if (p) p->stop();
    if (s) s->stop();
    if (t) t->stop([] {});
    // Disabled but not reset: the transport's queue reads this pointer without a lock, so it has
    // to stay unchanged.
    if (input) input->disable();
  }
};

// --- Preparation --------------------------------------------------------------------------------

struct MacIncomingScreenResourceAccess {
  // Creates the resource and then gives its state the weak pointer back to it. Without that step
  // hop() and all callbacks would find nothing to lock.
  static std::shared_ptr<Resource> make(std::shared_ptr<KeloIncomingAuthorization> permit,
                                        AppleHostDisplayCatalog displays, MacIncomingScreenResourceOptions options) {
    auto state = std::make_unique<Resource::State>(std::move(permit), std::move(displays), std::move(options));
    // Kept because the unique_ptr moves into the resource on the next line, while `self` can be
    // set only once the shared_ptr exists.
    auto* raw = state.get();
    std::shared_ptr<Resource> resource(new Resource(std::move(state)));
    raw->self = resource;
    return resource;
  }
  static Resource::State& state(Resource& resource) { return *resource.state_; }
};

namespace {

// What the display says before a session is built; on the display's thread. The probes the
// options name replace the display's answers.
void prepareOnDisplay(X11HostDisplay::Link& link, std::shared_ptr<KeloIncomingAuthorization> permit,
                      std::optional<TCPPunchObservationEndpoint> observer,
                      std::optional<MacIncomingScreenResourceOptions::ManagedRoom> room,
                      MacIncomingScreenResourceOptions options,
                      const std::function<void(Prepared)>& completion) {
  // Works through permissions, displays and listen address, and stops at the first that fails.
  // Only then is a resource made, so an early refusal has nothing to tear down.
  const bool input = permit->inputRequested();
  const auto allowed = [&](const std::shared_ptr<X11Connection>& connection) {
    const bool screen = options.screenAccess ? options.screenAccess()
                                             : connection && X11Permissions::screenCaptureAccess(*connection);
    // A view-only session needs screen access alone; accessibility is asked only when the permit
    // requests input.
    if (!screen || !input) return screen;
    return options.accessibility ? options.accessibility()
                                 : connection && X11Permissions::accessibilityTrusted(*connection);
  };
  if (!link.ask(allowed)) return completion(std::unexpected(Failure::permissionDenied));

  auto displays = link.ask([](const std::shared_ptr<X11Connection>& connection)
                               -> std::expected<AppleHostDisplayCatalog, Failure> {
    // Permission probes from the options can pass without any connection, so its absence must be
    // caught here again.
    if (!connection) return std::unexpected(Failure::listenerFailed);
    return MacHostDisplays::snapshot(*connection);
  });
  if (!displays) return completion(std::unexpected(Failure::listenerFailed));

  auto address = options.listenAddress ? std::optional<std::string>(*options.listenAddress)
                                       : HostListenAddress::primary();
  // An address given as empty text is refused like one that could not be found.
  if (!address || address->empty()) return completion(std::unexpected(Failure::listenerFailed));

  // The options move into the resource here; everything above had to read them first.
  auto resource = MacIncomingScreenResourceAccess::make(std::move(permit), std::move(*displays), std::move(options));
  auto& state = MacIncomingScreenResourceAccess::state(*resource);
  // Still on the display's thread, as makeInput() requires. The result travels to the queue, where
  // construct() judges it.
  auto bridge = state.makeInput();
  // Holds the resource strongly, since until construct() runs nothing else owns it.
  state.queue.async([resource, address = std::move(*address), observer = std::move(observer),
                     room = std::move(room), bridge = std::move(bridge), completion]() mutable {
    MacIncomingScreenResourceAccess::state(*resource).construct(resource, std::move(address), std::move(observer),
                                                                 std::move(room), std::move(bridge),
                                                                 std::move(completion));
  });
}

// The checks that need nothing of the display, then the display's own on its thread: the
// caller's queue never waits on the X server.
void prepareResource(std::shared_ptr<KeloIncomingAuthorization> permit,
                     std::optional<TCPPunchObservationEndpoint> observer,
                     std::optional<MacIncomingScreenResourceOptions::ManagedRoom> room,
                     MacIncomingScreenResourceOptions options, std::function<void(Prepared)> completion) {
  // Refusals in this function reach the caller directly, before it returns; later results arrive
  // from the display's thread or the resource's queue.
  if (!permit) return completion(std::unexpected(Failure::permissionDenied));
  const auto route = permit->route();
  // A punch permit without an observer is refused, since there would be nobody to learn the
  // outside address from.
  const bool routeFits = route == SessionRouteMode::direct || route == SessionRouteMode::relay ||
                         (route == SessionRouteMode::tcpPunch && observer.has_value());
  if (!routeFits || !permit->valid()) return completion(std::unexpected(Failure::permissionDenied));

  // A lone preparation opens a display of its own, which its work keeps until it has run.
  auto display = std::exchange(options.hostDisplay, nullptr);
  if (!display) display = X11HostDisplay::open(options.display);
  // The work captures the display it runs on, so one opened just for this preparation lives until
  // the work is done.
  display->perform([display, permit = std::move(permit), observer = std::move(observer), room = std::move(room),
                    options = std::move(options), completion = std::move(completion)](X11HostDisplay::Link& link) mutable {
    prepareOnDisplay(link, std::move(permit), std::move(observer), std::move(room), std::move(options), completion);
  });
}

// Route DP's face of a resource.
class MacPunchHostResource final : public KeloIncomingPunchHostResource {
 public:
  // Holds the resource strongly, so the session lasts at least as long as this object. Apart from
  // the punch data it forwards to the same state.
  explicit MacPunchHostResource(std::shared_ptr<Resource> resource) : resource_(std::move(resource)) {}

  std::vector<TCPPunchCandidate> punchCandidates() const override {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // Copied under the lock; empty until the route has reported.
    return s.punchValue;
  }
  JSONValue tcpAuthentication() const override {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // JSON null stands for no authentication value, both before the route is ready and after the
    // end.
    return s.authValue.value_or(JSONValue(nullptr));
  }
  bool readyForAcknowledgement() const override {
    auto& s = state();
    {
      std::lock_guard guard(s.lock);
      // Needs candidates and authentication, where the plain resource needs an endpoint, which
      // this route does not store.
      if (s.unavailable || s.punchValue.empty() || !s.authValue) return false;
    }
    return s.permitHolds();
  }
  void receiveCandidates(const std::vector<TCPPunchCandidate>& candidates, KeloGatewaySend send) override {
    auto transport = state().currentTransport();
    // Candidates that arrive after the end have no transport to use them and are dropped.
    if (!transport) return;
    transport->receivePunchCandidates(
        candidates, [send = std::move(send)](const GatewayEvent& event, std::function<void(bool failed)> done) {
          // Adapts the completion: the transport wants to know only whether the send failed, so
          // the error code is reduced to a bool.
          send(event, [done = std::move(done)](std::error_code error) {
            if (done) done(static_cast<bool>(error));
          });
        });
  }
  void setOnActivity(ActivityHandler handler) override { resource_->setOnActivity(std::move(handler)); }
  void setOnEnd(EndHandler handler) override { resource_->setOnEnd(std::move(handler)); }
  void stop() override { resource_->stop(); }

 private:
  Resource::State& state() const { return MacIncomingScreenResourceAccess::state(*resource_); }
  std::shared_ptr<Resource> resource_;
};

}  // namespace

// For the direct and legacy relay routes. It passes no observer, so a permit for the punch route
// is refused.
void MacIncomingScreenResource::prepare(std::shared_ptr<KeloIncomingAuthorization> permit,
                                        std::function<void(Result)> completion, Options options) {
  prepareResource(std::move(permit), std::nullopt, std::nullopt, std::move(options),
                  [completion = std::move(completion)](Prepared prepared) {
                    if (!prepared) return completion(std::unexpected(prepared.error()));
                    completion(std::shared_ptr<KeloIncomingHostResource>(std::move(*prepared)));
                  });
}

// Passes the observer on, which makes construct() gather candidates, and wraps the finished
// resource in its punch interface.
void MacIncomingScreenResource::preparePunch(std::shared_ptr<KeloIncomingAuthorization> permit,
                                             TCPPunchObservationEndpoint observer,
                                             std::function<void(PunchResult)> completion, Options options) {
  prepareResource(std::move(permit), std::move(observer), std::nullopt, std::move(options),
                  [completion = std::move(completion)](Prepared prepared) {
                    if (!prepared) return completion(std::unexpected(prepared.error()));
                    completion(std::make_shared<MacPunchHostResource>(std::move(*prepared)));
                  });
}

KeloIncomingHostOptions::Prepare MacIncomingScreenResource::prepareHook(Options options) {
  // Opened once, when the hook is made. The options are copied for each preparation, but the
  // copies share this display, so viewers do not each open their own.
  if (!options.hostDisplay) options.hostDisplay = X11HostDisplay::open(options.display);
  return [options = std::move(options)](std::shared_ptr<KeloIncomingAuthorization> permit,
                                        std::function<void(Result)> completion) {
    prepare(std::move(permit), std::move(completion), options);
  };
}

// For a managed relay room. The admission is required, and passing a room makes construct() join
// it whatever relay or direct route the permit names.
void MacIncomingScreenResource::prepareManaged(ManagedRelayHostSession session, std::function<void(Result)> completion,
                                               Options options) {
  if (!session.admission) return completion(std::unexpected(Failure::permissionDenied));
  MacIncomingScreenResourceOptions::ManagedRoom room{std::move(session.admission), std::move(session.nodeHost)};
  prepareResource(std::move(session.authorization), std::nullopt, std::move(room), std::move(options),
                  [completion = std::move(completion)](Prepared prepared) {
                    if (!prepared) return completion(std::unexpected(prepared.error()));
                    completion(std::shared_ptr<KeloIncomingHostResource>(std::move(*prepared)));
                  });
}

KeloManagedHostPrepare MacIncomingScreenResource::prepareManagedHook(Options options) {
  if (!options.hostDisplay) options.hostDisplay = X11HostDisplay::open(options.display);
  return [options = std::move(options)](
             ManagedRelayHostSession session,
             std::function<void(std::expected<std::shared_ptr<KeloIncomingResource>, Failure>)> completion) {
    // The managed caller expects the more general resource type, so the result is unwrapped and
    // handed on under that type.
    prepareManaged(std::move(session), [completion = std::move(completion)](Result result) {
      if (!result) return completion(std::unexpected(result.error()));
      completion(std::shared_ptr<KeloIncomingResource>(std::move(*result)));
    }, options);
  };
}

KeloIncomingHostOptions::PreparePunch MacIncomingScreenResource::preparePunchHook(Options options) {
  // Shared by all preparations of this hook, as with prepareHook().
  if (!options.hostDisplay) options.hostDisplay = X11HostDisplay::open(options.display);
  return [options = std::move(options)](std::shared_ptr<KeloIncomingAuthorization> permit,
                                        TCPPunchObservationEndpoint observer,
                                        std::function<void(PunchResult)> completion) {
    preparePunch(std::move(permit), std::move(observer), std::move(completion), options);
  };
}

// --- The resource -------------------------------------------------------------------------------

MacIncomingScreenResource::MacIncomingScreenResource(std::unique_ptr<State> state) : state_(std::move(state)) {}

// After finish() there is nothing left to do. Otherwise the last owner let go without stopping,
// and hopping to the queue is no longer possible because `self` has expired, so the parts are
// stopped right here.
MacIncomingScreenResource::~MacIncomingScreenResource() {
  auto& s = *state_;
  if (s.ended) return;
  // Released without a finish: nothing is reported, but nothing keeps running either.
  std::shared_ptr<AppleHostVideoPipeline> pipeline;
  std::shared_ptr<KeloHostMediaTransport> transport;
  {
    // Taken out under the lock and stopped outside it, in the same way as finish() does.
    std::lock_guard guard(s.lock);
    pipeline = std::exchange(s.pipeline, nullptr);
    transport = std::exchange(s.transport, nullptr);
  }
  s.teardown(pipeline, std::exchange(s.source, nullptr), transport);
}

// Gives a default endpoint until the route is ready. The punch route and a managed room store
// none, so check readyForAcknowledgement() first.
KeloIncomingEndpoint MacIncomingScreenResource::endpoint() const {
  std::lock_guard guard(state_->lock);
  return state_->endpointValue.value_or(KeloIncomingEndpoint{});
}

std::optional<JSONValue> MacIncomingScreenResource::tcpAuthentication() const {
  std::lock_guard guard(state_->lock);
  return state_->authValue;
}

// True only with a stored endpoint, a running session and a valid permit. The permit is asked
// after the lock is released, so the two locks are not held together.
bool MacIncomingScreenResource::readyForAcknowledgement() const {
  {
    std::lock_guard guard(state_->lock);
    if (!state_->endpointValue || state_->unavailable) return false;
  }
  return state_->permitHolds();
}

// A handler set late is told the latest activity at once, on the caller's thread. If video is
// already being sent, it hears so without waiting for the next change.
void MacIncomingScreenResource::setOnActivity(ActivityHandler handler) {
  std::optional<KeloIncomingActivity> current;
  {
    std::lock_guard guard(state_->lock);
    state_->activityCallback = handler;
    // An ended session replays nothing.
    if (!state_->unavailable) current = state_->activityValue;
  }
  if (handler && current) handler(*current);
}

// Covers a session that failed before anyone listened: the stored failure is delivered at once, on
// the caller's thread. Taking it out of the state means that a second handler does not hear it
// again.
void MacIncomingScreenResource::setOnEnd(EndHandler handler) {
  std::optional<Failure> pending;
  {
    std::lock_guard guard(state_->lock);
    state_->callback = handler;
    pending = std::exchange(state_->pendingFailure, std::nullopt);
  }
  if (handler && pending) handler(*pending);
}

void MacIncomingScreenResource::stop() {
  // Returns before the session has stopped, as the work runs on the queue. The end handler is not
  // called, because the caller asked for this end.
  state_->hop([](State& s) { s.finish(std::nullopt); });
}

std::string MacIncomingScreenResource::description() const {
  // A fixed text, so that printing a resource does not reveal its authentication value.
  return "MacIncomingScreenResource(authentication: <redacted>)";
}

}  // namespace velmora
