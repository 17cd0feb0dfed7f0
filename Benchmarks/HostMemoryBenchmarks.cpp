// A host's resident size across many sessions: the gateway and a host sharing a moving 1080p
// screen (velmora-peer, on its own Xvfb), then 100 viewer processes one after another, each
// holding a session until 30 frames arrived. The host's resident size is read when it is idle
// after registering, after the first session and after the hundredth, each half a minute after
// the session ended so that memory the session gave back is no longer counted. A host runs for
// weeks: "growth" (after 100 over after 1) should stay near 1.

#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "BenchmarkPeer.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr int kSessions = 100;
// Longer than the host's last pass handing a finished session's memory back.
constexpr auto kSettle = 25s;

// A field of /proc/PID/status in kB, as MB: VmRSS in all, RssAnon the heap and stacks alone.
double statusMB(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

double residentMB(int pid) { return statusMB(pid, "VmRSS"); }

// One viewer session to its end; false with the reason when it failed.
bool holdSession(const std::string& gateway, const std::string& code, std::string* error) {
  auto view = ChildProcess::start(
      {{bench::peerProgram(), "view", "--gateway", gateway, "--target", code, "--route", "D", "--frames", "30"}, {}, {}}, error);
  if (!view) return false;
  while (view->readLine(60s)) {
  }
  const auto status = view->wait(30s);
  if (status != 0) *error = "a viewer ended with " + std::to_string(status.value_or(-1));
  return status == 0;
}

void BM_HostMemory_Sessions(benchmark::State& state) {
  std::string error;
  auto screen = testing::XvfbServer::start({1920, 1080, 24, true}, &error);
  if (!screen) return state.SkipWithError(("Xvfb: " + error).c_str());
  auto pattern = ChildProcess::start({{VELMORA_PATTERN, "--display", screen->display(), "--fps", "60"}, {}, {}}, &error);
  if (!pattern || !pattern->readLine(30s)) return state.SkipWithError("velmora-pattern did not start");
  auto gatewayProcess = ChildProcess::start({{bench::peerProgram(), "gateway", "--listen", "127.0.0.1:0"}, {}, {}}, &error);
  auto listening = gatewayProcess ? bench::eventNamed(*gatewayProcess, "listening", 10s) : std::nullopt;
  if (!listening) return state.SkipWithError("the gateway did not listen");
  const std::string gateway = "127.0.0.1:" + std::to_string(listening->findInteger("port").value_or(0));
  auto host = ChildProcess::start(
      {{bench::peerProgram(), "host", "--gateway", gateway, "--approve", "yes"}, {"DISPLAY=" + screen->display()}, {}}, &error);
  auto registered = host ? bench::eventNamed(*host, "registered", 30s) : std::nullopt;
  const std::string* code = registered ? registered->findString("code") : nullptr;
  if (!code) return state.SkipWithError("the host did not register");
  // The host prints an event per session; nobody needs them.
  std::thread drain([&host] {
    while (host->readLine(24h)) {
    }
  });

  for (auto _ : state) {
    std::this_thread::sleep_for(kSettle);
    const double idle = residentMB(host->pid());
    double afterOne = 0;
    for (int session = 1; session <= kSessions && error.empty(); ++session) {
      if (!holdSession(gateway, *code, &error)) break;
      // The figures between show whether the size levels off or keeps climbing.
      if (session == 1 || session == 10 || session == 50) {
        std::this_thread::sleep_for(kSettle);
        const double resident = residentMB(host->pid());
        if (session == 1) afterOne = resident;
        state.counters["rss_after_" + std::to_string(session) + "_MB"] = resident;
      }
    }
    std::this_thread::sleep_for(kSettle);
    const double afterAll = residentMB(host->pid());
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.counters["rss_idle_MB"] = idle;
    state.counters["rss_after_100_MB"] = afterAll;
    state.counters["anon_after_100_MB"] = statusMB(host->pid(), "RssAnon");
    state.counters["growth"] = afterOne > 0 ? afterAll / afterOne : 0;
  }
  host->signal(SIGTERM);
  drain.join();
}

BENCHMARK(BM_HostMemory_Sessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
