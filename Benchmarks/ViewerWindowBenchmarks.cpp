// Capture to presented through the application's viewer window: a headless host (velmora-peer) on
// a private Xvfb with the moving pattern, a test gateway process, and in this process the
// application model with the real engine and the viewer window on a second Xvfb, drawing with the
// live video surface the window chose (raster under Xvfb's software OpenGL; VELMORA_VIDEO_SURFACE
// forces either). For every frame the engine hands to the model, "decoded" is when it did,
// "delivered" when it reached the window's thread and "presented" when the window put it on screen
// (the buffer swap on OpenGL, the flush on raster). Both are measured against the host's capture
// time in the frame (one machine, one steady clock). Frames the mailbox replaced before they were
// drawn count as decoded but not presented. The window's part is split into the wait for its
// paint, the frame's preparation (plane upload on OpenGL, scaling and conversion on raster), the
// drawing and the composition and swap or flush that follow. With load:1 other programs keep half
// the cores busy. The resident memory of both processes (this one holds the viewer; the host is
// velmora-peer) is their largest reading during the window, and the viewer's CPU its whole
// process's (engine and decoder included) over the window.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "BenchmarkApplication.hpp"
#include "BenchmarkPeer.hpp"
#include "ProcessCpu.hpp"
#include "LoadGenerator.hpp"
#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleModels/ViewerVideoFeed.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Qt/EventLoopWait.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr auto kWarmUp = 3s;
constexpr auto kWindow = 10s;
constexpr char kPassword[] = "bench horse 7";

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

class BenchIdentity final : public AppleDeviceIdentityStore {
 public:
  std::expected<AppleDeviceIdentity, AppleIdentityError> loadOrCreate() override {
    return *AppleDeviceIdentity::make("apple-7a1e4c52-3d6b-4f0a-8e29-5c1b9d3f6a84", std::string(64, 'c'),
                                      "7a1e4c52-3d6b-4f0a-8e29-5c1b9d3f6a84");
  }
};

// The processes and servers one run needs, started once.
struct Stage {
  std::unique_ptr<testing::XvfbServer> hostScreen;
  std::unique_ptr<testing::XvfbServer> viewerScreen;
  std::unique_ptr<ChildProcess> pattern;
  std::unique_ptr<ChildProcess> gateway;
  std::unique_ptr<ChildProcess> host;
  std::uint16_t gatewayPort = 0;
  std::string code;
  std::string error;

  static Stage& shared() {
    static Stage stage = [] {
      Stage s;
      s.start();
      return s;
    }();
    return stage;
  }

  void start() {
    hostScreen = testing::XvfbServer::start({kWidth, kHeight, 24, true}, &error);
    if (!hostScreen) return;
    viewerScreen = testing::XvfbServer::start({kWidth, kHeight, 24, true}, &error);
    if (!viewerScreen) return;
    pattern = ChildProcess::start({{VELMORA_PATTERN, "--display", hostScreen->display(), "--fps", "60"}, {}, {}}, &error);
    if (!pattern || !pattern->readLine(30s)) return void(error = "velmora-pattern did not start");
    gateway = ChildProcess::start({{VELMORA_PEER, "gateway", "--listen", "127.0.0.1:0"}, {}, {}}, &error);
    if (!gateway) return;
    auto listening = bench::eventNamed(*gateway, "listening", 10s);
    if (!listening) return void(error = "the gateway did not listen");
    gatewayPort = static_cast<std::uint16_t>(listening->findInteger("port").value_or(0));
    host = ChildProcess::start({{VELMORA_PEER, "host", "--gateway", "127.0.0.1:" + std::to_string(gatewayPort),
                                 "--password", kPassword},
                                {"DISPLAY=" + hostScreen->display()},
                                {}},
                               &error);
    if (!host) return;
    auto registered = bench::eventNamed(*host, "registered", 30s);
    if (!registered) return void(error = "the host did not register");
    const std::string* found = registered->findString("code");
    code = found ? *found : std::string();
  }
  bool ready() const { return !code.empty() && error.empty(); }
};

// Frames of one session by sequence number: capture time, when the engine decoded them and when
// the window put them on screen.
struct FrameLog {
  struct Entry {
    std::int64_t captured = 0;
    std::int64_t decoded = 0;
    std::int64_t delivered = 0;  // reached the window's thread
    std::int64_t presented = 0;
    std::int64_t painted = 0, prepared = 0, drawn = 0;  // the window's paint of it
  };
  std::mutex mutex;
  std::map<std::uint32_t, Entry> frames;
};

// The window's own event loop, asleep between events so it costs the process nothing of its own.
bool pump(const std::function<bool()>& condition, std::chrono::seconds limit) {
  return testing::runEventsUntil(condition, limit);
}

std::int64_t micros(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

void BM_E2E_ViewerWindow(benchmark::State& state) {
  constexpr int kFPS = 60;
  const bool loaded = state.range(0) != 0;
  auto& stage = Stage::shared();
  if (!stage.ready()) {
    state.SkipWithError(("no stage: " + stage.error).c_str());
    return;
  }
  if (!bench::benchmarkApplication(stage.viewerScreen->display())) {
    state.SkipWithError("the process's Qt application is on another display: run this benchmark alone");
    return;
  }
  for (auto _ : state) {
    // What the benchmark process holds without a session: Qt, the codec libraries (and Mesa, once
    // OpenGL was asked for its renderer's name).
    const double residentBefore = bench::residentBytes();
    auto log = std::make_shared<FrameLog>();
    const std::filesystem::path defaultsFile =
        std::filesystem::temp_directory_path() / ("velmora-bench-defaults-" + std::to_string(::getpid()) + ".json");
    UserDefaults defaults(defaultsFile);
    ViewerSessionModel::Dependencies dependencies;
    dependencies.identities = std::make_shared<BenchIdentity>();
    auto engines = makeDirectEngineFactory();
    // Notes when the engine hands each decoded frame over, on the engine's queue.
    dependencies.engines = [engines, log](KeloEngineFacade::Setup setup) {
      auto deliver = std::move(setup.events.onFrame);
      setup.events.onFrame = [deliver, log](std::uint32_t session, AppleDecodedVideoFrame frame) {
        {
          std::lock_guard lock(log->mutex);
          auto& entry = log->frames[frame.sequence];
          entry.captured = frame.presentationTime;
          entry.decoded = nowMicros();
        }
        deliver(session, std::move(frame));
      };
      return engines(std::move(setup));
    };
    dependencies.defaults = &defaults;
    dependencies.launch.defaultGatewayHost = "127.0.0.1";
    dependencies.launch.defaultGatewayPort = stage.gatewayPort;
    dependencies.launch.autoRegister = true;
    auto model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
    MacConnectLaunch launch;
    auto window = std::make_unique<MacViewerWindow>(*model, launch);
    window->show();
    model->registration().registerDefaultGatewayIfNeeded();
    if (!pump([&] { return model->registration().state().gatewayReady; }, 30s)) {
      state.SkipWithError("the viewer did not register");
      return;
    }
    auto options = KeloViewerOptions::make(0, kFPS, 2, 0, 8);
    model->viewer().connectTarget(stage.code, false, kPassword, *options, SessionRouteMode::direct, false);
    RemoteVideoView* video = nullptr;
    if (!pump(
            [&] {
              auto* session = window->sessionView();
              video = session ? session->videoView() : nullptr;
              return video && video->presentedFrames() > 0;
            },
            60s)) {
      state.SkipWithError(("nothing presented: " + model->registration().state().error.toStdString()).c_str());
      return;
    }
    QObject::connect(&model->viewer().videoFeed(), &ViewerVideoFeed::frameChanged, video,
                     [feed = &model->viewer().videoFeed(), log] {
                       if (!feed->frame()) return;
                       std::lock_guard lock(log->mutex);
                       auto found = log->frames.find(feed->frame()->sequence);
                       if (found != log->frames.end() && found->second.delivered == 0)
                         found->second.delivered = nowMicros();
                     });
    QObject::connect(video, &RemoteVideoView::framePresented, video, [video, log] {
      const auto sequence = video->presentedSequence();
      if (!sequence) return;
      std::lock_guard lock(log->mutex);
      auto found = log->frames.find(*sequence);
      if (found == log->frames.end() || found->second.presented != 0) return;
      found->second.presented = nowMicros();
      if (const auto& draw = video->lastDraw(); draw && draw->sequence == *sequence) {
        found->second.painted = micros(draw->painted);
        found->second.prepared = micros(draw->prepared);
        found->second.drawn = micros(draw->drawn);
      }
    });
    const bench::LoadGenerator load(loaded);
    double viewerResident = 0, viewerAnonymous = 0, viewerFiles = 0, hostResident = 0;
    QTimer memory;
    QObject::connect(&memory, &QTimer::timeout, [&] {
      viewerResident = std::max(viewerResident, bench::residentBytes());
      viewerAnonymous = std::max(viewerAnonymous, bench::residentBytes("self", "RssAnon:"));
      viewerFiles = std::max(viewerFiles, bench::residentBytes("self", "RssFile:"));
      hostResident = std::max(hostResident, bench::residentBytes(std::to_string(stage.host->pid())));
    });
    memory.start(500);
    const auto begin = SteadyClock::now() + kWarmUp;
    const auto end = begin + kWindow;
    std::chrono::microseconds cpuAtBegin{};
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(begin - SteadyClock::now()),
                       [&] { cpuAtBegin = bench::processCPU(); });
    {
      // Waits in the event loop rather than polling it, so the measured thread only works when asked.
      QEventLoop loop;
      QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()), &loop,
                         &QEventLoop::quit);
      loop.exec();
    }
    const auto cpuInWindow = bench::processCPU() - cpuAtBegin;
    const bool raster = video->surface().kind() == LiveVideoSurfaceKind::raster;
    model->viewer().stop();
    window.reset();
    bool done = false;
    model->registration().shutdown(2.0, [&](bool) { done = true; });
    pump([&] { return done; }, 5s);
    model.reset();
    std::filesystem::remove(defaultsFile);

    const auto beginMicros = std::chrono::duration_cast<std::chrono::microseconds>(begin.time_since_epoch()).count();
    const auto endMicros = std::chrono::duration_cast<std::chrono::microseconds>(end.time_since_epoch()).count();
    memory.stop();
    std::vector<double> decoded, presented, presentedAfterDecode, deliveredAfterDecode;
    std::vector<double> paintWait, prepare, draw, present;
    std::lock_guard lock(log->mutex);
    for (const auto& [sequence, entry] : log->frames) {
      if (entry.decoded < beginMicros || entry.decoded >= endMicros || entry.captured <= 0) continue;
      decoded.push_back(static_cast<double>(entry.decoded - entry.captured) / 1000.0);
      if (entry.delivered != 0) deliveredAfterDecode.push_back(static_cast<double>(entry.delivered - entry.decoded) / 1000.0);
      if (entry.presented == 0) continue;
      presented.push_back(static_cast<double>(entry.presented - entry.captured) / 1000.0);
      presentedAfterDecode.push_back(static_cast<double>(entry.presented - entry.decoded) / 1000.0);
      if (entry.painted == 0) continue;
      if (entry.delivered != 0) paintWait.push_back(static_cast<double>(entry.painted - entry.delivered) / 1000.0);
      prepare.push_back(static_cast<double>(entry.prepared - entry.painted) / 1000.0);
      draw.push_back(static_cast<double>(entry.drawn - entry.prepared) / 1000.0);
      present.push_back(static_cast<double>(entry.presented - entry.drawn) / 1000.0);
    }
    const double seconds = std::chrono::duration<double>(kWindow).count();
    // Each stage's median and 95th percentile, in milliseconds.
    auto quantiles = [&](const std::string& stage, const std::vector<double>& values) {
      state.counters[stage + "_p50_ms"] = percentile(values, 0.50);
      state.counters[stage + "_p95_ms"] = percentile(values, 0.95);
    };
    quantiles("capture_to_decoded", decoded);
    quantiles("capture_to_presented", presented);
    quantiles("decoded_to_delivered", deliveredAfterDecode);
    quantiles("decoded_to_presented", presentedAfterDecode);
    state.counters["decoded_to_presented_p95_to_frame_interval"] = percentile(presentedAfterDecode, 0.95) * kFPS / 1000.0;
    quantiles("delivered_to_painted", paintWait);
    quantiles("prepare", prepare);
    quantiles("draw", draw);
    quantiles("present", present);
    state.counters["surface_raster"] = raster ? 1 : 0;
    state.counters["viewer_cpu_cores"] =
        std::chrono::duration<double>(cpuInWindow).count() / std::chrono::duration<double>(kWindow).count();
    state.counters["decoded_fps"] = static_cast<double>(decoded.size()) / seconds;
    state.counters["presented_fps"] = static_cast<double>(presented.size()) / seconds;
    state.counters["fps_requested"] = kFPS;
    state.counters["viewer_resident_mb"] = viewerResident / 1e6;
    state.counters["viewer_resident_before_session_mb"] = residentBefore / 1e6;
    // Of the resident figure: the process's own data, and mapped files (Qt, the codecs, and under
    // Xvfb Mesa's software renderer with LLVM, which a GPU driver replaces).
    state.counters["viewer_resident_anonymous_mb"] = viewerAnonymous / 1e6;
    state.counters["viewer_resident_files_mb"] = viewerFiles / 1e6;
    state.counters["host_resident_mb"] = hostResident / 1e6;
    state.counters["ratio_viewer_resident_to_200mb"] = viewerResident / 200e6;
    state.counters["ratio_host_resident_to_200mb"] = hostResident / 200e6;
    state.counters["load_processes"] = load.processes();
  }
}
BENCHMARK(BM_E2E_ViewerWindow)->ArgNames({"load"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
