/*
 * Feeds a transport's callbacks into typed lists and one shared text log, all kept in a Records
 * block under one mutex. The closures from callbacks() go through add(), which stores an entry and
 * then wakes waiters. The getters and count() copy or tally under the same lock, and waitFor()
 * evaluates a condition again and again, such as those waitForState() and waitForEvents() build
 * from them, until it holds or the time is up.
 */
#include "Support/TransportRecorder.hpp"

#include <algorithm>

namespace velmora::testing {

struct TransportRecorder::Records {
  void add(std::string line, const std::function<void()>& change) {
    {
      // The typed entry and its log line go in under one hold of the lock, so the log's order
      // agrees with each list even when callbacks come from several threads.
      std::lock_guard guard(lock);
      change();
      log.push_back(std::move(line));
    }
    changed.notify_all();
  }

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<GatewayTransportState> states;
  std::vector<GatewayEvent> events;
  std::vector<KeloControlDiagnostic> diagnostics;
  std::vector<std::shared_ptr<GatewayConnectionEvidence>> evidence;
  std::vector<std::string> log;
};

TransportRecorder::TransportRecorder() : records_(std::make_shared<Records>()) {}

TransportRecorder::~TransportRecorder() = default;

GatewayTransport::Callbacks TransportRecorder::callbacks() {
  std::weak_ptr<Records> weak = records_;
  GatewayTransport::Callbacks callbacks;
  callbacks.onState = [weak](GatewayTransportState state) {
    if (auto r = weak.lock()) r->add("state:" + std::string(rawValue(state)), [&] { r->states.push_back(state); });
  };
  callbacks.onEvent = [weak](GatewayEvent event) {
    // The log line is complete before add() runs the lambda, so moving the event out there cannot
    // empty the name being logged.
    if (auto r = weak.lock()) r->add("event:" + event.event, [&] { r->events.push_back(std::move(event)); });
  };
  callbacks.onDiagnostic = [weak](const KeloControlDiagnostic& record) {
    if (auto r = weak.lock()) {
      r->add("diagnostic:" + std::string(KeloControlDiagnostic::rawValue(record.phase)),
             [&] { r->diagnostics.push_back(record); });
    }
  };
  callbacks.onConnection = [weak](std::shared_ptr<GatewayConnectionEvidence> evidence) {
    auto r = weak.lock();
    if (!r) return;
    std::string line = "evidence:" + (evidence ? std::string(rawValue(evidence->protection())) : std::string("null"));
    r->add(line, [&] { r->evidence.push_back(std::move(evidence)); });
  };
  return callbacks;
}

std::vector<GatewayTransportState> TransportRecorder::states() const {
  std::lock_guard guard(records_->lock);
  return records_->states;
}
std::vector<GatewayEvent> TransportRecorder::events() const {
  std::lock_guard guard(records_->lock);
  return records_->events;
}
std::vector<KeloControlDiagnostic> TransportRecorder::diagnostics() const {
  std::lock_guard guard(records_->lock);
  return records_->diagnostics;
}
std::vector<std::shared_ptr<GatewayConnectionEvidence>> TransportRecorder::evidence() const {
  std::lock_guard guard(records_->lock);
  return records_->evidence;
}
std::vector<std::string> TransportRecorder::log() const {
  std::lock_guard guard(records_->lock);
  return records_->log;
}

std::size_t TransportRecorder::count(GatewayTransportState state) const {
  std::lock_guard guard(records_->lock);
  return static_cast<std::size_t>(std::count(records_->states.begin(), records_->states.end(), state));
}

std::size_t TransportRecorder::count(KeloControlDiagnostic::Phase phase) const {
  std::lock_guard guard(records_->lock);
  return static_cast<std::size_t>(std::count_if(records_->diagnostics.begin(), records_->diagnostics.end(),
                                                [&](const auto& record) { return record.phase == phase; }));
}

bool TransportRecorder::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  // The condition runs without the lock, since count() and the getters take that same
  // non-recursive mutex. An entry added between the check and the wait is therefore not noticed by
  // its notification; the 20 ms slices bound that delay. With a 50 ms wait the slices end at about
  // 20, 40 and 50 ms.
  while (!condition()) {
    std::unique_lock guard(records_->lock);
    if (records_->changed.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() +
                                                                  std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // One last look, so an entry that landed right at the deadline still counts.
      guard.unlock();
      return condition();
    }
  }
  return true;
}

bool TransportRecorder::waitForState(GatewayTransportState state, std::size_t times) const {
  // Counts from the recorder's creation, not from this call: waiting for a second occurrence needs
  // `times` = 2.
  return waitFor([&] { return count(state) >= times; });
}

bool TransportRecorder::waitForEvents(std::size_t count) const {
  return waitFor([&] { return events().size() >= count; });
}

}  // namespace velmora::testing
