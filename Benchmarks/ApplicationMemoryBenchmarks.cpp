// The application's resident size across sessions: velmora as a host (its test build, the
// application as shipped plus the automation channel it is read through), registered with the test
// gateway over TLS and sharing a moving 1080p screen on its own Xvfb, in a private home, D-Bus
// session and keyring as the whole-application tests run it. Five velmora-peer viewers one after
// another sign in with the one-time password the host's main window shows, take frames and end.
// Readings come half a minute after registering and after sessions 1 and 5; "growth" (idle after
// the fifth over idle before the first) should stay at or below 1.2. "anon_growth" is the same of
// the heap and stacks alone, which the machine's page cache pressure leaves as they are.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "BenchmarkPeer.hpp"
#include "KeloMacApp/ApplicationInstance.hpp"
#include "SessionMemory.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr int kSessions = 5;
constexpr const char* kFramesPerSession = "30";

// The application hosting a moving screen, registered with the test gateway.
class ApplicationHost {
 public:
  // An error text, empty once the application registered.
  std::string start() {
    std::string error;
    screen_ = testing::XvfbServer::start({}, &error);
    if (!screen_) return "Xvfb: " + error;
    pattern_ = ChildProcess::start({{VELMORA_PATTERN, "--display", screen_->display(), "--fps", "60"}, {}, {}}, &error);
    if (!pattern_ || !pattern_->readLine(30s)) return "velmora-pattern did not start";
    for (int attempt = 0; attempt < 16 && !gateway_; ++attempt) {
      address_ = whole::gatewayAddressCandidate(attempt);
      gateway_ = whole::launchTestGateway(bench::peerProgram(), address_, tlsRoot(), folder_ / "gateway.log");
    }
    if (!gateway_) return "the test gateway did not listen: " + whole::readFile(folder_ / "gateway.log");
    std::ofstream(installation()) << "{\"defaultGatewayHost\": \"" << address_ << "\"}\n";
    application_ = std::make_unique<whole::Instance>("host", folder_ / "host", screen_->display(), installation(),
                                                     tlsRoot());
    if (!application_->startError().empty()) return "the application did not start: " + application_->startError();
    if (!application_->attach(30s)) return failure("the application's automation channel did not answer in 30 s");
    const auto pid = application_->applicationPid();
    if (!pid) return failure("the application's process is unknown");
    pid_ = *pid;
    const auto code = whole::registeredCode(*application_);
    if (!code) return failure("the application did not register with the gateway in 30 s");
    code_ = code->toStdString();
    return {};
  }

  ~ApplicationHost() {
    if (application_ && application_->startError().empty()) application_->quit(20s);
  }

  int pid() const { return pid_; }

  // One viewer signing in with the one-time password the host shows now, taking frames and
  // ending; false with the reason when the session failed.
  bool session(std::string* error) {
    const auto password = application_->shownText(QStringLiteral("host-one-time-password"));
    if (!password || password->size() < 4) {
      *error = failure("the host's main window shows no one-time password");
      return false;
    }
    if (!bench::runViewerToEnd({{bench::peerProgram(), "view", "--gateway", address_ + ":17984", "--target", code_,
                                 "--password", password->toStdString(), "--route", "D", "--frames", kFramesPerSession},
                                {"VELMORA_INSTALLATION_FILE=" + installation().string(),
                                 "SSL_CERT_FILE=" + tlsRoot().string()},
                                {}},
                               error)) {
      *error = failure(*error);
      return false;
    }
    // The running-session box closes once the host let the session go.
    if (!whole::waitUntil([&] { return !application_->shownText(QStringLiteral("incoming-session-end")); }, 30s)) {
      *error = failure("the host still showed the session 30 s after its viewer ended");
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path tlsRoot() const { return folder_ / "gateway-root.pem"; }
  std::filesystem::path installation() const { return folder_ / "installation.json"; }

  // `what`, with the end of the application's log.
  std::string failure(const std::string& what) const {
    const std::string log = application_ ? application_->log() : std::string();
    constexpr std::size_t kTail = 600;
    if (log.empty()) return what;
    return what + "; the application's log ends: " + log.substr(log.size() - std::min(log.size(), kTail));
  }

  test::TempDirectory folder_;
  std::unique_ptr<testing::XvfbServer> screen_;
  std::unique_ptr<ChildProcess> pattern_;
  std::unique_ptr<ChildProcess> gateway_;
  std::string address_;
  std::unique_ptr<whole::Instance> application_;
  std::string code_;
  int pid_ = 0;
};

void BM_ApplicationMemory_Sessions(benchmark::State& state) {
  ApplicationHost host;
  if (auto error = host.start(); !error.empty()) return state.SkipWithError(error.c_str());
  const int pid = host.pid();
  // VmRSS, and its parts: RssAnon (heap and stacks), RssFile (mapped files, which the kernel drops
  // and reads back as the machine's page cache is pressed, whatever the application does).
  auto read = [&](const std::string& when) {
    std::this_thread::sleep_for(bench::kSessionSettle);
    constexpr std::pair<const char*, const char*> kFields[] = {
        {"rss", "VmRSS"}, {"anon", "RssAnon"}, {"file", "RssFile"}};
    for (const auto& [counter, field] : kFields)
      state.counters[std::string(counter) + "_idle_" + when + "_MB"] = bench::statusMB(pid, field);
  };
  std::string error;
  for (auto _ : state) {
    read("before");
    for (int session = 1; session <= kSessions; ++session) {
      if (!host.session(&error)) break;
      if (session == 1) read("after_1");
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    read("after_5");
    state.counters["growth"] = state.counters["rss_idle_after_5_MB"] / state.counters["rss_idle_before_MB"];
    state.counters["anon_growth"] = state.counters["anon_idle_after_5_MB"] / state.counters["anon_idle_before_MB"];
  }
}

BENCHMARK(BM_ApplicationMemory_Sessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace velmora
