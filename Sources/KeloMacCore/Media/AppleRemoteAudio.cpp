/*
 * Admits audio packets for one bound owner and decodes and plays them on a queue, dropping those
 * that are late or over the limits. The calls go bind(), permission(), enable(), then accept(),
 * which hands each packet to process(). A Run holds the backend and counters of one playing
 * session, and lock_ guards it. Decoding and playing happen outside the lock, so each step
 * compares its run with run_ afterwards and gives up if a stop or restart came in between.
 */
#include "KeloMacCore/Media/AppleRemoteAudio.hpp"

#include "KeloMacCore/Media/AppleOpusPlayback.hpp"
#include "KeloMacCore/Platform/UnifiedLog.hpp"

namespace velmora {

struct AppleRemoteAudio::Run {
  std::shared_ptr<AppleRemoteAudioBackend> backend;
  int channels = 0;
  // Packets accepted and not yet released; bytes holds their body sizes. A packet counts until it
  // is dropped or its playback completes.
  int pending = 0;
  std::size_t bytes = 0;
  int frames = 0;
  std::uint64_t decoded = 0;
  std::uint64_t submitted = 0;
  std::uint64_t played = 0;
  std::uint64_t dropped = 0;
  bool closed = false;
  std::string error;

  // Undoes what accept() added, once per packet and with the same length. The caller holds lock_.
  void release(std::size_t bodyLength) {
    --pending;
    bytes -= bodyLength;
  }
};

namespace {

AppleRemoteAudio::Factory pulseFactory() {
  return [](int channels) -> std::expected<std::shared_ptr<AppleRemoteAudioBackend>, AppleRemoteAudioError> {
    static const UnifiedLog log(std::string(UnifiedLog::engineSubsystem), "audio");
    auto report = [](const std::string& reason) { log.error("remote audio output unavailable: " + reason); };
    AppleOpusPlayback::Options options;
    options.onFailure = report;
    std::string failure;
    auto playback = AppleOpusPlayback::make(channels, false, options, &failure);
    if (!playback) {
      // A decoder error leaves the text empty, so the error's own name is logged instead.
      report(failure.empty() ? std::string(toString(playback.error())) : failure);
      return std::unexpected(playback.error());
    }
    return std::shared_ptr<AppleRemoteAudioBackend>(std::move(*playback));
  };
}

}  // namespace

std::shared_ptr<AppleRemoteAudio> AppleRemoteAudio::create(Factory factory, const Clock* clock,
                                                           std::optional<DispatchQueue> queue) {
  return std::make_shared<AppleRemoteAudio>(factory ? std::move(factory) : pulseFactory(),
                                            clock != nullptr ? *clock : SystemClock::shared(),
                                            queue ? *queue : DispatchQueue(std::string(queueLabel)));
}

AppleRemoteAudio::AppleRemoteAudio(Factory factory, const Clock& clock, DispatchQueue queue)
    : queue_(std::move(queue)), factory_(std::move(factory)), clock_(clock) {}

AppleRemoteAudio::~AppleRemoteAudio() {
  std::lock_guard guard(lock_);
  stopRunLocked();
}

// The caller holds lock_. The backend may still be null while process() is creating one; process()
// then sees the closed run and stops the backend itself. last_ keeps the run for snapshot().
void AppleRemoteAudio::stopRunLocked() {
  if (!run_) return;
  run_->closed = true;
  if (run_->backend) run_->backend->stop();
  run_->pending = 0;
  run_->bytes = 0;
  run_->frames = 0;
  run_.reset();
}

void AppleRemoteAudio::bind(const UUID& owner) {
  std::lock_guard guard(lock_);
  // Binding the same owner again keeps its permission and its running audio.
  if (owner_ == owner) return;
  stopRunLocked();
  owner_ = owner;
  permitted_ = false;
  last_.reset();
}

// Calls for an owner that is no longer bound are ignored. Granting permission starts nothing;
// enable() must follow, also after a withdrawal.
void AppleRemoteAudio::permission(const UUID& owner, bool allowed) {
  std::lock_guard guard(lock_);
  if (owner_ != owner) return;
  permitted_ = allowed;
  if (!allowed) stopRunLocked();
}

void AppleRemoteAudio::end() {
  std::lock_guard guard(lock_);
  stopRunLocked();
  owner_.reset();
  permitted_ = false;
  last_.reset();
}

bool AppleRemoteAudio::enable(bool on) {
  std::lock_guard guard(lock_);
  if (!on) {
    stopRunLocked();
    return true;
  }
  if (!owner_ || !permitted_) return false;
  // Enabling twice keeps the current run and its counters.
  if (!run_) {
    run_ = std::make_shared<Run>();
    last_ = run_;
  }
  return true;
}

bool AppleRemoteAudio::accept(const UUID& owner, ByteView body) {
  // Parsed before locking, so malformed input never holds up the lock.
  auto packet = AppleRemoteAudioPacket::parse(body);
  if (!packet) return false;
  std::unique_lock guard(lock_);
  if (owner_ != owner || !permitted_ || !run_ || run_->closed) return false;
  if (run_->pending >= maximumPendingPackets || run_->bytes + body.size() > maximumPendingBytes) {
    ++run_->dropped;
    return false;
  }
  ++run_->pending;
  run_->bytes += body.size();
  const auto acceptedAt = clock_.now();
  // The packet is tied to the run that accepted it, so one queued before a restart cannot play in
  // the next run.
  auto run = run_;
  guard.unlock();
  queue_.async([weak = weak_from_this(), packet = std::move(*packet), length = body.size(), acceptedAt,
                run = std::move(run)]() mutable {
    if (auto self = weak.lock()) self->process(std::move(packet), length, acceptedAt, std::move(run));
  });
  return true;
}

void AppleRemoteAudio::process(AppleRemoteAudioPacket packet, std::size_t bodyLength, Clock::TimePoint acceptedAt,
                               std::shared_ptr<Run> run) {
  std::unique_lock guard(lock_);
  // No release here: stopRunLocked() has already zeroed the old run's counters.
  if (run != run_ || run->closed) return;
  // Checked before decoding to spare the work, and again afterwards because creating the output
  // and decoding take time.
  if (clock_.now() - acceptedAt > maximumAge) {
    run->release(bodyLength);
    ++run->dropped;
    return;
  }
  if (run->channels != 0 && run->channels != packet.channels) {
    // A new channel layout needs a new output: start over with this packet.
    stopRunLocked();
    run = std::make_shared<Run>();
    // This packet was counted in the old run, so the new one must count it for the later release
    // to balance.
    run->pending = 1;
    run->bytes = bodyLength;
    run_ = run;
    last_ = run;
  }
  run->channels = packet.channels;
  auto backend = run->backend;
  guard.unlock();

  if (!backend) {
    auto made = factory_(packet.channels);
    if (!made || !*made) return fail(run);
    backend = std::move(*made);
  }
  auto pcm = backend->decode(packet);
  if (!pcm) {
    guard.lock();
    const bool current = run == run_ && !run->closed;
    // Stored so that fail() stops it with the run. If the run is no longer current, nothing else
    // would stop this backend, so it is stopped here.
    if (current) run->backend = backend;
    guard.unlock();
    if (!current) backend->stop();
    return fail(run);
  }

  guard.lock();
  if (run != run_ || run->closed) {
    guard.unlock();
    backend->stop();
    return;
  }
  run->backend = backend;
  const int count = pcm->frameCount();
  run->decoded += static_cast<std::uint64_t>(count);
  // Frames scheduled but not yet played count too, which bounds how far playback can lag behind.
  if (clock_.now() - acceptedAt > maximumAge || run->frames + count > maximumScheduledFrames) {
    run->release(bodyLength);
    ++run->dropped;
    return;
  }
  run->frames += count;
  // The output is not played under the lock: accept() waits for that lock on the network queue.
  guard.unlock();
  // The backend keeps this completion and the run keeps the backend, so a strong reference to the
  // run would form a cycle.
  auto played = backend->play(std::move(*pcm), [weak = weak_from_this(), weakRun = std::weak_ptr<Run>(run),
                                                queue = queue_, bodyLength, count] {
    if (weak.expired() || weakRun.expired()) return;
    // The completion can run under the backend's own lock, while stopRunLocked() calls the backend
    // with lock_ held. Taking lock_ directly here could deadlock, so the work moves to the queue.
    queue.async([weak, weakRun, bodyLength, count] {
      auto self = weak.lock();
      auto run = weakRun.lock();
      if (!self || !run) return;
      std::lock_guard guard(self->lock_);
      if (run != self->run_ || run->closed) return;
      run->release(bodyLength);
      run->frames -= count;
      run->played += static_cast<std::uint64_t>(count);
    });
  });
  guard.lock();
  if (run != run_ || run->closed) {
    // Stopped while the buffer went out, perhaps before it did: stop what the play may have started.
    guard.unlock();
    backend->stop();
    return;
  }
  if (!played) {
    // Set before the stop, which resets run_; the text stays readable through last_.
    run->error = failureReason;
    stopRunLocked();
    return;
  }
  run->submitted += static_cast<std::uint64_t>(count);
}

void AppleRemoteAudio::fail(const std::shared_ptr<Run>& run) {
  std::lock_guard guard(lock_);
  // A failure of a replaced run must not stop its successor.
  if (run != run_) return;
  run->error = failureReason;
  stopRunLocked();
}

AppleRemoteAudio::Snapshot AppleRemoteAudio::snapshot() const {
  std::lock_guard guard(lock_);
  Snapshot snapshot;
  snapshot.bound = owner_.has_value();
  snapshot.permitted = permitted_;
  snapshot.enabled = run_ != nullptr;
  // Read from last_, so totals and the error survive a stop, while the queued counts are then
  // zero.
  if (last_) {
    snapshot.decodedFrames = last_->decoded;
    snapshot.submittedFrames = last_->submitted;
    snapshot.playedFrames = last_->played;
    snapshot.dropped = last_->dropped;
    snapshot.queuedPackets = last_->pending;
    snapshot.queuedFrames = last_->frames;
    snapshot.error = last_->error;
  }
  return snapshot;
}

}  // namespace velmora
