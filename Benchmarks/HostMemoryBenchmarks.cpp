// Resident sizes across many sessions: the gateway and a host sharing a 1080p screen (velmora-peer,
// on its own Xvfb), moving (argument 1) or still (0). BM_HostMemory_Sessions runs 100 viewer
// processes one after another, each holding a session until its frames arrived, and reads the
// host's resident size when it is idle after registering and after sessions 1, 10, 50 and 100.
// BM_ViewerMemory_Sessions has one viewer process hold 10 sessions, another 100, and reads each
// while it stays open after its last. Every reading comes half a minute after a session ended, so
// that memory the session gave back is no longer counted. A host runs for weeks and a viewer for
// days: "growth" (after 100 over after 10) should stay near 1.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "BenchmarkPeer.hpp"
#include "SessionMemory.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr int kSessions = 100;
constexpr int kReference = 10;
constexpr auto kSettle = bench::kSessionSettle;

// A still screen sends its first frame and then nothing until something changes.
std::string framesPerSession(bool moving) { return moving ? "30" : "1"; }

// A screen, moving or still, with the gateway and a registered host sharing it.
struct HostedScreen {
  std::unique_ptr<testing::XvfbServer> screen;
  std::unique_ptr<ChildProcess> pattern;
  std::unique_ptr<ChildProcess> gatewayProcess;
  std::unique_ptr<ChildProcess> host;
  std::string gateway;
  std::string code;
  std::thread drain;

  // An error text, empty when the host registered.
  std::string start(bool moving) {
    std::string error;
    screen = testing::XvfbServer::start({1920, 1080, 24, true}, &error);
    if (!screen) return "Xvfb: " + error;
    if (moving) {
      pattern = ChildProcess::start({{VELMORA_PATTERN, "--display", screen->display(), "--fps", "60"}, {}, {}}, &error);
      if (!pattern || !pattern->readLine(30s)) return "velmora-pattern did not start";
    }
    gatewayProcess = ChildProcess::start({{bench::peerProgram(), "gateway", "--listen", "127.0.0.1:0"}, {}, {}}, &error);
    auto listening = gatewayProcess ? bench::eventNamed(*gatewayProcess, "listening", 10s) : std::nullopt;
    if (!listening) return "the gateway did not listen";
    gateway = "127.0.0.1:" + std::to_string(listening->findInteger("port").value_or(0));
    host = ChildProcess::start(
        {{bench::peerProgram(), "host", "--gateway", gateway, "--approve", "yes"}, {"DISPLAY=" + screen->display()}, {}},
        &error);
    auto registered = host ? bench::eventNamed(*host, "registered", 30s) : std::nullopt;
    const std::string* given = registered ? registered->findString("code") : nullptr;
    if (!given) return "the host did not register";
    code = *given;
    // The host prints an event per session; nobody needs them.
    drain = std::thread([this] {
      while (host->readLine(24h)) {
      }
    });
    return {};
  }

  ~HostedScreen() {
    if (!drain.joinable()) return;
    host->signal(SIGTERM);
    drain.join();
  }
};

// One viewer process to its end; false with the reason when it failed.
bool holdSession(const HostedScreen& hosted, bool moving, std::string* error) {
  return bench::runViewerToEnd({{bench::peerProgram(), "view", "--gateway", hosted.gateway, "--target", hosted.code,
                                 "--route", "D", "--frames", framesPerSession(moving)},
                                {},
                                {}},
                               error);
}

void BM_HostMemory_Sessions(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  HostedScreen hosted;
  if (auto error = hosted.start(moving); !error.empty()) return state.SkipWithError(error.c_str());
  const int pid = hosted.host->pid();
  std::string error;
  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);
    state.counters["rss_idle_MB"] = bench::statusMB(pid);
    double reference = 0;
    for (int session = 1; session <= kSessions && error.empty(); ++session) {
      if (!holdSession(hosted, moving, &error)) break;
      // The figures between show whether the size levels off or keeps climbing.
      if (session == 1 || session == kReference || session == 50 || session == kSessions) {
        std::this_thread::sleep_for(kSettle);
        const double resident = bench::statusMB(pid);
        if (session == kReference) reference = resident;
        state.counters["rss_after_" + std::to_string(session) + "_MB"] = resident;
      }
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["anon_after_100_MB"] = bench::statusMB(pid, "RssAnon");
    state.counters["growth"] = reference > 0 ? state.counters["rss_after_100_MB"] / reference : 0;
  }
}

// One viewer process holding `sessions` sessions, read while it stays open after the last; the
// resident size in MB, or nullopt with the reason.
std::optional<double> viewerResidentAfter(const HostedScreen& hosted, bool moving, int sessions, std::string* error) {
  const auto hold = std::chrono::duration_cast<std::chrono::seconds>(kSettle * 2).count();
  auto view = ChildProcess::start({{bench::peerProgram(), "view", "--gateway", hosted.gateway, "--target", hosted.code,
                                    "--route", "D", "--frames", framesPerSession(moving), "--sessions",
                                    std::to_string(sessions), "--hold", std::to_string(hold)},
                                   {},
                                   {}},
                                  error);
  if (!view) return std::nullopt;
  if (!bench::eventNamed(*view, "held", std::chrono::seconds(60 * sessions))) {
    *error = "a viewer did not finish its sessions";
    return std::nullopt;
  }
  std::this_thread::sleep_for(kSettle);
  const double resident = bench::statusMB(view->pid());
  view->signal(SIGTERM);
  while (view->readLine(30s)) {
  }
  view->wait(30s);
  return resident;
}

void BM_ViewerMemory_Sessions(benchmark::State& state) {
  const bool moving = state.range(0) != 0;
  HostedScreen hosted;
  if (auto error = hosted.start(moving); !error.empty()) return state.SkipWithError(error.c_str());
  std::string error;
  for (auto _ : state) {
    const auto reference = viewerResidentAfter(hosted, moving, kReference, &error);
    const auto all = reference ? viewerResidentAfter(hosted, moving, kSessions, &error) : std::nullopt;
    if (!all) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["rss_after_10_MB"] = *reference;
    state.counters["rss_after_100_MB"] = *all;
    state.counters["growth"] = *all / *reference;
  }
}

BENCHMARK(BM_HostMemory_Sessions)->ArgName("moving")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ViewerMemory_Sessions)->ArgName("moving")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
