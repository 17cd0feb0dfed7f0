#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace velmora::bench {

// CPU time of the whole process (every thread, the codecs' included) so far.
inline std::chrono::microseconds processCPU() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](timeval t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The same in milliseconds.
inline double processCpuMs() { return std::chrono::duration<double, std::milli>(processCPU()).count(); }

// CPU seconds of another process from /proc, with its reaped children's when asked.
inline double cpuSecondsOf(int pid, bool withReapedChildren = false) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // Fields 14 and 15 are the process's user and system time, 16 and 17 its reaped children's.
  for (int index = 3; fields >> field && index <= 17; ++index) {
    if (index == 14 || index == 15 || (withReapedChildren && (index == 16 || index == 17))) ticks += std::stoll(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace velmora::bench
