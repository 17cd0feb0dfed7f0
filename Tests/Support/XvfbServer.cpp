#include "Support/XvfbServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace velmora::testing {
namespace {

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

void stopAndReap(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options, std::string* error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    setError(error, "pipe failed");
    return nullptr;
  }
  const std::string screen =
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" + std::to_string(options.depth);
  // The child inherits the write end under a fixed number; -displayfd writes the display number
  // there once the server accepts connections.
  constexpr int displayFd = 3;
  std::vector<std::string> args{"Xvfb",       "-displayfd",        std::to_string(displayFd),
                                "-screen",    "0",                 screen,
                                "-nolisten",  "tcp",               "-noreset",
                                "+extension", "RANDR",             "+extension",
                                "XTEST",      "+extension",        "XFIXES",
                                "+extension", "DAMAGE"};
  args.insert(args.end(), {options.sharedMemory ? "+extension" : "-extension", "MIT-SHM"});

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    setError(error, "fork failed");
    return nullptr;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    ::dup2(fds[1], displayFd);  // dup2 clears close-on-exec on the copy
    const int devNull = ::open("/dev/null", O_RDWR);
    if (devNull >= 0) {
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(devNull, STDOUT_FILENO);
      ::dup2(devNull, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool complete = false;
  bool exited = false;
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        exited = true;
        break;
      }
      continue;
    }
    char buffer[32];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        complete = true;
        break;
      }
      number.push_back(buffer[i]);
    }
  }
  ::close(fds[0]);
  if (!complete || number.empty()) {
    if (!exited) stopAndReap(pid);
    setError(error, "Xvfb did not report a display");
    return nullptr;
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() { stopAndReap(pid_); }

}  // namespace velmora::testing
