/*
 * Decodes Opus and plays PCM through an asynchronous PulseAudio stream. make() prepares the
 * connection and timers before starting the loop thread; callbacks then move the phase from
 * connecting through opening to ready. play() writes straight to a ready stream and otherwise
 * holds the buffer until streamChanged() flushes it. A repeating timer compares the stream's clock
 * with the written frame count and runs the completions of buffers that have been heard. stop()
 * closes only the stream, so a later play() can reopen one on the same connection.
 */
#include "KeloMacCore/Media/AppleOpusPlayback.hpp"

#include <pulse/pulseaudio.h>

#include <deque>

namespace velmora {

namespace {

constexpr pa_usec_t pollInterval = 10'000;      // how often played buffers are looked for
constexpr pa_usec_t targetLatency = 60'000;     // what the server keeps queued ahead of the sink
constexpr pa_usec_t startThreshold = 20'000;    // one packet's worth starts playback

// A null context has no error code to read, so it gets the generic unknown error.
std::string pulseError(pa_context* context) {
  return std::string("pulseaudio: ") + pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

}  // namespace

// The server connection and stream, driven by PulseAudio's own thread through state callbacks.
// Every field below the mainloop is touched only with the mainloop lock held (callbacks hold it).
struct AppleOpusPlayback::Output {
  // stop() turns opening or ready into idle, and the next play() goes back to opening. Nothing
  // leaves failed.
  enum class Phase { connecting, opening, ready, idle, failed };

  struct Pending {
    // Position of the buffer's last frame counted from the stream's start: two 960-frame buffers
    // get 960 and 1,920.
    std::uint64_t endFrame;
    std::function<void()> completion;
  };
  struct Waiting {
    AppleAudioPCMBuffer buffer;
    std::function<void()> completion;
  };

  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* poll = nullptr;
  pa_time_event* deadline = nullptr;
  pa_sample_spec sampleFormat{};
  bool muted = false;
  std::chrono::milliseconds timeout = connectTimeout;
  std::function<void(const std::string&)> onFailure;
  Phase phase = Phase::connecting;
  std::uint64_t writtenFrames = 0;
  std::deque<Pending> pending;
  std::deque<Waiting> waiting;
  // Sum of the frame counts in waiting; the two change together.
  int waitingFrames = 0;

  ~Output() {
    if (mainloop == nullptr) return;
    // Stopping joins the loop thread, so no callback can run during the teardown below and no lock
    // is needed. It must be called without the lock held. The timers, stream and context go before
    // the loop they belong to.
    pa_threaded_mainloop_stop(mainloop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    if (poll != nullptr) api->time_free(poll);
    if (deadline != nullptr) api->time_free(deadline);
    closeStream();
    if (context != nullptr) {
      // Disconnecting reports "terminated" through the callback; nobody is listening any more.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_free(mainloop);
  }

  // Discards held and unplayed buffers without running their completions, so a caller that counts
  // on them must reset its own bookkeeping when it stops. Does not touch the phase; callers set
  // that.
  void closeStream() {
    waiting.clear();
    waitingFrames = 0;
    if (stream == nullptr) return;
    // The callback is removed first so that the disconnect is not reported as a stream failure.
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    // A new stream's clock starts at zero, so the written count and the end positions measured
    // against it must restart too.
    writtenFrames = 0;
    pending.clear();
  }

  // Replaces any running deadline, so the connection and the stream each get the full timeout.
  // Milliseconds become microseconds: 3,000 gives 3,000,000.
  void armDeadline() {
    endDeadline();
    deadline = pa_context_rttime_new(context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * 1000,
                                     &Output::expired, this);
  }
  void endDeadline() {
    if (deadline == nullptr) return;
    pa_threaded_mainloop_get_api(mainloop)->time_free(deadline);
    deadline = nullptr;
  }

  // The phase changes first, which makes repeated calls return early and later play() calls fail.
  // The stream is already closed when onFailure runs.
  void fail(std::string reason) {
    if (phase == Phase::failed) return;
    phase = Phase::failed;
    endDeadline();
    closeStream();
    if (onFailure) onFailure(reason);
  }

  static void contextChanged(pa_context* context, void* self) {
    auto* output = static_cast<Output*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && output->phase == Phase::connecting) {
      // The intermediate good states need no action; only the first ready state starts the stream.
      // A lost connection fails the output in every phase, idle included.
      output->openStream();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      output->fail(output->phase == Phase::connecting ? pulseError(context) + " (no sound server)"
                                                      : std::string("pulseaudio: the server connection ended"));
    }
  }

  static void streamChanged(pa_stream* stream, void* self) {
    auto* output = static_cast<Output*>(self);
    if (stream != output->stream) return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY && output->phase == Phase::opening) {
      output->endDeadline();
      // The phase must be ready before the flush, because playedFrames() reports nothing in other
      // phases.
      output->phase = Phase::ready;
      output->flushWaiting();
    } else if (!PA_STREAM_IS_GOOD(state)) {
      output->fail(pulseError(output->context));
    }
  }

  static void expired(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
    auto* output = static_cast<Output*>(self);
    api->time_free(event);
    // The event has just been freed; leaving the pointer set would make fail() free it again
    // through endDeadline().
    output->deadline = nullptr;
    if (output->phase == Phase::connecting) output->fail("pulseaudio: connection timed out");
    if (output->phase == Phase::opening) output->fail("pulseaudio: stream timed out");
  }

  // Starts opening the stream; it is ready when streamChanged says so.
  void openStream() {
    // On failure this leaves the phase at failed, which play() checks after calling it.
    phase = Phase::opening;
    stream = pa_stream_new(context, "Remote audio", &sampleFormat, nullptr);
    if (stream == nullptr) return fail(pulseError(context));
    pa_stream_set_state_callback(stream, &Output::streamChanged, this);
    pa_buffer_attr attributes{};
    // The value -1 leaves a setting to the server. For 48 kHz stereo floats at 8 bytes a frame, 60
    // ms gives a target of 23,040 bytes and 20 ms a start threshold of 7,680.
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetLatency, &sampleFormat));
    attributes.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(startThreshold, &sampleFormat));
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    pa_cvolume volume;
    // Mute is the stream's initial volume, so muted audio still flows and its completions still
    // run on time.
    pa_cvolume_set(&volume, sampleFormat.channels, muted ? PA_VOLUME_MUTED : PA_VOLUME_NORM);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, &volume, nullptr) < 0) {
      return fail(pulseError(context));
    }
    armDeadline();
  }

  // Requires a ready stream. With no free callback given, PulseAudio copies the samples, so the
  // buffer may go away on return. If the write fails, nothing is counted and the completion is not
  // run.
  bool write(AppleAudioPCMBuffer& buffer, std::function<void()> completion) {
    if (pa_stream_write(stream, buffer.samples.data(), buffer.samples.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
      return false;
    }
    writtenFrames += static_cast<std::uint64_t>(buffer.frameCount());
    pending.push_back({writtenFrames, std::move(completion)});
    return true;
  }

  void flushWaiting() {
    // Moved to a local queue because fail() clears waiting through closeStream(), which would
    // invalidate a loop over the member.
    auto held = std::move(waiting);
    waiting.clear();
    waitingFrames = 0;
    for (auto& entry : held) {
      if (!write(entry.buffer, std::move(entry.completion))) return fail(pulseError(context));
    }
  }

  void hold(AppleAudioPCMBuffer buffer, std::function<void()> completion) {
    waitingFrames += buffer.frameCount();
    waiting.push_back({std::move(buffer), std::move(completion)});
    // With 960-frame buffers, twelve hold 11,520 frames; a thirteenth makes 12,480 and pushes out
    // the oldest. The newest buffer stays even if it exceeds the limit alone. A dropped buffer's
    // completion runs with the mainloop lock held.
    while (waitingFrames > maximumWaitingFrames && waiting.size() > 1) {
      auto dropped = std::move(waiting.front());
      waiting.pop_front();
      waitingFrames -= dropped.buffer.frameCount();
      if (dropped.completion) dropped.completion();
    }
  }

  // Frames the sink has actually played since the stream opened.
  std::uint64_t playedFrames() const {
    pa_usec_t played = 0;
    // Until the server has sent timing data the query fails, and 0 keeps every pending completion
    // waiting.
    if (stream == nullptr || phase != Phase::ready || pa_stream_get_time(stream, &played) < 0) return 0;
    // Microseconds to frames: 20,000 at 48,000 Hz is 960.
    return played * sampleFormat.rate / 1'000'000;
  }

  static void tick(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
    auto* output = static_cast<Output*>(self);
    const std::uint64_t played = output->playedFrames();
    // End positions only grow, so the scan can stop at the first unplayed buffer. With 1,000
    // frames played, the buffer ending at 960 completes and the one ending at 1,920 waits.
    while (!output->pending.empty() && output->pending.front().endFrame <= played) {
      auto completion = std::move(output->pending.front().completion);
      output->pending.pop_front();
      if (completion) completion();
    }
    // PulseAudio time events fire once, so each tick must arm the next.
    pa_context_rttime_restart(output->context, event, pa_rtclock_now() + pollInterval);
  }
};

AppleOpusPlayback::AppleOpusPlayback(AppleOpusDecoder decoder, std::unique_ptr<Output> output)
    : decoder_(std::move(decoder)), output_(std::move(output)) {}

AppleOpusPlayback::~AppleOpusPlayback() = default;

std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> AppleOpusPlayback::make(
    int channels, bool muted, const Options& options, std::string* failure) {
  auto decoder = AppleOpusDecoder::make(channels);
  // Leaves failure untouched; only the PulseAudio errors below fill it in.
  if (!decoder) return std::unexpected(decoder.error());
  auto refuse = [&](std::string reason) {
    if (failure != nullptr) *failure = std::move(reason);
    return std::unexpected(AppleRemoteAudioError::playback);
  };

  // The callbacks keep a raw pointer to this object. It lives on the heap, so moving the
  // unique_ptr at the end leaves that pointer valid. On an early return its destructor releases
  // whatever was created so far.
  auto output = std::make_unique<Output>();
  output->sampleFormat = pa_sample_spec{PA_SAMPLE_FLOAT32LE, AppleAudioPCMBuffer::sampleRate, static_cast<std::uint8_t>(channels)};
  output->muted = muted;
  output->timeout = options.timeout;
  output->onFailure = options.onFailure;
  output->mainloop = pa_threaded_mainloop_new();
  if (output->mainloop == nullptr) return refuse("pulseaudio: cannot create a main loop");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(output->mainloop);
  output->context = pa_context_new(api, "Velmora");
  if (output->context == nullptr) return refuse("pulseaudio: cannot create a context");
  // The loop's thread is not running yet, so nothing below races the callbacks.
  pa_context_set_state_callback(output->context, &Output::contextChanged, output.get());
  // No autospawn: a missing server is an error to report, not something to start behind the user's back.
  if (pa_context_connect(output->context, options.server.empty() ? nullptr : options.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    pa_context_set_state_callback(output->context, nullptr, nullptr);
    return refuse(pulseError(output->context) + " (no sound server)");
  }
  output->armDeadline();
  output->poll = pa_context_rttime_new(output->context, pa_rtclock_now() + pollInterval, &Output::tick, output.get());
  if (pa_threaded_mainloop_start(output->mainloop) < 0) return refuse("pulseaudio: cannot start the main loop");
  return std::unique_ptr<AppleOpusPlayback>(new AppleOpusPlayback(std::move(*decoder), std::move(output)));
}

std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> AppleOpusPlayback::decode(const AppleRemoteAudioPacket& packet) {
  // Uses only the decoder, which the PulseAudio thread never touches, so no lock is taken.
  return decoder_.decode(packet);
}

std::expected<void, AppleRemoteAudioError> AppleOpusPlayback::play(AppleAudioPCMBuffer buffer,
                                                                   std::function<void()> completion) {
  // The sample format is not changed after make(), so it can be read before locking.
  if (buffer.channels != output_->sampleFormat.channels || buffer.samples.empty()) {
    return std::unexpected(AppleRemoteAudioError::playback);
  }
  using Phase = Output::Phase;
  Output& output = *output_;
  pa_threaded_mainloop_lock(output.mainloop);
  bool accepted = true;
  switch (output.phase) {
    case Phase::failed:
      accepted = false;
      break;
    case Phase::ready:
      accepted = output.write(buffer, std::move(completion));
      if (!accepted) output.fail(pulseError(output.context));
      break;
    case Phase::idle:
      output.openStream();
      // Opening can fail at once; holding the buffer then would leave it in a queue that nothing
      // flushes.
      if (output.phase == Phase::failed) {
        accepted = false;
        break;
      }
      [[fallthrough]];
    case Phase::connecting:
    case Phase::opening:
      // The stream becomes ready only through a callback, which needs the lock held here, so the
      // buffer is queued before any flush.
      output.hold(std::move(buffer), std::move(completion));
      break;
  }
  pa_threaded_mainloop_unlock(output.mainloop);
  if (!accepted) return std::unexpected(AppleRemoteAudioError::playback);
  return {};
}

void AppleOpusPlayback::stop() {
  using Phase = Output::Phase;
  pa_threaded_mainloop_lock(output_->mainloop);
  // Held audio is dropped even while still connecting, so nothing from before the stop is heard
  // later.
  output_->closeStream();
  // A connection still being made keeps its deadline; it opens the stream when it is ready.
  if (output_->phase == Phase::opening || output_->phase == Phase::ready) {
    output_->endDeadline();
    output_->phase = Phase::idle;
  }
  pa_threaded_mainloop_unlock(output_->mainloop);
}

}  // namespace velmora
