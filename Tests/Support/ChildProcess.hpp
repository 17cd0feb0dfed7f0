#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// User plus system CPU time from a /proc stat file (/proc/PID/stat, /proc/self/task/TID/stat);
// zero when it cannot be read.
std::chrono::microseconds cpuTimeFromStat(const std::string& statPath);

// A program run for a test or a benchmark, with its standard output on a pipe. It dies with the
// process that started it and is stopped (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> arguments;  // arguments[0] is the program, looked up in PATH
    std::vector<std::string> environment;  // NAME=VALUE added to this process's environment
    // Where standard error goes; empty: /dev/null.
    std::string stderrPath;
  };

  // Null when the program cannot be started; `error` then says why.
  static std::unique_ptr<ChildProcess> start(const Options& options, std::string* error = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  int stdoutFd() const { return stdout_; }

  // The next line of standard output, without its line feed; nullopt at the end of output or
  // when no whole line came in time.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Exactly `size` bytes of standard output; false at the end of output or on timeout.
  bool read(void* buffer, std::size_t size, std::chrono::milliseconds timeout);

  void signal(int number);
  // The exit status (128 + signal when killed); nullopt when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // User plus system CPU time the process has used so far, from /proc.
  std::chrono::microseconds cpuTime() const;

 private:
  ChildProcess(int pid, int out) : pid_(pid), stdout_(out) {}
  bool fill(std::chrono::steady_clock::time_point deadline);

  int pid_;
  int stdout_;
  std::optional<int> status_;
  std::string buffered_;
};

}  // namespace velmora::testing
