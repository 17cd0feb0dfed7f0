#pragma once

// What the memory-across-sessions benchmarks share: a process's resident size read once memory a
// finished session gave back is no longer counted, and a viewer process run to its end.
#include <chrono>
#include <string>

#include "LoadGenerator.hpp"
#include "Support/ChildProcess.hpp"

namespace velmora::bench {

// Longer than the last pass handing a finished session's memory back.
inline constexpr std::chrono::seconds kSessionSettle{25};

// A field of /proc/PID/status in MB: VmRSS in all, RssAnon the heap and stacks alone.
inline double statusMB(int pid, const std::string& field = "VmRSS") {
  return residentBytes(std::to_string(pid), field + ":") / (1024.0 * 1024.0);
}

// One viewer process to its end; false with the reason when it failed (the last event it printed
// that gave a reason, when there was one).
inline bool runViewerToEnd(const testing::ChildProcess::Options& options, std::string* error) {
  auto view = testing::ChildProcess::start(options, error);
  if (!view) return false;
  std::string failure;
  while (auto line = view->readLine(std::chrono::seconds(60))) {
    if (line->find("\"reason\"") != std::string::npos) failure = *line;
  }
  const auto status = view->wait(std::chrono::seconds(30));
  if (status != 0)
    *error = "a viewer ended with " + std::to_string(status.value_or(-1)) + (failure.empty() ? "" : ": " + failure);
  return status == 0;
}

}  // namespace velmora::bench
