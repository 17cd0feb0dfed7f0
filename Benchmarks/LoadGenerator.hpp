#pragma once

// Other programs keeping the machine busy while a benchmark measures: half the cores spin in
// processes of their own (so their CPU never counts as ours), at the same priority as ours.

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.hpp"

namespace velmora::bench {

class LoadGenerator {
 public:
  // Spinners for half the hardware's threads; none when `on` is false.
  explicit LoadGenerator(bool on) {
    if (!on) return;
    const unsigned count = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < count; ++i) {
      auto spinner = testing::ChildProcess::start({{"/bin/sh", "-c", "while :; do :; done"}, {}, {}});
      if (spinner) spinners_.push_back(std::move(spinner));
    }
  }
  int processes() const { return static_cast<int>(spinners_.size()); }

 private:
  std::vector<std::unique_ptr<testing::ChildProcess>> spinners_;
};

// Resident memory of a process in bytes (VmRSS), 0 when it cannot be read. `field` picks a part of
// it instead: "RssAnon:" (the process's own data) or "RssFile:" (mapped files, shared libraries'
// code among them).
inline double residentBytes(const std::string& pid = "self", const std::string& field = "VmRSS:") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string key;
  while (status >> key) {
    if (key == field) {
      double kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

}  // namespace velmora::bench
