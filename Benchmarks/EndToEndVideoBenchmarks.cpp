// The video road from screen to picture, without the network: an Xvfb display animated by
// velmora-pattern, captured by the host's screen source, encoded by the host pipeline and decoded
// by the viewer's decoder on a thread of its own, in H.264 and HEVC at 30 and 60 fps. In the same
// run, the stock-tools baseline: ffmpeg x11grab into libx264 (zero-latency tuning, same preset,
// profile, bitrate and keyframe interval as ours) as MPEG-TS over loopback TCP into a low-delay
// ffmpeg decoder whose pictures come back on a pipe.
//
// Latency is read the same way on both sides: velmora-pattern writes its draw time into the
// picture every millisecond (PatternStamp), and each decoded picture is read as it arrives;
// "draw_to_decoded" is that difference. Ours also reports "capture_to_decoded" from the capture
// timestamp each unit carries. CPU per delivered frame: ours splits the process's CPU time into
// the decoder's threads (viewer: the decode thread and the slice threads the decoder starts) and
// the rest (host: capture, conversion, encode); the baseline's
// host is the encoder process and its viewer the decoder process, both read from /proc. Bytes
// per second: ours counts access units; the baseline takes the encoder's own count of the stream
// it sent (MPEG-TS, so a few percent of container overhead). Ratios are ours over the baseline at the
// same fps. Each configuration runs once: a warm-up, then a fixed measuring window.
// VELMORA_BENCH_CONTAINER=nut runs the baseline over NUT instead of MPEG-TS.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "KeloMacCore/Capture/MacApprovedScreenSource.hpp"
#include "KeloMacCore/Capture/MacHostDisplays.hpp"
#include "KeloMacCore/Host/PSCApprovedHostTransport.hpp"
#include "KeloMacCore/Media/AppleHostStreamContext.hpp"
#include "KeloMacCore/Media/AppleHostVideoPipeline.hpp"
#include "KeloMacCore/Media/AppleVideoDecoder.hpp"
#include "KeloMacCore/Media/AppleVideoEncoder.hpp"
#include "KeloMacCore/Media/AppleVideoPipeline.hpp"
#include "KeloMacCore/Media/PSCViewerTransport.hpp"
#include "KeloMacCore/Wire/PSCViewerAuthentication.hpp"
#include "KeloMacCore/Wire/SessionE2EStore.hpp"
#include "KeloMacCore/Media/AppleVideoConverter.hpp"
#include "KeloMacCore/Media/FFmpegSupport.hpp"
#include "KeloMacCore/Platform/X11ScreenGrabber.hpp"
#include "LoadGenerator.hpp"
#include "MediaStageLog.hpp"
#include "ProcessCpu.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FaultProxy.hpp"
#include "Support/PatternStamp.hpp"
#include "Support/SessionRoot.hpp"
#include "Support/SyntheticVideo.hpp"
#include "Support/X11TestClient.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PatternStamp;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int k4KWidth = 3840;
constexpr int k4KHeight = 2160;
constexpr std::uint16_t kBitrateMbps = 8;
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;

std::set<int> ownTasks() {
  std::set<int> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tasks.insert(std::atoi(entry.path().filename().c_str()));
  }
  return tasks;
}

using bench::processCPU;

// One Xvfb with the pattern running per screen size, shared by every configuration of the run.
struct Screen {
  int width = kWidth;
  int height = kHeight;
  std::unique_ptr<testing::XvfbServer> server;
  std::unique_ptr<ChildProcess> pattern;
  std::string error;

  static Screen& shared() { return sized(kWidth, kHeight); }
  // still: nothing draws, every capture tick replays the last image.
  static Screen& sized(int width, int height, bool still = false) {
    static std::map<std::tuple<int, int, bool>, std::unique_ptr<Screen>> screens;
    auto& screen = screens[{width, height, still}];
    if (screen) return *screen;
    screen = std::make_unique<Screen>();
    Screen& s = *screen;
    s.still = still;
    s.width = width;
    s.height = height;
    s.server = testing::XvfbServer::start({width, height, 24, true}, &s.error);
    if (!s.server || still) return s;
    s.pattern = ChildProcess::start({{VELMORA_PATTERN, "--display", s.server->display(), "--fps", "60"}, {}, {}},
                                    &s.error);
    if (s.pattern && !s.pattern->readLine(30s)) s.error = "velmora-pattern did not start";
    return s;
  }
  bool ready() const { return server && (pattern || still) && error.empty(); }
  bool still = false;
};

// Latencies and counts inside the measuring window.
struct Window {
  SteadyClock::time_point begin;
  SteadyClock::time_point end;
  std::vector<double> drawToDecodedMs;
  std::vector<double> captureToDecodedMs;
  std::uint64_t frames = 0;
  std::uint64_t unreadStamps = 0;
  std::uint64_t bytes = 0;

  bool inside(SteadyClock::time_point t) const { return t >= begin && t < end; }
};

struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;  // draw to decoded, ms
  double fps = 0;
  double bytesPerSecond = 0;
  double hostCPUMsPerFrame = 0;
  double viewerCPUMsPerFrame = 0;
  double hostCPUCores = 0;  // host CPU seconds per second
  std::uint64_t unreadStamps = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void report(benchmark::State& state, const Figures& figures, int requestedFPS) {
  state.counters["draw_to_decoded_p50_ms"] = figures.p50;
  state.counters["draw_to_decoded_p95_ms"] = figures.p95;
  state.counters["draw_to_decoded_p99_ms"] = figures.p99;
  state.counters["fps"] = figures.fps;
  state.counters["fps_requested"] = requestedFPS;
  state.counters["bytes_per_s"] = figures.bytesPerSecond;
  state.counters["host_cpu_ms_per_frame"] = figures.hostCPUMsPerFrame;
  state.counters["viewer_cpu_ms_per_frame"] = figures.viewerCPUMsPerFrame;
  state.counters["host_cpu_cores"] = figures.hostCPUCores;
  state.counters["stream_mbit_per_s"] = figures.bytesPerSecond * 8 / 1e6;
  state.counters["unread_stamps"] = static_cast<double>(figures.unreadStamps);
}

Figures summarize(const Window& window, std::chrono::microseconds hostCPU, std::chrono::microseconds viewerCPU) {
  Figures f;
  const double seconds = std::chrono::duration<double>(window.end - window.begin).count();
  const double frames = static_cast<double>(std::max<std::uint64_t>(window.frames, 1));
  f.p50 = percentile(window.drawToDecodedMs, 0.50);
  f.p95 = percentile(window.drawToDecodedMs, 0.95);
  f.p99 = percentile(window.drawToDecodedMs, 0.99);
  f.fps = static_cast<double>(window.frames) / seconds;
  f.bytesPerSecond = static_cast<double>(window.bytes) / seconds;
  f.hostCPUMsPerFrame = static_cast<double>(hostCPU.count()) / 1000.0 / frames;
  f.viewerCPUMsPerFrame = static_cast<double>(viewerCPU.count()) / 1000.0 / frames;
  f.hostCPUCores = static_cast<double>(hostCPU.count()) / 1e6 / seconds;
  f.unreadStamps = window.unreadStamps;
  return f;
}

// Reads the stamp of a decoded picture and files the frame into the window.
template <typename Luma>
void record(Window& window, SteadyClock::time_point decodedAt, Luma luma, std::optional<std::uint64_t> capturedAt) {
  if (!window.inside(decodedAt)) return;
  ++window.frames;
  const auto decodedMicros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(decodedAt.time_since_epoch()).count());
  if (auto stamp = PatternStamp::read(luma)) {
    const std::uint32_t elapsed = PatternStamp::elapsed(*stamp, decodedMicros);
    if (elapsed < 10'000'000) {
      window.drawToDecodedMs.push_back(elapsed / 1000.0);
    } else {
      ++window.unreadStamps;
    }
  } else {
    ++window.unreadStamps;
  }
  if (capturedAt && *capturedAt <= decodedMicros) {
    window.captureToDecodedMs.push_back(static_cast<double>(decodedMicros - *capturedAt) / 1000.0);
  }
}

// ---- The baseline -------------------------------------------------------------------------------

bool listening(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.ends_with(wanted) && state == "0A") return true;
  }
  return false;
}

std::uint16_t freePort() {
  // Port 0 picks one; ffmpeg listens on it right after.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The stream size so far, from the encoder's progress file (written every 100 ms).
std::uint64_t bytesSent(const std::string& progressPath) {
  std::ifstream progress(progressPath);
  std::string line;
  std::uint64_t total = 0;
  while (std::getline(progress, line)) {
    if (line.starts_with("total_size=")) {
      const auto value = line.substr(11);
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) total = std::stoull(value);
    }
  }
  return total;
}

std::string container() {
  const char* chosen = std::getenv("VELMORA_BENCH_CONTAINER");
  return chosen ? chosen : "mpegts";
}

// The preset our H.264 encoder runs, so that the baseline differs only in its pipeline.
std::string h264Preset() {
  return AppleVideoEncoderSettings::forPlan(test::nativePlan(kWidth, kHeight, 0)).preset;
}

std::expected<Figures, std::string> runBaseline(int fps, int width = kWidth, int height = kHeight) {
  auto& screen = Screen::sized(width, height);
  if (!screen.ready()) return std::unexpected("no animated screen: " + screen.error);
  const std::uint16_t port = freePort();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
  std::string error;
  auto decoder = ChildProcess::start(
      {{"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostats", "-fflags", "nobuffer", "-flags", "low_delay",
        "-probesize", "32", "-analyzeduration", "0", "-f", container(), "-i", url + "?listen=1", "-vf",
        "crop=" + std::to_string(PatternStamp::width) + ":" + std::to_string(PatternStamp::height) + ":0:0,format=gray",
        "-fps_mode", "passthrough", "-f", "rawvideo", "-flush_packets", "1", "pipe:1"},
       {},
       "/tmp/velmora-bench-ffmpeg-decoder.log"},
      &error);
  if (!decoder) return std::unexpected("ffmpeg: " + error + " (scripts/setup installs it)");
  const auto listenDeadline = SteadyClock::now() + 10s;
  while (!listening(port) && SteadyClock::now() < listenDeadline) std::this_thread::sleep_for(10ms);
  const std::string fpsText = std::to_string(fps);
  const std::string progressPath = "/tmp/velmora-bench-ffmpeg-progress-" + std::to_string(::getpid()) + ".txt";
  std::remove(progressPath.c_str());
  const std::shared_ptr<void> removeProgress(nullptr, [&](void*) { std::remove(progressPath.c_str()); });
  auto encoder = ChildProcess::start(
      {{"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostats", "-progress", progressPath, "-stats_period", "0.1",
        "-f", "x11grab", "-framerate", fpsText,
        "-video_size", std::to_string(width) + "x" + std::to_string(height), "-i", screen.server->display() + ".0",
        "-c:v", "libx264", "-preset", h264Preset(), "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt",
        "yuv420p", "-b:v", std::to_string(kBitrateMbps) + "M", "-g", std::to_string(2 * fps), "-bf", "0", "-f",
        container(), "-muxdelay", "0", "-flush_packets", "1", url},
       {},
       "/tmp/velmora-bench-ffmpeg-encoder.log"},
      &error);
  if (!encoder) return std::unexpected("ffmpeg: " + error);

  std::vector<std::uint8_t> picture(static_cast<std::size_t>(PatternStamp::width) * PatternStamp::height);
  // Two ffmpeg processes can take a while to start on a busy machine; the warm-up counts from
  // the first picture.
  if (!decoder->read(picture.data(), picture.size(), 60s)) {
    return std::unexpected("the ffmpeg baseline delivered no picture (see /tmp/velmora-bench-ffmpeg-*.log)");
  }
  Window window;
  window.begin = SteadyClock::now() + kWarmUp;
  window.end = window.begin + kWindow;
  std::optional<std::chrono::microseconds> hostCPU0, viewerCPU0;
  std::uint64_t bytes0 = 0;
  while (SteadyClock::now() < window.end) {
    if (!decoder->read(picture.data(), picture.size(), 5s)) {
      return std::unexpected("the ffmpeg baseline stopped delivering pictures (see /tmp/velmora-bench-ffmpeg-*.log)");
    }
    const auto decodedAt = SteadyClock::now();
    if (!hostCPU0 && decodedAt >= window.begin) {
      hostCPU0 = encoder->cpuTime();
      viewerCPU0 = decoder->cpuTime();
      bytes0 = bytesSent(progressPath);
    }
    record(
        window, decodedAt, [&](int x, int y) { return picture[static_cast<std::size_t>(y) * PatternStamp::width + x]; },
        std::nullopt);
  }
  if (!hostCPU0) return std::unexpected("the ffmpeg baseline delivered nothing in the measuring window");
  window.end = SteadyClock::now();
  const auto hostCPU = encoder->cpuTime() - *hostCPU0;
  const auto viewerCPU = decoder->cpuTime() - *viewerCPU0;
  window.bytes = bytesSent(progressPath) - bytes0;
  encoder.reset();
  decoder.reset();
  return summarize(window, hostCPU, viewerCPU);
}

// Measured once per fps, size and run, whichever benchmark asks first.
std::expected<Figures, std::string> baselineFor(int fps, int width = kWidth, int height = kHeight) {
  static std::map<std::tuple<int, int, int>, std::expected<Figures, std::string>> cache;
  const auto key = std::make_tuple(fps, width, height);
  if (auto found = cache.find(key); found != cache.end()) return found->second;
  return cache.emplace(key, runBaseline(fps, width, height)).first->second;
}

void BM_E2E_FFmpegBaseline(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto figures = baselineFor(fps);
    if (!figures) {
      state.SkipWithError(figures.error().c_str());
      return;
    }
    report(state, *figures, fps);
  }
}
BENCHMARK(BM_E2E_FFmpegBaseline)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_E2E_FFmpegBaseline4K(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto figures = baselineFor(fps, k4KWidth, k4KHeight);
    if (!figures) {
      state.SkipWithError(figures.error().c_str());
      return;
    }
    report(state, *figures, fps);
  }
}
BENCHMARK(BM_E2E_FFmpegBaseline4K)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- Ours ---------------------------------------------------------------------------------------

// The viewer side: decodes every unit in order on its own thread, as the viewer's decode queue does.
class DecodeThread {
 public:
  explicit DecodeThread(Window& window) : window_(window), thread_([this] { run(); }) {}
  ~DecodeThread() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void submit(PSCVideoAccessUnit unit) {
    {
      std::lock_guard guard(mutex_);
      units_.push_back(std::move(unit));
    }
    ready_.notify_one();
  }
  // CPU time so far of the decode thread and the decoder's own worker threads.
  std::chrono::microseconds cpu() const {
    std::lock_guard guard(mutex_);
    std::chrono::microseconds total{};
    for (int task : tasks_) total += testing::cpuTimeFromStat("/proc/self/task/" + std::to_string(task) + "/stat");
    return total;
  }
  std::uint64_t failures() const { return failures_.load(); }

 private:
  void run() {
    AppleVideoDecoder decoder;
    {
      std::lock_guard guard(mutex_);
      tasks_.insert(static_cast<int>(::gettid()));
    }
    bool workersKnown = false;
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !units_.empty(); });
      if (stopping_) return;
      PSCVideoAccessUnit unit = std::move(units_.front());
      units_.pop_front();
      lock.unlock();
      // The decoder starts its slice threads when it opens, inside the first decode that opens a
      // session; the encoder's threads exist by then, so the new ones are the decoder's.
      const std::set<int> before = workersKnown ? std::set<int>{} : ownTasks();
      auto pictures = decoder.decode(unit, static_cast<std::int64_t>(unit.captureTimestamp));
      const auto decodedAt = SteadyClock::now();
      if (!workersKnown && decoder.hasSession()) {
        workersKnown = true;
        std::lock_guard guard(mutex_);
        for (int task : ownTasks()) {
          if (!before.contains(task)) tasks_.insert(task);
        }
      }
      if (!pictures) {
        ++failures_;
      } else {
        for (const auto& picture : *pictures) {
          const ApplePixelBuffer& pixels = picture.pixelBuffer;
          std::lock_guard guard(windowMutex);
          record(window_, decodedAt,
                 [&](int x, int y) {
                   return static_cast<int>(pixels.data(0)[static_cast<std::ptrdiff_t>(y) * pixels.bytesPerRow(0) + x]);
                 },
                 unit.captureTimestamp);
        }
      }
    }
  }

 public:
  std::mutex windowMutex;

 private:
  Window& window_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PSCVideoAccessUnit> units_;
  std::set<int> tasks_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> failures_ = 0;
  std::thread thread_;
};

void BM_E2E_Velmora(benchmark::State& state) {
  const auto codec = static_cast<std::uint8_t>(state.range(0));
  const int fps = static_cast<int>(state.range(1));
  state.SetLabel(codec == 0 ? "h264" : "hevc");
  auto& screen = Screen::shared();
  if (!screen.ready()) {
    state.SkipWithError(("no animated screen: " + screen.error).c_str());
    return;
  }
  const auto baseline = baselineFor(fps);
  if (!baseline) state.SetLabel(std::string(codec == 0 ? "h264" : "hevc") + ", no baseline: " + baseline.error());

  for (auto _ : state) {
    auto options = PSCViewerOptions::make(codec, static_cast<std::uint8_t>(fps), 2, 0, kBitrateMbps);
    auto plan = AppleHostVideoPlan::make(kWidth, kHeight, kWidth, kHeight, *options);
    if (!options || !plan) {
      state.SkipWithError("invalid plan");
      return;
    }
    Window window;
    window.begin = SteadyClock::now() + kWarmUp;
    window.end = window.begin + kWindow;
    auto decode = std::make_unique<DecodeThread>(window);
    std::atomic<std::uint64_t> encodeFailures = 0;
    auto pipeline = AppleHostVideoPipeline::create(
        *plan, [] { return true; },
        [&](PSCVideoAccessUnit unit, std::uint64_t) {
          {
            std::lock_guard guard(decode->windowMutex);
            if (window.inside(SteadyClock::now())) window.bytes += unit.annexB.size();
          }
          decode->submit(std::move(unit));
        },
        [&](AppleVideoEncoderError) { ++encodeFailures; });
    MacApprovedScreenSource::Options sourceOptions;
    sourceOptions.display = screen.server->display();
    auto source = MacApprovedScreenSource::make(
        MacHostPermit{[] { return true; }, nullptr, false, 1},
        [&](std::shared_ptr<const ScreenImage> frame, std::chrono::microseconds time, std::uint64_t timestamp) {
          pipeline->submit(MacHostDisplays::pixelBuffer(std::move(frame)), time.count(), timestamp);
        },
        nullptr, nullptr, sourceOptions);
    std::promise<bool> started;
    source->start(std::nullopt, static_cast<std::uint8_t>(fps),
                  [&](std::expected<MacScreenSourceInfo, KeloIncomingFailure> info) { started.set_value(info.has_value()); });
    if (!started.get_future().get()) {
      state.SkipWithError("capture did not start");
      return;
    }
    std::this_thread::sleep_until(window.begin);
    const auto process0 = processCPU();
    const auto viewer0 = decode->cpu();
    std::this_thread::sleep_until(window.end);
    const auto process1 = processCPU();
    const auto viewer1 = decode->cpu();
    source->stop();
    pipeline->stop();
    decode.reset();
    const auto viewerCPU = viewer1 - viewer0;
    const Figures figures = summarize(window, process1 - process0 - viewerCPU, viewerCPU);
    report(state, figures, fps);
    state.counters["capture_to_decoded_p50_ms"] = percentile(window.captureToDecodedMs, 0.50);
    state.counters["capture_to_decoded_p95_ms"] = percentile(window.captureToDecodedMs, 0.95);
    state.counters["capture_to_decoded_p99_ms"] = percentile(window.captureToDecodedMs, 0.99);
    state.counters["encode_failures"] = static_cast<double>(encodeFailures.load());
    if (baseline) {
      auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
      state.counters["ratio_p50"] = ratio(figures.p50, baseline->p50);
      state.counters["ratio_p95"] = ratio(figures.p95, baseline->p95);
      state.counters["ratio_p99"] = ratio(figures.p99, baseline->p99);
      state.counters["ratio_fps"] = ratio(figures.fps, baseline->fps);
      state.counters["ratio_bytes_per_s"] = ratio(figures.bytesPerSecond, baseline->bytesPerSecond);
      state.counters["ratio_host_cpu"] = ratio(figures.hostCPUMsPerFrame, baseline->hostCPUMsPerFrame);
      state.counters["ratio_viewer_cpu"] = ratio(figures.viewerCPUMsPerFrame, baseline->viewerCPUMsPerFrame);
    }
  }
}
BENCHMARK(BM_E2E_Velmora)
    ->ArgNames({"codec", "fps"})
    ->Args({0, 30})
    ->Args({0, 60})
    ->Args({1, 30})
    ->Args({1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();


// ---- The whole road ------------------------------------------------------------------------------

// What a session runs, on loopback: capture, the host encode pipeline and the host transport on
// the host side; a sealed socket (through the fault proxy when the link is throttled); the viewer
// transport and the viewer's decode pipeline. Only the two engines' signalling is left out: the
// session's end-to-end root is made in the shared store as both roles would.

constexpr std::uint32_t kViewerCode = 111222333;
constexpr std::uint32_t kHostCode = 444555666;


// The platform decoder, with the CPU it spends: the calling thread's time per call and the slice
// threads it starts when it opens.
class MeteredDecoder final : public AppleVideoDecoding {
 public:
  Result decode(const PSCVideoAccessUnit& unit, std::int64_t presentationTime) override {
    const std::set<int> before = workersKnown_ ? std::set<int>{} : ownTasks();
    const auto start = threadCPU();
    auto result = decoder_.decode(unit, presentationTime);
    const auto spent = threadCPU() - start;
    std::lock_guard guard(mutex_);
    calls_ += spent;
    if (!workersKnown_ && decoder_.hasSession()) {
      workersKnown_ = true;
      for (int task : ownTasks())
        if (!before.contains(task)) workers_.insert(task);
    }
    return result;
  }
  bool waitingForKeyframe() const override { return decoder_.waitingForKeyframe(); }
  void reset() override { decoder_.reset(); }

  std::chrono::microseconds cpu() const {
    std::lock_guard guard(mutex_);
    auto total = calls_;
    for (int task : workers_) total += testing::cpuTimeFromStat("/proc/self/task/" + std::to_string(task) + "/stat");
    return total;
  }

 private:
  static std::chrono::microseconds threadCPU() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                  std::chrono::nanoseconds(now.tv_nsec));
  }

  AppleVideoDecoder decoder_;
  mutable std::mutex mutex_;
  std::chrono::microseconds calls_{};
  std::set<int> workers_;
  bool workersKnown_ = false;
};

struct RoadRun {
  int width = kWidth;
  int height = kHeight;
  std::uint8_t codec = 0;
  int fps = 60;
  std::size_t linkBytesPerSecond = 0;  // 0: loopback at full speed
  bool still = false;                  // a screen where nothing moves
  bool changes = false;                // still, but one square flips colour every second
  bool load = false;                   // other programs keep half the cores busy meanwhile
};

struct RoadFigures {
  Figures figures;
  double captureP50 = 0, captureP95 = 0, captureP99 = 0;
  std::vector<double> changeToDecodedMs;  // from drawing a change to the first picture showing it
  std::size_t largestUnit = 0;
  std::uint64_t keyframesAsked = 0;
  std::optional<KeloIncomingFailure> ended;
  std::string viewerFailure;
  std::vector<bench::MediaStageLog::Frame> stages;  // frames decoded in the window, stage by stage
  int loadProcesses = 0;
};

std::expected<RoadFigures, std::string> runRoad(const RoadRun& run) {
  auto& screen = Screen::sized(run.width, run.height, run.still);
  if (!screen.ready()) return std::unexpected("no screen: " + screen.error);
  static std::atomic<std::uint32_t> nextSession{0x7a000};
  const std::uint32_t sessionID = nextSession++;
  const std::string root = testing::negotiateSessionRoot(sessionID, kViewerCode, kHostCode);
  if (root.empty()) return std::unexpected("the session's end-to-end root could not be made");
  const std::shared_ptr<void> forget(nullptr, [sessionID](void*) {
    SessionE2EStore::shared().forget(sessionID, false);
    SessionE2EStore::shared().forget(sessionID, true);
  });

  Window window;
  std::mutex mutex;  // guards window, flip and what the callbacks record
  RoadFigures out;
  bench::MediaStageLog stageLog;
  const bench::LoadGenerator load(run.load);
  out.loadProcesses = load.processes();
  // The square the changes run flips, and when it last did.
  struct Flip {
    bool white = false;
    bool pending = false;
    SteadyClock::time_point drawnAt;
  } flip;
  constexpr int kSquareX = 64, kSquareY = 200, kSquareSize = 64;
  std::optional<AppleHostStreamContext> streaming;
  std::shared_ptr<AppleHostVideoPipeline> encode;
  std::shared_ptr<MacApprovedScreenSource> source;
  std::weak_ptr<PSCApprovedHostTransport> host;
  std::weak_ptr<PSCViewerTransport> viewerRef;
  auto currentEncode = [&] {
    std::lock_guard guard(mutex);
    return encode;
  };

  HostTransportPermit permit;
  permit.sessionID = sessionID;
  permit.viewerCode = kViewerCode;
  permit.hostCode = kHostCode;
  permit.route = SessionRouteMode::direct;
  permit.state = [] { return HostTransportPermit::State::valid; };
  PSCApprovedHostTransport::Configuration configuration;
  configuration.permit = permit;
  configuration.address = "127.0.0.1";
  configuration.sourceWidth = run.width;
  configuration.sourceHeight = run.height;
  PSCApprovedHostTransport::Callbacks callbacks;
  callbacks.onStreaming = [&](const AppleHostStreamContext& context) {
    std::lock_guard guard(mutex);
    streaming = context;
  };
  callbacks.onKeyframe = [&] {
    {
      std::lock_guard guard(mutex);
      ++out.keyframesAsked;
    }
    if (auto p = currentEncode()) p->requestKeyframe();
  };
  callbacks.onVideoDrained = [&] {
    if (auto p = currentEncode()) p->resume();
  };
  callbacks.onEnd = [&](KeloIncomingFailure failure) {
    std::lock_guard guard(mutex);
    out.ended = failure;
  };
  auto made = PSCApprovedHostTransport::make(std::move(configuration), std::move(callbacks));
  if (!made) return std::unexpected("the host transport refused its configuration");
  std::shared_ptr<PSCApprovedHostTransport> transport = *made;
  host = transport;
  std::promise<std::expected<KeloHostMediaTransport::Ready, KeloIncomingFailure>> listening;
  transport->start([&](auto result) { listening.set_value(std::move(result)); });
  auto ready = listening.get_future().get();
  if (!ready) return std::unexpected("the host transport did not listen");

  std::unique_ptr<testing::FaultProxy> proxy;
  std::uint16_t port = ready->endpoint.port;
  if (run.linkBytesPerSecond > 0) {
    testing::FaultProxy::Faults faults;
    faults.bytesPerSecond = run.linkBytesPerSecond;
    proxy = std::make_unique<testing::FaultProxy>(port, faults);
    port = proxy->port();
  }

  // The viewer.
  DispatchQueue pictures("velmora.bench.pictures");
  auto decoderOwned = std::make_unique<MeteredDecoder>();
  MeteredDecoder* decoder = decoderOwned.get();
  AppleVideoPipelineOptions decodeOptions;
  decodeOptions.decoder = std::move(decoderOwned);
  auto decode = AppleVideoPipeline::create(
      pictures,
      [&](AppleDecodedVideoFrame frame) {
        const auto decodedAt = SteadyClock::now();
        const ApplePixelBuffer& pixels = frame.pixelBuffer;
        std::lock_guard guard(mutex);
        record(window, decodedAt,
               [&](int x, int y) {
                 return static_cast<int>(pixels.data(0)[static_cast<std::ptrdiff_t>(y) * pixels.bytesPerRow(0) + x]);
               },
               static_cast<std::uint64_t>(frame.presentationTime));
        if (flip.pending) {
          const int luma = pixels.data(0)[static_cast<std::ptrdiff_t>(kSquareY + kSquareSize / 2) * pixels.bytesPerRow(0) +
                                          kSquareX + kSquareSize / 2];
          // A change seen during the warm-up is settled there; only its replay would come later.
          if ((luma > 128) == flip.white) {
            flip.pending = false;
            if (window.inside(decodedAt))
              out.changeToDecodedMs.push_back(std::chrono::duration<double, std::milli>(decodedAt - flip.drawnAt).count());
          }
        }
      },
      [&] {
        if (auto v = viewerRef.lock()) v->requestKeyframe();
      },
      std::move(decodeOptions));
  decode->start();
  PSCViewerTransport::Callbacks viewerCallbacks;
  viewerCallbacks.onState = [&](const PSCViewerTransportState& state) {
    if (state.kind != PSCViewerTransportState::Kind::failed) return;
    std::lock_guard guard(mutex);
    out.viewerFailure = state.reason;
  };
  viewerCallbacks.onVideo = [&](PSCVideoAccessUnit unit) {
    {
      std::lock_guard guard(mutex);
      if (window.inside(SteadyClock::now())) window.bytes += unit.annexB.size();
    }
    decode->submit(std::move(unit));
  };
  viewerCallbacks.onInfo = [](const PSCStreamInfo&) {};
  viewerCallbacks.onMessage = [](const PSCTCPMessage&) {};
  viewerCallbacks.onPermission = [](std::uint32_t) {};
  viewerCallbacks.authorization = [] { return true; };
  auto viewer = PSCViewerTransport::make(std::move(viewerCallbacks));
  viewerRef = viewer;
  auto ticket = PSCViewerAuthentication::create(ready->socketAuthentication, sessionID, kViewerCode, kHostCode);
  if (!ticket) return std::unexpected("the viewer could not read the socket authentication");
  auto options = PSCViewerOptions::make(run.codec, static_cast<std::uint8_t>(run.fps), 2, 0, kBitrateMbps);
  if (!options) return std::unexpected("invalid options");
  const ByteView rootBytes = asBytes(root);
  auto started = viewer->start("127.0.0.1", port, kViewerCode, sessionID, *options, run.width, run.height,
                               std::nullopt, kHostCode, *ticket, SecretBytes(rootBytes.begin(), rootBytes.end()), 8.0);
  if (!started) return std::unexpected("the viewer transport did not start");

  // The host side of streaming, as the host resource does it: the encoder waits for the link.
  const auto streamDeadline = SteadyClock::now() + 20s;
  std::optional<AppleHostStreamContext> context;
  while (!context && SteadyClock::now() < streamDeadline) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard guard(mutex);
    context = streaming;
  }
  if (!context) return std::unexpected("the session did not reach streaming: " + out.viewerFailure);
  AppleHostVideoPipelineOptions encodeOptions;
  encodeOptions.sinkBacklog = [&host] {
    auto t = host.lock();
    return t ? t->videoBacklog() : std::size_t{0};
  };
  const std::uint64_t revision = context->revision;
  auto pipeline = AppleHostVideoPipeline::create(
      context->plan, [] { return true; },
      [&, revision](PSCVideoAccessUnit unit, std::uint64_t) {
        {
          std::lock_guard guard(mutex);
          out.largestUnit = std::max(out.largestUnit, unit.annexB.size());
        }
        if (auto t = host.lock()) t->sendVideo(std::move(unit), revision);
      },
      [](AppleVideoEncoderError) {}, std::move(encodeOptions));
  {
    std::lock_guard guard(mutex);
    encode = pipeline;
  }
  MacApprovedScreenSource::Options sourceOptions;
  sourceOptions.display = screen.server->display();
  source = MacApprovedScreenSource::make(
      MacHostPermit{[] { return true; }, nullptr, false, 1},
      [&](std::shared_ptr<const ScreenImage> frame, std::chrono::microseconds time, std::uint64_t timestamp) {
        if (auto p = currentEncode()) p->submit(MacHostDisplays::pixelBuffer(std::move(frame)), time.count(), timestamp);
      },
      nullptr, nullptr, sourceOptions);
  std::promise<bool> capturing;
  source->start(std::nullopt, static_cast<std::uint8_t>(run.fps),
                [&](std::expected<MacScreenSourceInfo, KeloIncomingFailure> info) { capturing.set_value(info.has_value()); });
  if (!capturing.get_future().get()) return std::unexpected("capture did not start");

  {
    std::lock_guard guard(mutex);
    window.begin = SteadyClock::now() + kWarmUp;
    window.end = window.begin + kWindow;
  }
  // One change a second on an otherwise still screen, from a client of its own.
  std::unique_ptr<testing::X11TestClient> painter;
  if (run.changes) painter = testing::X11TestClient::connect(screen.server->display());
  if (run.changes && !painter) return std::unexpected("no X client to draw the changes");
  auto flipUntil = [&](SteadyClock::time_point until) {
    if (!painter) return std::this_thread::sleep_until(until);
    while (SteadyClock::now() + 1s < until) {
      std::this_thread::sleep_for(1s);
      bool white = false;
      {
        std::lock_guard guard(mutex);
        white = flip.white = !flip.white;
        flip.pending = true;
        flip.drawnAt = SteadyClock::now();
      }
      painter->fill(kSquareX, kSquareY, kSquareSize, kSquareSize, white ? 0xFFFFFF : 0x000000);
    }
    std::this_thread::sleep_until(until);
  };
  flipUntil(window.begin);
  const auto process0 = processCPU();
  const auto viewer0 = decoder->cpu();
  flipUntil(window.end);
  const auto process1 = processCPU();
  const auto viewer1 = decoder->cpu();
  RoadFigures ending;
  {
    // What ended before the measurement did; the teardown below ends the rest.
    std::lock_guard guard(mutex);
    ending.ended = out.ended;
    ending.viewerFailure = out.viewerFailure;
  }
  source->stop();
  pipeline->stop();
  {
    std::lock_guard guard(mutex);
    encode.reset();
  }
  std::promise<void> stopped;
  transport->stop([&] { stopped.set_value(); });
  stopped.get_future().wait_for(5s);
  viewer->stop();
  decode->stop();
  // Let queued work that still names these locals run out before they go.
  std::this_thread::sleep_for(200ms);
  std::lock_guard guard(mutex);
  const auto viewerCPU = viewer1 - viewer0;
  out.figures = summarize(window, process1 - process0 - viewerCPU, viewerCPU);
  out.captureP50 = percentile(window.captureToDecodedMs, 0.50);
  out.captureP95 = percentile(window.captureToDecodedMs, 0.95);
  out.captureP99 = percentile(window.captureToDecodedMs, 0.99);
  out.ended = ending.ended;
  out.viewerFailure = ending.viewerFailure;
  out.stages = stageLog.decodedBetween(window.begin, window.end);
  return out;
}

void reportRoad(benchmark::State& state, const RoadRun& run, const RoadFigures& road,
                const std::expected<Figures, std::string>& baseline) {
  report(state, road.figures, run.fps);
  state.counters["capture_to_decoded_p50_ms"] = road.captureP50;
  state.counters["capture_to_decoded_p95_ms"] = road.captureP95;
  state.counters["capture_to_decoded_p99_ms"] = road.captureP99;
  state.counters["largest_unit_bytes"] = static_cast<double>(road.largestUnit);
  state.counters["unit_limit_bytes"] =
      static_cast<double>(PSCApprovedHostTransport::maxVideoFrame - PSCApprovedHostTransport::videoOverhead);
  state.counters["keyframes_asked"] = static_cast<double>(road.keyframesAsked);
  if (run.changes) {
    state.counters["change_to_decoded_p50_ms"] = percentile(road.changeToDecodedMs, 0.50);
    state.counters["change_to_decoded_max_ms"] = percentile(road.changeToDecodedMs, 1.0);
    state.counters["changes_seen"] = static_cast<double>(road.changeToDecodedMs.size());
    state.counters["frame_interval_ms"] = 1000.0 / run.fps;
  }
  state.counters["session_ended"] = road.ended || !road.viewerFailure.empty() ? 1 : 0;
  bench::MediaStageLog::report(state, road.stages);
  state.counters["load_processes"] = road.loadProcesses;
  state.counters["capture_to_decoded_p95_to_frame_interval"] = road.captureP95 * run.fps / 1000.0;
  if (baseline) {
    auto ratio = [](double ours, double theirs) { return theirs > 0 ? ours / theirs : 0.0; };
    state.counters["ratio_p50"] = ratio(road.figures.p50, baseline->p50);
    state.counters["ratio_p95"] = ratio(road.figures.p95, baseline->p95);
    state.counters["ratio_fps"] = ratio(road.figures.fps, baseline->fps);
    state.counters["ratio_bytes_per_s"] = ratio(road.figures.bytesPerSecond, baseline->bytesPerSecond);
    state.counters["ratio_host_cpu"] = ratio(road.figures.hostCPUMsPerFrame, baseline->hostCPUMsPerFrame);
    state.counters["ratio_viewer_cpu"] = ratio(road.figures.viewerCPUMsPerFrame, baseline->viewerCPUMsPerFrame);
  }
  std::string label = run.codec == 0 ? "h264" : "hevc";
  if (run.load) label += ", " + std::to_string(road.loadProcesses) + " spinning processes";
  if (run.linkBytesPerSecond) label += ", link " + std::to_string(run.linkBytesPerSecond * 8 / 1'000'000) + " Mb/s";
  if (road.ended) label += ", session ended: " + std::string(rawValue(*road.ended));
  if (!road.viewerFailure.empty()) label += ", viewer: " + road.viewerFailure;
  if (!baseline) label += ", no baseline: " + baseline.error();
  state.SetLabel(label);
}

void runRoadBenchmark(benchmark::State& state, const RoadRun& run) {
  const auto baseline = baselineFor(run.fps, run.width, run.height);
  for (auto _ : state) {
    auto road = runRoad(run);
    if (!road) {
      state.SkipWithError(road.error().c_str());
      return;
    }
    reportRoad(state, run, *road, baseline);
  }
}


// libx264 through libavcodec alone, with our settings, on pictures of the same animated screen
// (read and converted before the clock starts), paced at `fps` as the capture would hand them
// in: the process's CPU per frame while nothing else of ours runs.
std::expected<double, std::string> encoderAloneMsPerFrame(int fps) {
  auto& screen = Screen::shared();
  if (!screen.ready()) return std::unexpected("no animated screen: " + screen.error);
  auto connection = X11Connection::open(screen.server->display());
  if (!connection) return std::unexpected("no X connection");
  auto grabber = X11ScreenGrabber::create(*connection, X11Rect{0, 0, kWidth, kHeight});
  if (!grabber) return std::unexpected("no screen grabber");
  // A second of motion, played forwards and back so that the loop has no jump.
  constexpr int kPictures = 30;
  AppleVideoConverter converter(1);
  std::vector<ApplePixelBuffer> pictures;
  const auto interval = std::chrono::microseconds(1'000'000 / fps);
  for (int i = 0; i < kPictures; ++i) {
    auto image = (*grabber)->grab();
    if (!image) return std::unexpected("the screen could not be read");
    converter.forget();
    auto picture = converter.convert(MacHostDisplays::pixelBuffer(*image), kWidth, kHeight);
    if (!picture) return std::unexpected("conversion failed");
    pictures.push_back(std::move(*picture));
    std::this_thread::sleep_for(2 * interval);
  }
  const auto settings = AppleVideoEncoderSettings::forPlan(test::nativePlan(kWidth, kHeight, 0));
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  ffmpeg::CodecContext context(codec ? avcodec_alloc_context3(codec) : nullptr);
  ffmpeg::Packet packet(av_packet_alloc());
  if (!context || !packet) return std::unexpected("no " + settings.encoder);
  context->width = settings.width;
  context->height = settings.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, 1'000'000};
  context->framerate = AVRational{settings.fps, 1};
  context->bit_rate = settings.bitRate;
  context->rc_max_rate = settings.maxRate;
  context->rc_buffer_size = static_cast<int>(settings.bufferSize);
  context->gop_size = settings.keyframeInterval;
  context->max_b_frames = settings.maxBFrames;
  if (settings.threads > 0) context->thread_count = settings.threads;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", settings.preset.c_str(), 0);
  av_dict_set(&options, "tune", settings.tune.c_str(), 0);
  av_dict_set(&options, "profile", settings.profile.c_str(), 0);
  const int opened = avcodec_open2(context.get(), codec, &options);
  av_dict_free(&options);
  if (opened < 0) return std::unexpected("the encoder did not open");
  const int frames = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kWindow).count()) * fps / 2;
  auto next = SteadyClock::now();
  const auto cpu0 = processCPU();
  for (int i = 0; i < frames; ++i) {
    const int cycle = i % (2 * kPictures - 2);
    const auto& picture = pictures[static_cast<std::size_t>(cycle < kPictures ? cycle : 2 * kPictures - 2 - cycle)];
    AVFrame* frame = picture.avFrame();
    frame->pts = static_cast<std::int64_t>(i) * interval.count();
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (avcodec_send_frame(context.get(), frame) < 0) return std::unexpected("the encoder refused a frame");
    while (avcodec_receive_packet(context.get(), packet.get()) == 0) av_packet_unref(packet.get());
    next += interval;
    std::this_thread::sleep_until(next);
  }
  const auto cpu1 = processCPU();
  return std::chrono::duration<double, std::milli>(cpu1 - cpu0).count() / frames;
}

// Host CPU (cores) of the moving H.264 run at 60 fps, for the still screen's ratio.
std::optional<double> movingHostCPU;

// Host transport, sealed loopback socket, viewer transport and decode pipeline: codec and fps.
// Argument load: half the cores spin in other processes while the road runs. Quiet H.264 at 60
// fps also measures the encoder alone on the same screen, for the host's overhead beyond it.
void BM_E2E_Road(benchmark::State& state) {
  RoadRun run{kWidth, kHeight, static_cast<std::uint8_t>(state.range(0)), static_cast<int>(state.range(1))};
  run.load = state.range(2) != 0;
  runRoadBenchmark(state, run);
  if (run.codec != 0 || run.fps != 60 || run.load || !state.counters.count("host_cpu_cores")) return;
  movingHostCPU = state.counters["host_cpu_cores"];
  if (auto alone = encoderAloneMsPerFrame(run.fps)) {
    const double host = state.counters["host_cpu_ms_per_frame"];
    state.counters["x264_alone_cpu_ms_per_frame"] = *alone;
    state.counters["host_overhead_beyond_x264_ms_per_frame"] = host - *alone;
    state.counters["ratio_host_overhead_to_host_cpu"] = host > 0 ? (host - *alone) / host : 0.0;
  } else {
    state.SetLabel("h264, no encoder-alone figure: " + alone.error());
  }
}
BENCHMARK(BM_E2E_Road)
    ->ArgNames({"codec", "fps", "load"})
    ->Args({0, 60, 0})
    ->Args({0, 60, 1})
    ->Args({1, 60, 0})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The same through a link throttled to 8 Mb/s: the frame rate falls, the latency and the session stay.
void BM_E2E_RoadCongested(benchmark::State& state) {
  runRoadBenchmark(state, RoadRun{kWidth, kHeight, 0, 60, 1'000'000});
}
BENCHMARK(BM_E2E_RoadCongested)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Nothing moves: the source looks at the screen on every tick but replays the kept image only
// now and then. ratio_host_cpu_to_moving compares the host's CPU per second with the moving
// H.264 run at 60 fps of the same run (run that one first); per frame says little here.
// Argument 1: one square flips every second, and change_to_decoded shows how soon each flip
// reached a decoded picture, against frame_interval_ms.
void BM_E2E_RoadStill(benchmark::State& state) {
  RoadRun run{kWidth, kHeight, 0, 60, 0, true};
  run.changes = state.range(0) != 0;
  runRoadBenchmark(state, run);
  if (movingHostCPU && *movingHostCPU > 0 && state.counters.count("host_cpu_cores"))
    state.counters["ratio_host_cpu_to_moving"] = state.counters["host_cpu_cores"] / *movingHostCPU;
  // The idle stream against 0.1 Mb/s, and how soon a change was decoded against a frame interval.
  if (state.counters.count("stream_mbit_per_s"))
    state.counters["ratio_stream_to_0_1_mbit"] = state.counters["stream_mbit_per_s"] / 0.1;
  if (run.changes && state.counters.count("change_to_decoded_p50_ms")) {
    state.counters["ratio_change_to_decoded_p50_to_frame_interval"] =
        state.counters["change_to_decoded_p50_ms"] / state.counters["frame_interval_ms"];
    state.counters["ratio_change_to_decoded_max_to_frame_interval"] =
        state.counters["change_to_decoded_max_ms"] / state.counters["frame_interval_ms"];
  }
}
BENCHMARK(BM_E2E_RoadStill)->ArgNames({"changes"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 3840x2160 screen: keyframes stay under the transport's unit limit.
void BM_E2E_Road4K(benchmark::State& state) { runRoadBenchmark(state, RoadRun{k4KWidth, k4KHeight, 0, 30, 0}); }
BENCHMARK(BM_E2E_Road4K)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
