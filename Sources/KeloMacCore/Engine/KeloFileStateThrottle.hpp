#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

struct PSCFileClientState;

// Decides which of the file client's states reach the application. The client publishes a full
// copy after every chunk; a state that only moves the byte counters passes at most once per
// interval, anything else (a listing, a finished item, a message, the end) at once, so the
// application never pays per chunk and never misses how a transfer ended.
class KeloFileStateThrottle {
 public:
  static constexpr std::chrono::milliseconds interval{250};

  // `uptimeNanos` empty: the monotonic clock.
  explicit KeloFileStateThrottle(std::function<std::uint64_t()> uptimeNanos = {},
                                 std::chrono::nanoseconds interval = KeloFileStateThrottle::interval);

  // Any thread; true: hand this state on.
  bool admit(const PSCFileClientState& state);

 private:
  // Everything but the byte counters, compared without copying the listing.
  struct Shape {
    std::uint32_t sessionID = 0;
    bool busy = false;
    bool committing = false;
    bool reconnectRequired = false;
    bool batchActive = false;
    bool cancelled = false;
    bool clipboardTransfer = false;
    int batchCount = 0;
    int batchCompleted = 0;
    std::string path;
    std::size_t entries = 0;
    std::size_t shortcuts = 0;
    std::string message;
    std::string requestMessage;
    std::string uncertainRemotePath;
    int finalization = -1;  // the record's status, -1: none
    const void* selection = nullptr;
    std::uint64_t total = 0;
    bool operator==(const Shape&) const = default;
  };
  static Shape shapeOf(const PSCFileClientState& state);

  const std::function<std::uint64_t()> uptime_;
  const std::uint64_t intervalNanos_;
  std::mutex lock_;
  std::optional<Shape> last_;
  std::uint64_t lastPassed_ = 0;
};

}  // namespace velmora
