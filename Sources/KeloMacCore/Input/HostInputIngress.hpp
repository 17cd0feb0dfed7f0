#pragma once

#include <cmath>
#include <mutex>
#include <optional>

namespace velmora {

// Admission of viewer input before any work is queued: a token bucket for message count (cost)
// and charged bytes, and a bound on what waits in the input queue. Thread-safe.
class HostInputIngress {
 public:
  static constexpr int maxCost = 4096;
  static constexpr int maxBytes = 8323;
  static constexpr double costPerSecond = 4000;
  static constexpr double bytesPerSecond = 131072;
  static constexpr double costCapacity = 8192;
  static constexpr double byteCapacity = 262144;
  static constexpr double longestRefill = 2.0;
  static constexpr int maxOutstanding = 64;
  static constexpr int maxOutstandingBytes = 65536;

  // `now` is a clock reading in seconds. Refused when out of range, when the clock went back,
  // when too much is outstanding or when the bucket is short.
  bool reserve(int bytes, int cost, double now);
  // Gives back a reservation's place in the queue; tokens are not refunded.
  void release(int bytes);

  struct Snapshot {
    int count = 0;
    int bytes = 0;
    double tokens = 0;
    double byteTokens = 0;
    std::optional<double> last;
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  int count_ = 0;
  int bytes_ = 0;
  double tokens_ = costCapacity;
  double byteTokens_ = byteCapacity;
  std::optional<double> last_;
};

}  // namespace velmora
