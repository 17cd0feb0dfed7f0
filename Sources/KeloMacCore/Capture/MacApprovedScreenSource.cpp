#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"

#include <fcntl.h>

#include <algorithm>

#include "KeloMacCore/Platform/DispatchAsio.hpp"
#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/MediaStageTrace.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"
#include "KeloMacCore/Platform/X11ScreenGrabber.hpp"
#include "KeloMacCore/Wire/PSCViewerOptions.hpp"

namespace velmora {
namespace {

constexpr int maxCatchUp = 2;  // frame intervals a late capture may make up

std::chrono::microseconds uptime() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

struct MacApprovedScreenSourceAccess {
  static MacApprovedScreenSource::State& of(MacApprovedScreenSource& source) { return *source.state_; }
};

struct MacApprovedScreenSource::State {
  // Its own thread: every tick waits on the X server (cursor, damage, the image itself), which
  // must neither hold a pool thread nor wait behind the other queues.
  DispatchQueue queue = DispatchQueue::ownThread("velmora.apple.host.capture", "velmora-capture");
  MacHostPermit permit;
  FrameHandler onFrame;
  DiagnosticsHandler onDiagnostics;
  FailureHandler onFailure;
  Options options;
  MacScreenCadence cadence;

  // Touched only on the queue.
  std::shared_ptr<X11Connection> connection;
  std::unique_ptr<X11ScreenGrabber> grabber;
  std::uint32_t displayID = 0;
  std::uint64_t generation = 0;
  bool started = false;
  bool ended = false;
  DispatchTimer permissionTimer{queue};
  DispatchTimer frameTimer{queue};
  DispatchDuration frameInterval{};
  std::chrono::steady_clock::time_point nextFrame;
  std::chrono::steady_clock::time_point lastChange;
  std::chrono::steady_clock::time_point lastForward;
  bool refreshWanted = false;
  // A copy of the X connection's socket: a drawing between ticks wakes the source.
  std::optional<asio::posix::stream_descriptor> damageWatch;
  bool watching = false;

  // An unchanged tick replays only while the picture settles, when asked to, or once per interval.
  bool idleDue(std::chrono::steady_clock::time_point now) const {
    return refreshWanted || now - lastChange < options.idleSettle || now - lastForward >= options.idleInterval;
  }

  bool preflight() {
    if (options.preflight) return options.preflight();
    if (!connection) {
      auto opened = X11Connection::open(options.display);
      if (!opened) return false;
      connection = *opened;
    }
    return connection->canReadRoot();
  }
};

std::shared_ptr<MacApprovedScreenSource> MacApprovedScreenSource::make(MacHostPermit permit, FrameHandler onFrame,
                                                                       DiagnosticsHandler onDiagnostics,
                                                                       FailureHandler onFailure, Options options) {
  auto state = std::make_unique<State>();
  state->permit = std::move(permit);
  state->onFrame = std::move(onFrame);
  state->onDiagnostics = std::move(onDiagnostics);
  state->onFailure = std::move(onFailure);
  state->options = std::move(options);
  return std::shared_ptr<MacApprovedScreenSource>(new MacApprovedScreenSource(std::move(state)));
}

MacApprovedScreenSource::MacApprovedScreenSource(std::unique_ptr<State> state) : state_(std::move(state)) {}

MacApprovedScreenSource::~MacApprovedScreenSource() {
  state_->permissionTimer.cancel();
  state_->frameTimer.cancel();
}

namespace {

// The end of a source, at most once; runs on its queue.
void finish(MacApprovedScreenSource::State& s, std::optional<KeloIncomingFailure> failure) {
  if (s.ended) return;
  s.ended = true;
  ++s.generation;
  const auto final = s.cadence.close();
  if (s.onDiagnostics) s.onDiagnostics(final);
  s.permissionTimer.cancel();
  s.frameTimer.cancel();
  if (s.damageWatch) {
    std::error_code ignored;
    s.damageWatch->close(ignored);
  }
  s.grabber.reset();
  if (failure && s.onFailure) s.onFailure(*failure);
}

void scheduleFrame(const std::weak_ptr<MacApprovedScreenSource>& weak, MacApprovedScreenSource::State& s,
                   std::uint64_t generation);

// After a screen change (RandR) the captured display may have moved, changed size or gone: its
// frames then no longer match the stream the viewer was told of, and reads of the old rectangle
// may fail on every tick. True (and logged) when that happened; a change elsewhere is no reason.
bool displayChanged(MacApprovedScreenSource::State& s) {
  auto monitors = s.connection->monitors();
  if (!monitors) return false;  // a broken connection ends the capture on its own path
  static const UnifiedLog log{"ai.zentiq.velmora.apple.capture", "capture"};
  const auto found = std::find_if(monitors->begin(), monitors->end(),
                                  [&](const X11Monitor& m) { return m.id == s.displayID; });
  if (found == monitors->end()) {
    log.error("capture ends: the streamed display is gone");
    return true;
  }
  const X11Rect& was = s.grabber->rect();
  const X11Rect& now = found->bounds;
  if (now == was) return false;
  log.error("capture ends: the streamed display changed from " + std::to_string(was.width) + "x" +
            std::to_string(was.height) + "+" + std::to_string(was.x) + "+" + std::to_string(was.y) + " to " +
            std::to_string(now.width) + "x" + std::to_string(now.height) + "+" + std::to_string(now.x) + "+" +
            std::to_string(now.y));
  return true;
}

// One capture tick: a changed screen is read as a complete frame, an unchanged one is an idle
// sample that replays the last frame.
void sample(MacApprovedScreenSource::State& s) {
  const auto tick = std::chrono::steady_clock::now();
  auto changed = s.grabber->changed();
  if (!changed) return finish(s, KeloIncomingFailure::transportFailed);  // the display went away
  const auto now = std::chrono::steady_clock::now();
  if (!*changed && !s.idleDue(now)) return;
  MacScreenSample sample;
  sample.status = *changed ? MacScreenFrameStatus::complete : MacScreenFrameStatus::idle;
  bool authorized = s.permit.isValid();
  if (authorized && !*changed) authorized = s.preflight();
  if (authorized && *changed) {
    auto image = s.grabber->grab();
    if (!image && (image.error() == X11Error::unavailable || displayChanged(s)))
      return finish(s, KeloIncomingFailure::transportFailed);
    if (image) sample.image = std::move(*image);
  }
  sample.presentationTime = uptime();
  const auto outcome = s.cadence.classify(sample, authorized);
  if (outcome.result == MacScreenCadence::Result::revoked ||
      (outcome.result == MacScreenCadence::Result::closed && !authorized))
    return finish(s, KeloIncomingFailure::permissionDenied);
  if (outcome.result != MacScreenCadence::Result::forward) return;
  // Counted from the frame's own time, which a slow read makes later than the tick.
  const std::chrono::steady_clock::time_point sent(*sample.presentationTime);
  if (*changed) s.lastChange = sent;
  s.lastForward = sent;
  s.refreshWanted = false;
  // A permit revoked since the classification drops the frame silently; the next tick ends us.
  if (!s.permit.isValid()) return;
  const auto captured = static_cast<std::uint64_t>(uptime().count());
  MediaStageRecorder::report(MediaStage::capture, captured, tick, sent);
  if (s.onFrame) s.onFrame(outcome.frame, *sample.presentationTime, captured);
}

void watchDamage(const std::weak_ptr<MacApprovedScreenSource>& weak, MacApprovedScreenSource::State& s,
                 std::uint64_t generation);

void scheduleFrame(const std::weak_ptr<MacApprovedScreenSource>& weak, MacApprovedScreenSource::State& s,
                   std::uint64_t generation) {
  const auto now = std::chrono::steady_clock::now();
  // Ticks stay on their grid so that a late tick does not cost a frame; after a long stall the
  // grid starts again from now instead of bursting to catch up.
  s.nextFrame += s.frameInterval;
  if (now - s.nextFrame > maxCatchUp * s.frameInterval) s.nextFrame = now;
  s.frameTimer.schedule(std::max(s.nextFrame - now, DispatchDuration::zero()), [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedScreenSourceAccess::of(*self);
    if (state.ended || state.generation != generation) return;
    scheduleFrame(weak, state, generation);
    sample(state);
    watchDamage(weak, state, generation);
  });
}

// Between ticks the source waits for the server's damage notices. A drawing after a still spell
// is read at once, and the tick grid starts again from that read, instead of waiting up to a frame
// interval for the next tick; while frames are read on every tick anyway the next tick takes it.
void watchDamage(const std::weak_ptr<MacApprovedScreenSource>& weak, MacApprovedScreenSource::State& s,
                 std::uint64_t generation) {
  if (s.watching || s.ended || !s.damageWatch || !s.damageWatch->is_open()) return;
  s.watching = true;
  s.damageWatch->async_wait(asio::posix::stream_descriptor::wait_read, [weak, generation](std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedScreenSourceAccess::of(*self);
    state.watching = false;
    if (error || state.ended || state.generation != generation || !state.grabber) return;
    if (!state.grabber->damageArrived()) return watchDamage(weak, state, generation);
    const auto now = std::chrono::steady_clock::now();
    // Frames stay a frame interval apart: the next tick reads it and watches again.
    if (now - state.lastForward < state.frameInterval) return;
    state.nextFrame = now;
    scheduleFrame(weak, state, generation);
    sample(state);
    watchDamage(weak, state, generation);
  });
}

void watchPermission(const std::weak_ptr<MacApprovedScreenSource>& weak, MacApprovedScreenSource::State& s,
                     std::uint64_t generation) {
  s.permissionTimer.schedule(s.options.permissionInterval, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = MacApprovedScreenSourceAccess::of(*self);
    if (state.ended || state.generation != generation) return;
    if (!state.permit.isValid() || !state.preflight()) return finish(state, KeloIncomingFailure::permissionDenied);
    // A change that leaves every read working (a larger screen, a moved monitor) shows here.
    if (displayChanged(state)) return finish(state, KeloIncomingFailure::transportFailed);
    if (state.onDiagnostics) state.onDiagnostics(state.cadence.snapshot());
    watchPermission(weak, state, generation);
  });
}

}  // namespace

void MacApprovedScreenSource::start(std::optional<std::uint32_t> displayID, std::uint8_t fps,
                                    StartCompletion completion) {
  std::weak_ptr<MacApprovedScreenSource> weak = weak_from_this();
  state_->queue.async([weak, displayID, fps, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    auto& s = MacApprovedScreenSourceAccess::of(*self);
    const auto fail = [&](KeloIncomingFailure failure) {
      finish(s, failure);
      if (completion) completion(std::unexpected(failure));
    };
    if (s.started || s.ended || !s.permit.isValid() || !PSCViewerOptions::isSupportedFrameRate(fps) ||
        !s.preflight()) {
      if (completion) completion(std::unexpected(KeloIncomingFailure::permissionDenied));
      return;
    }
    s.started = true;
    const std::uint64_t generation = ++s.generation;

    if (!s.connection) {
      auto opened = X11Connection::open(s.options.display);
      if (!opened) return fail(KeloIncomingFailure::transportFailed);
      s.connection = *opened;
    }
    auto monitors = s.connection->monitors();
    if (!monitors || monitors->empty() || monitors->size() > 255) return fail(KeloIncomingFailure::transportFailed);
    const std::uint32_t target = displayID.value_or(monitors->front().id);
    auto found = std::find_if(monitors->begin(), monitors->end(), [&](const X11Monitor& m) { return m.id == target; });
    if (found == monitors->end()) return fail(KeloIncomingFailure::transportFailed);
    const X11Rect bounds = found->bounds;
    if (bounds.width < minWidth || bounds.width > maxWidth || bounds.height < minHeight || bounds.height > maxHeight)
      return fail(KeloIncomingFailure::transportFailed);
    auto grabber = X11ScreenGrabber::create(s.connection, bounds, X11ScreenGrabber::Options{.drawCursor = s.options.drawCursor});
    if (!grabber) return fail(KeloIncomingFailure::transportFailed);
    if (s.generation != generation || s.ended || !s.permit.isValid()) {
      if (completion) completion(std::unexpected(KeloIncomingFailure::rejected));
      return;
    }
    // The capture cannot start when the root window cannot be read.
    if (!s.connection->canReadRoot()) return fail(KeloIncomingFailure::permissionDenied);
    s.grabber = std::move(*grabber);
    if (const int socket = s.grabber->damageDescriptor(); socket >= 0) {
      if (const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0); copy >= 0)
        s.damageWatch.emplace(dispatchStrand(s.queue), copy);
    }
    s.displayID = target;
    s.frameInterval = std::chrono::duration_cast<DispatchDuration>(std::chrono::seconds(1)) / fps;
    s.nextFrame = s.lastChange = s.lastForward = std::chrono::steady_clock::now();
    watchPermission(weak, s, generation);
    const MacScreenSourceInfo info{target, bounds.width, bounds.height,
                                   static_cast<int>(found - monitors->begin()),
                                   static_cast<int>(monitors->size()), bounds};
    if (completion) completion(info);
    // The first sample goes at once; the rest follow at the frame rate.
    if (!s.ended && s.generation == generation) {
      scheduleFrame(weak, s, generation);
      sample(s);
      watchDamage(weak, s, generation);
    }
  });
}

void MacApprovedScreenSource::refresh() {
  std::weak_ptr<MacApprovedScreenSource> weak = weak_from_this();
  state_->queue.async([weak] {
    if (auto self = weak.lock()) MacApprovedScreenSourceAccess::of(*self).refreshWanted = true;
  });
}

void MacApprovedScreenSource::stop() {
  std::weak_ptr<MacApprovedScreenSource> weak = weak_from_this();
  state_->queue.async([weak] {
    if (auto self = weak.lock()) finish(MacApprovedScreenSourceAccess::of(*self), std::nullopt);
  });
}

}  // namespace velmora
