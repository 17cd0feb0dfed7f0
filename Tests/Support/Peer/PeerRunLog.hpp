#pragma once

#include <mutex>
#include <string_view>

#include "Support/Peer/PeerEventLog.hpp"

namespace velmora::peer {

// The log as one host or view run hands it to the engine's callbacks. The engine quiesces on the
// shared pool, so a callback can come after the run returned, when the caller's log (and what its
// sink writes into) may be gone: callbacks hold this by shared ownership, and close(), the run's
// last step, waits for a line being written and drops every later one.
class PeerRunLog {
 public:
  explicit PeerRunLog(PeerEventLog& log) : log_(&log) {}
  PeerRunLog(const PeerRunLog&) = delete;
  PeerRunLog& operator=(const PeerRunLog&) = delete;

  void emit(std::string_view event, JSONValue::Object fields = {}) {
    std::lock_guard guard(mutex_);
    if (log_) log_->emit(event, std::move(fields));
  }
  void error(std::string_view reason, std::string_view message) {
    std::lock_guard guard(mutex_);
    if (log_) log_->error(reason, message);
  }
  void close() {
    std::lock_guard guard(mutex_);
    log_ = nullptr;
  }

 private:
  std::mutex mutex_;
  PeerEventLog* log_;
};

}  // namespace velmora::peer
