#include "Support/TransportRecorder.hpp"

namespace velmora::testing {

GatewayTransport::Callbacks TransportRecorder::callbacks() {
  GatewayTransport::Callbacks callbacks;
  callbacks.onState = [this](GatewayTransportState state) {
    add("state:" + std::string(rawValue(state)), [&] { states_.push_back(state); });
  };
  callbacks.onEvent = [this](GatewayEvent event) {
    add("event:" + event.event, [&] { events_.push_back(std::move(event)); });
  };
  callbacks.onDiagnostic = [this](const KeloControlDiagnostic& record) {
    add("diagnostic:" + std::string(KeloControlDiagnostic::rawValue(record.phase)),
        [&] { diagnostics_.push_back(record); });
  };
  callbacks.onConnection = [this](std::shared_ptr<GatewayConnectionEvidence> evidence) {
    std::string line = "evidence:" + (evidence ? std::string(rawValue(evidence->protection())) : std::string("null"));
    add(line, [&] { evidence_.push_back(std::move(evidence)); });
  };
  return callbacks;
}

void TransportRecorder::add(std::string line, const std::function<void()>& change) {
  {
    std::lock_guard guard(lock_);
    change();
    log_.push_back(std::move(line));
  }
  changed_.notify_all();
}

std::vector<GatewayTransportState> TransportRecorder::states() const {
  std::lock_guard guard(lock_);
  return states_;
}
std::vector<GatewayEvent> TransportRecorder::events() const {
  std::lock_guard guard(lock_);
  return events_;
}
std::vector<KeloControlDiagnostic> TransportRecorder::diagnostics() const {
  std::lock_guard guard(lock_);
  return diagnostics_;
}
std::vector<std::shared_ptr<GatewayConnectionEvidence>> TransportRecorder::evidence() const {
  std::lock_guard guard(lock_);
  return evidence_;
}
std::vector<std::string> TransportRecorder::log() const {
  std::lock_guard guard(lock_);
  return log_;
}

std::size_t TransportRecorder::count(GatewayTransportState state) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state));
}

std::size_t TransportRecorder::count(KeloControlDiagnostic::Phase phase) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(
      std::count_if(diagnostics_.begin(), diagnostics_.end(), [&](const auto& record) { return record.phase == phase; }));
}

bool TransportRecorder::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait) const {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!condition()) {
    std::unique_lock guard(lock_);
    if (changed_.wait_until(guard, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      guard.unlock();
      return condition();
    }
  }
  return true;
}

bool TransportRecorder::waitForState(GatewayTransportState state, std::size_t times) const {
  return waitFor([&] { return count(state) >= times; });
}

bool TransportRecorder::waitForEvents(std::size_t count) const {
  return waitFor([&] { return events().size() >= count; });
}

}  // namespace velmora::testing
