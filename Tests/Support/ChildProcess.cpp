/*
 * Starts a program with fork and exec, reads its standard output through a pipe with deadlines,
 * and reaps it. A second pipe tells the parent whether exec worked, so start() returns an object
 * only for a program that is running. readLine() and read() share buffered_, which fill() tops up,
 * so they can be mixed without losing bytes. wait() stores the exit status in status_, and once
 * that is set the process is no longer signalled or waited for.
 */
#include "Support/ChildProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::testing {

std::unique_ptr<ChildProcess> ChildProcess::start(const Options& options, std::string* error) {
  auto fail = [&](std::string text) -> std::unique_ptr<ChildProcess> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (options.arguments.empty()) return fail("no program given");
  int out[2];
  int status[2];  // carries errno of a failed exec
  // O_CLOEXEC makes the status pipe work: a successful exec closes the child's write end, and the
  // parent sees end of file. The copy that dup2 puts on standard output does not inherit the flag,
  // so it survives exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail("pipe failed");
  }
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> arguments = options.arguments;
  // These pointers refer into the local strings, so neither vector of strings may change between
  // here and exec.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Keeps the equals sign in the name: "PATH=/bin" gives "PATH=", so an added PATHS=x does not
    // displace it.
    const auto name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& added : options.environment) replaced = replaced || added.starts_with(name);
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string stderrPath = options.stderrPath.empty() ? "/dev/null" : options.stderrPath;

  // Taken before fork so the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {out[0], out[1], status[0], status[1]}) ::close(fd);
    return fail("fork failed");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // has a new parent by now and must leave by itself.
    if (::getppid() != parent) ::_exit(127);
    // Termination signals may be blocked in the parent; the child starts with the defaults.
    sigset_t none;
    // Both the signal mask and an ignored SIGPIPE would otherwise carry over through exec.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    const int devNull = ::open("/dev/null", O_RDONLY);
    const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    if (errFd >= 0) ::dup2(errFd, STDERR_FILENO);
    ::execvpe(argv[0], argv.data(), envp.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    const int code = errno;
    [[maybe_unused]] auto written = ::write(status[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(status[1]);
  int code = 0;
  // Blocks until exec or exit closes the child's write end, which is why the parent had to close
  // its own copy first. No bytes means exec succeeded; a whole int is the errno.
  const ssize_t got = ::read(status[0], &code, sizeof code);
  ::close(status[0]);
  if (got == sizeof code) {
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return fail("cannot run " + options.arguments.front() + ": " + std::strerror(code));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0]));
}

// Gives the child five seconds to end after SIGTERM before killing it. The second wait reaps it,
// so it does not stay behind as a zombie.
ChildProcess::~ChildProcess() {
  if (!status_) {
    signal(SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
      signal(SIGKILL);
      wait(std::chrono::seconds(5));
    }
  }
  ::close(stdout_);
}

// True means the caller should look at the buffer again, which includes an interrupted call that
// added nothing. False means timeout, end of output or an error. The cast truncates towards zero,
// so a deadline missed by microseconds still gets one poll without waiting, and a zero timeout can
// pick up output that is already there.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd pfd{stdout_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char chunk[65536];
  const ssize_t got = ::read(stdout_, chunk, sizeof chunk);
  if (got <= 0) return got < 0 && errno == EINTR;
  buffered_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// With "ab\ncd" buffered this returns "ab" and keeps "cd". An unfinished line also stays buffered
// on failure, for a later call to complete.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Takes all or nothing: on failure the bytes gathered so far remain in buffered_.
bool ChildProcess::read(void* buffer, std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffered_.size() < size) {
    if (!fill(deadline)) return false;
  }
  std::memcpy(buffer, buffered_.data(), size);
  buffered_.erase(0, size);
  return true;
}

// After reaping, the system may give the pid to another process, hence the check.
void ChildProcess::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

// Polls every 5 ms and checks at least once, even with a zero timeout. An exit code of 3 gives 3,
// and death by SIGKILL (9) gives 137.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(5'000);
  }
}

std::chrono::microseconds ChildProcess::cpuTime() const { return cpuTimeFromStat("/proc/" + std::to_string(pid_) + "/stat"); }

std::chrono::microseconds cpuTimeFromStat(const std::string& statPath) {
  std::ifstream file(statPath);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long long user = 0, system = 0;
  // The text after the parenthesis and space starts at field 3; fields 14 and 15 are user and
  // system time in clock ticks.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoll(field);
    if (index == 15) {
      system = std::stoll(field);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // Multiplies before dividing to keep fractions of a second: at 100 ticks per second, 30 ticks
  // give 300,000 microseconds.
  return std::chrono::microseconds((user + system) * 1'000'000 / ticks);
}

}  // namespace velmora::testing
