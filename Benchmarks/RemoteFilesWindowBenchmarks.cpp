// One 1 GiB download through the application's file sheet against the same download through
// velmora-peer, in one run: a gateway and a host sharing a folder (velmora-peer processes, the
// host on a private Xvfb), then a velmora-peer viewer process that downloads the file, then in this
// process the application model, the viewer window and its file sheet on a second Xvfb, whose user
// drags nothing but presses "가져오기" on the listed file. Counters: MB/s (10^6 bytes) of each, the
// window's over the peer's ("speed_ratio"; 1 or more: the window is at least as fast), CPU seconds
// of each viewer process over its transfer, and how many file states reached the window's thread
// and how often it redrew the sheet (a handful a second, whatever the number of chunks), and the
// window process's CPU per second with the session shown and nothing moving. Two runs of each,
// taking turns, then one more through the window with the session's picture hidden.
//
// What is timed: velmora-peer's own figure (from its command to its receipt, the remote listing
// included); for the window, from the press to the end of the transfer with the listing already
// shown.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTableWidget>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KeloAppleModels/MacConnectLaunch.hpp"
#include "KeloAppleModels/OutgoingViewerModel.hpp"
#include "KeloAppleModels/RemoteFilesBrowser.hpp"
#include "KeloAppleModels/RemoteFilesModel.hpp"
#include "KeloAppleModels/ViewerSessionModel.hpp"
#include "KeloAppleUI/RemoteFilesSheet.hpp"
#include "KeloAppleUI/RemoteFilesView.hpp"
#include "KeloAppleUI/RemoteSessionView.hpp"
#include "KeloAppleUI/RemoteVideoView.hpp"
#include "KeloMacApp/MacViewerWindow.hpp"
#include "KeloMacCore/Engine/KeloDirectEngineFacade.hpp"
#include "KeloMacCore/Gateway/AppleDeviceIdentity.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "KeloMacCore/Platform/UserDefaults.hpp"
#include "BenchmarkApplication.hpp"
#include "BenchmarkFiles.hpp"
#include "BenchmarkPeer.hpp"
#include "ProcessCpu.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Qt/EventLoopWait.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kBigFile = std::uint64_t{1} << 30;
constexpr auto kLimit = 600s;
constexpr const char* kName = "big.bin";

class BenchIdentity final : public AppleDeviceIdentityStore {
 public:
  std::expected<AppleDeviceIdentity, AppleIdentityError> loadOrCreate() override {
    return *AppleDeviceIdentity::make("apple-3c9d1f70-6a2e-4b8d-9f14-2e7a5c0b8d63", std::string(64, 'e'),
                                      "3c9d1f70-6a2e-4b8d-9f14-2e7a5c0b8d63");
  }
};

std::string text(const JSONValue& event, const char* key) {
  auto value = event.findString(key);
  return value ? std::string(*value) : std::string();
}

// The window's own event loop, asleep between events so it costs the process nothing of its own.
bool pump(const std::function<bool()>& condition, std::chrono::seconds limit) {
  return testing::runEventsUntil(condition, limit);
}

struct Stage {
  test::TempDirectory temp;
  std::unique_ptr<testing::XvfbServer> hostScreen;
  std::unique_ptr<testing::XvfbServer> viewerScreen;
  std::unique_ptr<ChildProcess> gateway;
  std::unique_ptr<ChildProcess> host;
  std::thread drain;
  std::string gatewayAddress;
  std::uint16_t gatewayPort = 0;
  std::string code;
  std::string error;

  fs::path shared() const { return temp.path() / "shared"; }
  fs::path peerBack() const { return temp.path() / "peer"; }
  fs::path windowBack() const { return temp.path() / "window"; }

  ~Stage() {
    if (host) host->signal(SIGTERM);
    if (drain.joinable()) drain.join();
  }

  void start() {
    for (const auto& folder : {shared(), peerBack(), windowBack()}) fs::create_directories(folder);
    bench::writeIncompressibleFile(shared() / kName, kBigFile, 0);
    hostScreen = testing::XvfbServer::start({1280, 720, 24, true}, &error);
    if (!hostScreen) return;
    viewerScreen = testing::XvfbServer::start({1280, 800, 24, true}, &error);
    if (!viewerScreen) return;
    gateway = ChildProcess::start({{bench::peerProgram(), "gateway", "--listen", "127.0.0.1:0"}, {}, {}}, &error);
    if (!gateway) return;
    auto listening = bench::nextEvent(*gateway, 10s);
    if (!listening || text(*listening, "event") != "listening") return void(error = "the gateway did not listen");
    gatewayPort = static_cast<std::uint16_t>(listening->findInteger("port").value_or(0));
    gatewayAddress = "127.0.0.1:" + std::to_string(gatewayPort);
    host = ChildProcess::start({{bench::peerProgram(), "host", "--gateway", gatewayAddress, "--approve", "yes", "--share",
                                 shared().string(), "--share-access", "read"},
                                {"DISPLAY=" + hostScreen->display()},
                                {}},
                               &error);
    if (!host) return;
    while (auto event = bench::nextEvent(*host, 30s)) {
      if (text(*event, "event") == "registered") {
        code = text(*event, "code");
        break;
      }
      if (text(*event, "event") == "error") break;
    }
    if (code.empty()) return void(error = "the host did not register");
    drain = std::thread([process = host.get()] {
      while (process->readLine(24h)) {
      }
    });
  }
};

struct Measure {
  double seconds = 0;
  double cpu = 0;
  std::string error;
};

Measure peerDownload(Stage& stage) {
  Measure measure;
  auto view = ChildProcess::start({{bench::peerProgram(), "view", "--gateway", stage.gatewayAddress, "--target", stage.code,
                                    "--route", "D", "--fps", "20", "--download", std::string("/") + kName, "--to",
                                    stage.peerBack().string()},
                                   {},
                                   {}},
                                  &measure.error);
  if (!view) return measure;
  double before = 0;
  while (auto event = bench::nextEvent(*view, std::chrono::duration_cast<std::chrono::seconds>(kLimit))) {
    const auto name = text(*event, "event");
    if (name == "files_ready") before = bench::cpuSecondsOf(view->pid());
    if (name == "transfer") {
      measure.cpu = bench::cpuSecondsOf(view->pid()) - before;
      if (const JSONValue* seconds = event->find("seconds"); seconds && seconds->asNumber())
        measure.seconds = *seconds->asNumber();
    }
    if (name == "error") measure.error = text(*event, "reason") + ": " + text(*event, "message");
  }
  view->wait(30s);
  return measure;
}

struct WindowMeasure : Measure {
  int fileStates = 0;   // file states the window's thread took
  int redraws = 0;      // times the sheet brought itself up to date
  double idleCpuPerSecond = 0;  // the process with the session shown and nothing moving
};

// `undrawn`: the session's picture is hidden while the file moves, so the window draws none; the
// gap to a drawn one is what drawing the session costs the transfer on this machine (Mesa's
// software renderer on Xvfb).
WindowMeasure windowDownload(Stage& stage, bool undrawn = false) {
  WindowMeasure measure;
  if (!bench::benchmarkApplication(stage.viewerScreen->display())) {
    measure.error = "the process's Qt application is on another display: run this benchmark alone";
    return measure;
  }
  const fs::path defaultsFile = stage.temp.path() / "defaults.json";
  UserDefaults defaults(defaultsFile);
  ViewerSessionModel::Dependencies dependencies;
  dependencies.identities = std::make_shared<BenchIdentity>();
  dependencies.engines = makeDirectEngineFactory();
  dependencies.defaults = &defaults;
  dependencies.launch.defaultGatewayHost = "127.0.0.1";
  dependencies.launch.defaultGatewayPort = stage.gatewayPort;
  dependencies.launch.autoRegister = true;
  auto model = std::make_unique<ViewerSessionModel>(std::move(dependencies));
  MacConnectLaunch launch;
  auto window = std::make_unique<MacViewerWindow>(*model, launch);
  window->show();
  auto finish = [&] {
    model->viewer().stop();
    window.reset();
    bool done = false;
    model->registration().shutdown(2.0, [&](bool) { done = true; });
    pump([&] { return done; }, 5s);
    model.reset();
  };
  model->registration().registerDefaultGatewayIfNeeded();
  if (!pump([&] { return model->registration().state().gatewayReady; }, 30s)) {
    measure.error = "the viewer did not register";
    return finish(), measure;
  }
  auto options = KeloViewerOptions::make(0, 20, 2, 0, 8);
  model->viewer().connectTarget(stage.code, false, "", *options, SessionRouteMode::direct, false);
  if (!pump([&] { return model->files().state().fileAllowed && window->sessionView(); }, 60s)) {
    measure.error = "no file right: " + model->registration().state().error.toStdString();
    return finish(), measure;
  }
  window->sessionView()->setShowingFiles(true);
  auto* sheet = window->sessionView()->filesSheet();
  RemoteFilesBrowser& browser = sheet->view().browser();
  browser.loadLocal(QString::fromStdString(stage.windowBack().string()));
  const auto& files = model->files().state().files;
  auto listed = [&] {
    return !files.busy && std::any_of(files.entries.begin(), files.entries.end(),
                                      [](const KeloFileEntry& e) { return e.name == kName; });
  };
  if (!pump(listed, 30s)) {
    measure.error = "the shared folder was not listed";
    return finish(), measure;
  }
  const auto entry = *std::find_if(files.entries.begin(), files.entries.end(),
                                   [](const KeloFileEntry& e) { return e.name == kName; });
  browser.setRemoteSelection({entry.id()});
  QObject::connect(&model->files(), &RemoteFilesModel::changed, &browser, [&] { ++measure.fileStates; });
  QObject::connect(&browser, &RemoteFilesBrowser::changed, &browser, [&] { ++measure.redraws; });
  {
    // What the shown session costs by itself (its pictures), to tell it from the transfer's cost.
    const double idleBefore = bench::processCPU().count() / 1e6;
    const auto idleStart = SteadyClock::now();
    pump([&] { return SteadyClock::now() - idleStart >= 3s; }, 10s);
    measure.idleCpuPerSecond = (bench::processCPU().count() / 1e6 - idleBefore) /
                               std::chrono::duration<double>(SteadyClock::now() - idleStart).count();
  }
  if (undrawn) window->sessionView()->videoView()->hide();
  const double cpuBefore = bench::processCPU().count() / 1e6;
  const auto began = SteadyClock::now();
  browser.receive();
  if (!browser.state().transferRunning) {
    measure.error = "the download did not start: " + browser.resultText().toStdString();
    return finish(), measure;
  }
  if (!pump([&] { return !browser.state().transferRunning; }, kLimit)) {
    measure.error = "the download did not end";
    return finish(), measure;
  }
  measure.seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  measure.cpu = bench::processCPU().count() / 1e6 - cpuBefore;
  std::error_code ignored;
  if (fs::file_size(stage.windowBack() / kName, ignored) != kBigFile) {
    measure.error = "the file did not arrive whole: " + browser.resultText().toStdString();
    measure.seconds = 0;
  }
  finish();
  return measure;
}

void BM_FileDownload_WindowAgainstPeer(benchmark::State& state) {
  static Stage stage;
  static bool started = false;
  if (!std::exchange(started, true)) stage.start();
  if (!stage.error.empty() || stage.code.empty()) {
    state.SkipWithError(("no stage: " + stage.error).c_str());
    return;
  }
  for (auto _ : state) {
    // Each run starts with nothing of the last one still being written back, and the two take
    // turns (window, peer, peer, window), so neither always comes second.
    auto fresh = [&] {
      std::error_code ignored;
      fs::remove(stage.peerBack() / kName, ignored);
      fs::remove(stage.windowBack() / kName, ignored);
      ::sync();
    };
    std::vector<Measure> peers;
    std::vector<WindowMeasure> windows;
    for (const bool window : {true, false, false, true}) {
      fresh();
      if (window) windows.push_back(windowDownload(stage));
      else peers.push_back(peerDownload(stage));
      const Measure& last = window ? static_cast<const Measure&>(windows.back()) : peers.back();
      if (!last.error.empty() || last.seconds <= 0) {
        state.SkipWithError(((window ? "window: " : "velmora-peer: ") + last.error).c_str());
        return;
      }
    }
    fresh();
    const WindowMeasure undrawn = windowDownload(stage, true);
    fresh();
    auto mean = [](const auto& runs, auto field) {
      double sum = 0;
      for (const auto& run : runs) sum += static_cast<double>(run.*field);
      return sum / static_cast<double>(runs.size());
    };
    const double megabytes = static_cast<double>(kBigFile) / 1e6;
    const double peerSeconds = mean(peers, &Measure::seconds), windowSeconds = mean(windows, &Measure::seconds);
    state.counters["peer_MBps"] = megabytes / peerSeconds;
    state.counters["window_MBps"] = megabytes / windowSeconds;
    state.counters["speed_ratio"] = peerSeconds / windowSeconds;
    state.counters["peer_cpu_s"] = mean(peers, &Measure::cpu);
    state.counters["window_cpu_s"] = mean(windows, &Measure::cpu);
    state.counters["window_idle_cpu_per_s"] = mean(windows, &WindowMeasure::idleCpuPerSecond);
    state.counters["window_file_states"] = mean(windows, &WindowMeasure::fileStates);
    state.counters["window_redraws"] = mean(windows, &WindowMeasure::redraws);
    if (undrawn.error.empty() && undrawn.seconds > 0) {
      state.counters["window_undrawn_MBps"] = megabytes / undrawn.seconds;
      state.counters["window_undrawn_cpu_s"] = undrawn.cpu;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      state.counters["peer_MBps_run" + std::to_string(i + 1)] = megabytes / peers[i].seconds;
      state.counters["window_MBps_run" + std::to_string(i + 1)] = megabytes / windows[i].seconds;
    }
  }
}
BENCHMARK(BM_FileDownload_WindowAgainstPeer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
