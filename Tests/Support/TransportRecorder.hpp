#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KeloMacCore/Gateway/GatewayTransport.hpp"

namespace velmora::testing {

// Records everything a gateway transport reports, in order, and lets a test wait for it.
class TransportRecorder {
 public:
  GatewayTransport::Callbacks callbacks();

  std::vector<GatewayTransportState> states() const;
  std::vector<GatewayEvent> events() const;
  std::vector<KeloControlDiagnostic> diagnostics() const;
  std::vector<std::shared_ptr<GatewayConnectionEvidence>> evidence() const;
  // Every callback as one line: "state:ready", "event:name", "diagnostic:phase", "evidence:<raw or null>".
  std::vector<std::string> log() const;

  std::size_t count(GatewayTransportState state) const;
  std::size_t count(KeloControlDiagnostic::Phase phase) const;
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  bool waitForState(GatewayTransportState state, std::size_t times = 1) const;
  bool waitForEvents(std::size_t count) const;

 private:
  void add(std::string line, const std::function<void()>& change);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<GatewayTransportState> states_;
  std::vector<GatewayEvent> events_;
  std::vector<KeloControlDiagnostic> diagnostics_;
  std::vector<std::shared_ptr<GatewayConnectionEvidence>> evidence_;
  std::vector<std::string> log_;
};

}  // namespace velmora::testing
