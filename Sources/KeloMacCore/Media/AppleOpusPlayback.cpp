#include "KeloMacCore/Media/AppleOpusPlayback.hpp"

#include <pulse/pulseaudio.h>

#include <deque>

namespace velmora {

namespace {

constexpr pa_usec_t pollInterval = 10'000;      // how often played buffers are looked for
constexpr pa_usec_t targetLatency = 60'000;     // what the server keeps queued ahead of the sink
constexpr pa_usec_t startThreshold = 20'000;    // one packet's worth starts playback

std::string pulseError(pa_context* context) {
  return std::string("pulseaudio: ") + pa_strerror(context != nullptr ? pa_context_errno(context) : PA_ERR_UNKNOWN);
}

}  // namespace

// The server connection and stream, driven by PulseAudio's own thread. Every field below the
// mainloop is touched only with the mainloop lock held.
struct AppleOpusPlayback::Output {
  struct Pending {
    std::uint64_t endFrame;
    std::function<void()> completion;
  };

  pa_threaded_mainloop* mainloop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* poll = nullptr;
  pa_sample_spec sampleFormat{};
  bool muted = false;
  bool timedOut = false;
  bool started = false;
  std::uint64_t writtenFrames = 0;
  std::deque<Pending> pending;

  ~Output() {
    if (mainloop == nullptr) return;
    pa_threaded_mainloop_stop(mainloop);
    if (poll != nullptr) pa_threaded_mainloop_get_api(mainloop)->time_free(poll);
    closeStream();
    if (context != nullptr) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_free(mainloop);
  }

  void closeStream() {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
    started = false;
    writtenFrames = 0;
    pending.clear();
  }

  static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Output*>(self)->mainloop, 0); }
  static void signalStream(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Output*>(self)->mainloop, 0);
  }
  static void timeout(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self) {
    auto* output = static_cast<Output*>(self);
    output->timedOut = true;
    api->time_free(event);
    pa_threaded_mainloop_signal(output->mainloop, 0);
  }

  // Waits, lock held, until `ready` or `failed` says so or the deadline passes.
  template <typename Ready, typename Failed>
  bool await(std::chrono::milliseconds limit, Ready ready, Failed failed) {
    timedOut = false;
    pa_time_event* deadline = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * 1000, &Output::timeout, this);
    while (!ready() && !failed() && !timedOut) pa_threaded_mainloop_wait(mainloop);
    if (!timedOut) pa_threaded_mainloop_get_api(mainloop)->time_free(deadline);
    return ready();
  }

  std::expected<void, std::string> openStream() {
    stream = pa_stream_new(context, "Remote audio", &sampleFormat, nullptr);
    if (stream == nullptr) return std::unexpected(pulseError(context));
    pa_stream_set_state_callback(stream, &Output::signalStream, this);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(targetLatency, &sampleFormat));
    attributes.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(startThreshold, &sampleFormat));
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    pa_cvolume volume;
    pa_cvolume_set(&volume, sampleFormat.channels, muted ? PA_VOLUME_MUTED : PA_VOLUME_NORM);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream, nullptr, &attributes, flags, &volume, nullptr) < 0) {
      const auto reason = pulseError(context);
      closeStream();
      return std::unexpected(reason);
    }
    const bool ready = await(
        connectTimeoutFor, [&] { return pa_stream_get_state(stream) == PA_STREAM_READY; },
        [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); });
    if (!ready) {
      const auto reason = timedOut ? std::string("pulseaudio: stream timed out") : pulseError(context);
      closeStream();
      return std::unexpected(reason);
    }
    started = true;
    return {};
  }

  // Frames the sink has actually played since the stream opened.
  std::uint64_t playedFrames() const {
    pa_usec_t played = 0;
    if (stream == nullptr || pa_stream_get_time(stream, &played) < 0) return 0;
    return played * sampleFormat.rate / 1'000'000;
  }

  static void tick(pa_mainloop_api*, pa_time_event* event, const timeval*, void* self) {
    auto* output = static_cast<Output*>(self);
    const std::uint64_t played = output->playedFrames();
    while (!output->pending.empty() && output->pending.front().endFrame <= played) {
      auto completion = std::move(output->pending.front().completion);
      output->pending.pop_front();
      if (completion) completion();
    }
    pa_context_rttime_restart(output->context, event, pa_rtclock_now() + pollInterval);
  }

  std::chrono::milliseconds connectTimeoutFor = connectTimeout;
};

AppleOpusPlayback::AppleOpusPlayback(AppleOpusDecoder decoder, std::unique_ptr<Output> output)
    : decoder_(std::move(decoder)), output_(std::move(output)) {}

AppleOpusPlayback::~AppleOpusPlayback() = default;

std::expected<std::unique_ptr<AppleOpusPlayback>, AppleRemoteAudioError> AppleOpusPlayback::make(
    int channels, bool muted, const Options& options, std::string* failure) {
  auto decoder = AppleOpusDecoder::make(channels);
  if (!decoder) return std::unexpected(decoder.error());
  auto refuse = [&](std::string reason) {
    if (failure != nullptr) *failure = std::move(reason);
    return std::unexpected(AppleRemoteAudioError::playback);
  };

  auto output = std::make_unique<Output>();
  output->sampleFormat = pa_sample_spec{PA_SAMPLE_FLOAT32LE, AppleAudioPCMBuffer::sampleRate, static_cast<std::uint8_t>(channels)};
  output->muted = muted;
  output->connectTimeoutFor = options.timeout;
  output->mainloop = pa_threaded_mainloop_new();
  if (output->mainloop == nullptr) return refuse("pulseaudio: cannot create a main loop");
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(output->mainloop);
  output->context = pa_context_new(api, "Velmora");
  if (output->context == nullptr) return refuse("pulseaudio: cannot create a context");
  pa_context_set_state_callback(output->context, &Output::signal, output.get());
  // No autospawn: a missing server is an error to report, not something to start behind the user's back.
  if (pa_context_connect(output->context, options.server.empty() ? nullptr : options.server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return refuse(pulseError(output->context) + " (no sound server)");
  }
  if (pa_threaded_mainloop_start(output->mainloop) < 0) return refuse("pulseaudio: cannot start the main loop");

  pa_threaded_mainloop_lock(output->mainloop);
  const bool ready = output->await(
      options.timeout, [&] { return pa_context_get_state(output->context) == PA_CONTEXT_READY; },
      [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(output->context)); });
  std::expected<void, std::string> opened;
  if (!ready) {
    opened = std::unexpected(output->timedOut ? std::string("pulseaudio: connection timed out")
                                              : pulseError(output->context) + " (no sound server)");
  } else {
    opened = output->openStream();
  }
  if (opened) {
    output->poll = pa_context_rttime_new(output->context, pa_rtclock_now() + pollInterval, &Output::tick, output.get());
  }
  pa_threaded_mainloop_unlock(output->mainloop);
  if (!opened) return refuse(opened.error());
  return std::unique_ptr<AppleOpusPlayback>(new AppleOpusPlayback(std::move(*decoder), std::move(output)));
}

std::expected<AppleAudioPCMBuffer, AppleRemoteAudioError> AppleOpusPlayback::decode(const AppleRemoteAudioPacket& packet) {
  return decoder_.decode(packet);
}

std::expected<void, AppleRemoteAudioError> AppleOpusPlayback::play(AppleAudioPCMBuffer buffer,
                                                                   std::function<void()> completion) {
  if (buffer.channels != output_->sampleFormat.channels || buffer.samples.empty()) {
    return std::unexpected(AppleRemoteAudioError::playback);
  }
  Output& output = *output_;
  pa_threaded_mainloop_lock(output.mainloop);
  std::expected<void, AppleRemoteAudioError> result;
  if (!output.started && !output.openStream()) {
    result = std::unexpected(AppleRemoteAudioError::playback);
  } else if (pa_stream_write(output.stream, buffer.samples.data(), buffer.samples.size() * sizeof(float), nullptr, 0,
                             PA_SEEK_RELATIVE) < 0) {
    result = std::unexpected(AppleRemoteAudioError::playback);
  } else {
    output.writtenFrames += static_cast<std::uint64_t>(buffer.frameCount());
    output.pending.push_back({output.writtenFrames, std::move(completion)});
  }
  pa_threaded_mainloop_unlock(output.mainloop);
  return result;
}

void AppleOpusPlayback::stop() {
  pa_threaded_mainloop_lock(output_->mainloop);
  output_->closeStream();
  pa_threaded_mainloop_unlock(output_->mainloop);
}

}  // namespace velmora
