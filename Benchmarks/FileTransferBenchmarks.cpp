// File transfer on loopback against scp and rsync in the same run: a whole session of velmora-peer
// processes (gateway, a host sharing a writable folder on its own Xvfb, one viewer process per
// transfer) beside scp and rsync through a private sshd started here. Each workload goes up and
// comes back down with every tool: one 1 GiB file, 1,000 files of 4 KiB in one folder, a tree
// 32 levels deep (31 nested folders, a 4 KiB file in each), and a tree of 10,000 files of 4 KiB
// (10 folders, each holding 10 folders of 100 files; velmora moves it one top folder per
// operation, since one tree operation holds at most 1,024 entries, scp and rsync in one command).
// Counters: MB/s (10^6 bytes), files/s, CPU seconds of both ends and CPU nanoseconds per byte,
// and velmora's figure over each reference's ("ratio"; above 1 is faster for MB/s and files/s,
// above 1 costs more for CPU). The references are scp, rsync and velmora itself with its
// dispatch pool held at one thread ("velmora_pool1", both processes), so that the pool sized to
// the machine is compared with one thread in the same run. Every tool runs twice, in two rounds
// of opposite order, and its figures are the mean of both. Without sshd or with a refused key
// scp and rsync are skipped and the label says why.
//
// What is timed: for velmora the viewer's own file operation (from the command to the last
// receipt, the remote listing of a download included; the session's set-up is not), with the CPU
// of the viewer and the host process over that span (the host streams its still screen meanwhile);
// for scp and rsync the whole command (its ssh handshake included), with the CPU of the client
// processes and of sshd's session processes.

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchmarkFiles.hpp"
#include "BenchmarkPeer.hpp"
#include "ProcessCpu.hpp"
#include "KeloMacCore/Platform/JSONValue.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/XvfbServer.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kBigFile = std::uint64_t{1} << 30;
constexpr std::size_t kManyFiles = 1000;
constexpr std::size_t kSmallFile = 4096;
// 31 nested folders with a file in each: the deepest file is 32 names below the shared folder,
// the most a host path holds (a tree upload's staging folder takes the root's place).
constexpr std::size_t kFolders = 31;
// The wide tree: 10 x 10 folders of 100 files, 1,010 entries below each top folder.
constexpr std::size_t kTreeTops = 10;
constexpr std::size_t kTreeFolders = 10;
constexpr std::size_t kTreeFiles = 100;
constexpr auto kOperationLimit = 600s;
constexpr double kRounds = 2;  // every tool runs once in each of two rounds of opposite order

enum class Workload { big, many, deep, tree };

std::string text(const JSONValue& event, const char* key) {
  auto value = event.findString(key);
  return value ? std::string(*value) : std::string();
}

// The item a workload moves (a file or a folder named after the workload), with its size, and
// the parts velmora moves one operation each (the item itself unless the workload splits it).
struct Item {
  fs::path path;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  std::vector<fs::path> parts;
};

Item makeWorkload(Workload workload, const fs::path& folder) {
  switch (workload) {
    case Workload::big:
      bench::writeIncompressibleFile(folder / "big.bin", kBigFile, 1);
      return {folder / "big.bin", kBigFile, 1, {}};
    case Workload::many:
      fs::create_directories(folder / "many");
      for (std::size_t i = 0; i < kManyFiles; ++i) bench::writeIncompressibleFile(folder / "many" / ("f" + std::to_string(i)), kSmallFile, i + 2);
      return {folder / "many", kManyFiles * kSmallFile, kManyFiles, {}};
    case Workload::deep: {
      fs::path level = folder / "deep";
      for (std::size_t i = 0; i < kFolders; ++i) {
        fs::create_directories(level);
        bench::writeIncompressibleFile(level / "f.bin", kSmallFile, 5000 + i);
        level /= "d" + std::to_string(i + 1);
      }
      return {folder / "deep", kFolders * kSmallFile, kFolders, {}};
    }
    case Workload::tree: {
      Item item{folder / "tree", kTreeTops * kTreeFolders * kTreeFiles * kSmallFile,
                kTreeTops * kTreeFolders * kTreeFiles, {}};
      std::uint64_t seed = 10000;
      for (std::size_t top = 0; top < kTreeTops; ++top) {
        const fs::path part = item.path / ("t" + std::to_string(top));
        for (std::size_t sub = 0; sub < kTreeFolders; ++sub) {
          const fs::path leaf = part / ("s" + std::to_string(sub));
          fs::create_directories(leaf);
          for (std::size_t i = 0; i < kTreeFiles; ++i)
            bench::writeIncompressibleFile(leaf / ("f" + std::to_string(i)), kSmallFile, ++seed);
        }
        item.parts.push_back(part);
      }
      return item;
    }
  }
  return {};
}

double reapedChildrenCPU() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

struct Measure {
  double seconds = 0;
  double cpu = 0;
  std::string error;
};

// Runs a program to its end; false when it failed or did not end in time.
bool runToEnd(std::vector<std::string> arguments, std::string* error) {
  auto child = ChildProcess::start({std::move(arguments), {}, {}}, error);
  if (!child) return false;
  while (child->readLine(kOperationLimit)) {
  }
  auto status = child->wait(kOperationLimit);
  if (status != 0 && error) *error = "exit status " + std::to_string(status.value_or(-1));
  return status == 0;
}

// A private sshd on a free loopback port that lets this user in with a key made here.
class PrivateSsh {
 public:
  static std::unique_ptr<PrivateSsh> start(std::string* why) {
    auto ssh = std::unique_ptr<PrivateSsh>(new PrivateSsh());
    const fs::path dir = ssh->temp_.path();
    const fs::path sshd = "/usr/sbin/sshd";
    if (!fs::exists(sshd)) {
      *why = "no sshd (openssh-server)";
      return nullptr;
    }
    if (::geteuid() == 0 && !fs::exists("/run/sshd")) fs::create_directories("/run/sshd");
    std::string error;
    for (const char* key : {"host", "client"}) {
      if (!runToEnd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / key).string()}, &error)) {
        *why = "ssh-keygen failed: " + error;
        return nullptr;
      }
    }
    fs::copy_file(dir / "client.pub", dir / "authorized_keys");
    ssh->port_ = freeLoopbackPort();
    std::ofstream(dir / "sshd_config") << "Port " << ssh->port_ << "\nListenAddress 127.0.0.1\nHostKey "
                                       << (dir / "host").string() << "\nAuthorizedKeysFile "
                                       << (dir / "authorized_keys").string()
                                       << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
                                          "Subsystem sftp internal-sftp\n";
    ssh->key_ = (dir / "client").string();
    ssh->daemon_ = ChildProcess::start({{sshd.string(), "-D", "-e", "-f", (dir / "sshd_config").string()}, {},
                                        (dir / "sshd.log").string()},
                                       &error);
    if (!ssh->daemon_) {
      *why = "sshd did not start: " + error;
      return nullptr;
    }
    for (auto waited = 0ms; waited < 10s && !accepts(ssh->port_); waited += 20ms) std::this_thread::sleep_for(20ms);
    const char* user = std::getenv("USER");
    ssh->login_ = std::string(user && *user ? user : (::geteuid() == 0 ? "root" : "")) + "@127.0.0.1";
    if (!runToEnd({"ssh", "-p", std::to_string(ssh->port_), "-i", ssh->key_, "-o", "BatchMode=yes", "-o",
                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                   ssh->login_, "true"},
                  &error)) {
      std::ifstream log(dir / "sshd.log");
      std::string line, last;
      while (std::getline(log, line)) last = line;
      *why = "sshd refused the key (" + error + "): " + last;
      return nullptr;
    }
    return ssh;
  }

  std::vector<std::string> sshOptions() const {
    return {"-i", key_, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"};
  }
  std::string rsyncShell() const {
    std::string shell = "ssh -p " + std::to_string(port_);
    for (const auto& option : sshOptions()) shell += " " + option;
    return shell;
  }
  std::uint16_t port() const { return port_; }
  const std::string& login() const { return login_; }

  // Runs one copy and charges it the CPU of the client processes and of sshd's sessions.
  Measure run(std::vector<std::string> arguments) {
    Measure measure;
    const double clientBefore = reapedChildrenCPU();
    const double serverBefore = bench::cpuSecondsOf(daemon_->pid(), true);
    const auto begin = SteadyClock::now();
    if (!runToEnd(std::move(arguments), &measure.error)) return measure;
    measure.seconds = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    // sshd reaps its session process a moment after the client is gone.
    const fs::path children = "/proc/" + std::to_string(daemon_->pid()) + "/task/" +
                              std::to_string(daemon_->pid()) + "/children";
    for (auto waited = 0ms; waited < 2s; waited += 5ms) {
      std::ifstream list(children);
      std::string pids((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
      if (pids.find_first_not_of(" \n") == std::string::npos) break;
      std::this_thread::sleep_for(5ms);
    }
    measure.cpu = (reapedChildrenCPU() - clientBefore) + (bench::cpuSecondsOf(daemon_->pid(), true) - serverBefore);
    return measure;
  }

 private:
  PrivateSsh() = default;
  test::TempDirectory temp_;
  std::uint16_t port_ = 0;
  std::string key_;
  std::string login_;
  std::unique_ptr<ChildProcess> daemon_;
};

// The gateway and a host sharing `shared` for writing, on a still Xvfb screen.
class VelmoraSession {
 public:
  // `environment` goes to the host and to every viewer process (the gateway only relays).
  static std::unique_ptr<VelmoraSession> start(const fs::path& shared, std::vector<std::string> environment,
                                               std::string* why) {
    auto session = std::unique_ptr<VelmoraSession>(new VelmoraSession());
    session->environment_ = environment;
    session->xvfb_ = testing::XvfbServer::start({1280, 720, 24, true}, why);
    if (!session->xvfb_) return nullptr;
    session->gateway_ = ChildProcess::start({{bench::peerProgram(), "gateway", "--listen", "127.0.0.1:0"}, {}, {}}, why);
    if (!session->gateway_) return nullptr;
    auto listening = bench::nextEvent(*session->gateway_, 10s);
    if (!listening || text(*listening, "event") != "listening") {
      *why = "the gateway did not listen";
      return nullptr;
    }
    session->gateway = "127.0.0.1:" + std::to_string(listening->findInteger("port").value_or(0));
    session->host_ = ChildProcess::start({{bench::peerProgram(), "host", "--gateway", session->gateway, "--approve", "yes",
                                           "--share", shared.string(), "--share-access", "write"},
                                          [&] {
                                            environment.push_back("DISPLAY=" + session->xvfb_->display());
                                            return environment;
                                          }(),
                                          {}},
                                         why);
    if (!session->host_) return nullptr;
    while (auto event = bench::nextEvent(*session->host_, 30s)) {
      if (text(*event, "event") == "registered") {
        session->code = text(*event, "code");
        break;
      }
      if (text(*event, "event") == "error") break;
    }
    if (session->code.empty()) {
      *why = "the host did not register";
      return nullptr;
    }
    // The host prints an event per session; nobody needs them, so they are read away.
    session->drain_ = std::thread([host = session->host_.get()] {
      while (host->readLine(24h)) {
      }
    });
    return session;
  }

  ~VelmoraSession() {
    if (host_) host_->signal(SIGTERM);
    if (drain_.joinable()) drain_.join();
  }

  // One viewer process running one file option; timed from "files_ready" to "transfer".
  Measure run(std::vector<std::string> fileOptions) {
    Measure measure;
    std::vector<std::string> arguments{bench::peerProgram(), "view",  "--gateway", gateway, "--target",
                                       code,         "--route", "D",        "--fps",  "20"};
    arguments.insert(arguments.end(), fileOptions.begin(), fileOptions.end());
    auto view = ChildProcess::start({arguments, environment_, {}}, &measure.error);
    if (!view) return measure;
    double viewerBefore = 0, hostBefore = 0;
    bool transferred = false;
    std::string failure;
    while (auto event = bench::nextEvent(*view, std::chrono::duration_cast<std::chrono::seconds>(kOperationLimit))) {
      const std::string name = text(*event, "event");
      if (name == "files_ready") {
        viewerBefore = bench::cpuSecondsOf(view->pid(), false);
        hostBefore = bench::cpuSecondsOf(host_->pid(), false);
      } else if (name == "transfer") {
        measure.cpu = (bench::cpuSecondsOf(view->pid(), false) - viewerBefore) + (bench::cpuSecondsOf(host_->pid(), false) - hostBefore);
        if (const JSONValue* seconds = event->find("seconds"); seconds && seconds->asNumber()) {
          measure.seconds = *seconds->asNumber();
        } else if (auto whole = event->findInteger("seconds")) {
          measure.seconds = static_cast<double>(*whole);
        }
        transferred = true;
      } else if (name == "error") {
        failure = text(*event, "reason") + ": " + text(*event, "message");
      }
    }
    const auto status = view->wait(30s);
    if (!transferred || status != 0) {
      measure.error = failure.empty() ? "the viewer ended with " + std::to_string(status.value_or(-1)) : failure;
      measure.seconds = 0;
    }
    return measure;
  }

  std::string gateway;
  std::string code;

 private:
  VelmoraSession() = default;
  std::vector<std::string> environment_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> host_;
  std::thread drain_;
};

// Everything one workload needs, made once per run.
struct Bench {
  test::TempDirectory temp;
  fs::path local() const { return temp.path() / "local"; }
  fs::path shared() const { return temp.path() / "shared"; }
  fs::path remote() const { return temp.path() / "ssh-remote"; }
  fs::path back() const { return temp.path() / "back"; }
  std::unique_ptr<VelmoraSession> velmora;
  std::unique_ptr<VelmoraSession> velmoraPool1;  // the same with one dispatch thread
  std::unique_ptr<PrivateSsh> ssh;
  std::string velmoraError;
  std::string sshSkipped;

  static Bench& shared_() {
    static Bench bench;
    static bool made = false;
    if (!made) {
      made = true;
      for (const auto& folder : {bench.local(), bench.shared(), bench.remote(), bench.back()})
        fs::create_directories(folder);
      bench.velmora = VelmoraSession::start(bench.shared(), {}, &bench.velmoraError);
      std::string ignored;
      bench.velmoraPool1 = VelmoraSession::start(bench.shared(), {"VELMORA_DISPATCH_THREADS=1"}, &ignored);
      bench.ssh = PrivateSsh::start(&bench.sshSkipped);
    }
    return bench;
  }

  void clear(const fs::path& item) {
    std::error_code ignored;
    fs::remove_all(item, ignored);
  }
};

void report(benchmark::State& state, const std::string& prefix, const std::map<std::string, Measure>& tools,
            const Item& item) {
  const Measure& ours = tools.at("velmora");
  auto rate = [&](const Measure& m, double amount) { return m.seconds > 0 ? amount / m.seconds : 0.0; };
  for (const auto& [tool, measure] : tools) {
    if (measure.seconds <= 0) continue;
    state.counters[prefix + "_MBps_" + tool] = rate(measure, static_cast<double>(item.bytes) / 1e6);
    if (item.files > 1) state.counters[prefix + "_files_per_s_" + tool] = rate(measure, static_cast<double>(item.files));
    state.counters[prefix + "_cpu_s_" + tool] = measure.cpu;
    state.counters[prefix + "_cpu_ns_per_byte_" + tool] = measure.cpu * 1e9 / static_cast<double>(item.bytes);
    if (tool != "velmora" && ours.seconds > 0) {
      state.counters[prefix + "_speed_ratio_" + tool] = measure.seconds / ours.seconds;
      if (measure.cpu > 0) state.counters[prefix + "_cpu_ratio_" + tool] = ours.cpu / measure.cpu;
    }
  }
}

void BM_FileTransfer(benchmark::State& state) {
  const auto workload = static_cast<Workload>(state.range(0));
  Bench& bench = Bench::shared_();
  if (!bench.velmora) {
    state.SkipWithError(("velmora session: " + bench.velmoraError).c_str());
    return;
  }
  for (auto _ : state) {
    const Item item = makeWorkload(workload, bench.local());
    const std::string name = item.path.filename().string();
    std::map<std::string, Measure> up, down;
    std::vector<std::string> errors;

    // Each tool's figures, summed over the rounds and then averaged.
    auto add = [](Measure& into, const Measure& one) {
      if (!into.error.empty()) return;
      if (!one.error.empty() || one.seconds <= 0) {
        into = one;
        return;
      }
      into.seconds += one.seconds;
      into.cpu += one.cpu;
    };

    // Up then down, one operation per part, the figures summed; the remote copy is cleared after.
    auto velmoraBothWays = [&](VelmoraSession& session, const char* tool) {
      const std::vector<fs::path> parts = item.parts.empty() ? std::vector<fs::path>{item.path} : item.parts;
      const std::string remoteFolder = item.parts.empty() ? "/" : "/" + name;
      const fs::path backFolder = item.parts.empty() ? bench.back() : bench.back() / name;
      if (!item.parts.empty()) {
        fs::create_directories(bench.shared() / name);
        fs::create_directories(backFolder);
      }
      Measure upward, downward;
      for (const auto& part : parts) {
        add(upward, session.run({"--upload", part.string(), "--to", remoteFolder}));
        if (!upward.error.empty()) break;
      }
      for (const auto& part : parts) {
        const std::string remote = (remoteFolder == "/" ? "" : remoteFolder) + "/" + part.filename().string();
        add(downward, session.run({"--download", remote, "--to", backFolder.string()}));
        if (!downward.error.empty()) break;
      }
      add(up[tool], upward);
      add(down[tool], downward);
      bench.clear(bench.shared() / name);
      bench.clear(bench.back() / name);
    };
    std::vector<std::function<void()>> runs;
    runs.push_back([&] { velmoraBothWays(*bench.velmora, "velmora"); });
    if (bench.velmoraPool1) runs.push_back([&] { velmoraBothWays(*bench.velmoraPool1, "velmora_pool1"); });
    if (bench.ssh) {
      auto& ssh = *bench.ssh;
      const std::string remote = ssh.login() + ":" + bench.remote().string() + "/";
      auto scp = [&](std::string from, std::string to) {
        std::vector<std::string> arguments{"scp", "-q", "-r", "-P", std::to_string(ssh.port())};
        for (const auto& option : ssh.sshOptions()) arguments.push_back(option);
        arguments.push_back(std::move(from));
        arguments.push_back(std::move(to));
        return ssh.run(arguments);
      };
      auto rsync = [&](std::string from, std::string to) {
        return ssh.run({"rsync", "-a", "-e", ssh.rsyncShell(), std::move(from), std::move(to)});
      };
      runs.push_back([&, remote, scp] {
        add(up["scp"], scp(item.path.string(), remote));
        add(down["scp"], scp(remote + name, bench.back().string() + "/"));
        bench.clear(bench.remote() / name);
        bench.clear(bench.back() / name);
      });
      runs.push_back([&, remote, rsync] {
        add(up["rsync"], rsync(item.path.string(), remote));
        add(down["rsync"], rsync(remote + name, bench.back().string() + "/"));
        bench.clear(bench.remote() / name);
        bench.clear(bench.back() / name);
      });
    }
    // Two rounds, the second in the reverse order of the first: whatever a run leaves warm (the
    // page cache, the processor's caches and clock) favours the tool after it in one round and the
    // one before it in the other.
    for (const auto& run : runs) run();
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) (*run)();
    for (auto* tools : {&up, &down}) {
      for (auto& [tool, measure] : *tools) {
        measure.seconds /= kRounds;
        measure.cpu /= kRounds;
      }
    }
    bench.clear(item.path);
    for (const auto* tools : {&up, &down}) {
      for (const auto& [tool, measure] : *tools)
        if (!measure.error.empty()) errors.push_back(tool + ": " + measure.error);
    }
    if (up["velmora"].seconds <= 0 || down["velmora"].seconds <= 0) {
      std::string all;
      for (const auto& error : errors) all += error + "; ";
      state.SkipWithError(all.c_str());
      return;
    }
    state.SetIterationTime(up["velmora"].seconds + down["velmora"].seconds);
    report(state, "up", up, item);
    report(state, "down", down, item);
    std::string label = bench.ssh ? "" : "scp/rsync skipped: " + bench.sshSkipped;
    for (const auto& error : errors) label += (label.empty() ? "" : "; ") + error;
    state.SetLabel(label);
  }
}

BENCHMARK(BM_FileTransfer)
    ->ArgName("workload")
    ->Arg(static_cast<int>(Workload::big))
    ->Arg(static_cast<int>(Workload::many))
    ->Arg(static_cast<int>(Workload::deep))
    ->Arg(static_cast<int>(Workload::tree))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velmora
