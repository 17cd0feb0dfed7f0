#pragma once

#include <sys/resource.h>

#include <chrono>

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

}  // namespace velmora::bench
